#include "control/response_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "endpoint.h"

namespace {

using control::Coding;

struct CodingCase {
  const char* values;
  std::optional<Coding> coding;
};

TEST(ContentCoding, OnlyWhatTheRequestOffers) {
  const CodingCase cases[] = {
      {"", Coding::identity},
      {"identity", Coding::identity},
      {"gzip", Coding::gzip},
      {"GZip", Coding::gzip},
      {",gzip", Coding::gzip},  // several header lines are joined with commas
      {" gzip\t", Coding::gzip},
      {"identity, gzip", Coding::gzip},
      {"deflate", std::nullopt},
      {"br", std::nullopt},
      {"zstd", std::nullopt},
      {"x-gzip", std::nullopt},
      {"gzip, br", std::nullopt},
      {"gzip,gzip", std::nullopt},
      {"gzip;q=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(control::contentCoding(c.values), c.coding) << '"' << c.values << '"';
}

TEST(ResponseBody, IdentityKeepsTheBytesUpToTheLimit) {
  control::ResponseBody body(Coding::identity, 10);
  EXPECT_TRUE(body.append("12345"));
  EXPECT_TRUE(body.append("67890"));
  EXPECT_FALSE(body.append("x"));

  control::ResponseBody kept(Coding::identity, 10);
  ASSERT_TRUE(kept.append(" {} "));
  EXPECT_EQ(kept.finish().value_or("failed"), " {} ");
}

TEST(ResponseBody, GzipIsDecodedAndMustReachItsEnd) {
  const std::string stream = controltest::gzip("[true]");
  control::ResponseBody whole(Coding::gzip, 10);
  ASSERT_TRUE(whole.append(stream));
  EXPECT_EQ(whole.finish().value_or("failed"), "[true]");

  control::ResponseBody cut(Coding::gzip, 10);
  ASSERT_TRUE(cut.append(std::string_view(stream).substr(0, stream.size() - 8)));
  EXPECT_FALSE(cut.finish());

  control::ResponseBody overLimit(Coding::gzip, 5);
  EXPECT_FALSE(overLimit.append(stream)) << "the limit counts decoded bytes";
}

}  // namespace
