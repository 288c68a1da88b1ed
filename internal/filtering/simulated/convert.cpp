#include "filtering/simulated/convert.h"

#include "filtering/status.h"

namespace filtering::simulated {

namespace {

using Kind = ConditionValue::Kind;

// The zero key is written as the empty text.
std::string keyText(const Guid& key) { return key.isZero() ? std::string() : key.text(); }

std::string bytesText(const std::optional<std::string>& bytes) { return bytes.value_or(std::string()); }
std::optional<std::string> bytesOf(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Decoding fails the enumeration that met the object, as the engine binding does.
class Reader {
 public:
  Reader(std::string_view operation, std::string_view object) : operation_(operation), object_(object) {}

  Guid key(std::string_view text) {
    if (text.empty()) return Guid{};
    auto parsed = Guid::parse(text);
    if (!parsed) fault("bad key \"" + std::string(text) + "\"");
    return parsed.value_or(Guid{});
  }

  ConditionValue value(const StoredCondition& c) {
    auto limited = [&](std::uint32_t limit, ConditionValue v) {
      if (c.number > limit) fault("condition value out of range for " + c.type);
      return v;
    };
    if (c.type == "uint8") return limited(0xFF, ConditionValue::uint8(static_cast<std::uint8_t>(c.number)));
    if (c.type == "uint16") return limited(0xFFFF, ConditionValue::uint16(static_cast<std::uint16_t>(c.number)));
    if (c.type == "uint32") return ConditionValue::address(c.number);
    if (c.type == "byteBlob") return ConditionValue::appId(c.text);
    if (c.type == "opaque") return ConditionValue::opaque(c.number);
    fault("unknown condition type \"" + c.type + "\"");
    return {};
  }

  template <class T>
  native::Result<T> result(T record) const {
    if (!problem_.empty()) return statusFail(operation_, status::invalidData, object_ + ": " + problem_);
    return record;
  }

 private:
  void fault(std::string text) {
    if (problem_.empty()) problem_ = std::move(text);
  }
  std::string_view operation_;
  std::string object_;
  std::string problem_;
};

std::string_view typeName(Kind kind) {
  switch (kind) {
    case Kind::Uint8:
      return "uint8";
    case Kind::Uint16:
      return "uint16";
    case Kind::Uint32:
      return "uint32";
    case Kind::ByteBlob:
      return "byteBlob";
    default:
      return "opaque";
  }
}

}  // namespace

StoredProvider toStored(const Provider& p) {
  return StoredProvider{keyText(p.ID), p.Name, p.Description, p.Persistent, bytesText(p.Data), p.ServiceName, p.Disabled, {}};
}

StoredSublayer toStored(const Sublayer& s) {
  return StoredSublayer{keyText(s.ID),       s.Name, s.Description, s.Persistent, keyText(s.Provider),
                        bytesText(s.ProviderData), s.Weight, {}};
}

StoredFilter toStored(const Filter& f) {
  StoredFilter out;
  out.id = keyText(f.ID);
  out.filterId = f.KernelID;
  out.name = f.Name;
  out.description = f.Description;
  out.layer = keyText(f.Layer);
  out.sublayer = keyText(f.Sublayer);
  out.weight = f.Weight;
  if (!f.Conditions.empty()) {
    out.conditions.emplace();
    for (const auto& c : f.Conditions) {
      const bool opaque = c.Value.kind == Kind::Empty;  // its number is the engine's type, its text a name
      out.conditions->push_back(StoredCondition{keyText(c.Field), static_cast<std::uint32_t>(c.Op),
                                                std::string(typeName(c.Value.kind)), c.Value.number,
                                                opaque ? std::string() : c.Value.text});
    }
  }
  out.action = f.Action;
  out.callout = keyText(f.Callout);
  out.permitIfMissing = f.PermitIfMissing;
  out.hardAction = f.HardAction;
  out.persistent = f.Persistent;
  out.bootTime = f.BootTime;
  out.provider = keyText(f.Provider);
  out.providerData = bytesText(f.ProviderData);
  out.disabled = f.Disabled;
  return out;
}

native::Result<Provider> fromStored(const StoredProvider& p) {
  Reader r("FwpmProviderEnum0", "provider " + p.id);
  return r.result(Provider{r.key(p.id), p.name, p.description, p.persistent, bytesOf(p.data), p.serviceName,
                           p.disabled});
}

native::Result<Sublayer> fromStored(const StoredSublayer& s) {
  Reader r("FwpmSubLayerEnum0", "sublayer " + s.id);
  return r.result(Sublayer{r.key(s.id), s.name, s.description, s.persistent, r.key(s.provider),
                           bytesOf(s.providerData), s.weight});
}

native::Result<Filter> fromStored(const StoredFilter& f) {
  Reader r("FwpmFilterEnum0", "filter " + f.id);
  Filter out;
  out.ID = r.key(f.id);
  out.KernelID = f.filterId;
  out.Name = f.name;
  out.Description = f.description;
  out.Layer = r.key(f.layer);
  out.Sublayer = r.key(f.sublayer);
  out.Weight = f.weight;
  if (f.conditions) {
    for (const auto& c : *f.conditions) {
      out.Conditions.push_back(Condition{r.key(c.field), static_cast<Match>(c.match), r.value(c)});
    }
  }
  out.Action = f.action;
  out.Callout = r.key(f.callout);
  out.PermitIfMissing = f.permitIfMissing;
  out.HardAction = f.hardAction;
  out.Persistent = f.persistent;
  out.BootTime = f.bootTime;
  out.Provider = r.key(f.provider);
  out.ProviderData = bytesOf(f.providerData);
  out.Disabled = f.disabled;
  return r.result(std::move(out));
}

}  // namespace filtering::simulated
