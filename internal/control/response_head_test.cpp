#include "control/response_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using control::ResponseHead;

struct HeadCase {
  const char* name;
  std::vector<std::string> lines;      // one response head or more, each line with its line end
  bool taken;                          // every line taken
  std::optional<std::uint64_t> length = std::nullopt;  // when taken: the last head's Content-Length
  bool closeDelimited = false;         // when taken
  std::string encodings = {};          // when taken
};

void PrintTo(const HeadCase& row, std::ostream* os) { *os << row.name; }

class HeadTable : public testing::TestWithParam<HeadCase> {};

TEST_P(HeadTable, TakesOrRefuses) {
  const HeadCase& c = GetParam();
  ResponseHead head;
  bool all = true;
  for (const auto& line : c.lines) all = all && head.take(line).has_value();
  EXPECT_EQ(all, c.taken);
  if (!c.taken) {
    EXPECT_FALSE(head.take("\r\n")) << "a refusal is final";
    return;
  }
  EXPECT_EQ(head.contentLength(), c.length);
  EXPECT_EQ(head.closeDelimited(), c.closeDelimited);
  EXPECT_EQ(head.encodings(), c.encodings);
}

const std::string ok = "HTTP/1.1 200 OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadTable,
    testing::Values(
        HeadCase{"LengthDelimited", {ok, "Content-Length: 12\r\n", "\r\n"}, true, 12},
        HeadCase{"NoFramingIsCloseDelimited", {ok, "Connection: close\r\n", "\r\n"}, true, std::nullopt, true},
        HeadCase{"Chunked", {ok, "Transfer-Encoding: gzip, Chunked\r\n", "\r\n"}, true, std::nullopt, false},
        HeadCase{"ChunkedOverridesLength", {ok, "Content-Length: 5\r\n", "transfer-encoding: chunked\r\n", "\r\n"},
                 true, 5, false},
        HeadCase{"OtherTransferCodingIsCloseDelimited", {ok, "Transfer-Encoding: identity\r\n", "Content-Length: 2\r\n", "\r\n"},
                 true, 2, true},
        HeadCase{"BareLineFeeds", {"HTTP/1.1 200 OK\n", "Content-Length: 2\n", "\n"}, true, 2},
        HeadCase{"SameLengthTwice", {ok, "Content-Length: 7\r\n", "CONTENT-LENGTH: 7\r\n", "\r\n"}, true, 7},
        HeadCase{"SameLengthListed", {ok, "Content-Length: 7,7 ,\t7\r\n", "\r\n"}, true, 7},
        HeadCase{"LengthWithLeadingZero", {ok, "Content-Length: 07\r\n", "Content-Length: 7\r\n", "\r\n"}, true, 7},
        HeadCase{"LengthsDiffer", {ok, "Content-Length: 7\r\n", "Content-Length: 8\r\n"}, false},
        HeadCase{"ListedLengthsDiffer", {ok, "Content-Length: 8, 7\r\n"}, false},
        HeadCase{"EmptyLength", {ok, "Content-Length: \r\n"}, false},
        HeadCase{"EmptyListElement", {ok, "Content-Length: 7,,7\r\n"}, false},
        HeadCase{"NegativeLength", {ok, "Content-Length: -1\r\n"}, false},
        HeadCase{"LengthTooLong", {ok, "Content-Length: 1234567890123456789\r\n"}, false},
        HeadCase{"EncodingsJoined", {ok, "Content-Encoding: gzip\r\n", "content-encoding: identity\r\n", "\r\n"}, true,
                 std::nullopt, true, ",gzip,identity"},
        HeadCase{"InterimHeadsAreForgotten",
                 {"HTTP/1.1 103 Early Hints\r\n", "Content-Encoding: br\r\n", "Content-Length: 3\r\n", "\r\n", ok,
                  "Content-Length: 2\r\n", "\r\n"},
                 true, 2},
        HeadCase{"FoldedOtherField", {ok, "X-Note: a\r\n", "\tb\r\n", "Content-Length: 2\r\n", "\r\n"}, true, 2},
        HeadCase{"FoldedLength", {ok, "Content-Length: 2\r\n", " 3\r\n"}, false},
        HeadCase{"FoldedEncoding", {ok, "Content-Encoding: identity\r\n", " gzip\r\n"}, false},
        HeadCase{"FoldedTransferEncoding", {ok, "Transfer-Encoding: identity\r\n", " chunked\r\n"}, false},
        HeadCase{"FoldAfterStatusLine", {ok, " X-Note: a\r\n"}, false},
        HeadCase{"LowerCaseStatusLine", {"http/1.1 500 Internal Server Error\r\n"}, false},
        HeadCase{"StatusLineAfterInterimInLowerCase", {"HTTP/1.1 100 Continue\r\n", "\r\n", "http/1.1 200 OK\r\n"}, false},
        HeadCase{"HttpLineAmongFields", {ok, "Content-Encoding: br\r\n", "HTTP/1.1 200 OK\r\n"}, false},
        HeadCase{"HttpLineWithColonAmongFields", {ok, "HTTP/1.1 200 OK: x\r\n"}, false},
        HeadCase{"SpaceBeforeColon", {ok, "Content-Length : 2\r\n"}, false},
        HeadCase{"NoColon", {ok, "Content-Length 2\r\n"}, false},
        HeadCase{"EmptyName", {ok, ": 2\r\n"}, false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
