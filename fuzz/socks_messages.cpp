// The byte-level SOCKS5 parsers against a model read field by field from RFC 1928 (greeting, request,
// reply, address) and RFC 1929 (status, credentials): the same outcome on the whole input; the same
// outcome when the bytes arrive exactly as the parser asks for them, never reading past the message;
// and the destination texts of the addresses read back as their bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/check.h"
#include "tunnel/address.h"
#include "tunnel/messages.h"

namespace {

using namespace tunnel::messages;
using tunnel::Address;

// The outcome of a parse as one comparable value: status, size, fault and what the message says.
struct Outcome {
  Status status = Status::NeedMore;
  std::size_t size = 0;
  Fault fault = Fault::None;
  std::string says;
  bool operator==(const Outcome&) const = default;
};

std::string text(const Address& address) { return std::string(address.begin(), address.end()); }

// What a complete message says; nothing for one that is not complete.
template <class T>
Outcome of(const Parsed<T>& p, std::string says) {
  return {p.status, p.size, p.fault, p.status == Status::Complete ? std::move(says) : ""};
}
Outcome of(const Parsed<Greeting>& p) {
  return of(p, std::string(p.value.offersNoAuthentication ? "00" : "") + (p.value.offersUsernamePassword ? "02" : ""));
}
Outcome of(const Parsed<Credentials>& p) { return of(p, p.value.username + ":" + p.value.password); }
Outcome of(const Parsed<Request>& p) {
  return of(p, std::to_string(p.value.command) + ":" + text(p.value.destination));
}
Outcome of(const Parsed<MethodReply>& p) { return of(p, std::to_string(p.value.method)); }
Outcome of(const Parsed<AuthStatus>& p) { return of(p, std::to_string(p.value.status)); }
Outcome of(const Parsed<ConnectReply>& p) { return of(p, std::to_string(p.value.reply) + ":" + text(p.value.bound)); }
Outcome of(const Parsed<Address>& p) { return of(p, text(p.value)); }

// The model: a reader that takes the fields of a message one after another, as the RFCs list them.
class Fields {
 public:
  explicit Fields(Bytes bytes) : bytes_(bytes) {}
  // The next n bytes, or false when they have not all arrived (the message then needs at + n in all).
  bool take(std::size_t n, Bytes& out) {
    if (at_ + n > bytes_.size()) {
      need_ = at_ + n;
      return false;
    }
    out = bytes_.subspan(at_, n);
    at_ += n;
    return true;
  }
  std::size_t at() const { return at_; }
  Outcome needMore() const { return {Status::NeedMore, need_, Fault::None, ""}; }
  static Outcome malformed(Fault fault) { return {Status::Malformed, 0, fault, ""}; }
  Outcome complete(std::string says) const { return {Status::Complete, at_, Fault::None, std::move(says)}; }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
  std::size_t need_ = 0;
};

// ATYP, then DST.ADDR (X'01': 4 octets; X'03': a length octet and the name, which has no terminating
// NUL; X'04': 16 octets), then the port in network octet order.
bool modelAddress(Fields& f, std::string& address, Outcome& failed) {
  Bytes atyp, length, body;
  if (!f.take(1, atyp)) return failed = f.needMore(), false;
  std::size_t size;
  if (atyp[0] == 0x01) {
    size = 4;
  } else if (atyp[0] == 0x04) {
    size = 16;
  } else if (atyp[0] == 0x03) {
    if (!f.take(1, length)) return failed = f.needMore(), false;
    if (length[0] == 0) return failed = Fields::malformed(Fault::EmptyName), false;
    size = length[0];
  } else {
    return failed = Fields::malformed(Fault::AddressType), false;
  }
  if (!f.take(size + 2, body)) return failed = f.needMore(), false;
  address.assign(1, static_cast<char>(atyp[0]));
  if (atyp[0] == 0x03) address += static_cast<char>(length[0]);
  address.append(body.begin(), body.end());
  return true;
}

Outcome modelAddress(Bytes bytes) {
  Fields f(bytes);
  std::string address;
  Outcome failed;
  if (!modelAddress(f, address, failed)) return failed;
  return f.complete(address);
}

// RFC 1928 section 3: VER X'05' and NMETHODS (read together), then the METHODS.
Outcome modelGreeting(Bytes bytes) {
  Fields f(bytes);
  Bytes head, methods;
  if (!f.take(2, head)) return f.needMore();
  if (head[0] != 0x05) return Fields::malformed(Fault::Version);
  if (head[1] == 0) return Fields::malformed(Fault::NoMethods);
  if (!f.take(head[1], methods)) return f.needMore();
  bool noAuthentication = false, usernamePassword = false;
  for (auto m : methods) {
    noAuthentication = noAuthentication || m == 0x00;
    usernamePassword = usernamePassword || m == 0x02;
  }
  return f.complete(std::string(noAuthentication ? "00" : "") + (usernamePassword ? "02" : ""));
}

// RFC 1929 section 2: VER X'01' and ULEN (read together), UNAME and PLEN (read together), PASSWD.
Outcome modelCredentials(Bytes bytes) {
  Fields f(bytes);
  Bytes head, username, password;
  if (!f.take(2, head)) return f.needMore();
  if (head[0] != 0x01) return Fields::malformed(Fault::Version);
  if (!f.take(head[1] + 1u, username) || !f.take(username.back(), password)) return f.needMore();
  return f.complete(std::string(username.begin(), username.end() - 1) + ":" + std::string(password.begin(), password.end()));
}

// RFC 1928 sections 4 and 6: VER X'05', CMD or REP, RSV X'00' and ATYP (read together), then the rest
// of the address when the code asks for one (CONNECT, X'01', in a request; succeeded, X'00', in a reply).
Outcome modelHeaded(Bytes bytes, std::uint8_t withAddress) {
  Fields f(bytes);
  Bytes head;
  if (!f.take(4, head)) return f.needMore();
  if (head[0] != 0x05) return Fields::malformed(Fault::Version);
  if (head[2] != 0x00) return Fields::malformed(Fault::Reserved);
  const std::string code = std::to_string(head[1]) + ":";
  if (head[1] != withAddress) return f.complete(code);
  Fields record(bytes.subspan(3));  // the address record starts at ATYP
  std::string address;
  Outcome failed;
  if (!modelAddress(record, address, failed)) {
    if (failed.status == Status::NeedMore) failed.size += 3;
    return failed;
  }
  return {Status::Complete, 3 + record.at(), Fault::None, code + address};
}

// RFC 1928 section 3 (VER X'05', METHOD) and RFC 1929 section 2 (VER X'01', STATUS).
Outcome modelPair(Bytes bytes, std::uint8_t version) {
  Fields f(bytes);
  Bytes pair;
  if (!f.take(2, pair)) return f.needMore();
  if (pair[0] != version) return Fields::malformed(Fault::Version);
  return f.complete(std::to_string(pair[1]));
}

// The bytes arrive as a connection gives them to a reader that asks for exactly what is missing.
template <class Parse>
void checkArrival(Bytes stream, Parse parse, const Outcome& whole) {
  std::size_t have = 0;
  for (;;) {
    const Outcome now = of(parse(stream.first(have)));
    if (now.status != Status::NeedMore) {
      FUZZ_CHECK(now == whole);
      FUZZ_CHECK(now.status == Status::Malformed || now.size == have);  // nothing read past the message
      return;
    }
    FUZZ_CHECK(now.size > have);
    if (now.size > stream.size()) {  // the stream ends early
      FUZZ_CHECK(whole.status == Status::NeedMore && whole.size == now.size);
      return;
    }
    have = now.size;
  }
}

template <class Parse>
void check(Bytes bytes, Parse parse, const Outcome& model) {
  const Outcome whole = of(parse(bytes));
  FUZZ_CHECK(whole == model);
  checkArrival(bytes, parse, whole);
}

// RFC 5952 section 4: lower-case digits without leading zeros in a group, and "::" exactly when two or
// more groups in a row are zero.
void checkRfc5952(const std::string& host, const std::uint8_t* bytes) {
  FUZZ_CHECK(host.find_first_not_of("0123456789abcdef:") == std::string::npos);
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find(':', start);
    if (end == std::string::npos) end = host.size();
    FUZZ_CHECK(end - start <= 4);
    FUZZ_CHECK(end - start <= 1 || host[start] != '0');
    start = end + 1;
  }
  bool zeroRun = false;
  for (int i = 0; i + 1 < 8; ++i) {
    zeroRun = zeroRun || (bytes[2 * i] == 0 && bytes[2 * i + 1] == 0 && bytes[2 * i + 2] == 0 && bytes[2 * i + 3] == 0);
  }
  FUZZ_CHECK((host.find("::") != std::string::npos) == zeroRun);
  FUZZ_CHECK(host.find(":::") == std::string::npos);
}

// The destination texts: dotted quad, the name bytes as they are, RFC 5952 IPv6 (IPv4-mapped as a
// dotted quad); the port from the last two bytes.
void checkDestination(const Address& address) {
  auto [host, port] = tunnel::destination(address);
  const std::size_t n = address.size();
  FUZZ_CHECK(port == (address[n - 2] << 8 | address[n - 1]));
  unsigned char back[16];
  switch (address[0]) {
    case 0x01:
      FUZZ_CHECK(inet_pton(AF_INET, host.c_str(), back) == 1 && std::memcmp(back, &address[1], 4) == 0);
      break;
    case 0x03: FUZZ_CHECK(host == std::string(address.begin() + 2, address.end() - 2)); break;
    case 0x04:
      if (inet_pton(AF_INET6, host.c_str(), back) == 1) {
        FUZZ_CHECK(std::memcmp(back, &address[1], 16) == 0);
        checkRfc5952(host, &address[1]);
      } else {
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        FUZZ_CHECK(std::memcmp(&address[1], mapped, 12) == 0);
        FUZZ_CHECK(inet_pton(AF_INET, host.c_str(), back) == 1 && std::memcmp(back, &address[13], 4) == 0);
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Bytes bytes(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: check(bytes, parseGreeting, modelGreeting(bytes)); break;
    case 1: {
      check(bytes, parseRequest, modelHeaded(bytes, 0x01));
      auto parsed = parseRequest(bytes);
      if (parsed.status == Status::Complete && parsed.value.command == 0x01) checkDestination(parsed.value.destination);
      break;
    }
    case 2: check(bytes, parseMethodReply, modelPair(bytes, 0x05)); break;
    case 3: check(bytes, parseAuthStatus, modelPair(bytes, 0x01)); break;
    case 4: {
      check(bytes, parseConnectReply, modelHeaded(bytes, 0x00));
      auto parsed = parseConnectReply(bytes);
      if (parsed.status == Status::Complete && parsed.value.reply == 0x00) checkDestination(parsed.value.bound);
      break;
    }
    case 5: check(bytes, parseAddress, modelAddress(bytes)); break;
    case 6: check(bytes, parseCredentials, modelCredentials(bytes)); break;
  }
  return 0;
}
