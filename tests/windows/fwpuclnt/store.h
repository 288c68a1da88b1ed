#pragma once
// The stand-in engine's state on Windows: the simulated engine's store file (internal/filtering/STORE.md),
// found through SIMULATED_BFE_STORE, locked around every call (LockFileEx on the store path + ".lock")
// and replaced by renaming a completely written temporary file over it. The lock file stands for the
// engine service's run, as it does for the Linux stand-in: a session opened in one run gets
// RPC_S_SERVER_UNAVAILABLE once the lock file is gone or replaced, and every call fails so while the
// store path + ".stopped" exists.
#include <windows.h>

#include <functional>
#include <string>

#include "filtering/simulated/document.h"

namespace standin {

using filtering::simulated::Store;

// The store path: SIMULATED_BFE_STORE, or the Linux stand-in's default.
std::wstring storePath();

// A hook for tests that kill a process in the middle of its work: while the store path +
// ".pause-after-adds" holds a number N, the add that makes this process's Nth success writes the
// process identifier to the store path + ".paused" and then never returns. Called with an add's status
// once the store's lock is released; returns that status when it does not pause.
DWORD pauseAfterAdd(DWORD status);

class StoreFile {
 public:
  // Opens the store in this service run, creating the directory, the lock file and an empty store when
  // missing. Returns 0 or the status of FwpmEngineOpen0.
  static DWORD open(StoreFile& out);

  // Reads the document under a shared lock; returns 0 or a status.
  DWORD read(Store& out) const;
  // Reads it under the exclusive lock, lets `change` edit it and writes it back when `change` returns 0.
  DWORD modify(const std::function<DWORD(Store&)>& change) const;

 private:
  DWORD locked(bool exclusive, const std::function<DWORD()>& work) const;
  std::wstring path_;
  DWORD volume_ = 0, indexHigh_ = 0, indexLow_ = 0;  // the lock file of this run
};

}  // namespace standin
