// The record <-> engine structure conversions of the Windows Filtering Platform binding, without an engine.
#include <gtest/gtest.h>

#include <cstring>

#include "filtering/wfp_convert_windows.h"

namespace filtering {
namespace {

const Guid key1{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const Guid key2{0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
const Guid key3{0xFFFFFFFF, 0x0001, 0x8000, {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0}};
const Guid key4{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

bool same(const GUID& a, const Guid& b) { return wfp::fromGuid(a) == b; }
std::wstring wide(const wchar_t* text) { return text == nullptr ? L"<null>" : text; }

TEST(WfpConvert, GuidsKeepEveryPart) {
  GUID raw = wfp::toGuid(key2);
  EXPECT_EQ(raw.Data1, 0xA1B2C3D4u);
  EXPECT_EQ(raw.Data2, 0xE5F6);
  EXPECT_EQ(raw.Data3, 0x0718);
  EXPECT_EQ(raw.Data4[0], 0x29);
  EXPECT_EQ(raw.Data4[7], 0x90);
  for (const auto& k : {key1, key2, key3, key4, Guid{}}) EXPECT_EQ(wfp::fromGuid(wfp::toGuid(k)), k);
}

TEST(WfpConvert, ProviderBothWays) {
  Provider p{key1, "Velmora network guard", "per-executable policy", true, std::string("\x01\x00\xff", 3), "BFE", false};
  wfp::EngineProvider engine(p);
  const FWPM_PROVIDER0& raw = engine.raw();
  EXPECT_TRUE(same(raw.providerKey, key1));
  EXPECT_EQ(wide(raw.displayData.name), L"Velmora network guard");
  EXPECT_EQ(wide(raw.displayData.description), L"per-executable policy");
  EXPECT_EQ(raw.flags, wfp::providerFlagPersistent);
  ASSERT_EQ(raw.providerData.size, 3u);
  EXPECT_EQ(std::memcmp(raw.providerData.data, "\x01\x00\xff", 3), 0);
  EXPECT_EQ(wide(raw.serviceName), L"BFE");
  EXPECT_EQ(wfp::decode(raw).value(), p);

  // Empty texts and data go to the engine as null; the disabled flag is read back.
  Provider bare{key2, "", "", false, std::nullopt, "", false};
  wfp::EngineProvider bareEngine(bare);
  EXPECT_EQ(bareEngine.raw().displayData.name, nullptr);
  EXPECT_EQ(bareEngine.raw().displayData.description, nullptr);
  EXPECT_EQ(bareEngine.raw().serviceName, nullptr);
  EXPECT_EQ(bareEngine.raw().providerData.size, 0u);
  EXPECT_EQ(bareEngine.raw().providerData.data, nullptr);
  EXPECT_EQ(bareEngine.raw().flags, 0u);
  FWPM_PROVIDER0 disabled = bareEngine.raw();
  disabled.flags = wfp::providerFlagPersistent | wfp::providerFlagDisabled;
  auto read = wfp::decode(disabled).value();
  EXPECT_TRUE(read.Disabled);
  EXPECT_TRUE(read.Persistent);
  EXPECT_EQ(read.Name, "");
  EXPECT_EQ(read.Data, std::nullopt);
}

TEST(WfpConvert, SublayerBothWays) {
  Sublayer s{key2, "Velmora deny bypass", "描述", true, key1, std::string("pd"), 60000};
  wfp::EngineSublayer engine(s);
  const FWPM_SUBLAYER0& raw = engine.raw();
  EXPECT_TRUE(same(raw.subLayerKey, key2));
  EXPECT_EQ(wide(raw.displayData.name), L"Velmora deny bypass");
  EXPECT_EQ(wide(raw.displayData.description), L"描述");
  EXPECT_EQ(raw.flags, wfp::sublayerFlagPersistent);
  ASSERT_NE(raw.providerKey, nullptr);
  EXPECT_TRUE(same(*raw.providerKey, key1));
  EXPECT_EQ(raw.providerData.size, 2u);
  EXPECT_EQ(raw.weight, 60000);
  EXPECT_EQ(wfp::decode(raw).value(), s);

  Sublayer noProvider{key3, "x", "", false, Guid{}, std::nullopt, 65535};
  wfp::EngineSublayer other(noProvider);
  EXPECT_EQ(other.raw().providerKey, nullptr);
  EXPECT_EQ(other.raw().flags, 0);
  EXPECT_EQ(wfp::decode(other.raw()).value(), noProvider);
}

Filter guardFilter() {
  Filter f;
  f.ID = key3;
  f.KernelID = 0x1234567890ull;
  f.Name = "Velmora guard: client to broker ports";
  f.Description = "allows the client only the local proxy ports";
  f.Layer = layerAleAuthConnectV4;
  f.Sublayer = key2;
  f.Weight = 0xFEDCBA9876543210ull;
  f.Conditions = {
      {conditionAleAppId, Match::Equal, ConditionValue::appId("\\device\\harddiskvolume3\\program files\\qorvel\\qorvel.exe")},
      {conditionIpRemoteAddress, Match::NotEqual, ConditionValue::address(0x7F000001)},
      {conditionIpRemotePort, Match::Less, ConditionValue::uint16(16991)},
      {conditionIpProtocol, Match::NotEqual, ConditionValue::uint8(6)},
  };
  f.Action = actionBlock;
  f.Callout = key4;
  f.PermitIfMissing = true;
  f.HardAction = true;
  f.Persistent = true;
  f.BootTime = true;
  f.Provider = key1;
  f.ProviderData = std::string("data");
  return f;
}

TEST(WfpConvert, FilterToEngine) {
  Filter f = guardFilter();
  wfp::EngineFilter engine(f);
  const FWPM_FILTER0& raw = engine.raw();
  EXPECT_TRUE(same(raw.filterKey, key3));
  EXPECT_EQ(wide(raw.displayData.name), L"Velmora guard: client to broker ports");
  EXPECT_EQ(raw.flags, wfp::filterFlagPersistent | wfp::filterFlagBootTime | wfp::filterFlagClearActionRight |
                           wfp::filterFlagPermitIfCalloutUnregistered);
  ASSERT_NE(raw.providerKey, nullptr);
  EXPECT_TRUE(same(*raw.providerKey, key1));
  EXPECT_EQ(raw.providerData.size, 4u);
  EXPECT_TRUE(same(raw.layerKey, layerAleAuthConnectV4));
  EXPECT_TRUE(same(raw.subLayerKey, key2));
  ASSERT_EQ(raw.weight.type, FWP_UINT64);
  EXPECT_EQ(*raw.weight.uint64, 0xFEDCBA9876543210ull);
  EXPECT_EQ(raw.action.type, actionBlock);
  EXPECT_TRUE(same(raw.action.calloutKey, key4));
  EXPECT_EQ(raw.filterId, 0x1234567890ull);

  // The condition value forms: UTF-16LE blob with its zero, UINT32 address first octet highest,
  // UINT16 port, UINT8 protocol.
  ASSERT_EQ(raw.numFilterConditions, 4u);
  const auto* c = raw.filterCondition;
  EXPECT_TRUE(same(c[0].fieldKey, conditionAleAppId));
  EXPECT_EQ(c[0].matchType, FWP_MATCH_EQUAL);
  ASSERT_EQ(c[0].conditionValue.type, FWP_BYTE_BLOB_TYPE);
  const FWP_BYTE_BLOB* blob = c[0].conditionValue.byteBlob;
  const std::string appId = "\\device\\harddiskvolume3\\program files\\qorvel\\qorvel.exe";
  ASSERT_EQ(blob->size, (appId.size() + 1) * 2);
  EXPECT_EQ(blob->data[0], '\\');
  EXPECT_EQ(blob->data[1], 0);
  EXPECT_EQ(blob->data[blob->size - 2], 0);
  EXPECT_EQ(blob->data[blob->size - 1], 0);
  EXPECT_EQ(c[1].conditionValue.type, FWP_UINT32);
  EXPECT_EQ(c[1].conditionValue.uint32, 0x7F000001u);
  EXPECT_EQ(c[1].matchType, FWP_MATCH_NOT_EQUAL);
  EXPECT_EQ(c[2].conditionValue.type, FWP_UINT16);
  EXPECT_EQ(c[2].conditionValue.uint16, 16991);
  EXPECT_EQ(c[2].matchType, FWP_MATCH_LESS);
  EXPECT_EQ(c[3].conditionValue.type, FWP_UINT8);
  EXPECT_EQ(c[3].conditionValue.uint8, 6);
}

TEST(WfpConvert, FilterFromEngine) {
  Filter f = guardFilter();
  wfp::EngineFilter engine(f);
  FWPM_FILTER0 raw = engine.raw();
  // The engine reports the effective weight; the weight as added is not read back.
  UINT64 effective = 0x0F00000000000001ull;
  raw.effectiveWeight.type = FWP_UINT64;
  raw.effectiveWeight.uint64 = &effective;
  raw.flags |= wfp::filterFlagDisabled;
  auto read = wfp::decode(raw);
  ASSERT_TRUE(read) << read.error().text();
  Filter expected = f;
  expected.Weight = effective;
  expected.Disabled = true;
  EXPECT_EQ(*read, expected);

  raw.effectiveWeight.type = FWP_UINT8;
  raw.effectiveWeight.uint8 = 15;
  EXPECT_EQ(wfp::decode(raw).value().Weight, 0u);
  raw.effectiveWeight.type = FWP_EMPTY;
  EXPECT_EQ(wfp::decode(raw).value().Weight, 0u);

  // A filter with nothing optional: null texts, no provider, no conditions.
  Filter bare;
  bare.ID = key4;
  bare.Layer = layerAleAuthConnectV6;
  bare.Sublayer = key2;
  bare.Action = actionPermit;
  wfp::EngineFilter bareEngine(bare);
  EXPECT_EQ(bareEngine.raw().displayData.name, nullptr);
  EXPECT_EQ(bareEngine.raw().providerKey, nullptr);
  EXPECT_EQ(bareEngine.raw().filterCondition, nullptr);
  EXPECT_EQ(bareEngine.raw().flags, 0u);
  EXPECT_EQ(wfp::decode(bareEngine.raw()).value(), bare);
}

TEST(WfpConvert, ApplicationIdentifierIsReadUpToItsFirstZero) {
  struct Row {
    const char* name;
    std::vector<UINT8> bytes;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"terminated", {'a', 0, 'b', 0, 0, 0}, "ab"},
      {"unterminated", {'a', 0, 'b', 0}, "ab"},
      {"stops at the first zero", {'a', 0, 0, 0, 'b', 0, 0, 0}, "a"},
      {"odd trailing byte ignored", {'a', 0, 'b'}, "a"},
      {"empty", {}, ""},
      {"non-ASCII", {0x4D, 0x91, 0x6E, 0x7F, 0, 0}, "配置"},
  };
  for (auto row : rows) {
    SCOPED_TRACE(row.name);
    FWP_BYTE_BLOB blob{static_cast<UINT32>(row.bytes.size()), row.bytes.empty() ? nullptr : row.bytes.data()};
    EXPECT_EQ(wfp::appIdText(blob).value(), row.text);
  }
  EXPECT_EQ(wfp::appIdBytes("a配"), (std::vector<UINT8>{'a', 0, 0x4D, 0x91, 0, 0}));
}

// An identifier read from the engine is written back with the same bytes, a file name with a surrogate
// that has no partner (legal on NTFS) included; identifiers that differ in one unit differ as text.
TEST(WfpConvert, ApplicationIdentifierBytesSurviveTheirText) {
  struct Row {
    const char* name;
    std::vector<UINT8> bytes;  // terminated
    std::string text;
  };
  const std::vector<Row> rows = {
      {"ASCII", {'a', 0, 0, 0}, "a"},
      {"surrogate pair", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\xF0\x9F\x98\x80"},
      {"lone high surrogate", {'a', 0, 0x00, 0xD8, 'b', 0, 0, 0}, "a\xED\xA0\x80" "b"},
      {"lone low surrogate", {0x00, 0xDC, 0, 0}, "\xED\xB0\x80"},
      {"high surrogate at the end", {'x', 0, 0xFF, 0xDB, 0, 0}, "x\xED\xAF\xBF"},
      {"two high surrogates then a low one", {0x00, 0xD8, 0x01, 0xD8, 0x02, 0xDC, 0, 0}, "\xED\xA0\x80\xF0\x90\x90\x82"},
      {"U+FFFD itself", {0xFD, 0xFF, 0, 0}, "\xEF\xBF\xBD"},
  };
  for (auto row : rows) {
    SCOPED_TRACE(row.name);
    FWP_BYTE_BLOB blob{static_cast<UINT32>(row.bytes.size()), row.bytes.data()};
    auto text = wfp::appIdText(blob);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, row.text);
    EXPECT_EQ(wfp::appIdBytes(*text), row.bytes);
  }
  // Ill-formed text (not from the engine) still converts: each stray byte is U+FFFD.
  EXPECT_EQ(wfp::appIdBytes("a\x80"), (std::vector<UINT8>{'a', 0, 0xFD, 0xFF, 0, 0}));
}

TEST(WfpConvert, ForeignValueFormsStayOpaque) {
  FWP_V4_ADDR_AND_MASK mask{0x0A000000, 0xFF000000};
  FWPM_FILTER_CONDITION0 foreign{};
  foreign.fieldKey = wfp::toGuid(conditionIpRemoteAddress);
  foreign.conditionValue.type = FWP_V4_ADDR_MASK;
  foreign.conditionValue.v4AddrMask = &mask;
  auto read = wfp::decode(foreign);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->Value.kind, ConditionValue::Kind::Empty);
  EXPECT_EQ(read->Value.number, static_cast<std::uint32_t>(FWP_V4_ADDR_MASK));
  for (const auto& guardForm : {ConditionValue::address(0x0A000000), ConditionValue{}}) {
    EXPECT_NE(read->Value, guardForm);
  }
}

TEST(WfpConvert, UndecodableConditionsFailTheFilter) {
  FWPM_FILTER_CONDITION0 missingBlob{};
  missingBlob.conditionValue.type = FWP_BYTE_BLOB_TYPE;
  EXPECT_FALSE(wfp::decode(missingBlob));

  FWPM_FILTER0 filter{};
  filter.numFilterConditions = 2;
  EXPECT_FALSE(wfp::decode(filter));  // conditions counted but absent
}

}  // namespace
}  // namespace filtering
