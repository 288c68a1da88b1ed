#pragma once
// The simulated engine's state: one JSON document (format in ../STORE.md) and the file that holds it.
#include <functional>
#include <string>

#include "common/error.h"
#include "filtering/simulated/document.h"
#include "platform/posix_error.h"

namespace filtering::simulated {

// The file at the store path, with its lock file (the store path + ".lock") held open. Every operation
// holds the lock for its whole read or read-modify-write; a change replaces the store by renaming a
// completely written temporary file over it.
//
// The lock file is also the engine service's run: a store file belongs to the lock file it opened.
// When that lock file is gone or replaced (the service restarted), or while the store path + ".stopped"
// exists (the service is stopped), every operation fails as a call over a lost connection does.
class StoreFile {
 public:
  // Opens the store, creating its directory, its lock file and an empty store when missing. Fails when
  // the service is stopped or the store cannot be written.
  static native::Result<StoreFile> open(std::string path);

  // Reads the document under a shared lock. A store that cannot be read or decoded fails `operation`.
  native::Result<Store> read(std::string_view operation) const;
  // The same without the filters.
  native::Result<StoreHead> readHead(std::string_view operation) const;

  // Reads the document under the exclusive lock, lets `change` edit it, and writes it back when
  // `change` succeeds. The change's error is returned as it is; a store that cannot be read, decoded or
  // written fails `operation`.
  native::Result<void> modify(std::string_view operation, const std::function<native::Result<void>(Store&)>& change);

  const std::string& path() const { return path_; }

 private:
  StoreFile(std::string path, platform::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  // Fails `operation` unless the service still runs the run this store file was opened in.
  native::Result<void> reachable(std::string_view operation) const;
  template <class Document>
  native::Result<Document> load() const;
  native::Result<void> save(const Store& store) const;
  std::string path_;
  platform::UniqueFd lock_;
};

}  // namespace filtering::simulated
