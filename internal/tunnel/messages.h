#pragma once
// The SOCKS5 messages the broker reads (RFC 1928, RFC 1929), and the one an upstream reads (the
// credentials, for the model client's first-run check, which hosts an upstream of its own), parsed
// from bytes by pure functions: given the bytes received so far from the start of a message, each says
// that the message is complete (and how many bytes it took), that it needs more (and how many bytes in
// all it needs at least), or that it is malformed. A message is never taken to be longer than the bytes
// its own fields announce, so the reader asks for exactly what is missing and never reads into what
// follows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tunnel/address.h"

namespace tunnel::messages {

enum class Status { Complete, NeedMore, Malformed };

// Why a message is malformed.
enum class Fault {
  None,
  Version,      // the version byte is not the protocol's
  NoMethods,    // a greeting that offers no method
  Reserved,     // the reserved byte is not 00
  AddressType,  // an ATYP other than 01, 03 and 04
  EmptyName,    // a domain name of length 0
};

std::string_view faultText(Fault fault);

template <class T>
struct Parsed {
  Status status = Status::NeedMore;
  // Complete: the bytes the message took. NeedMore: the bytes it needs in all, at least (more than
  // were given). Malformed: 0.
  std::size_t size = 0;
  Fault fault = Fault::None;
  T value{};
};

using Bytes = std::span<const std::uint8_t>;

// The client's greeting: VER 05, NMETHODS (1 to 255), the methods.
struct Greeting {
  bool offersNoAuthentication = false;    // method 00 is among those offered
  bool offersUsernamePassword = false;    // method 02 is among those offered
};
Parsed<Greeting> parseGreeting(Bytes bytes);

// The client's request: VER 05, CMD, RSV 00, then the destination. A command other than CONNECT (01)
// completes the message after its first 4 bytes: its address is not read.
struct Request {
  std::uint8_t command = 0;
  Address destination;  // ATYP first; empty unless the command is CONNECT
};
Parsed<Request> parseRequest(Bytes bytes);

// The upstream's method selection: VER 05, METHOD.
struct MethodReply {
  std::uint8_t method = 0;
};
Parsed<MethodReply> parseMethodReply(Bytes bytes);

// The username/password request that an upstream reads (RFC 1929): VER 01, ULEN, UNAME, PLEN, PASSWD.
// The lengths are taken as they come (0 included): judging the credentials is the upstream's part.
struct Credentials {
  std::string username;
  std::string password;
};
Parsed<Credentials> parseCredentials(Bytes bytes);

// The upstream's username/password status: VER 01, STATUS (00 is success).
struct AuthStatus {
  std::uint8_t status = 0;
};
Parsed<AuthStatus> parseAuthStatus(Bytes bytes);

// The upstream's reply to CONNECT: VER 05, REP, RSV 00, then the bound address. A refusal (REP other
// than 00) completes the message after its first 4 bytes: its address is not read.
struct ConnectReply {
  std::uint8_t reply = 0;
  Address bound;  // ATYP first; empty for a refusal
};
Parsed<ConnectReply> parseConnectReply(Bytes bytes);

// An address record at the start of `bytes`: ATYP, then 4 address bytes (01), a length byte L of 1 to
// 255 and L name bytes (03) or 16 address bytes (04), then 2 port bytes.
Parsed<Address> parseAddress(Bytes bytes);

}  // namespace tunnel::messages
