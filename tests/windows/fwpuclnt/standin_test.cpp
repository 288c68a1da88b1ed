// The stand-in engine library itself: it refuses as the engine does, hands out at most the entries asked
// for, and writes every breach of the contract to its log, so that an empty log in the guard's tests
// means something.
#include <windows.h>
#include <fwpmu.h>
#include <rpcdce.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// fwpmtypes.h values that mingw-w64's headers leave out.
constexpr GUID layerConnectV4{0xC38D57D1, 0x05A7, 0x4C33, {0x90, 0x4F, 0x7F, 0xBC, 0xEE, 0xE6, 0x0E, 0x82}};
constexpr GUID fieldAppId{0xD78E1E87, 0x8644, 0x4EA5, {0x94, 0x37, 0xD8, 0x09, 0xEC, 0xEF, 0xC9, 0x71}};
constexpr UINT32 flagPersistent = 0x1, flagBootTime = 0x2;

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
