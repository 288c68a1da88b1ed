#include "filtering/simulated/rules.h"

#include <algorithm>
#include <cctype>

#include "filtering/records.h"
#include "filtering/status.h"

// Each rule cites the page of Microsoft's Windows Filtering Platform reference (learn.microsoft.com,
// windows/win32/api/fwpmtypes, fwpmu and windows/win32/fwp) that describes it.

namespace filtering::simulated {

namespace {

// Condition fields (FWPM_CONDITION_*).
constexpr std::string_view fieldAppId = "{D78E1E87-8644-4EA5-9437-D809ECEFC971}";
constexpr std::string_view fieldRemoteAddress = "{B235AE9A-1D64-49B8-A44C-5FF3D9095045}";
constexpr std::string_view fieldLocalAddress = "{D9EE00DE-C1EF-4617-BFE3-FFD8F5A08957}";
constexpr std::string_view fieldRemotePort = "{C35A604D-D22B-4E1A-91B4-68F674EE674B}";
constexpr std::string_view fieldLocalPort = "{0C1BA1AF-5765-453F-AF22-A8F791AC775B}";
constexpr std::string_view fieldProtocol = "{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}";

// The fields of the ALE authorization layers ("Filtering condition identifiers", "Filtering layer
// identifiers"): addresses are FWP_UINT32 in the IPv4 layers and FWP_BYTE_ARRAY16_TYPE in the IPv6 ones.
constexpr LayerField fieldsV4[] = {{fieldAppId, dataType::byteBlob},       {fieldRemoteAddress, dataType::uint32},
                                   {fieldLocalAddress, dataType::uint32},  {fieldRemotePort, dataType::uint16},
                                   {fieldLocalPort, dataType::uint16},     {fieldProtocol, dataType::uint8}};
constexpr LayerField fieldsV6[] = {{fieldAppId, dataType::byteBlob},           {fieldRemoteAddress, dataType::byteArray16},
                                   {fieldLocalAddress, dataType::byteArray16}, {fieldRemotePort, dataType::uint16},
                                   {fieldLocalPort, dataType::uint16},         {fieldProtocol, dataType::uint8}};

constexpr Layer knownLayers[] = {
    {"{E1CD9FE7-F4B5-4273-96C0-592E487B8650}", "ALE Receive/Accept v4 Layer", 44, fieldsV4},
    {"{A3B42C97-9F04-4672-B87E-CEE9C483257F}", "ALE Receive/Accept v6 Layer", 46, fieldsV6},
    {"{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}", "ALE Connect v4 Layer", 48, fieldsV4},
    {"{4A72393B-319F-44BC-84C3-BA54DCB3B6B4}", "ALE Connect v6 Layer", 50, fieldsV6},
};

// Flags of FWPM_FILTER0, FWPM_PROVIDER0 and FWPM_SESSION0 are kept as members of the stored forms; the
// match types (FWP_MATCH_TYPE) are the guard's own numbering of them, and end before this one.
constexpr std::uint32_t matchTypeMax = static_cast<std::uint32_t>(Match::NotPrefix) + 1;

std::string canonical(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (out == "{00000000-0000-0000-0000-000000000000}") out.clear();
  return out;
}

template <class T>
std::vector<T>& listOf(std::optional<std::vector<T>>& list) {
  if (!list) list.emplace();
  return *list;
}

template <class T>
T* find(std::optional<std::vector<T>>& list, std::string_view key) {
  if (!list) return nullptr;
  auto at = std::find_if(list->begin(), list->end(), [&](const T& o) { return sameKeyText(o.id, key); });
  return at == list->end() ? nullptr : &*at;
}

template <class T, class Member>
bool referenced(const std::optional<std::vector<T>>& list, std::string_view key, Member member) {
  return list && std::any_of(list->begin(), list->end(), [&](const T& o) { return sameKeyText(o.*member, key); });
}

// An object that outlives the sessions: persistent, and not added in a dynamic session.
template <class T>
bool lasting(const T& object) {
  return object.persistent && object.session.empty();
}

const Layer* layerOf(std::string_view key) {
  for (const auto& layer : knownLayers) {
    if (sameKeyText(layer.key, key)) return &layer;
  }
  return nullptr;
}

// Whether a value of type `value` may be compared with a field of type `field` by `match`
// (FWPM_FILTER_CONDITION0, FWP_CONDITION_VALUE0, FWP_MATCH_TYPE): a value of the field's own type, a
// range of it, or an address and mask for an address field; FWP_MATCH_RANGE exactly for a range;
// ordering for numbers and addresses; flag tests for integers; prefixes and case-insensitive equality
// for blobs.
std::uint32_t refuseValue(std::uint32_t field, std::uint32_t value, std::uint32_t match) {
  const bool integer = field == dataType::uint8 || field == dataType::uint16 || field == dataType::uint32 ||
                       field == dataType::uint64;
  const bool sameType = value == field;
  const bool mask = (field == dataType::uint32 && value == dataType::v4AddrMask) ||
                    (field == dataType::byteArray16 && value == dataType::v6AddrMask);
  const bool range = value == dataType::range && field != dataType::byteBlob;
  if (!sameType && !mask && !range) return status::typeMismatch;
  if (match >= matchTypeMax) return status::matchTypeMismatch;
  const auto type = static_cast<Match>(match);
  if ((type == Match::Range) != range) return status::matchTypeMismatch;
  switch (type) {
    case Match::Greater:
    case Match::Less:
    case Match::GreaterOrEqual:
    case Match::LessOrEqual:
      return sameType && field != dataType::byteBlob ? 0 : status::matchTypeMismatch;
    case Match::FlagsAllSet:
    case Match::FlagsAnySet:
    case Match::FlagsNoneSet:
      return sameType && integer ? 0 : status::matchTypeMismatch;
    case Match::EqualCaseInsensitive:
    case Match::Prefix:
    case Match::NotPrefix:
      return sameType && field == dataType::byteBlob ? 0 : status::matchTypeMismatch;
    default:
      return 0;
  }
}

std::uint32_t refuseConditions(const Layer& layer, const std::vector<StoredCondition>& conditions) {
  for (const auto& c : conditions) {
    auto field = std::find_if(layer.fields.begin(), layer.fields.end(),
                              [&](const LayerField& f) { return sameKeyText(f.key, c.field); });
    // FWPM_FILTER_CONDITION0: the field must be one the layer offers.
    if (field == layer.fields.end()) return status::conditionNotFound;
    if (auto s = refuseValue(field->type, valueType(c), c.match); s != 0) return s;
  }
  return 0;
}

// The session rules of the delete functions (FwpmFilterDeleteByKey0, FwpmSubLayerDeleteByKey0,
// FwpmProviderDeleteByKey0, Remarks): within a dynamic session only objects that session added.
std::uint32_t refuseInSession(const std::string& owner, const std::string& session) {
  if (session.empty()) return 0;
  if (owner.empty()) return status::dynamicSessionInProgress;
  return owner == session ? 0 : status::wrongSession;
}

template <class T>
std::uint32_t erase(std::optional<std::vector<T>>& list, std::string_view key) {
  std::erase_if(*list, [&](const T& o) { return sameKeyText(o.id, key); });
  return 0;
}

}  // namespace

std::span<const Layer> layers() { return knownLayers; }

bool sameKeyText(std::string_view a, std::string_view b) { return canonical(a) == canonical(b); }

std::uint32_t valueType(const StoredCondition& c) {
  if (c.type == "uint8") return dataType::uint8;
  if (c.type == "uint16") return dataType::uint16;
  if (c.type == "uint32") return dataType::uint32;
  if (c.type == "byteBlob") return dataType::byteBlob;
  return c.number;  // "opaque": the engine's type number
}

std::uint32_t add(Store& store, StoredProvider provider, const std::string& session) {
  // FWPM_PROVIDER0: the display name is required; FWPM_PROVIDER_FLAG_DISABLED "cannot be set when
  // adding new providers".
  if (provider.name.empty()) return status::nullDisplayName;
  if (provider.disabled) return status::invalidFlags;
  if (find(store.providers, provider.id) != nullptr) return status::alreadyExists;
  provider.session = session;
  listOf(store.providers).push_back(std::move(provider));
  return 0;
}

std::uint32_t add(Store& store, StoredSublayer sublayer, const std::string& session) {
  // FWPM_SUBLAYER0: the display name is required.
  if (sublayer.name.empty()) return status::nullDisplayName;
  if (find(store.sublayers, sublayer.id) != nullptr) return status::alreadyExists;
  sublayer.session = session;
  if (!canonical(sublayer.provider).empty()) {
    const auto* provider = find(store.providers, sublayer.provider);
    if (provider == nullptr) return status::providerNotFound;
    // "Object management" and FWP_E_LIFETIME_MISMATCH: a persistent object cannot reference one that
    // ends with the engine or with its session.
    if (lasting(sublayer) && !lasting(*provider)) return status::lifetimeMismatch;
  }
  listOf(store.sublayers).push_back(std::move(sublayer));
  return 0;
}

std::uint32_t add(Store& store, StoredFilter filter, const std::string& session, std::uint64_t* filterId) {
  // FWPM_FILTER0: the display name is required; FWPM_FILTER_FLAG_PERSISTENT and FWPM_FILTER_FLAG_BOOTTIME
  // cannot be set together; FWPM_FILTER_FLAG_DISABLED "cannot be set when adding new filters";
  // FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED only with FWP_ACTION_CALLOUT_TERMINATING or
  // FWP_ACTION_CALLOUT_UNKNOWN.
  if (filter.name.empty()) return status::nullDisplayName;
  if (filter.persistent && filter.bootTime) return status::invalidFlags;
  if (filter.disabled) return status::invalidFlags;
  if (filter.permitIfMissing && filter.action != action::calloutTerminating && filter.action != action::calloutUnknown) {
    return status::invalidFlags;
  }
  // FWPM_ACTION0: the action is one of the five documented types; a callout action names "a valid
  // callout in the layer", and this engine has no callouts.
  switch (filter.action) {
    case action::block:
    case action::permit:
      break;
    case action::calloutTerminating:
    case action::calloutInspection:
    case action::calloutUnknown:
      return status::calloutNotFound;
    default:
      return status::invalidActionType;
  }
  if (find(store.filters, filter.id) != nullptr) return status::alreadyExists;
  // FWPM_FILTER0: layerKey names a filtering layer; the zero sublayer key is the default sublayer.
  const Layer* layer = layerOf(filter.layer);
  if (layer == nullptr) return status::layerNotFound;
  filter.session = session;
  if (!canonical(filter.provider).empty()) {
    const auto* provider = find(store.providers, filter.provider);
    if (provider == nullptr) return status::providerNotFound;
    if (lasting(filter) && !lasting(*provider)) return status::lifetimeMismatch;
  }
  if (!canonical(filter.sublayer).empty()) {
    const auto* sublayer = find(store.sublayers, filter.sublayer);
    if (sublayer == nullptr) return status::sublayerNotFound;
    if (lasting(filter) && !lasting(*sublayer)) return status::lifetimeMismatch;
    // "Object management", object associations: "A persistent object cannot refer to ... a persistent
    // object owned by a different provider." A filter without a provider owns nothing and may.
    if (lasting(filter) && !canonical(filter.provider).empty() && !canonical(sublayer->provider).empty() &&
        !sameKeyText(filter.provider, sublayer->provider)) {
      return status::lifetimeMismatch;
    }
  }
  if (filter.conditions) {
    if (auto s = refuseConditions(*layer, *filter.conditions); s != 0) return s;
  }
  filter.filterId = store.nextFilterId++;
  if (filterId != nullptr) *filterId = filter.filterId;
  listOf(store.filters).push_back(std::move(filter));
  return 0;
}

std::uint32_t deleteProvider(Store& store, std::string_view key, const std::string& session) {
  const auto* provider = find(store.providers, key);
  if (provider == nullptr) return status::providerNotFound;
  if (auto s = refuseInSession(provider->session, session); s != 0) return s;
  if (referenced(store.sublayers, key, &StoredSublayer::provider) ||
      referenced(store.filters, key, &StoredFilter::provider)) {
    return status::inUse;
  }
  return erase(store.providers, key);
}

std::uint32_t deleteSublayer(Store& store, std::string_view key, const std::string& session) {
  const auto* sublayer = find(store.sublayers, key);
  if (sublayer == nullptr) return status::sublayerNotFound;
  if (auto s = refuseInSession(sublayer->session, session); s != 0) return s;
  if (referenced(store.filters, key, &StoredFilter::sublayer)) return status::inUse;
  return erase(store.sublayers, key);
}

std::uint32_t deleteFilter(Store& store, std::string_view key, const std::string& session) {
  const auto* filter = find(store.filters, key);
  if (filter == nullptr) return status::filterNotFound;
  if (auto s = refuseInSession(filter->session, session); s != 0) return s;
  return erase(store.filters, key);
}

void endSession(Store& store, const std::string& session) {
  if (session.empty()) return;
  auto ofSession = [&](const auto& o) { return o.session == session; };
  if (store.filters) std::erase_if(*store.filters, ofSession);
  if (store.sublayers) std::erase_if(*store.sublayers, ofSession);
  if (store.providers) std::erase_if(*store.providers, ofSession);
}

}  // namespace filtering::simulated
