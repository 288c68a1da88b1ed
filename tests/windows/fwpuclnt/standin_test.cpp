// The stand-in engine library itself: it refuses as the engine does, hands out at most the entries asked
// for, and writes every breach of the contract to its log, so that an empty log in the guard's tests
// means something.
#include <windows.h>
#include <fwpmu.h>
#include <rpcdce.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// fwpmtypes.h values that mingw-w64's headers leave out.
constexpr GUID layerConnectV4{0xC38D57D1, 0x05A7, 0x4C33, {0x90, 0x4F, 0x7F, 0xBC, 0xEE, 0xE6, 0x0E, 0x82}};
constexpr GUID layerConnectV6{0x4A72393B, 0x319F, 0x44BC, {0x84, 0xC3, 0xBA, 0x54, 0xDC, 0xB3, 0xB6, 0xB4}};
constexpr GUID layerRecvAcceptV4{0xE1CD9FE7, 0xF4B5, 0x4273, {0x96, 0xC0, 0x59, 0x2E, 0x48, 0x7B, 0x86, 0x50}};
constexpr GUID fieldAppId{0xD78E1E87, 0x8644, 0x4EA5, {0x94, 0x37, 0xD8, 0x09, 0xEC, 0xEF, 0xC9, 0x71}};
constexpr GUID fieldRemoteAddress{0xB235AE9A, 0x1D64, 0x49B8, {0xA4, 0x4C, 0x5F, 0xF3, 0xD9, 0x09, 0x50, 0x45}};
constexpr GUID fieldRemotePort{0xC35A604D, 0xD22B, 0x4E1A, {0x91, 0xB4, 0x68, 0xF6, 0x74, 0xEE, 0x67, 0x4B}};
constexpr UINT32 flagPersistent = 0x1, flagBootTime = 0x2, flagClearActionRight = 0x8,
                 flagPermitIfCalloutUnregistered = 0x10, flagDisabled = 0x20;
constexpr UINT32 providerFlagPersistent = 0x1, providerFlagDisabled = 0x10, sublayerFlagPersistent = 0x1;
constexpr UINT32 sessionFlagDynamic = 0x1;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

class Standin : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("standin-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                                     std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    store_ = dir_ / "store.json";
    ::SetEnvironmentVariableW(L"SIMULATED_BFE_STORE", store_.wstring().c_str());
    ASSERT_EQ(::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine_), 0u);
  }
  void TearDown() override {
    if (engine_ != nullptr) ::FwpmEngineClose0(engine_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string breaches() const { return readAll(store_.string() + ".breaches"); }

  static inline int count_ = 0;
  std::filesystem::path dir_, store_;
  HANDLE engine_ = nullptr;
};

FWPM_PROVIDER0 provider(GUID key, wchar_t* name) {
  FWPM_PROVIDER0 p{};
  p.providerKey = key;
  p.displayData.name = name;
  return p;
}

TEST_F(Standin, RefusesAsTheEngineDoes) {
  wchar_t name[] = L"p";
  GUID key{1, 2, 3, {4}}, other{9, 9, 9, {9}};
  auto p = provider(key, name);
  EXPECT_EQ(::FwpmProviderAdd0(engine_, &p, nullptr), 0u);
  EXPECT_EQ(::FwpmProviderAdd0(engine_, &p, nullptr), static_cast<DWORD>(FWP_E_ALREADY_EXISTS));
  auto unnamed = provider(other, nullptr);
  EXPECT_EQ(::FwpmProviderAdd0(engine_, &unnamed, nullptr), static_cast<DWORD>(FWP_E_NULL_DISPLAY_NAME));

  FWPM_SUBLAYER0 s{};
  s.subLayerKey = other;
  s.displayData.name = name;
  s.providerKey = &key;
  EXPECT_EQ(::FwpmSubLayerAdd0(engine_, &s, nullptr), 0u);
  EXPECT_EQ(::FwpmProviderDeleteByKey0(engine_, &key), static_cast<DWORD>(FWP_E_IN_USE));

  UINT64 weight = 7;
  FWPM_FILTER0 f{};
  f.displayData.name = name;
  f.layerKey = layerConnectV4;
  f.subLayerKey = other;
  f.weight.type = FWP_UINT64;
  f.weight.uint64 = &weight;
  f.action.type = FWP_ACTION_BLOCK;
  struct Case {
    const char* name;
    void (*change)(FWPM_FILTER0&);
    DWORD status;
  } cases[] = {
      {"boot-time and persistent", [](FWPM_FILTER0& x) { x.flags = flagBootTime | flagPersistent; },
       static_cast<DWORD>(FWP_E_INVALID_FLAGS)},
      {"a weight of another type", [](FWPM_FILTER0& x) { x.weight.type = FWP_UINT32; }, static_cast<DWORD>(FWP_E_INVALID_WEIGHT)},
      {"an unknown layer", [](FWPM_FILTER0& x) { x.layerKey = GUID{5, 5, 5, {5}}; }, static_cast<DWORD>(FWP_E_LAYER_NOT_FOUND)},
      {"a missing sublayer", [](FWPM_FILTER0& x) { x.subLayerKey = GUID{6, 6, 6, {6}}; },
       static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    FWPM_FILTER0 changed = f;
    c.change(changed);
    EXPECT_EQ(::FwpmFilterAdd0(engine_, &changed, nullptr, nullptr), c.status) << c.name;
  }
  UINT64 first = 0, second = 0;
  f.filterKey = GUID{7, 7, 7, {7}};
  EXPECT_EQ(::FwpmFilterAdd0(engine_, &f, nullptr, &first), 0u);
  f.filterKey = GUID{8, 8, 8, {8}};
  EXPECT_EQ(::FwpmFilterAdd0(engine_, &f, nullptr, &second), 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(::FwpmSubLayerDeleteByKey0(engine_, &other), static_cast<DWORD>(FWP_E_IN_USE));
  EXPECT_EQ(::FwpmFilterDeleteByKey0(engine_, &other), static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND));

  // Pages hold at most what was asked for; the effective weight comes back as FWP_UINT64.
  HANDLE e = nullptr;
  ASSERT_EQ(::FwpmFilterCreateEnumHandle0(engine_, nullptr, &e), 0u);
  FWPM_FILTER0** entries = nullptr;
  UINT32 got = 0;
  ASSERT_EQ(::FwpmFilterEnum0(engine_, e, 1, &entries, &got), 0u);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(entries[0]->effectiveWeight.type, FWP_UINT64);
  EXPECT_EQ(*entries[0]->effectiveWeight.uint64, 7u);
  ::FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  EXPECT_EQ(entries, nullptr);
  ASSERT_EQ(::FwpmFilterEnum0(engine_, e, 100, &entries, &got), 0u);
  EXPECT_EQ(got, 1u);
  ::FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  EXPECT_EQ(::FwpmFilterDestroyEnumHandle0(engine_, e), 0u);
  EXPECT_EQ(breaches(), "");
}

// The guard's objects: a persistent provider and sublayer, and a persistent hard block filter with the
// conditions the guard writes. Each case changes one thing the engine refuses (or, named so, accepts).
struct GuardObjects {
  wchar_t name[2] = L"g";
  GUID providerKey{0x10, 1, 1, {1}}, sublayerKey{0x11, 1, 1, {1}}, otherProvider{0x12, 1, 1, {1}},
      transientSublayer{0x13, 1, 1, {1}}, transientProvider{0x14, 1, 1, {1}};
  UINT64 weight = 100;
  UINT8 appId[4] = {'a', 0, 0, 0};
  FWP_BYTE_BLOB appIdBlob{sizeof appId, appId};
  FWP_BYTE_ARRAY16 v6Address{};
  FWPM_FILTER_CONDITION0 conditions[3]{};
  FWPM_FILTER0 filter{};

  GuardObjects() {
    conditions[0].fieldKey = fieldAppId;
    conditions[0].matchType = FWP_MATCH_EQUAL;
    conditions[0].conditionValue.type = FWP_BYTE_BLOB_TYPE;
    conditions[0].conditionValue.byteBlob = &appIdBlob;
    conditions[1].fieldKey = fieldRemoteAddress;
    conditions[1].matchType = FWP_MATCH_NOT_EQUAL;
    conditions[1].conditionValue.type = FWP_UINT32;
    conditions[1].conditionValue.uint32 = 0x7F000001;
    conditions[2].fieldKey = fieldRemotePort;
    conditions[2].matchType = FWP_MATCH_GREATER;
    conditions[2].conditionValue.type = FWP_UINT16;
    conditions[2].conditionValue.uint16 = 16991;
    filter.filterKey = GUID{0x20, 1, 1, {1}};
    filter.displayData.name = name;
    filter.flags = flagPersistent | flagClearActionRight;
    filter.providerKey = &providerKey;
    filter.layerKey = layerConnectV4;
    filter.subLayerKey = sublayerKey;
    filter.weight.type = FWP_UINT64;
    filter.weight.uint64 = &weight;
    filter.numFilterConditions = 3;
    filter.filterCondition = conditions;
    filter.action.type = FWP_ACTION_BLOCK;
  }

  // Adds the providers and sublayers the filter may name.
  void install(HANDLE engine) {
    auto addProvider = [&](GUID key, UINT32 flags) {
      FWPM_PROVIDER0 p = provider(key, name);
      p.flags = flags;
      ASSERT_EQ(::FwpmProviderAdd0(engine, &p, nullptr), 0u);
    };
    addProvider(providerKey, providerFlagPersistent);
    addProvider(otherProvider, providerFlagPersistent);
    addProvider(transientProvider, 0);
    auto addSublayer = [&](GUID key, GUID* owner, UINT32 flags) {
      FWPM_SUBLAYER0 s{};
      s.subLayerKey = key;
      s.displayData.name = name;
      s.providerKey = owner;
      s.flags = flags;
      ASSERT_EQ(::FwpmSubLayerAdd0(engine, &s, nullptr), 0u);
    };
    addSublayer(sublayerKey, &providerKey, sublayerFlagPersistent);
    addSublayer(transientSublayer, nullptr, 0);
  }
};

TEST_F(Standin, FiltersRefusedAsTheEngineDoes) {
  struct Case {
    const char* name;
    void (*change)(GuardObjects&);
    DWORD status;
  } cases[] = {
      {"as the guard adds it", [](GuardObjects&) {}, 0},
      {"the disabled flag", [](GuardObjects& g) { g.filter.flags |= flagDisabled; }, static_cast<DWORD>(FWP_E_INVALID_FLAGS)},
      {"permit if callout unregistered on a block",
       [](GuardObjects& g) { g.filter.flags |= flagPermitIfCalloutUnregistered; }, static_cast<DWORD>(FWP_E_INVALID_FLAGS)},
      {"permit if callout unregistered on a callout without a callout",
       [](GuardObjects& g) {
         g.filter.flags |= flagPermitIfCalloutUnregistered, g.filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
       },
       static_cast<DWORD>(FWP_E_CALLOUT_NOT_FOUND)},
      {"action type 0x1234", [](GuardObjects& g) { g.filter.action.type = 0x1234; },
       static_cast<DWORD>(FWP_E_INVALID_ACTION_TYPE)},
      {"persistent in another provider's persistent sublayer",
       [](GuardObjects& g) { g.filter.providerKey = &g.otherProvider; }, static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH)},
      {"persistent without a provider in another provider's persistent sublayer",
       [](GuardObjects& g) { g.filter.providerKey = nullptr; }, 0},
      {"persistent in a sublayer that is not", [](GuardObjects& g) { g.filter.subLayerKey = g.transientSublayer; },
       static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH)},
      {"persistent of a provider that is not", [](GuardObjects& g) { g.filter.providerKey = &g.transientProvider; },
       static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH)},
      {"a port as FWP_UINT32",
       [](GuardObjects& g) { g.conditions[2].conditionValue.type = FWP_UINT32, g.conditions[2].conditionValue.uint32 = 16991; },
       static_cast<DWORD>(FWP_E_TYPE_MISMATCH)},
      {"an IPv6 address as FWP_UINT32", [](GuardObjects& g) { g.filter.layerKey = layerConnectV6, g.filter.numFilterConditions = 2; },
       static_cast<DWORD>(FWP_E_TYPE_MISMATCH)},
      {"an IPv6 address as FWP_BYTE_ARRAY16_TYPE",
       [](GuardObjects& g) {
         g.filter.layerKey = layerConnectV6, g.filter.numFilterConditions = 2;
         g.conditions[1].conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
         g.conditions[1].conditionValue.byteArray16 = &g.v6Address;
       },
       0},
      {"a range without FWP_MATCH_RANGE", [](GuardObjects& g) { g.conditions[2].matchType = FWP_MATCH_RANGE; },
       static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH)},
      {"a field the layer lacks", [](GuardObjects& g) { g.conditions[2].fieldKey = GUID{0x30, 1, 1, {1}}; },
       static_cast<DWORD>(FWP_E_CONDITION_NOT_FOUND)},
      {"the receive/accept layer", [](GuardObjects& g) { g.filter.layerKey = layerRecvAcceptV4; }, 0},
      {"boot-time and persistent", [](GuardObjects& g) { g.filter.flags |= flagBootTime; },
       static_cast<DWORD>(FWP_E_INVALID_FLAGS)},
  };
  for (const auto& c : cases) {
    GuardObjects g;
    g.install(engine_);
    c.change(g);
    EXPECT_EQ(::FwpmFilterAdd0(engine_, &g.filter, nullptr, nullptr), c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(::FwpmFilterDeleteByKey0(engine_, &g.filter.filterKey), 0u) << c.name;
    }
    for (GUID* key : {&g.sublayerKey, &g.transientSublayer}) ::FwpmSubLayerDeleteByKey0(engine_, key);
    for (GUID* key : {&g.providerKey, &g.otherProvider, &g.transientProvider}) ::FwpmProviderDeleteByKey0(engine_, key);
  }
  EXPECT_EQ(breaches(), "");
}

TEST_F(Standin, ProvidersAndSessionsRefusedAsTheEngineDoes) {
  wchar_t name[] = L"p";
  auto p = provider(GUID{0x40, 1, 1, {1}}, name);
  p.flags = providerFlagPersistent | providerFlagDisabled;
  EXPECT_EQ(::FwpmProviderAdd0(engine_, &p, nullptr), static_cast<DWORD>(FWP_E_INVALID_FLAGS));
  FWPM_SESSION0 session{};
  session.flags = 0x4;
  HANDLE other = nullptr;
  EXPECT_EQ(::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &other),
            static_cast<DWORD>(FWP_E_INVALID_FLAGS));
  EXPECT_EQ(breaches(), "");
}

// FWPM_SESSION_FLAG_DYNAMIC: what a dynamic session added is gone once it closes; within it, objects
// that it did not add cannot be deleted.
TEST_F(Standin, ADynamicSessionTakesItsObjectsAlongWhenItCloses) {
  GuardObjects lasting;
  lasting.install(engine_);
  FWPM_SESSION0 session{};
  session.flags = sessionFlagDynamic;
  HANDLE dynamic = nullptr;
  ASSERT_EQ(::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &dynamic), 0u);
  wchar_t name[] = L"d";
  GUID ownProvider{0x50, 1, 1, {1}}, ownSublayer{0x51, 1, 1, {1}};
  auto p = provider(ownProvider, name);
  ASSERT_EQ(::FwpmProviderAdd0(dynamic, &p, nullptr), 0u);
  FWPM_SUBLAYER0 s{};
  s.subLayerKey = ownSublayer;
  s.displayData.name = name;
  s.providerKey = &ownProvider;
  ASSERT_EQ(::FwpmSubLayerAdd0(dynamic, &s, nullptr), 0u);
  GuardObjects own;
  own.filter.flags = 0;
  own.filter.providerKey = &ownProvider;
  own.filter.subLayerKey = ownSublayer;
  ASSERT_EQ(::FwpmFilterAdd0(dynamic, &own.filter, nullptr, nullptr), 0u);
  EXPECT_EQ(::FwpmProviderDeleteByKey0(dynamic, &lasting.otherProvider),
            static_cast<DWORD>(FWP_E_DYNAMIC_SESSION_IN_PROGRESS));
  // A persistent filter cannot lean on what goes with the session.
  GuardObjects leaning;
  leaning.filter.filterKey = GUID{0x52, 1, 1, {1}};
  leaning.filter.subLayerKey = ownSublayer;
  EXPECT_EQ(::FwpmFilterAdd0(engine_, &leaning.filter, nullptr, nullptr), static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH));

  auto count = [&](auto create, auto next, auto destroy, auto* entries) {
    HANDLE e = nullptr;
    EXPECT_EQ(create(engine_, nullptr, &e), 0u);
    UINT32 got = 0;
    EXPECT_EQ(next(engine_, e, 100, &entries, &got), 0u);
    ::FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
    destroy(engine_, e);
    return got;
  };
  auto filters = [&] {
    return count(::FwpmFilterCreateEnumHandle0, ::FwpmFilterEnum0, ::FwpmFilterDestroyEnumHandle0,
                 static_cast<FWPM_FILTER0**>(nullptr));
  };
  auto providers = [&] {
    return count(::FwpmProviderCreateEnumHandle0, ::FwpmProviderEnum0, ::FwpmProviderDestroyEnumHandle0,
                 static_cast<FWPM_PROVIDER0**>(nullptr));
  };
  EXPECT_EQ(filters(), 1u);
  EXPECT_EQ(providers(), 4u);
  ASSERT_EQ(::FwpmEngineClose0(dynamic), 0u);
  EXPECT_EQ(filters(), 0u);
  EXPECT_EQ(providers(), 3u);
  EXPECT_EQ(breaches(), "");
}

// The layers enumerate with their condition fields and the fields' data types.
TEST_F(Standin, LayersEnumerateWithTheirFields) {
  HANDLE e = nullptr;
  ASSERT_EQ(::FwpmLayerCreateEnumHandle0(engine_, nullptr, &e), 0u);
  FWPM_LAYER0** layers = nullptr;
  UINT32 got = 0;
  ASSERT_EQ(::FwpmLayerEnum0(engine_, e, 100, &layers, &got), 0u);
  ASSERT_EQ(got, 4u);
  bool sawV6Address = false;
  for (UINT32 i = 0; i < got; ++i) {
    if (std::memcmp(&layers[i]->layerKey, &layerConnectV6, sizeof(GUID)) != 0) continue;
    for (UINT32 f = 0; f < layers[i]->numFields; ++f) {
      if (std::memcmp(layers[i]->field[f].fieldKey, &fieldRemoteAddress, sizeof(GUID)) == 0) {
        sawV6Address = layers[i]->field[f].dataType == FWP_BYTE_ARRAY16_TYPE;
      }
    }
  }
  EXPECT_TRUE(sawV6Address);
  ::FwpmFreeMemory0(reinterpret_cast<void**>(&layers));
  EXPECT_EQ(::FwpmLayerDestroyEnumHandle0(engine_, e), 0u);
  EXPECT_EQ(breaches(), "");
}

TEST_F(Standin, ApplicationIdentifiers) {
  std::ofstream(dir_ / "App.exe") << "MZ";
  FWP_BYTE_BLOB* blob = nullptr;
  ASSERT_EQ(::FwpmGetAppIdFromFileName0((dir_ / "App.exe").wstring().c_str(), &blob), 0u);
  std::wstring id(reinterpret_cast<const wchar_t*>(blob->data), blob->size / 2);
  EXPECT_TRUE(id.starts_with(L"\\device\\harddiskvolume1\\")) << blob->size;
  EXPECT_TRUE(id.ends_with(std::wstring(L"\\app.exe") + L'\0'));
  ::FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  EXPECT_EQ(::FwpmGetAppIdFromFileName0((dir_ / "absent.exe").wstring().c_str(), &blob),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(breaches(), "");
}

TEST_F(Standin, BreachesAreLogged) {
  int foreign = 0;
  void* p = &foreign;
  ::FwpmFreeMemory0(&p);
  FWP_BYTE_BLOB* blob = nullptr;
  std::ofstream(dir_ / "a.exe") << "MZ";
  ASSERT_EQ(::FwpmGetAppIdFromFileName0((dir_ / "a.exe").wstring().c_str(), &blob), 0u);
  void* copy = blob;
  ::FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  ::FwpmFreeMemory0(&copy);
  HANDLE e = nullptr;
  ASSERT_EQ(::FwpmProviderCreateEnumHandle0(engine_, nullptr, &e), 0u);
  FWPM_PROVIDER0** entries = nullptr;
  UINT32 got = 0;
  (void)::FwpmProviderEnum0(engine_, e, 10, &entries, &got);
  EXPECT_EQ(got, 0u);
  wchar_t name[] = L"f";
  FWPM_FILTER0 f{};
  f.displayData.name = name;
  f.layerKey = layerConnectV4;
  f.numFilterConditions = 2;  // without the array
  EXPECT_NE(::FwpmFilterAdd0(engine_, &f, nullptr, nullptr), 0u);
  FWP_BYTE_BLOB odd{3, reinterpret_cast<UINT8*>(name)};
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = fieldAppId;
  c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
  c.conditionValue.byteBlob = &odd;
  f.numFilterConditions = 1;
  f.filterCondition = &c;
  EXPECT_NE(::FwpmFilterAdd0(engine_, &f, nullptr, nullptr), 0u);
  EXPECT_EQ(::FwpmEngineClose0(engine_), 0u);  // the enumeration handle left open
  EXPECT_EQ(::FwpmProviderCreateEnumHandle0(engine_, nullptr, &e), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  engine_ = nullptr;
  const std::string log = breaches();
  for (const char* expected : {"a pointer the library did not hand out", "a block freed twice",
                               "counted without the array", "not zero-terminated UTF-16",
                               "enumeration handle(s) not destroyed", "closed or was never opened"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << " in:\n" << log;
  }
}

}  // namespace
