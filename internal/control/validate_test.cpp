#include <gtest/gtest.h>

#include "control/address.h"
#include "control/config.h"
#include "control/operations.h"

namespace {

struct ValidateCase {
  const char* name;
  control::Config config;
  std::string error;            // empty: valid
  std::uint16_t dialPort = 0;   // when valid
  std::string hostHeader = {};  // when valid
};

void PrintTo(const ValidateCase& row, std::ostream* os) { *os << row.name; }

class ValidateTable : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTable, ChecksInOrder) {
  const ValidateCase& c = GetParam();
  auto origin = control::Validate(c.config);
  if (c.error.empty()) {
    ASSERT_TRUE(origin) << origin.error().text();
    EXPECT_EQ(origin->dialPort, c.dialPort);
    EXPECT_EQ(origin->hostHeader(), c.hostHeader);
  } else {
    ASSERT_FALSE(origin);
    EXPECT_EQ(origin.error().text(), c.error);
  }
}

constexpr const char* endpoint = "invalid management endpoint";
constexpr const char* https = "HTTPS required";
constexpr const char* port = "invalid port";
using C = control::Config;
using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTable,
    testing::Values(
        ValidateCase{"HttpsDefaultPort", C{"https://mgmt.test", "10.0.0.1"}, "", 443, "mgmt.test"},
        ValidateCase{"TrailingSlash", C{"https://mgmt.test/", "10.0.0.1"}, "", 443, "mgmt.test"},
        ValidateCase{"EmptyPortIsNoPort", C{"https://mgmt.test:/", "10.0.0.1"}, "", 443, "mgmt.test"},
        ValidateCase{"ExplicitPortKeptInHost", C{"https://mgmt.test:443", "10.0.0.1"}, "", 443, "mgmt.test:443"},
        ValidateCase{"Port65535", C{"https://mgmt.test:65535", "10.0.0.1"}, "", 65535, "mgmt.test:65535"},
        ValidateCase{"UpperCaseScheme", C{"HTTPS://mgmt.test", "10.0.0.1"}, "", 443, "mgmt.test"},
        ValidateCase{"IPv6Host", C{"https://[::1]:8443", "10.0.0.1"}, "", 8443, "[::1]:8443"},
        ValidateCase{"IPv4MappedIP", C{"https://mgmt.test", "::ffff:10.0.0.1"}, "", 443, "mgmt.test"},
        ValidateCase{"IPv4MappedHexIP", C{"https://mgmt.test", "::FFFF:a00:1"}, "", 443, "mgmt.test"},
        ValidateCase{"LoopbackPreview", C{"http://127.0.0.1", "127.0.0.1", true}, "", 80, "127.0.0.1"},
        ValidateCase{"LoopbackPreviewPort", C{"http://127.0.0.1:8080/", "127.0.0.1", true}, "", 8080, "127.0.0.1:8080"},
        ValidateCase{"EmptyQueryAfterPort", C{"https://mgmt.test:8443?", "10.0.0.1"}, "", 8443, "mgmt.test:8443"},
        ValidateCase{"EmptyFragment", C{"https://mgmt.test/#", "10.0.0.1"}, "", 443, "mgmt.test"},
        ValidateCase{"EmptyQueryAndFragment", C{"https://[2001:db8::1]:8443?#", "10.0.0.1"}, "", 8443, "[2001:db8::1]:8443"},
        ValidateCase{"NotAUrl", C{"mgmt.test", "10.0.0.1"}, endpoint},
        ValidateCase{"OneSlashAfterScheme", C{"https:/mgmt.test:8443", "10.0.0.1"}, endpoint},
        ValidateCase{"ThreeSlashesAfterScheme", C{"https:///mgmt.test:8443", "10.0.0.1"}, endpoint},
        ValidateCase{"EmptyHostWithPort", C{"https://:8443", "10.0.0.1"}, endpoint},
        // The URL parser reads "018081" as 18081; the origin must say what every reader takes it to say.
        ValidateCase{"PortWithLeadingZero", C{"https://mgmt.test:018081", "10.0.0.1"}, endpoint},
        ValidateCase{"NulInOrigin", C{"http://127.0.0.1:8080\0/evil?q"s, "127.0.0.1", true}, endpoint},
        ValidateCase{"NulInMappedIP", C{"https://mgmt.test", "::ffff:127.0.0.1\0junk"s}, endpoint},
        ValidateCase{"NulAfterDottedIP", C{"https://mgmt.test", "10.0.0.1\0"s}, endpoint},
        ValidateCase{"EmptyOrigin", C{"", "10.0.0.1"}, endpoint},
        ValidateCase{"NoHost", C{"https:///", "10.0.0.1"}, endpoint},
        ValidateCase{"UserInfo", C{"https://u:p@mgmt.test", "10.0.0.1"}, endpoint},
        ValidateCase{"EmptyUserInfo", C{"https://@mgmt.test", "10.0.0.1"}, endpoint},
        ValidateCase{"Query", C{"https://mgmt.test/?a=1", "10.0.0.1"}, endpoint},
        ValidateCase{"Fragment", C{"https://mgmt.test/#x", "10.0.0.1"}, endpoint},
        ValidateCase{"Path", C{"https://mgmt.test/api", "10.0.0.1"}, endpoint},
        ValidateCase{"DotSegmentPath", C{"https://mgmt.test/a/..", "10.0.0.1"}, endpoint},
        ValidateCase{"DoubleSlashPath", C{"https://mgmt.test//", "10.0.0.1"}, endpoint},
        ValidateCase{"PortWithLetters", C{"https://mgmt.test:44a", "10.0.0.1"}, endpoint},
        ValidateCase{"PortWithSign", C{"https://mgmt.test:+443", "10.0.0.1"}, endpoint},
        ValidateCase{"IPMissing", C{"https://mgmt.test", ""}, endpoint},
        ValidateCase{"IPLeadingZero", C{"https://mgmt.test", "10.0.0.01"}, endpoint},
        ValidateCase{"IPThreeParts", C{"https://mgmt.test", "10.0.1"}, endpoint},
        ValidateCase{"IPPartOver255", C{"https://mgmt.test", "10.0.0.256"}, endpoint},
        ValidateCase{"IPv6IP", C{"https://mgmt.test", "::1"}, endpoint},
        ValidateCase{"IPZone", C{"https://mgmt.test", "fe80::1%eth0"}, endpoint},
        ValidateCase{"MappedIPZone", C{"https://mgmt.test", "::ffff:10.0.0.1%eth0"}, endpoint},
        // A zone identifier in the origin, escaped as URLs write it or not, and whatever the scheme.
        ValidateCase{"OriginZone", C{"https://[fe80::1%25eth0]:8443", "10.0.0.1"}, endpoint},
        ValidateCase{"OriginZoneUnescaped", C{"https://[fe80::1%eth0]", "10.0.0.1"}, endpoint},
        ValidateCase{"OriginZoneNumber", C{"https://[fe80::1%251]/", "10.0.0.1"}, endpoint},
        ValidateCase{"OriginZoneOverHttp", C{"http://[fe80::1%25lo]", "10.0.0.1"}, endpoint},
        ValidateCase{"IPName", C{"https://mgmt.test", "localhost"}, endpoint},
        ValidateCase{"OtherScheme", C{"ftp://mgmt.test", "10.0.0.1"}, https},
        ValidateCase{"HttpWithoutPreview", C{"http://127.0.0.1", "127.0.0.1"}, https},
        ValidateCase{"HttpPreviewOtherIP", C{"http://127.0.0.1", "127.0.0.2", true}, https},
        ValidateCase{"HttpPreviewHostName", C{"http://localhost", "127.0.0.1", true}, https},
        ValidateCase{"HttpPreviewOtherHost", C{"http://10.0.0.1", "127.0.0.1", true}, https},
        ValidateCase{"HttpPreviewShortLoopbackForm", C{"http://127.1", "127.0.0.1", true}, https},
        ValidateCase{"HttpPreviewHexLoopbackForm", C{"http://0x7f.0.0.1", "127.0.0.1", true}, https},
        ValidateCase{"HttpPreviewMappedIP", C{"http://127.0.0.1", "::ffff:127.0.0.1", true}, https},
        ValidateCase{"HttpPortOutOfRangeIsHttpsFirst", C{"http://mgmt.test:70000", "10.0.0.1"}, https},
        ValidateCase{"PortZero", C{"https://mgmt.test:0", "10.0.0.1"}, port},
        ValidateCase{"Port65536", C{"https://mgmt.test:65536", "10.0.0.1"}, port},
        ValidateCase{"PortHuge", C{"https://mgmt.test:99999999999999999999/", "10.0.0.1"}, port},
        ValidateCase{"PortOutOfRangeWithPathStillEndpoint", C{"https://mgmt.test:65536/x", "10.0.0.1"}, endpoint}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Validate, BuildsTheRequestUrlFromTheOrigin) {
  auto origin = control::Validate({"HTTPS://Mgmt.Test:8443/", "::ffff:10.1.2.3"});
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->url("/client/login"), "https://Mgmt.Test:8443/client/login");
  EXPECT_EQ(origin->ipv4, "10.1.2.3");
}

TEST(Operations, MatchExactlyAndCarryTheirRequestShape) {
  auto login = control::findOperation("login");
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->bearer);
  EXPECT_EQ(login->path(), "/client/login");
  auto session = control::findOperation("session");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->get);
  auto match = control::findOperation("reply-match");
  ASSERT_TRUE(match);
  EXPECT_TRUE(match->longExchange);
  EXPECT_FALSE(control::findOperation("reply-status")->longExchange);
  EXPECT_FALSE(control::findOperation("Login"));
  EXPECT_FALSE(control::findOperation("login "));
  EXPECT_FALSE(control::findOperation(""));
}

}  // namespace
