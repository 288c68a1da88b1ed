// The socket-diagnostics exchange: the request names exactly one socket, and a reply counts only when it
// answers that request about that socket.
#include "platform/sock_diag.h"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using platform::sockdiag::Endpoints;

Endpoints loopbackPair() {
  Endpoints e;
  e.family = AF_INET;
  e.src = {127, 0, 0, 1};
  e.dst = {127, 0, 0, 1};
  e.srcPort = 40001;
  e.dstPort = 1080;
  return e;
}

// A reply as the kernel writes it: a header, the socket record and one attribute after it.
struct Reply {
  nlmsghdr header{};
  inet_diag_msg msg{};
  std::vector<std::uint8_t> tail{8, 0, INET_DIAG_SHUTDOWN, 0, 0, 0, 0, 0};

  explicit Reply(const Endpoints& e, std::uint32_t seq) {
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_seq = seq;
    msg.idiag_family = e.family;
    msg.idiag_state = 1;
    msg.id.idiag_sport = htons(e.srcPort);
    msg.id.idiag_dport = htons(e.dstPort);
    std::memcpy(msg.id.idiag_src, e.src.data(), 16);
    std::memcpy(msg.id.idiag_dst, e.dst.data(), 16);
    msg.idiag_uid = 1000;
    msg.idiag_inode = 4242;
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out(sizeof header + sizeof msg + tail.size());
    auto h = header;
    if (h.nlmsg_len == 0) h.nlmsg_len = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, &msg, sizeof msg);
    std::memcpy(out.data() + sizeof h + sizeof msg, tail.data(), tail.size());
    return out;
  }
};

std::vector<std::uint8_t> errorReply(int code, std::uint32_t seq) {
  nlmsghdr h{};
  nlmsgerr err{};
  h.nlmsg_len = sizeof h + sizeof err;
  h.nlmsg_type = NLMSG_ERROR;
  h.nlmsg_seq = seq;
  err.error = -code;
  std::vector<std::uint8_t> out(h.nlmsg_len);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, &err, sizeof err);
  return out;
}

TEST(SockDiag, RequestNamesExactlyOneSocket) {
  const auto e = loopbackPair();
  const auto bytes = platform::sockdiag::request(e, 7);
  nlmsghdr h;
  inet_diag_req_v2 req;
  std::memcpy(&h, bytes.data(), sizeof h);
  std::memcpy(&req, bytes.data() + sizeof h, sizeof req);
  EXPECT_EQ(h.nlmsg_len, bytes.size());
  EXPECT_EQ(h.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST);  // no NLM_F_DUMP: one socket, not the table
  EXPECT_EQ(h.nlmsg_seq, 7u);
  EXPECT_EQ(req.sdiag_family, AF_INET);
  EXPECT_EQ(req.sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(req.id.idiag_sport, htons(40001));
  EXPECT_EQ(req.id.idiag_dport, htons(1080));
  EXPECT_EQ(req.id.idiag_src[0], htonl(INADDR_LOOPBACK));
  EXPECT_EQ(req.id.idiag_dst[0], htonl(INADDR_LOOPBACK));
  EXPECT_EQ(req.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
  EXPECT_EQ(req.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
}

TEST(SockDiag, ReplyOfTheSocketAsked) {
  const auto e = loopbackPair();
  Reply reply(e, 7);
  // An IPv4 record leaves the address fields beyond their first 4 bytes unspecified.
  reply.msg.id.idiag_src[2] = 0xdeadbeef;
  auto owner = platform::sockdiag::parseReply(reply.bytes(), e, 7);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(owner->uid, 1000u);
  EXPECT_EQ(owner->inode, 4242u);
  // Unaligned, as any bytes may be.
  auto bytes = reply.bytes();
  bytes.insert(bytes.begin(), 0);
  EXPECT_TRUE(platform::sockdiag::parseReply(std::span(bytes).subspan(1), e, 7));
}

TEST(SockDiag, RepliesThatDoNotCount) {
  const auto e = loopbackPair();
  struct Row {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
    const char* error;
  };
  auto changed = [&](std::function<void(Reply&)> change) {
    return [&e, change] {
      Reply r(e, 7);
      change(r);
      return r.bytes();
    };
  };
  const Row rows[] = {
      {"empty", [] { return std::vector<std::uint8_t>{}; }, "socket diagnostics: short reply"},
      {"header cut short", [&] { auto b = Reply(e, 7).bytes(); b.resize(15); return b; },
       "socket diagnostics: short reply"},
      {"length beyond the bytes", changed([](Reply& r) { r.header.nlmsg_len = 4096; }),
       "socket diagnostics: bad message length"},
      {"length below a header", changed([](Reply& r) { r.header.nlmsg_len = 15; }),
       "socket diagnostics: bad message length"},
      {"record cut short by its length", changed([](Reply& r) { r.header.nlmsg_len = sizeof(nlmsghdr) + 71; }),
       "socket diagnostics: short socket record"},
      {"another request's reply", changed([](Reply& r) { r.header.nlmsg_seq = 6; }),
       "socket diagnostics: reply to another request"},
      {"not found", [] { return errorReply(ENOENT, 7); }, "socket diagnostics: no such socket"},
      {"other kernel error", [] { return errorReply(EPERM, 7); }, "socket diagnostics: error 1"},
      {"error cut short", [] { auto b = errorReply(ENOENT, 7); b.resize(18); std::uint32_t n = 18; std::memcpy(b.data(), &n, 4); return b; },
       "socket diagnostics: short error message"},
      {"end of a dump", changed([](Reply& r) { r.header.nlmsg_type = NLMSG_DONE; }),
       "socket diagnostics: unexpected message"},
      {"another family", changed([](Reply& r) { r.msg.idiag_family = AF_INET6; }),
       "socket diagnostics: record of another socket"},
      {"another source port", changed([](Reply& r) { r.msg.id.idiag_sport = htons(40002); }),
       "socket diagnostics: record of another socket"},
      {"the listener (no peer)", changed([](Reply& r) { r.msg.id.idiag_dport = 0; r.msg.id.idiag_dst[0] = 0; }),
       "socket diagnostics: record of another socket"},
      {"the reverse direction", changed([&](Reply& r) {
         r.msg.id.idiag_sport = htons(e.dstPort);
         r.msg.id.idiag_dport = htons(e.srcPort);
       }),
       "socket diagnostics: record of another socket"},
      {"another address", changed([](Reply& r) { r.msg.id.idiag_src[0] = htonl(0x7f000002); }),
       "socket diagnostics: record of another socket"},
  };
  for (const auto& row : rows) {
    auto owner = platform::sockdiag::parseReply(row.bytes(), e, 7);
    ASSERT_FALSE(owner) << row.name;
    EXPECT_EQ(owner.error().text(), row.error) << row.name;
  }
}

TEST(SockDiag, IPv6AddressesCompareInFull) {
  Endpoints e;
  e.family = AF_INET6;
  e.src[15] = 1;
  e.dst[15] = 1;
  e.srcPort = 50000;
  e.dstPort = 1080;
  Reply reply(e, 3);
  EXPECT_TRUE(platform::sockdiag::parseReply(reply.bytes(), e, 3));
  reply.msg.id.idiag_src[3] = htonl(2);
  EXPECT_FALSE(platform::sockdiag::parseReply(reply.bytes(), e, 3));
}

}  // namespace
