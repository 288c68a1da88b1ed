#pragma once
// A session with the local filtering engine (the Base Filtering Engine on Windows, the simulated engine
// elsewhere). No transactions: every add and delete takes effect at once. Enumerations walk the engine's
// objects in engine order, page by page, and hand each object to a callback; an error from the callback
// or from the engine ends the walk with that error.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "filtering/records.h"

namespace filtering {

template <class T>
using Visit = std::function<native::Result<void>(const T&)>;

class Session {
 public:
  // Opens a session under the caller's display name; objects added in it persist after it closes.
  static native::Result<Session> open(std::string_view displayName);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();  // closes the session

  native::Result<void> forEachProvider(const Visit<Provider>& visit);
  native::Result<void> forEachSublayer(const Visit<Sublayer>& visit);
  native::Result<void> forEachSublayerOf(const Guid& provider, const Visit<Sublayer>& visit);
  native::Result<void> forEachFilter(const Visit<Filter>& visit);

  // The same enumerations gathered into lists.
  native::Result<std::vector<Provider>> providers();
  native::Result<std::vector<Sublayer>> sublayers();
  native::Result<std::vector<Sublayer>> sublayersOf(const Guid& provider);
  native::Result<std::vector<Filter>> filters();

  native::Result<void> add(const Provider& provider);
  native::Result<void> add(const Sublayer& sublayer);
  native::Result<void> add(const Filter& filter);

  native::Result<void> deleteProvider(const Guid& key);
  native::Result<void> deleteSublayer(const Guid& key);
  native::Result<void> deleteFilter(const Guid& key);

  struct Impl;  // the engine binding, chosen at build time

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The application identifier of an existing file (FwpmGetAppIdFromFileName0), as text. Needs no session.
native::Result<std::string> appIdFromFileName(const std::string& path);

}  // namespace filtering
