/*
 * Checks the SOCKS5 message parsers on whole, cut and malformed byte strings, with no socket
 * involved. Tables of rows feed parameterized suites that compare the status, size and fault of
 * each parse, while separate tests look at the decoded fields. The request table runs through two
 * parsers, parseRequest and, with its second byte rewritten, parseConnectReply, so a row added
 * there has to hold for both.
 */
#include "tunnel/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel::messages {
namespace {

using B = std::vector<std::uint8_t>;

// Appends a domain address record: type 03, a one-byte length, that many 'a's and port 443 (01
// BB). The result is head + length + 4 bytes, so a 3-byte head with a name of 3 gives 10. A length
// above 255 would be cut in the length byte but not in the name.
B withDomain(B head, std::size_t length) {
  head.push_back(0x03);
  head.push_back(static_cast<std::uint8_t>(length));
  head.insert(head.end(), length, 'a');
  head.insert(head.end(), {0x01, 0xBB});
  return head;
}

struct Row {
  const char* name;
  B bytes;
  Status status;
  std::size_t size;  // Complete: the message's bytes; NeedMore: the bytes it needs in all
  // Rows that are Complete or NeedMore leave this out, and so also check that no fault is
  // reported.
  Fault fault = Fault::None;
};

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique
// within its suite.
std::string rowName(const testing::TestParamInfo<Row>& info) { return info.param.name; }

// The greeting: the version and the method count decide before the methods arrive.
class GreetingTest : public testing::TestWithParam<Row> {};
// The size is 2 plus the method count: 05 02 needs 4 bytes however few have come, and a count of
// 255 makes 257.
INSTANTIATE_TEST_SUITE_P(Rows, GreetingTest, testing::Values(
    Row{"empty", {}, Status::NeedMore, 2},
    Row{"versionOnly", {0x05}, Status::NeedMore, 2},
    Row{"wrongVersionBeforeMethods", {0x04, 0x01}, Status::Malformed, 0, Fault::Version},
    Row{"noMethods", {0x05, 0x00}, Status::Malformed, 0, Fault::NoMethods},
    Row{"methodsMissing", {0x05, 0x02, 0x02}, Status::NeedMore, 4},
    Row{"twoMethods", {0x05, 0x02, 0x02, 0x00}, Status::Complete, 4},
    Row{"nextMessageNotTaken", {0x05, 0x01, 0x00, 0x05, 0x01}, Status::Complete, 3},
    Row{"all255Methods", [] { B b{0x05, 0xFF}; b.insert(b.end(), 255, 0x80); return b; }(), Status::Complete, 257}),
    rowName);

TEST_P(GreetingTest, Parses) {
  auto parsed = parseGreeting(GetParam().bytes);
  EXPECT_EQ(parsed.status, GetParam().status);
  EXPECT_EQ(parsed.size, GetParam().size);
  EXPECT_EQ(parsed.fault, GetParam().fault);
}

TEST(Greeting, OffersNoAuthenticationOnlyWhenMethod00IsListed) {
  EXPECT_TRUE(parseGreeting(B{0x05, 0x02, 0x02, 0x00}).value.offersNoAuthentication);
  EXPECT_FALSE(parseGreeting(B{0x05, 0x01, 0x02}).value.offersNoAuthentication);
  // A 00 after the announced methods belongs to the next message.
  EXPECT_FALSE(parseGreeting(B{0x05, 0x01, 0x02, 0x00}).value.offersNoAuthentication);
  EXPECT_TRUE(parseGreeting(B{0x05, 0x01, 0x02}).value.offersUsernamePassword);
  // The 02 lies behind the single announced method, so it is not an offer.
  EXPECT_FALSE(parseGreeting(B{0x05, 0x01, 0x00, 0x02}).value.offersUsernamePassword);
}

// The credentials an upstream reads: each length announces what must arrive before the next field.
class CredentialsTest : public testing::TestWithParam<Row> {};
// The needed size grows as lengths become known. With 01 02 it is 2 + 2 + 1 = 5, up to and
// including the password's length byte; the password's own bytes are added only once that byte is
// there.
INSTANTIATE_TEST_SUITE_P(Rows, CredentialsTest, testing::Values(
    Row{"empty", {}, Status::NeedMore, 2},
    Row{"wrongVersion", {0x05, 0x01}, Status::Malformed, 0, Fault::Version},
    Row{"usernameMissing", {0x01, 0x02, 'u'}, Status::NeedMore, 5},
    Row{"passwordLengthMissing", {0x01, 0x01, 'u'}, Status::NeedMore, 4},
    Row{"passwordMissing", {0x01, 0x01, 'u', 0x02, 'p'}, Status::NeedMore, 6},
    Row{"bothEmpty", {0x01, 0x00, 0x00}, Status::Complete, 3},
    Row{"nextMessageNotTaken", {0x01, 0x01, 'u', 0x01, 'p', 0x05}, Status::Complete, 5}),
    rowName);

TEST_P(CredentialsTest, Parses) {
  auto parsed = parseCredentials(GetParam().bytes);
  EXPECT_EQ(parsed.status, GetParam().status);
  EXPECT_EQ(parsed.size, GetParam().size);
  EXPECT_EQ(parsed.fault, GetParam().fault);
}

TEST(Credentials, FieldsAreTheirBytes) {
  auto parsed = parseCredentials(B{0x01, 0x03, 'u', 0x00, 'r', 0x02, 0xE4, 0xBD});
  ASSERT_EQ(parsed.status, Status::Complete);
  // The explicit length keeps the zero byte in the expected string; without it the literal would
  // end after the 'u'.
  EXPECT_EQ(parsed.value.username, std::string("u\0r", 3));
  // These two bytes are an unfinished UTF-8 sequence, so the field is expected back without any
  // text check.
  EXPECT_EQ(parsed.value.password, "\xE4\xBD");
}

// The request, and the upstream's reply, which has the same shape.
class RequestTest : public testing::TestWithParam<Row> {};
// An address record starts at the fourth byte: IPv4 gives 3 + 1 + 4 + 2 = 10, IPv6 22, a name of n
// bytes 7 + n. The cut name holds 100 bytes, yet its length byte already fixes the total at 207.
INSTANTIATE_TEST_SUITE_P(Rows, RequestTest, testing::Values(
    Row{"headMissing", {0x05, 0x01, 0x00}, Status::NeedMore, 4},
    Row{"wrongVersion", {0x04, 0x01, 0x00, 0x01}, Status::Malformed, 0, Fault::Version},
    Row{"reservedNotZero", {0x05, 0x01, 0x01, 0x01}, Status::Malformed, 0, Fault::Reserved},
    Row{"bindRefusedWithoutAddress", {0x05, 0x02, 0x00, 0x01}, Status::Complete, 4},
    Row{"udpAssociateWithBadType", {0x05, 0x03, 0x00, 0x09}, Status::Complete, 4},
    Row{"ipv4PortMissing", {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00}, Status::NeedMore, 10},
    Row{"ipv4", {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50, 0xAA}, Status::Complete, 10},
    Row{"ipv6", [] { B b{0x05, 0x01, 0x00, 0x04}; b.insert(b.end(), 18, 0); return b; }(), Status::Complete, 22},
    Row{"domainLengthMissing", {0x05, 0x01, 0x00, 0x03}, Status::NeedMore, 5},
    Row{"domainOf3", withDomain({0x05, 0x01, 0x00}, 3), Status::Complete, 10},
    Row{"domainOf255", withDomain({0x05, 0x01, 0x00}, 255), Status::Complete, 262},
    Row{"domainCut", [] { auto b = withDomain({0x05, 0x01, 0x00}, 200); b.resize(100); return b; }(),
        Status::NeedMore, 207},
    Row{"emptyDomain", {0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x50}, Status::Malformed, 0, Fault::EmptyName},
    Row{"addressType02", {0x05, 0x01, 0x00, 0x02, 1, 2, 3, 4, 0, 80}, Status::Malformed, 0, Fault::AddressType}),
    rowName);

TEST_P(RequestTest, Parses) {
  auto parsed = parseRequest(GetParam().bytes);
  EXPECT_EQ(parsed.status, GetParam().status);
  EXPECT_EQ(parsed.size, GetParam().size);
  EXPECT_EQ(parsed.fault, GetParam().fault);
  // Other commands complete after 4 bytes, before any address is read, so there is no destination
  // to compare.
  if (parsed.status == Status::Complete && parsed.value.command == 0x01) {
    // The destination keeps its type byte and port: for the IPv4 row it is bytes 3 to 9, without
    // the trailing AA.
    EXPECT_EQ(Address(GetParam().bytes.begin() + 3, GetParam().bytes.begin() + parsed.size), parsed.value.destination);
  }
}

TEST_P(RequestTest, ConnectReplyOfTheSameShapeParsesAlike) {
  // A reply code 00 plays the part of CONNECT; any other code is a refusal, complete after 4 bytes.
  B bytes = GetParam().bytes;
  // Only this byte changes, so the row's expected size still holds; a row shorter than two bytes
  // has nothing to rewrite.
  if (bytes.size() > 1) bytes[1] = bytes[1] == 0x01 ? 0x00 : 0x05;
  auto parsed = parseConnectReply(bytes);
  EXPECT_EQ(parsed.status, GetParam().status);
  EXPECT_EQ(parsed.size, GetParam().size);
  EXPECT_EQ(parsed.fault, GetParam().fault);
}

TEST(ConnectReply, RefusalCarriesItsCodeAndNoAddress) {
  // The whole 10-byte reply is there, yet only its head is counted and the address behind it is
  // not reported.
  auto parsed = parseConnectReply(B{0x05, 0x05, 0x00, 0x01, 9, 9, 9, 9, 0, 0});
  ASSERT_EQ(parsed.status, Status::Complete);
  EXPECT_EQ(parsed.size, 4u);
  EXPECT_EQ(parsed.value.reply, 0x05);
  EXPECT_TRUE(parsed.value.bound.empty());
}

// The two-byte replies of the upstream: the version byte is the only thing that makes them malformed.
TEST(TwoByteReplies, VersionDecidesAndTheValueIsPassedOn) {
  EXPECT_EQ(parseMethodReply(B{0x05}).status, Status::NeedMore);
  // FF, the answer that no method is acceptable, comes back as a value for the caller to judge.
  EXPECT_EQ(parseMethodReply(B{0x05, 0xFF}).value.method, 0xFF);
  EXPECT_EQ(parseMethodReply(B{0x01, 0x02}).fault, Fault::Version);
  EXPECT_EQ(parseAuthStatus(B{}).size, 2u);
  // The size stays 2 with a third byte present, which belongs to the next message.
  EXPECT_EQ(parseAuthStatus(B{0x01, 0x01, 0x05}).size, 2u);
  EXPECT_EQ(parseAuthStatus(B{0x01, 0x01}).value.status, 0x01);
  EXPECT_EQ(parseAuthStatus(B{0x05, 0x00}).fault, Fault::Version);
}

}  // namespace
}  // namespace tunnel::messages
