/*
 * Checks decoding from a complete text into C++ values, mainly through tables of documents decoded
 * into the test record Outer. Successful cases inspect the filled record, while failing ones look
 * at the error text and at whether valid() still accepts the document. That split separates syntax
 * faults, found before any member is read, from faults of kind or range, found while the record is
 * being filled. Further tests cover unknown members, the nesting limit, values outside a record,
 * base64 and the bare validity check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "jsonconv/json.h"
#include "jsonconv/test_records.h"

namespace {

using jsonconv::Unknown;
using jsontest::Outer;

// One document that must decode, with the check to run on the record it filled.
struct ReadCase {
  const char* name;
  std::string document;
  std::function<void(const Outer&)> check;
};

// Many of these documents repeat a member on purpose: members are read in document order into the
// same record, so a later occurrence acts on what an earlier one left there.
TEST(JsonDecode, FillsMembers) {
  const ReadCase cases[] = {
      {"all kinds",
       R"({"status":"s","ok":true,"count":-5,"small":7,"big":18446744073709551615,"tiny":-128,)"
       R"("list":["a","b"],"table":{"x":1,"y":2},"ref":{"n":1},"ptr":{"s":"p"},"nested":{"n":3},"raw":[1, 2]})",
       [](const Outer& o) {
         EXPECT_EQ(o.status, "s");
         EXPECT_TRUE(o.ok);
         EXPECT_EQ(o.count, -5);
         EXPECT_EQ(o.small, 7u);
         // This is 2^64 - 1, which does not fit a signed 64-bit integer, so it passes only because
         // unsigned members are read through unsignedInteger().
         EXPECT_EQ(o.big, std::numeric_limits<std::uint64_t>::max());
         // The lowest value of an 8-bit signed integer; 128, one past the highest, is among the
         // faults below.
         EXPECT_EQ(o.tiny, -128);
         EXPECT_EQ(o.list, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(o.table, (std::map<std::string, std::int64_t>{{"x", 1}, {"y", 2}}));
         ASSERT_TRUE(o.ref);
         EXPECT_EQ(o.ref->n, 1);
         ASSERT_TRUE(o.ptr);
         EXPECT_EQ(o.ptr->s, "p");
         EXPECT_EQ(o.nested.n, 3);
         // The space after the comma survives, since reading a raw member copies its bytes and
         // compacting happens only on writing.
         EXPECT_EQ(o.raw, jsonconv::Raw::of("[1, 2]"));
       }},
      {"empty object leaves everything absent", "{}",
       [](const Outer& o) {
         EXPECT_EQ(o.status, "");
         EXPECT_FALSE(o.list);
         EXPECT_FALSE(o.ref);
         EXPECT_FALSE(o.ptr);
         // A raw member that is missing stays not present, whereas one given as null becomes
         // present with the bytes "null", as a later case shows.
         EXPECT_FALSE(o.raw.present);
       }},
      {"int64 limits", R"({"count":-9223372036854775808})",
       [](const Outer& o) { EXPECT_EQ(o.count, std::numeric_limits<std::int64_t>::min()); }},
      {"int64 max", R"({"count":9223372036854775807})",
       [](const Outer& o) { EXPECT_EQ(o.count, std::numeric_limits<std::int64_t>::max()); }},
      {"minus zero", R"({"count":-0})", [](const Outer& o) { EXPECT_EQ(o.count, 0); }},
      {"null leaves scalars", R"({"status":"x","ok":true,"count":4,"status":null,"ok":null,"count":null})",
       [](const Outer& o) {
         // The codecs for text, booleans and integers return early on null without assigning, so
         // the values from the first half of the document remain.
         EXPECT_EQ(o.status, "x");
         EXPECT_TRUE(o.ok);
         EXPECT_EQ(o.count, 4);
       }},
      {"null makes list, map and references absent",
       R"({"list":[],"table":{},"ref":{},"ptr":{},"list":null,"table":null,"ref":null,"ptr":null})",
       [](const Outer& o) {
         // The first half makes all four present, so this shows that null resets them and not
         // merely that they started out absent.
         EXPECT_FALSE(o.list);
         EXPECT_FALSE(o.table);
         EXPECT_FALSE(o.ref);
         EXPECT_FALSE(o.ptr);
       }},
      {"null raw is the text null", R"({"raw":null})",
       [](const Outer& o) { EXPECT_EQ(o.raw, jsonconv::Raw::of("null")); }},
      {"empty list and map are present", R"({"list":[],"table":{}})",
       [](const Outer& o) {
         // An empty array creates the list before reading its elements, so it stays distinct from
         // null, which makes the list absent.
         ASSERT_TRUE(o.list);
         EXPECT_TRUE(o.list->empty());
         ASSERT_TRUE(o.table);
         EXPECT_TRUE(o.table->empty());
       }},
      {"later duplicate wins", R"({"status":"a","raw":1,"status":"b","raw":{"x" : 2}})",
       [](const Outer& o) {
         // Both later values replace the earlier ones whole, and the raw one keeps the spaces
         // around its colon.
         EXPECT_EQ(o.status, "b");
         EXPECT_EQ(o.raw, jsonconv::Raw::of(R"({"x" : 2})"));
       }},
      {"duplicate map keys: later wins", R"({"table":{"k":1,"k":2}})",
       [](const Outer& o) { EXPECT_EQ(o.table, (std::map<std::string, std::int64_t>{{"k", 2}})); }},
      {"raw keeps exact bytes", "{\"raw\" :  {\"a\" : [ 1.50 , \"\\u0041\" ] } }",
       [](const Outer& o) { EXPECT_EQ(o.raw.bytes, "{\"a\" : [ 1.50 , \"\\u0041\" ] }"); }},
      {"raw string with invalid bytes", "{\"raw\":\"\xFF\"}",
       [](const Outer& o) { EXPECT_EQ(o.raw.bytes, "\"\xFF\""); }},
      {"escaped member name", R"({"\u0073tatus":"e"})", [](const Outer& o) { EXPECT_EQ(o.status, "e"); }},
      {"list of records", R"({"items":[{"n":1},null,{"S":"x"}]})",
       [](const Outer& o) {
         ASSERT_TRUE(o.items);
         // The null element still takes a place: the list appends a default record before reading
         // each element, and null then leaves that record as it is, so n is 0. The third element
         // also shows "S" matching the member s by case folding.
         ASSERT_EQ(o.items->size(), 3u);
         EXPECT_EQ((*o.items)[0].n, 1);
         EXPECT_EQ((*o.items)[1].n, 0);
         EXPECT_EQ((*o.items)[2].s, "x");
       }},
      {"upper-case name", R"({"STATUS":"up"})", [](const Outer& o) { EXPECT_EQ(o.status, "up"); }},
      {"long s folds to s", "{\"\u017Ftatus\":\"fold\"}", [](const Outer& o) { EXPECT_EQ(o.status, "fold"); }},
      {"folded duplicates: later wins", R"({"tiny":1,"TINY":2})", [](const Outer& o) { EXPECT_EQ(o.tiny, 2); }},
      {"exact and folded names: later wins", R"({"status":"exact","Status":"folded"})",
       [](const Outer& o) { EXPECT_EQ(o.status, "folded"); }},
      {"unknown members skipped", R"({"other":{"deep":[1,{"x":null}]},"status":"ok"})",
       [](const Outer& o) { EXPECT_EQ(o.status, "ok"); }},
      {"names are not trimmed or normalised", R"({"sta_tus":"x","status ":"y"})",
       [](const Outer& o) { EXPECT_EQ(o.status, ""); }},
      {"escapes", R"({"status":"\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d"})",
       [](const Outer& o) { EXPECT_EQ(o.status, "\"\\/\b\f\n\r\tA\u00e9\u4e2d"); }},
      {"surrogate pair", R"({"status":"\ud801\udc00"})",
       [](const Outer& o) { EXPECT_EQ(o.status, "\U00010400"); }},
      {"lone high surrogate", R"({"status":"\ud801x"})", [](const Outer& o) { EXPECT_EQ(o.status, "\uFFFDx"); }},
      {"lone low surrogate", R"({"status":"\udc00"})", [](const Outer& o) { EXPECT_EQ(o.status, "\uFFFD"); }},
      {"high surrogate then non-surrogate escape", R"({"status":"\ud801\u0041"})",
       [](const Outer& o) { EXPECT_EQ(o.status, "\uFFFDA"); }},
      {"two high surrogates then low", R"({"status":"\ud801\ud801\udc00"})",
       [](const Outer& o) { EXPECT_EQ(o.status, "\uFFFD\U00010400"); }},
      {"reversed pair", R"({"status":"\udc00\ud801"})",
       [](const Outer& o) { EXPECT_EQ(o.status, "\uFFFD\uFFFD"); }},
      {"invalid UTF-8 becomes U+FFFD per byte", "{\"status\":\"a\xFF\xC0\xAF\xED\xA0\x80z\"}",
       [](const Outer& o) { EXPECT_EQ(o.status, "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDz"); }},
      {"valid UTF-8 kept", "{\"status\":\"\u7ba1\U0001F600\"}",
       [](const Outer& o) { EXPECT_EQ(o.status, "\u7ba1\U0001F600"); }},
      {"invalid UTF-8 in a key is U+FFFD", "{\"\xFF\":1,\"list\":[\"\xFE\"]}",
       [](const Outer& o) { EXPECT_EQ(o.list, (std::vector<std::string>{"\uFFFD"})); }},
      {"map key with invalid UTF-8", "{\"table\":{\"a\xFF\":1}}",
       [](const Outer& o) { EXPECT_EQ(o.table, (std::map<std::string, std::int64_t>{{"a\uFFFD", 1}})); }},
      {"white space around", " \t\r\n{\"ok\" : true}\n\t ", [](const Outer& o) { EXPECT_TRUE(o.ok); }},
      {"null record leaves it", "null", [](const Outer& o) { EXPECT_EQ(o.status, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, because decoding leaves members that the document does not
    // name unchanged.
    Outer out;
    auto r = jsonconv::decode(c.document, out);
    // A failure here ends the whole test, so the cases after it do not run; a failed assertion
    // inside a check ends only that check.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(jsonconv::valid(c.document));
    c.check(out);
  }
}

// One document that must fail to decode, either as bad JSON or as good JSON of the wrong shape.
struct FaultCase {
  const char* name;
  std::string document;
  bool valid;  // the validity test passes, the fault is one of kind
};

// The integer cases meet two separate limits. 9223372036854775808 is already out of range for
// integer(), while 4294967296 is 2^32, which fits 64 bits and is refused only by the range check
// for the narrower member.
TEST(JsonDecode, Faults) {
  const FaultCase cases[] = {
      {"empty", "", false},
      {"only white space", " \n", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"second value", "{} {}", false},
      {"trailing garbage", "{}x", false},
      {"form feed is not white space", "\f{}", false},
      {"non-breaking space is not white space", "{}\xC2\xA0", false},
      {"trailing comma", R"({"ok":true,})", false},
      {"single quotes", "{'ok':true}", false},
      {"unquoted key", "{ok:true}", false},
      {"cut off object", R"({"ok":true)", false},
      {"cut off string", R"({"status":"abc)", false},
      {"truncated escape", R"({"status":"\)", false},
      {"truncated unicode escape", R"({"status":"\u12"})", false},
      {"bad unicode escape", R"({"status":"\u12g4"})", false},
      {"unknown escape", R"({"status":"\x41"})", false},
      {"control character in string", "{\"status\":\"a\x01\"}", false},
      {"raw tab in string", "{\"status\":\"a\tb\"}", false},
      {"leading zero", R"({"count":01})", false},
      {"plus sign", R"({"count":+1})", false},
      {"bare point", R"({"count":1.})", false},
      {"bare exponent", R"({"count":1e})", false},
      {"literal typo", R"({"ok":tru})", false},
      {"capital literal", R"({"ok":True})", false},
      {"NaN", R"({"count":NaN})", false},
      {"text for integer", R"({"count":"5"})", true},
      {"fraction for integer", R"({"count":1.0})", true},
      {"exponent for integer", R"({"count":1e3})", true},
      {"int64 max plus one", R"({"count":9223372036854775808})", true},
      {"int64 min minus one", R"({"count":-9223372036854775809})", true},
      {"uint64 max plus one", R"({"big":18446744073709551616})", true},
      {"negative for unsigned", R"({"small":-1})", true},
      {"minus zero for unsigned", R"({"small":-0})", true},
      {"uint32 out of range", R"({"small":4294967296})", true},
      {"int8 out of range", R"({"tiny":128})", true},
      {"number for text", R"({"status":5})", true},
      {"text for boolean", R"({"ok":"true"})", true},
      {"number for boolean", R"({"ok":1})", true},
      {"object for list", R"({"list":{}})", true},
      {"array for map", R"({"table":[]})", true},
      {"array for record", R"({"nested":[]})", true},
      {"text for reference", R"({"ref":"x"})", true},
      {"wrong kind in list element", R"({"list":["a",1]})", true},
      {"wrong kind in nested record", R"({"nested":{"n":"1"}})", true},
      {"array for top-level record", "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outer out;
    auto r = jsonconv::decode(c.document, out);
    EXPECT_FALSE(r);
    // Reading error() is allowed only on a failed result, so an unexpected success is reported
    // above and skipped here.
    if (!r) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix.
      EXPECT_EQ(r.error().text().rfind("json: ", 0), 0u) << r.error().text();
    }
    // Rows marked true are well-formed documents that decode refuses only for what they hold, so
    // valid() must accept them.
    EXPECT_EQ(jsonconv::valid(c.document), c.valid);
  }
}

TEST(JsonDecode, ErrorTextsNameTheFault) {
  Outer out;
  // Each record level puts its member name in front of the error from below, and decode adds
  // "json: " once at the outside.
  EXPECT_EQ(jsonconv::decode(R"({"nested":{"n":"1"}})", out).error().text(),
            "json: member \"nested\": member \"n\": cannot decode string into integer");
  // For a number the text quotes the digits as written, unlike the string case above, which names
  // only the kind.
  EXPECT_EQ(jsonconv::decode(R"({"count":1.5})", out).error().text(),
            "json: member \"count\": cannot decode number 1.5 into integer");
  // The member x is unknown too, but the whole document is checked before any member is read, so
  // the syntax error is the one reported.
  EXPECT_EQ(jsonconv::decode(R"({"x":1)", out).error().text(), "json: unexpected end of JSON input");
  EXPECT_EQ(jsonconv::decode("\xEF\xBB\xBF{}", out).error().text(),
            "json: invalid character '\\xef' looking for beginning of value");
  EXPECT_EQ(jsonconv::decode(R"({"extra":1})", out, Unknown::Refuse).error().text(),
            "json: unknown member \"extra\"");
}

// Refusal has to reach every record inside the document, so the codecs for lists and references
// pass the setting on to what they hold. Map keys and raw content are data and not declared names,
// so they are accepted.
TEST(JsonDecode, RefusesUnknownMembers) {
  struct Case {
    const char* name;
    const char* document;
    bool refused;
  };
  const Case cases[] = {
      {"top level", R"({"status":"x","extra":1})", true},
      {"in nested record", R"({"nested":{"n":1,"extra":1}})", true},
      {"in reference", R"({"ref":{"extra":null}})", true},
      {"in list of records", R"({"items":[{"n":1},{"extra":1}]})", true},
      {"folded nested names are known", R"({"ptr":{"s":"x"},"nested":{"N":1}})", false},
      {"folded names are known", "{\"\u017Ftatus\":\"x\",\"NESTED\":{\"S\":\"y\"}}", false},
      {"map keys are not members", R"({"table":{"anything":1}})", false},
      {"raw content is not checked", R"({"raw":{"anything":1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outer refusing;
    // The negation is true when decoding failed, which makes it directly comparable with the
    // expected refusal.
    EXPECT_EQ(!jsonconv::decode(c.document, refusing, Unknown::Refuse), c.refused);
    Outer skipping;
    // With Skip the same documents must all decode, which shows that the unknown member was the
    // only thing wrong with them.
    EXPECT_TRUE(jsonconv::decode(c.document, skipping, Unknown::Skip));
  }
}

TEST(JsonDecode, ControlRequest) {
  jsontest::Request request;
  // The Kelvin sign folds to k.
  ASSERT_TRUE(jsonconv::decode("{\"OPERATION\":\"login\",\"TO\u212AEN\":\"t\",\"input\":{ \"a\" : 1 }}", request,
                               Unknown::Refuse));
  EXPECT_EQ(request.operation, "login");
  EXPECT_EQ(request.token, "t");
  // The kept bytes run from brace to brace: spaces inside stay, while those between the colon and
  // the value are not part of it.
  EXPECT_EQ(request.input.bytes, R"({ "a" : 1 })");
}

// The limit is 10000 levels counted from the top of the document. It applies to the whole text,
// whatever the target type does with the nested part.
TEST(JsonDecode, NestingLimit) {
  for (auto nested : {&jsontest::nestedArrays, &jsontest::nestedObjects}) {
    const std::string deepest = nested(10000);
    const std::string tooDeep = nested(10001);
    EXPECT_TRUE(jsonconv::valid(deepest));
    EXPECT_FALSE(jsonconv::valid(tooDeep));
    jsonconv::Raw raw;
    EXPECT_TRUE(jsonconv::decode(deepest, raw));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both very long strings, as
    // EXPECT_EQ would.
    EXPECT_TRUE(raw.bytes == deepest);
    auto r = jsonconv::decode(tooDeep, raw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "json: exceeded max depth");
    // Inside a record, skipped as an unknown member or kept as a raw member: one level less.
    Outer out;
    // The enclosing object takes one level, so 9999 inside it reaches exactly 10000.
    const std::string inner = nested(9999);
    EXPECT_TRUE(jsonconv::decode(R"({"unknown":)" + inner + R"(,"raw":)" + inner + "}", out));
    EXPECT_TRUE(out.raw.bytes == inner);
    // Here the enclosing object and 10000 levels make 10001, one too many, although the raw value
    // would be accepted on its own.
    EXPECT_FALSE(jsonconv::decode(R"({"raw":)" + deepest + "}", out));
    EXPECT_TRUE(jsonconv::compact(deepest) == deepest);
  }
}

// Decoding does not need a record at the top: any type with a readable codec can receive the
// document.
TEST(JsonDecode, TopLevelValues) {
  std::string text;
  ASSERT_TRUE(jsonconv::decode(R"( "a\u003cb" )", text));
  EXPECT_EQ(text, "a<b");
  std::vector<std::int64_t> numbers;
  ASSERT_TRUE(jsonconv::decode("[1,-2,3]", numbers));
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, -2, 3}));
  std::int64_t n = 0;
  ASSERT_TRUE(jsonconv::decode(" 42 ", n));
  EXPECT_EQ(n, 42);
  // Unlike the Decoder, which would return 42 and then 43, decode takes exactly one value and
  // refuses a second one.
  EXPECT_FALSE(jsonconv::decode("42 43", n));
  jsonconv::Raw raw;
  ASSERT_TRUE(jsonconv::decode(" \"x\" ", raw));
  EXPECT_EQ(raw.bytes, "\"x\"");
  // Reading an object into a map adds to the entries already there, and only null clears it. A
  // list behaves differently: its elements are collected separately and then replace the old
  // content.
  std::map<std::string, std::string> map{{"old", "kept"}};
  ASSERT_TRUE(jsonconv::decode(R"({"new":"added"})", map));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"old", "kept"}, {"new", "added"}}));
}

TEST(JsonDecode, Bytes) {
  struct WithBytes {
    jsonconv::Bytes data;
    static constexpr auto jsonFields() { return std::tuple{jsonconv::field("data", &WithBytes::data)}; }
  };
  WithBytes w;
  ASSERT_TRUE(jsonconv::decode(R"({"data":"aGk/Pz4+"})", w));
  EXPECT_EQ(w.data.data, "hi?" "?>>");
  ASSERT_TRUE(jsonconv::decode(R"({"data":null})", w));
  // The member held bytes from the previous decode, so this shows null removing them.
  EXPECT_FALSE(w.data.data);
  // Three characters without the closing "=" are refused, as padding is required; the next line
  // has padding in the middle, which is refused too.
  EXPECT_FALSE(jsonconv::decode(R"({"data":"aGk"})", w));
  EXPECT_FALSE(jsonconv::decode(R"({"data":"a=Gk"})", w));
}

// valid() judges syntax alone: duplicate names, bytes that are not UTF-8, a lone surrogate escape
// and the byte 0x7F inside a string are all accepted.
TEST(JsonValid, AcceptsWhatTheRulesAllow) {
  const char* cases[] = {
      "0", "-0", "1.5e-3", "1E+2", "-12.25", "true", "false", "null", "\"\"", "[]", "{}", " [ 1 , [ ] , { } ] ",
      R"({"a":1,"a":2})", "\"\xFF\xFE\"", "{\"\xFF\":1}", R"("\ud800")", "\"\x7F\"",
  };
  for (const char* c : cases) EXPECT_TRUE(jsonconv::valid(c)) << c;
}

}  // namespace
