#include "filtering/simulated/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "filtering/status.h"
#include "platform/files.h"

namespace filtering::simulated {

namespace {

constexpr std::string_view openOperation = "FwpmEngineOpen0";

// The most a store may hold: far above the largest engine anyone keeps, and a bound on what one call
// reads into memory.
constexpr std::size_t storeLimit = std::size_t{256} << 20;

bool stopped(const std::string& store) { return platform::exists(store + ".stopped"); }

// Holds a flock for one operation.
class Locked {
 public:
  Locked(int fd, int kind) : fd_(fd) {
    while (::flock(fd_, kind) != 0 && errno == EINTR) {
    }
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

}  // namespace

native::Result<StoreFile> StoreFile::open(std::string path) {
  auto denied = [&](const native::Error& cause) {
    return statusFail(openOperation, status::accessDenied, cause.text());
  };
  if (stopped(path)) return statusFail(openOperation, status::rpcServerUnavailable, "the engine service is stopped");
  std::error_code ec;
  auto directory = std::filesystem::path(path).parent_path();
  if (!directory.empty()) std::filesystem::create_directories(directory, ec);
  platform::UniqueFd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!lock) return denied(platform::sysError("open", path + ".lock"));
  StoreFile file(std::move(path), std::move(lock));
  Locked locked(file.lock_.get(), LOCK_EX);
  if (!platform::exists(file.path_)) {
    if (auto saved = file.save(Store{}); !saved) return denied(saved.error());
  }
  // Without O_NONBLOCK, a FIFO in the store's place would hold the open until a reader came.
  platform::UniqueFd probe(::open(file.path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  if (!probe) return denied(platform::sysError("open", file.path_));
  return file;
}

native::Result<void> StoreFile::reachable(std::string_view operation) const {
  struct stat held{}, current{};
  bool sameRun = ::fstat(lock_.get(), &held) == 0 && ::stat((path_ + ".lock").c_str(), &current) == 0 &&
                 held.st_dev == current.st_dev && held.st_ino == current.st_ino;
  if (!sameRun || stopped(path_)) return statusFail(operation, status::rpcServerUnavailable);
  return {};
}

template <class Document>
native::Result<Document> StoreFile::load() const {
  auto text = platform::readFile(path_, storeLimit);
  if (!text) return std::unexpected(text.error());
  Document store;
  if (auto decoded = jsonconv::decode(*text, store); !decoded) {
    return native::fail("simulated engine store " + path_ + ": " + decoded.error().text());
  }
  return store;
}

native::Result<void> StoreFile::save(const Store& store) const {
  return platform::replaceWithPrivateFile(path_, jsonconv::encode(store), path_ + ".tmp.");
}

namespace {

template <class Document>
native::Result<Document> named(native::Result<Document> loaded, std::string_view operation) {
  if (!loaded) return statusFail(operation, status::invalidData, loaded.error().text());
  return loaded;
}

}  // namespace

native::Result<Store> StoreFile::read(std::string_view operation) const {
  Locked locked(lock_.get(), LOCK_SH);
  if (auto r = reachable(operation); !r) return std::unexpected(r.error());
  return named(load<Store>(), operation);
}

native::Result<StoreHead> StoreFile::readHead(std::string_view operation) const {
  Locked locked(lock_.get(), LOCK_SH);
  if (auto r = reachable(operation); !r) return std::unexpected(r.error());
  return named(load<StoreHead>(), operation);
}

native::Result<void> StoreFile::modify(std::string_view operation,
                                       const std::function<native::Result<void>(Store&)>& change) {
  Locked locked(lock_.get(), LOCK_EX);
  if (auto r = reachable(operation); !r) return r;
  auto store = named(load<Store>(), operation);
  if (!store) return std::unexpected(store.error());
  if (auto changed = change(*store); !changed) return changed;
  if (auto saved = save(*store); !saved) return statusFail(operation, status::accessDenied, saved.error().text());
  return {};
}

}  // namespace filtering::simulated
