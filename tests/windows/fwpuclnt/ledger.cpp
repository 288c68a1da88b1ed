#include "ledger.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/winapi_windows.h"
#include "store.h"

namespace standin {

namespace {

struct Blocks {
  std::mutex lock;
  std::map<void*, HANDLE> live;  // block, session
  std::set<void*> freed;         // taken back and not handed out again
};

// Never destroyed: the checks at process exit still read it after static destructors ran.
Blocks& blocks() {
  static auto* b = new Blocks;
  return *b;
}

}  // namespace

void breach(const std::string& what) {
  const std::string line = "process " + std::to_string(::GetCurrentProcessId()) + ": " + what + "\n";
  platform::UniqueHandle log(::CreateFileW((storePath() + L".breaches").c_str(), FILE_APPEND_DATA,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD put = 0;
  if (log) ::WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
}

void* handOut(std::size_t bytes, HANDLE engine) {
  void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (block == nullptr) return nullptr;
  std::lock_guard guard(blocks().lock);
  blocks().live[block] = engine;
  blocks().freed.erase(block);
  return block;
}

void takeBack(void* block) {
  std::lock_guard guard(blocks().lock);
  auto& b = blocks();
  if (auto at = b.live.find(block); at != b.live.end()) {
    b.live.erase(at);
    b.freed.insert(block);
    std::free(block);
    return;
  }
  breach(b.freed.contains(block) ? "FwpmFreeMemory0: a block freed twice"
                                 : "FwpmFreeMemory0: a pointer the library did not hand out");
}

std::size_t outstanding(HANDLE engine) {
  std::lock_guard guard(blocks().lock);
  std::size_t n = 0;
  for (const auto& [block, owner] : blocks().live) n += engine == nullptr || owner == engine;
  return n;
}

}  // namespace standin
