/*
 * Checks the JSON writer from the outside: values go through encode, encodeChecked or writeLine
 * and the resulting text is checked, with decode closing the loop where a value must come back.
 * Tables of cases hold an input beside its expected text, and local records list their members in
 * jsonFields, which fixes names, order and omission. Between the two unnamed namespaces a Codec
 * specialisation teaches the library a type of this program's own. The writeLine tests use POSIX
 * pipes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "jsonconv/json.h"
#include "jsonconv/test_records.h"

namespace {

using jsonconv::Omit;
using jsonconv::Raw;

TEST(JsonEncode, Strings) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  // Splitting the literal after \xFF ends the hexadecimal escape before the b, which is itself a
  // hex digit. The control characters come with their length, 3, because one is a NUL. Invalid
  // bytes are replaced one for one: the five of C0 AF ED A0 80 give five U+FFFD, the cut-off E4 B8
  // gives two.
  const Case cases[] = {
      {"html characters", "a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other control characters", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"slash and DEL as themselves", "/\x7F", "\"/\x7F\""},
      {"line and paragraph separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"chinese as UTF-8", "\u7ba1\u7406", "\"\u7ba1\u7406\""},
      {"four-byte character", "\U0001F600", "\"\U0001F600\""},
      {"invalid byte as U+FFFD", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"each invalid byte", "\xC0\xAF\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"cut-off sequence at the end", "\xE4\xB8", "\"\uFFFD\uFFFD\""},
      {"U+FFFD itself", "\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonconv::encode(c.text), c.written) << c.name;
    EXPECT_EQ(jsonconv::encode(std::string_view(c.text)), c.written) << c.name;
  }
}

// Every member is marked Omit::WhenEmpty, so what encode leaves out shows which values count as
// empty. The nested record is the exception: it is written even with its own members at their
// defaults.
struct Empties {
  std::string text;
  bool flag = false;
  std::int64_t number = 0;
  std::optional<std::vector<std::int64_t>> list;
  std::optional<std::map<std::string, std::string>> map;
  std::optional<jsontest::Inner> ref;
  std::shared_ptr<jsontest::Inner> ptr;
  Raw raw;
  jsonconv::Bytes bytes;
  jsontest::Inner record;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("text", &Empties::text, Omit::WhenEmpty),
                      jsonconv::field("flag", &Empties::flag, Omit::WhenEmpty),
                      jsonconv::field("number", &Empties::number, Omit::WhenEmpty),
                      jsonconv::field("list", &Empties::list, Omit::WhenEmpty),
                      jsonconv::field("map", &Empties::map, Omit::WhenEmpty),
                      jsonconv::field("ref", &Empties::ref, Omit::WhenEmpty),
                      jsonconv::field("ptr", &Empties::ptr, Omit::WhenEmpty),
                      jsonconv::field("raw", &Empties::raw, Omit::WhenEmpty),
                      jsonconv::field("bytes", &Empties::bytes, Omit::WhenEmpty),
                      jsonconv::field("record", &Empties::record, Omit::WhenEmpty)};
  }
};

TEST(JsonEncode, OmitWhenEmpty) {
  Empties e;
  EXPECT_EQ(jsonconv::encode(e), R"({"record":{"n":0,"s":""}})");
  e.list.emplace();
  e.map.emplace();
  // Data set to an empty string is not the same as data never set, which is written as null on its
  // own; both are left out here.
  e.bytes.data = "";
  EXPECT_EQ(jsonconv::encode(e), R"({"record":{"n":0,"s":""}})") << "present but empty is empty too";
  e.text = "t";
  e.flag = true;
  e.number = -1;
  e.list = {{1}};
  e.map = {{{"k", "v"}}};
  e.ref.emplace();
  e.ptr = std::make_shared<jsontest::Inner>();
  e.raw = Raw::of("0");
  // The byte FF splits into 111111 and 11 filled up with zeros to 110000: values 63 and 48, so /
  // and w, then two padding signs.
  e.bytes.data = "\xFF";
  EXPECT_EQ(jsonconv::encode(e),
            R"({"text":"t","flag":true,"number":-1,"list":[1],"map":{"k":"v"},"ref":{"n":0,"s":""},)"
            R"("ptr":{"n":0,"s":""},"raw":0,"bytes":"/w==","record":{"n":0,"s":""}})");
}

TEST(JsonEncode, AlwaysWrittenMembersInDeclarationOrder) {
  struct Order {
    std::string zeta;
    std::int64_t alpha = 0;
    static constexpr auto jsonFields() {
      return std::tuple{jsonconv::field("zeta", &Order::zeta), jsonconv::field("alpha", &Order::alpha)};
    }
  };
  EXPECT_EQ(jsonconv::encode(Order{}), R"({"zeta":"","alpha":0})");
}

TEST(JsonEncode, AbsentAndEmpty) {
  jsontest::Outer o;
  EXPECT_EQ(jsonconv::encode(o),
            R"({"status":"","ok":false,"count":0,"small":0,"big":0,"tiny":0,"list":null,"table":null,)"
            R"("ref":null,"ptr":null,"nested":{"n":0,"s":""},"raw":null,"items":null})");
  o.list.emplace();
  o.table.emplace();
  // The ends of the ranges: the smallest signed value has no positive counterpart, and the largest
  // unsigned one exceeds a signed 64-bit integer.
  o.count = std::numeric_limits<std::int64_t>::min();
  o.big = std::numeric_limits<std::uint64_t>::max();
  o.tiny = -128;
  const std::string written = jsonconv::encode(o);
  EXPECT_NE(written.find(R"("list":[],"table":{})"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("count":-9223372036854775808)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("big":18446744073709551615,"tiny":-128)"), std::string::npos) << written;
}

TEST(JsonEncode, MapsSortedByKeyBytes) {
  const std::map<std::string, Raw> m{{"ok", Raw::of("false")}, {"message", Raw::of("\"m\"")},
                                     {"detail", Raw::of("\"d\"")}};
  EXPECT_EQ(jsonconv::encode(m), R"({"detail":"d","message":"m","ok":false})");
  // std::string compares bytes as unsigned, so the order is the empty key, Z (5A), a (61), then
  // the two-byte character (C3 A9).
  const std::map<std::string, std::int64_t> bytes{{"\xC3\xA9", 3}, {"Z", 1}, {"a", 2}, {"", 0}};
  EXPECT_EQ(jsonconv::encode(bytes), "{\"\":0,\"Z\":1,\"a\":2,\"\u00e9\":3}");
}

TEST(JsonEncode, RawCompaction) {
  struct Case {
    const char* name;
    std::string raw;
    std::string written;
  };
  // Numbers such as 1.50 and 1E+02 keep their spelling because compact copies characters and never
  // parses a value.
  const Case cases[] = {
      {"spaces dropped, number and escape kept", "{ \"a\" : [ 1.50 , \"\\u0041\" ] }",
       R"({"a":[1.50,"\u0041"]})"},
      {"all white space kinds", " \t\r\n[ 1,\n\t2 ]\r\n", "[1,2]"},
      {"spaces inside strings kept", R"([" a b "])", R"([" a b "])"},
      {"html characters in strings escaped", R"({"<a>":"x&y"})", R"({"\u003ca\u003e":"x\u0026y"})"},
      {"separators escaped", "\"\u2028\u2029\"", R"("\u2028\u2029")"},
      {"escapes kept as written", R"("\/\u00e9\"\\<")", R"("\/\u00e9\"\\\u003c")"},
      {"invalid UTF-8 copied unchanged", "\"\xFF\xC0\"", "\"\xFF\xC0\""},
      {"duplicates and order kept", R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})"},
      {"exponent number as written", "1E+02", "1E+02"},
      {"null", "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonconv::compact(c.raw), c.written) << c.name;
    EXPECT_EQ(jsonconv::encode(Raw::of(c.raw)), c.written) << c.name;
  }
  EXPECT_EQ(jsonconv::encode(Raw{}), "null");
  EXPECT_EQ(jsonconv::encode(Raw::of("")), "null");
}

TEST(JsonEncode, BytesAsBase64) {
  struct Case {
    std::string data;
    std::string written;
  };
  // Lengths 0 to 6 meet each remainder of a division by 3, and so each amount of padding. FB FF
  // splits into 62, 63 and 60, which reaches both + and /.
  const Case cases[] = {{"", R"("")"},         {"f", R"("Zg==")"},         {"fo", R"("Zm8=")"},
                        {"foo", R"("Zm9v")"},  {"foob", R"("Zm9vYg==")"},  {"fooba", R"("Zm9vYmE=")"},
                        {"foobar", R"("Zm9vYmFy")"}, {"\xFB\xFF", R"("+/8=")"}};
  for (const auto& c : cases) {
    EXPECT_EQ(jsonconv::encode(jsonconv::Bytes{c.data}), c.written) << c.data;
    jsonconv::Bytes back;
    ASSERT_TRUE(jsonconv::decode(c.written, back)) << c.written;
    EXPECT_EQ(back.data, c.data);
  }
  EXPECT_EQ(jsonconv::encode(jsonconv::Bytes{}), "null");
}

TEST(JsonEncode, InvalidRawFails) {
  // The value breaks off after the colon. encode still returns a well-formed document with null in
  // its place; encodeChecked is the one that tells of the error.
  jsontest::Request r{"op", "", Raw::of("{\"a\":")};
  EXPECT_EQ(jsonconv::encode(r), R"({"operation":"op","token":"","input":null})");
  EXPECT_FALSE(jsonconv::encodeChecked(r));
  EXPECT_FALSE(jsonconv::writeLine(-1, r)) << "checked before writing";
}

TEST(JsonEncode, RoundTrip) {
  jsontest::Outer o;
  o.status = "a<\u2028\xFF";
  o.list = std::vector<std::string>{"x", ""};
  o.table = std::map<std::string, std::int64_t>{{"b", 2}, {"a", 1}};
  o.ptr = std::make_shared<jsontest::Inner>(jsontest::Inner{5, "q"});
  o.raw = Raw::of("[ {\"k\" : true} ]");
  jsontest::Outer back;
  ASSERT_TRUE(jsonconv::decode(jsonconv::encode(o), back));
  // The byte FF does not survive: writing replaced it with U+FFFD, and that is what is read back.
  // The < and U+2028 travel as escapes and return unchanged.
  EXPECT_EQ(back.status, "a<\u2028\uFFFD");
  EXPECT_EQ(back.list, o.list);
  EXPECT_EQ(back.table, o.table);
  EXPECT_EQ(back.ptr->s, "q");
  EXPECT_EQ(back.raw.bytes, "[{\"k\":true}]");
}

// A condition value that is either a number or a text, through the customisation point.
struct NumberOrText {
  // Decides the form: when set, the number is written and text is ignored.
  std::optional<std::uint64_t> number;
  std::string text;
};

}  // namespace

// A specialisation must stand in a namespace that encloses the template, so the unnamed namespace
// is closed before it and reopened after it. It must also come before the first encode or decode
// of the type.
template <>
struct jsonconv::Codec<NumberOrText> {
  static void write(Writer& out, const NumberOrText& v) {
    if (v.number) {
      out.unsignedInteger(*v.number);
    } else {
      out.string(v.text);
    }
  }
  static Result<void> read(const Value& in, NumberOrText& v, Unknown) {
    if (in.kind() == Kind::String) {
      // Assigning both members clears what an earlier value left in the other one.
      v = {std::nullopt, in.text()};
      return {};
    }
    // Anything but a string ends here: true has no unsigned value, so the error is passed on and v
    // stays as it was.
    auto n = in.unsignedInteger();
    if (!n) return std::unexpected(n.error());
    v = {*n, ""};
    return {};
  }
};

namespace {

TEST(JsonCodec, CustomKind) {
  struct Condition {
    std::string field;
    NumberOrText value;
    static constexpr auto jsonFields() {
      return std::tuple{jsonconv::field("field", &Condition::field), jsonconv::field("value", &Condition::value)};
    }
  };
  const std::vector<Condition> conditions{{"port", {443, ""}}, {"app", {std::nullopt, "c:\\x"}}};
  const std::string written = jsonconv::encode(conditions);
  EXPECT_EQ(written, R"([{"field":"port","value":443},{"field":"app","value":"c:\\x"}])");
  std::vector<Condition> back;
  ASSERT_TRUE(jsonconv::decode(written, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].value.number, 443u);
  EXPECT_EQ(back[1].value.text, "c:\\x");
  EXPECT_FALSE(jsonconv::decode(R"([{"value":true}])", back));
}

TEST(JsonWriteLine, OneWriteWithLineFeed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(jsonconv::writeLine(fds[1], std::map<std::string, std::string>{{"type", "ready"}}));
  ::close(fds[1]);
  char buffer[64];
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "{\"type\":\"ready\"}\n");
}

TEST(JsonWriteLine, LargeDocumentWrittenWhole) {
  // Larger than a pipe's buffer, so the write is partial and must go on once the reader drains it.
  const std::string big(1 << 20, 'x');
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  // Reads alongside the write: on a single thread, writeLine would wait forever on the full pipe.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(jsonconv::writeLine(fds[1], big));
  ::close(fds[1]);
  // The write end is closed by now; without that, read would never return 0 and the join would
  // hang.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, "\"" + big + "\"\n");
}

TEST(JsonWriteLine, ReportsWriteFailure) {
  // The value itself can be encoded and -1 is no open descriptor, so the failure comes from the
  // write.
  EXPECT_FALSE(jsonconv::writeLine(-1, std::string("x")));
}

}  // namespace
