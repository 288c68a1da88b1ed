#pragma once
// The actions that work on the engine, each given what run prepared.
#include <string>

#include "run.h"
#include "filtering/session.h"
#include "policy/config.h"
#include "policy/set.h"

namespace guard {

struct Context {
  const std::string& configPath;
  const std::string& configBytes;
  const policy::Config& config;
  const policy::Set& set;
  filtering::Session& session;
  const std::string& finishPath;
  std::uint32_t parent;
  const Options& options;
};

native::Result<void> install(Context& c);
native::Result<void> watch(Context& c);
native::Result<void> scopedTest(Context& c);
native::Result<void> scopedCleanup(Context& c);

// Starts a copy of the guard with these six arguments, detached.
native::Result<void> startCopy(const Options& options, const std::vector<std::string>& args);

// Deletes the request and the response file of the handshake, ignoring failures.
void deleteHandshakeFiles(const Context& c);

}  // namespace guard
