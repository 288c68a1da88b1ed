#pragma once
// The simulated engine's document (format in ../STORE.md): the stored forms of providers, sublayers and
// filters, read and written with the JSON conventions. Shared by every stand-in of the engine, so that one
// store file describes one machine for all of them.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "jsonconv/json.h"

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
  std::string session;  // the dynamic session that added it, "" for none
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &StoredProvider::id), field("name", &StoredProvider::name),
                      field("description", &StoredProvider::description),
                      field("persistent", &StoredProvider::persistent), field("data", &StoredProvider::data),
                      field("serviceName", &StoredProvider::serviceName),
                      field("disabled", &StoredProvider::disabled),
                      field("session", &StoredProvider::session, Omit::WhenEmpty)};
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
  std::string session;
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &StoredSublayer::id), field("name", &StoredSublayer::name),
                      field("description", &StoredSublayer::description),
                      field("persistent", &StoredSublayer::persistent), field("provider", &StoredSublayer::provider),
                      field("providerData", &StoredSublayer::providerData), field("weight", &StoredSublayer::weight),
                      field("session", &StoredSublayer::session, Omit::WhenEmpty)};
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
  std::string session;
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
                      field("disabled", &StoredFilter::disabled),
                      field("session", &StoredFilter::session, Omit::WhenEmpty)};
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

}  // namespace filtering::simulated
