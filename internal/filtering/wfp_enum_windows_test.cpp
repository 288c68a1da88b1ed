// Paging of the engine's enumerations through a fake page source: pages of 100, every page freed and
// the enum handle destroyed on every way out.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "filtering/wfp_convert_windows.h"
#include "filtering/wfp_enum_windows.h"

namespace filtering {
namespace {

// An engine with `count` providers that hands them out page by page and keeps count of what is open.
struct FakeEngine {
  explicit FakeEngine(std::size_t count) : names(count) {
    for (std::size_t i = 0; i < count; ++i) {
      names[i] = L"provider " + std::to_wstring(i);
      FWPM_PROVIDER0 p{};
      p.providerKey.Data1 = static_cast<unsigned long>(i);
      objects.push_back(p);
    }
    for (std::size_t i = 0; i < count; ++i) objects[i].displayData.name = names[i].data();
  }

  wfp::EnumCalls<FWPM_PROVIDER0> calls() {
    return {"FwpmProviderCreateEnumHandle0", "FwpmProviderEnum0",
            [this](HANDLE* h) -> DWORD {
              if (createStatus != 0) return createStatus;
              *h = reinterpret_cast<HANDLE>(0x1234);
              ++openHandles;
              return 0;
            },
            [this](HANDLE h, UINT32 requested, FWPM_PROVIDER0*** entries, UINT32* returned) -> DWORD {
              EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x1234));
              requests.push_back(requested);
              if (requests.size() == failAtPage) return 0x80320001;
              std::size_t n = std::min<std::size_t>(requested, objects.size() - next);
              *returned = static_cast<UINT32>(n);
              *entries = nullptr;
              if (n == 0) return 0;
              auto** page = new FWPM_PROVIDER0*[n];
              for (std::size_t i = 0; i < n; ++i) page[i] = &objects[next + i];
              next += n;
              *entries = page;
              outstanding.insert(page);
              return 0;
            },
            [this](HANDLE) { --openHandles; },
            [this](void** memory) {
              auto** page = static_cast<FWPM_PROVIDER0**>(*memory);
              EXPECT_EQ(outstanding.erase(page), 1u) << "freed twice or never handed out";
              delete[] page;
              *memory = nullptr;
            }};
  }

  std::vector<std::wstring> names;
  std::vector<FWPM_PROVIDER0> objects;
  std::size_t next = 0;
  DWORD createStatus = 0;
  std::size_t failAtPage = 0;  // 1-based; 0 never
  std::vector<UINT32> requests;
  std::set<FWPM_PROVIDER0**> outstanding;
  int openHandles = 0;
};

native::Result<Provider> decode(const FWPM_PROVIDER0& raw) { return wfp::decode(raw); }

TEST(WfpEnum, WalksEveryPageInEngineOrder) {
  struct Row {
    const char* name;
    std::size_t objects;
    std::vector<UINT32> requests;
  };
  for (const auto& row : std::vector<Row>{{"none", 0, {100}},
                                          {"one short page", 99, {100}},
                                          {"one full page and an empty one", 100, {100, 100}},
                                          {"several", 250, {100, 100, 100}}}) {
    SCOPED_TRACE(row.name);
    FakeEngine engine(row.objects);
    std::vector<std::string> seen;
    auto walked = wfp::enumerate(engine.calls(), decode, [&](const Provider& p) -> native::Result<void> {
      seen.push_back(p.Name);
      return {};
    });
    ASSERT_TRUE(walked) << walked.error().text();
    ASSERT_EQ(seen.size(), row.objects);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "provider " + std::to_string(i));
    EXPECT_EQ(engine.requests, row.requests);
    EXPECT_TRUE(engine.outstanding.empty());
    EXPECT_EQ(engine.openHandles, 0);
  }
}

TEST(WfpEnum, EveryWayOutReleasesHandleAndPages) {
  {
    SCOPED_TRACE("the handle cannot be created");
    FakeEngine engine(10);
    engine.createStatus = 0x5;
    auto walked = wfp::enumerate(engine.calls(), decode, [](const Provider&) -> native::Result<void> { return {}; });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().text(), "FwpmProviderCreateEnumHandle0 failed: access denied (0x00000005)");
    EXPECT_TRUE(engine.requests.empty());
    EXPECT_EQ(engine.openHandles, 0);
  }
  {
    SCOPED_TRACE("the second page fails");
    FakeEngine engine(250);
    engine.failAtPage = 2;
    int visited = 0;
    auto walked = wfp::enumerate(engine.calls(), decode, [&](const Provider&) -> native::Result<void> {
      ++visited;
      return {};
    });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().text(), "FwpmProviderEnum0 failed: callout not found (0x80320001)");
    EXPECT_EQ(visited, 100);
    EXPECT_TRUE(engine.outstanding.empty());
    EXPECT_EQ(engine.openHandles, 0);
  }
  {
    SCOPED_TRACE("an object cannot be decoded");
    FakeEngine engine(250);
    auto walked = wfp::enumerate(
        engine.calls(),
        [](const FWPM_PROVIDER0& raw) -> native::Result<Provider> {
          if (raw.providerKey.Data1 == 150) return native::fail("undecodable");
          return wfp::decode(raw);
        },
        [](const Provider&) -> native::Result<void> { return {}; });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().text(), "undecodable");
    EXPECT_EQ(engine.requests.size(), 2u);
    EXPECT_TRUE(engine.outstanding.empty());
    EXPECT_EQ(engine.openHandles, 0);
  }
  {
    SCOPED_TRACE("the visitor stops the walk");
    FakeEngine engine(250);
    auto walked = wfp::enumerate(engine.calls(), decode, [](const Provider& p) -> native::Result<void> {
      if (p.Name == "provider 42") return native::fail("stop");
      return {};
    });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().text(), "stop");
    EXPECT_EQ(engine.requests.size(), 1u);
    EXPECT_TRUE(engine.outstanding.empty());
    EXPECT_EQ(engine.openHandles, 0);
  }
}

}  // namespace
}  // namespace filtering
