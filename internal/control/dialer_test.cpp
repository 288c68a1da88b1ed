#include "control/dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace {

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(PinnedDialer, PermitsOnlyTcpOverIPv4ToThePinnedAddress) {
  control::PinnedDialer dialer("10.1.2.3", 8443, std::chrono::seconds(5));
  auto permits = [&](int family, int type, int protocol, const sockaddr_in& a) {
    return dialer.permits(family, type, protocol, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  };
  EXPECT_TRUE(permits(AF_INET, SOCK_STREAM, IPPROTO_TCP, v4("10.1.2.3", 8443)));
  EXPECT_TRUE(permits(AF_INET, SOCK_STREAM, 0, v4("10.1.2.3", 8443)));
  EXPECT_FALSE(permits(AF_INET, SOCK_STREAM, IPPROTO_TCP, v4("10.1.2.4", 8443))) << "other address";
  EXPECT_FALSE(permits(AF_INET, SOCK_STREAM, IPPROTO_TCP, v4("10.1.2.3", 443))) << "other port";
  EXPECT_FALSE(permits(AF_INET, SOCK_DGRAM, IPPROTO_UDP, v4("10.1.2.3", 8443))) << "UDP";
  EXPECT_FALSE(permits(AF_INET6, SOCK_STREAM, IPPROTO_TCP, v4("10.1.2.3", 8443))) << "IPv6 socket";

  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(8443);
  inet_pton(AF_INET6, "::ffff:10.1.2.3", &six.sin6_addr);
  EXPECT_FALSE(dialer.permits(AF_INET6, SOCK_STREAM, IPPROTO_TCP, reinterpret_cast<const sockaddr*>(&six), sizeof six))
      << "a mapped address is dialled over IPv4, never over IPv6";
}

}  // namespace
