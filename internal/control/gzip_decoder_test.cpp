#include "control/gzip_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "endpoint.h"

namespace {

using controltest::gzip;

struct GunzipCase {
  const char* name;
  std::string stream;
  std::string decoded;  // when ok
  bool ok;
};

void PrintTo(const GunzipCase& row, std::ostream* os) { *os << row.name; }

// The stream with the byte at `at` (counted from the end when negative) changed.
std::string flipped(std::string stream, long at) {
  stream[at < 0 ? stream.size() + at : at] ^= 0x01;
  return stream;
}

const std::string text = "{\"a\":\"" + std::string(3000, 'x') + "\",\"b\":[1,2,3]}";
const std::string whole = gzip(text);

class Gunzip : public testing::TestWithParam<GunzipCase> {};

TEST_P(Gunzip, DecodesOnlyAStreamThatReachesItsEnd) {
  const GunzipCase& c = GetParam();
  auto decoded = control::gunzip(c.stream, 131072);
  if (c.ok) {
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.decoded);
  } else {
    EXPECT_FALSE(decoded);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gunzip,
    testing::Values(GunzipCase{"WholeStream", whole, text, true},
                    GunzipCase{"TwoMembersDecodeWhole", gzip("[1,") + gzip("2]"), "[1,2]", true},
                    GunzipCase{"EmptyMemberFirst", gzip("") + gzip("{}"), "{}", true},
                    GunzipCase{"Nothing", "", "", false},
                    GunzipCase{"CutInsideTheData", whole.substr(0, whole.size() / 2), "", false},
                    GunzipCase{"CutInsideTheHeader", whole.substr(0, 5), "", false},
                    GunzipCase{"WithoutItsTrailer", whole.substr(0, whole.size() - 8), "", false},
                    GunzipCase{"WithHalfItsTrailer", whole.substr(0, whole.size() - 4), "", false},
                    GunzipCase{"WrongChecksum", flipped(whole, -8), "", false},
                    GunzipCase{"WrongLength", flipped(whole, -1), "", false},
                    GunzipCase{"SecondMemberCutOff", whole + whole.substr(0, 20), "", false},
                    GunzipCase{"ZerosAfterTheMember", whole + std::string(4, '\0'), "", false},
                    GunzipCase{"TextAfterTheMember", whole + "{}", "", false},
                    GunzipCase{"NotCompressed", text, "", false},
                    GunzipCase{"ZlibFormatIsNotGzip", controltest::deflated(text), "", false},
                    GunzipCase{"DamagedHeader", flipped(whole, 0), "", false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(GzipDecoder, PiecesOfAnySizeDecodeAsTheWhole) {
  const std::string stream = whole + gzip("tail");
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    control::GzipDecoder decoder(131072);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(decoder.feed(std::string_view(stream).substr(at, piece))) << piece;
    }
    auto decoded = decoder.finish();
    ASSERT_TRUE(decoded) << piece;
    EXPECT_EQ(*decoded, text + "tail") << piece;
  }
}

TEST(GzipDecoder, LimitCountsDecodedBytesAsTheyComeOut) {
  const std::string atLimit(131072, ' ');
  EXPECT_TRUE(control::gunzip(gzip(atLimit), 131072));
  EXPECT_TRUE(control::gunzip(gzip(atLimit.substr(0, 100000)) + gzip(atLimit.substr(100000)), 131072))
      << "the limit holds for all members together";
  EXPECT_FALSE(control::gunzip(gzip(atLimit + " "), 131072));
  EXPECT_FALSE(control::gunzip(gzip(atLimit.substr(0, 100000)) + gzip(atLimit.substr(99999)), 131072));

  // A small stream that decodes to far more than the limit fails while it is fed, not at its end.
  const std::string bomb = gzip(std::string(16 << 20, '\0'));
  ASSERT_LT(bomb.size(), 100000u);
  control::GzipDecoder decoder(131072);
  EXPECT_FALSE(decoder.feed(bomb));
  EXPECT_FALSE(decoder.feed(gzip("{}"))) << "a decoder that failed stays failed";
  EXPECT_FALSE(decoder.finish());
}

}  // namespace
