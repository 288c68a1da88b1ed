/*
 * Checks how the decoder splits a byte stream into values, mostly through an in-memory source that
 * controls how many bytes arrive per call. The tests call next() repeatedly and look at its three
 * outcomes: a decoded value, the end of the input, or an error. Small steps make values straddle
 * reads, and the source's counters show how far the decoder read ahead.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "jsonconv/json.h"
#include "jsonconv/test_records.h"

namespace {

using jsonconv::Unknown;

// A byte source over a fixed input that hands out at most `step` bytes a call and counts what it gave.
struct Feed {
  std::string input;
  std::size_t step = 1;
  std::size_t given = 0;
  std::size_t calls = 0;
  // The returned function keeps a pointer to this Feed, so the Feed must outlive the decoder and
  // stay where it is. Once the input is used up n is 0, which the decoder takes as the end.
  jsonconv::Decoder::Source source() {
    return [this](char* buffer, std::size_t size) -> jsonconv::Result<std::size_t> {
      ++calls;
      const std::size_t n = std::min({size, step, input.size() - given});
      std::copy_n(input.data() + given, n, buffer);
      given += n;
      return n;
    };
  }
};

TEST(JsonDecoder, RequestThenEnd) {
  struct Case {
    const char* name;
    std::string input;
    bool secondIsEnd;  // false: the second next must fail or yield a value
  };
  const Case cases[] = {
      {"alone", R"({"operation":"a"})", true},
      {"line feed after", "{\"operation\":\"a\"}\n", true},
      {"all white space after", "  {\"operation\":\"a\"} \t\r\n  ", true},
      {"second value", R"({"operation":"a"}{"operation":"b"})", false},
      {"stray characters", R"({"operation":"a"} x)", false},
      {"cut-off tail", R"({"operation":"a"} {"op)", false},
  };
  // The same cases run with one byte a call, with pieces that split tokens, and with the whole
  // input in one call, as the result must not depend on where reads fall.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Feed feed{c.input, step};
      jsonconv::Decoder decoder(feed.source());
      jsontest::Request request;
      auto first = decoder.next(request, Unknown::Refuse);
      ASSERT_TRUE(first && *first);
      EXPECT_EQ(request.operation, "a");
      jsontest::Request more;
      auto second = decoder.next(more, Unknown::Refuse);
      // True only for a successful result holding false; an error and a further value both make it
      // false.
      EXPECT_EQ(second && !*second, c.secondIsEnd);
    }
  }
}

TEST(JsonDecoder, Faults) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"empty input", ""},
      {"only white space", " \n "},
      {"cut off", R"({"operation":"a")"},
      {"cut off in string", R"({"operation":"a)"},
      {"syntax error", R"({"operation" "a"})"},
      {"unknown member refused", R"({"operation":"a","x":1})"},
      {"wrong kind", R"({"operation":1})"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed{c.input, 2};
    jsonconv::Decoder decoder(feed.source());
    jsontest::Request request;
    auto r = decoder.next(request, Unknown::Refuse);
    // Accepts an error or the end of the input: the two inputs without a value give false from
    // next(), not an error.
    EXPECT_FALSE(r && *r);
  }
}

TEST(JsonDecoder, ReadsOnlyWhatItNeeds) {
  // The value ends within the first chunk the source hands out: no further read happens until the
  // caller asks for the next value.
  Feed feed{"{\"operation\":\"a\"}" + std::string(100, ' ') + "garbage", 20};
  jsonconv::Decoder decoder(feed.source());
  jsontest::Request request;
  ASSERT_TRUE(*decoder.next(request));
  // The value is 17 bytes long, so the first 20 bytes hold it and three spaces.
  EXPECT_EQ(feed.calls, 1u);
  EXPECT_EQ(feed.given, 20u);
  EXPECT_FALSE(decoder.next(request));
}

TEST(JsonDecoder, ValuesOneAfterAnother) {
  // The final 4 has no byte after it, so it is completed only by the end of the input.
  Feed feed{"1 [2] \"3\" 4", 1};
  jsonconv::Decoder decoder(feed.source());
  jsonconv::Raw raw;
  std::vector<std::string> got;
  while (true) {
    auto r = decoder.next(raw);
    ASSERT_TRUE(r) << r.error().text();
    if (!*r) break;
    got.push_back(raw.bytes);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "[2]", "\"3\"", "4"}));
}

TEST(JsonDecoder, SourceErrorIsReported) {
  jsonconv::Decoder decoder([](char*, std::size_t) -> jsonconv::Result<std::size_t> {
    return native::fail("read failed");
  });
  jsonconv::Raw raw;
  auto r = decoder.next(raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read failed");
}

TEST(JsonDecoder, DeepValues) {
  for (auto [depth, ok] : {std::pair{std::size_t{10000}, true}, std::pair{std::size_t{10001}, false}}) {
    Feed feed{jsontest::nestedArrays(depth), 4096};
    jsonconv::Decoder decoder(feed.source());
    jsonconv::Raw raw;
    auto r = decoder.next(raw);
    EXPECT_EQ(r && *r, ok) << depth;
  }
}

// The input takes 599187 reads. Scanning again from the start after each one would step through
// more than a trillion bytes; the test checks the decoded size and sets no time limit.
TEST(JsonDecoder, LargeValueInSmallPiecesIsLinear) {
  // 4 MiB of one string, handed out 7 bytes a call.
  std::string input = "\"" + std::string(4 << 20, 'a') + "\"";
  Feed feed{input, 7};
  jsonconv::Decoder decoder(feed.source());
  std::string text;
  ASSERT_TRUE(*decoder.next(text));
  EXPECT_EQ(text.size(), std::size_t{4} << 20);
}

}  // namespace
