#pragma once
// The simulated engine's state: one JSON document (format in ../STORE.md) and the file that holds it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "jsonconv/json.h"
#include "platform/posix_error.h"

namespace filtering::simulated {

using jsonconv::field;
using jsonconv::Omit;

struct StoredProvider {
  std::string id;
  std::string name;
  std::string description;
  bool persistent = false;
  std::string data;
  std::string serviceName;
  bool disabled = false;
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &StoredProvider::id), field("name", &StoredProvider::name),
                      field("description", &StoredProvider::description),
                      field("persistent", &StoredProvider::persistent), field("data", &StoredProvider::data),
                      field("serviceName", &StoredProvider::serviceName),
                      field("disabled", &StoredProvider::disabled)};
  }
};

struct StoredSublayer {
  std::string id;
  std::string name;
  std::string description;
  bool persistent = false;
  std::string provider;
  std::string providerData;
  std::uint16_t weight = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &StoredSublayer::id), field("name", &StoredSublayer::name),
                      field("description", &StoredSublayer::description),
                      field("persistent", &StoredSublayer::persistent), field("provider", &StoredSublayer::provider),
                      field("providerData", &StoredSublayer::providerData), field("weight", &StoredSublayer::weight)};
  }
};

struct StoredCondition {
  std::string field;
  std::uint32_t match = 0;
  std::string type;  // "uint8", "uint16", "uint32", "byteBlob", or "opaque" with the engine's type in `number`
  std::uint32_t number = 0;
  std::string text;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("field", &StoredCondition::field),
                      jsonconv::field("match", &StoredCondition::match),
                      jsonconv::field("type", &StoredCondition::type),
                      jsonconv::field("number", &StoredCondition::number, Omit::WhenEmpty),
                      jsonconv::field("text", &StoredCondition::text, Omit::WhenEmpty)};
  }
};

struct StoredFilter {
  std::string id;
  std::uint64_t filterId = 0;
  std::string name;
  std::string description;
  std::string layer;
  std::string sublayer;
  std::uint64_t weight = 0;
  std::optional<std::vector<StoredCondition>> conditions;
  std::uint32_t action = 0;
  std::string callout;
  bool permitIfMissing = false;
  bool hardAction = false;
  bool persistent = false;
  bool bootTime = false;
  std::string provider;
  std::string providerData;
  bool disabled = false;
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &StoredFilter::id),
                      field("filterId", &StoredFilter::filterId),
                      field("name", &StoredFilter::name),
                      field("description", &StoredFilter::description),
                      field("layer", &StoredFilter::layer),
                      field("sublayer", &StoredFilter::sublayer),
                      field("weight", &StoredFilter::weight),
                      field("conditions", &StoredFilter::conditions),
                      field("action", &StoredFilter::action),
                      field("callout", &StoredFilter::callout),
                      field("permitIfMissing", &StoredFilter::permitIfMissing),
                      field("hardAction", &StoredFilter::hardAction),
                      field("persistent", &StoredFilter::persistent),
                      field("bootTime", &StoredFilter::bootTime),
                      field("provider", &StoredFilter::provider),
                      field("providerData", &StoredFilter::providerData),
                      field("disabled", &StoredFilter::disabled)};
  }
};

struct Store {
  std::uint64_t nextFilterId = 1;
  std::optional<std::vector<StoredProvider>> providers;
  std::optional<std::vector<StoredSublayer>> sublayers;
  std::optional<std::vector<StoredFilter>> filters;
  static constexpr auto jsonFields() {
    return std::tuple{field("nextFilterId", &Store::nextFilterId), field("providers", &Store::providers),
                      field("sublayers", &Store::sublayers), field("filters", &Store::filters)};
  }
};

// The document without its filters: what the provider and sublayer enumerations read, so that they do
// not build a record for every filter of a large engine.
struct StoreHead {
  std::optional<std::vector<StoredProvider>> providers;
  std::optional<std::vector<StoredSublayer>> sublayers;
  static constexpr auto jsonFields() {
    return std::tuple{field("providers", &StoreHead::providers), field("sublayers", &StoreHead::sublayers)};
  }
};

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
