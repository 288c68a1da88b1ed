#include "tunnel/messages.h"

namespace tunnel::messages {
namespace {

constexpr std::uint8_t socksVersion = 0x05;
constexpr std::uint8_t credentialsVersion = 0x01;
constexpr std::uint8_t connectCommand = 0x01;

template <class T>
Parsed<T> needMore(std::size_t size) {
  return {Status::NeedMore, size, Fault::None, {}};
}

template <class T>
Parsed<T> malformed(Fault fault) {
  return {Status::Malformed, 0, fault, {}};
}

template <class T>
Parsed<T> complete(std::size_t size, T value) {
  return {Status::Complete, size, Fault::None, std::move(value)};
}

// A message of a version byte and one value byte.
template <class T>
Parsed<T> parsePair(Bytes bytes, std::uint8_t version, std::uint8_t T::*field) {
  if (bytes.size() < 2) return needMore<T>(2);
  if (bytes[0] != version) return malformed<T>(Fault::Version);
  T value;
  value.*field = bytes[1];
  return complete(2, value);
}

// A message of a 4-byte head (VER, a code byte, RSV, ATYP) followed by an address record, the address
// read only when `withAddress` says so for the code byte.
template <class T>
Parsed<T> parseHeaded(Bytes bytes, std::uint8_t T::*code, Address T::*address, bool (*withAddress)(std::uint8_t)) {
  if (bytes.size() < 4) return needMore<T>(4);
  if (bytes[0] != socksVersion) return malformed<T>(Fault::Version);
  if (bytes[2] != 0x00) return malformed<T>(Fault::Reserved);
  T value;
  value.*code = bytes[1];
  if (!withAddress(bytes[1])) return complete(4, std::move(value));
  auto parsed = parseAddress(bytes.subspan(3));
  if (parsed.status == Status::Malformed) return malformed<T>(parsed.fault);
  if (parsed.status == Status::NeedMore) return needMore<T>(3 + parsed.size);
  value.*address = std::move(parsed.value);
  return complete(3 + parsed.size, std::move(value));
}

}  // namespace

std::string_view faultText(Fault fault) {
  switch (fault) {
    case Fault::None: return "none";
    case Fault::Version: return "unsupported version";
    case Fault::NoMethods: return "no methods offered";
    case Fault::Reserved: return "reserved byte not zero";
    case Fault::AddressType: return "unsupported address";
    case Fault::EmptyName: return "empty hostname";
  }
  return "malformed";
}

Parsed<Address> parseAddress(Bytes bytes) {
  if (bytes.empty()) return needMore<Address>(1);
  std::size_t size = 0;
  switch (bytes[0]) {
    case 0x01: size = 1 + 4 + 2; break;
    case 0x04: size = 1 + 16 + 2; break;
    case 0x03:
      if (bytes.size() < 2) return needMore<Address>(2);
      if (bytes[1] == 0) return malformed<Address>(Fault::EmptyName);
      size = 2 + std::size_t{bytes[1]} + 2;
      break;
    default: return malformed<Address>(Fault::AddressType);
  }
  if (bytes.size() < size) return needMore<Address>(size);
  return complete(size, Address(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)));
}

Parsed<Greeting> parseGreeting(Bytes bytes) {
  if (bytes.size() < 2) return needMore<Greeting>(2);
  if (bytes[0] != socksVersion) return malformed<Greeting>(Fault::Version);
  if (bytes[1] == 0) return malformed<Greeting>(Fault::NoMethods);
  const std::size_t size = 2 + std::size_t{bytes[1]};
  if (bytes.size() < size) return needMore<Greeting>(size);
  Greeting greeting;
  for (std::size_t i = 2; i < size; ++i) {
    greeting.offersNoAuthentication |= bytes[i] == 0x00;
    greeting.offersUsernamePassword |= bytes[i] == 0x02;
  }
  return complete(size, greeting);
}

Parsed<Request> parseRequest(Bytes bytes) {
  return parseHeaded(bytes, &Request::command, &Request::destination,
                     +[](std::uint8_t command) { return command == connectCommand; });
}

Parsed<MethodReply> parseMethodReply(Bytes bytes) { return parsePair(bytes, socksVersion, &MethodReply::method); }

Parsed<Credentials> parseCredentials(Bytes bytes) {
  if (bytes.size() < 2) return needMore<Credentials>(2);
  if (bytes[0] != credentialsVersion) return malformed<Credentials>(Fault::Version);
  const std::size_t passwordAt = 2 + std::size_t{bytes[1]} + 1;  // just past PLEN
  if (bytes.size() < passwordAt) return needMore<Credentials>(passwordAt);
  const std::size_t size = passwordAt + std::size_t{bytes[passwordAt - 1]};
  if (bytes.size() < size) return needMore<Credentials>(size);
  Credentials credentials{std::string(bytes.begin() + 2, bytes.begin() + static_cast<std::ptrdiff_t>(passwordAt - 1)),
                          std::string(bytes.begin() + static_cast<std::ptrdiff_t>(passwordAt),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(size))};
  return complete(size, std::move(credentials));
}

Parsed<AuthStatus> parseAuthStatus(Bytes bytes) {
  return parsePair(bytes, credentialsVersion, &AuthStatus::status);
}

Parsed<ConnectReply> parseConnectReply(Bytes bytes) {
  return parseHeaded(bytes, &ConnectReply::reply, &ConnectReply::bound,
                     +[](std::uint8_t reply) { return reply == 0x00; });
}

}  // namespace tunnel::messages
