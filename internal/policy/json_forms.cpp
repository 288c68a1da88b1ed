#include "policy/json_forms.h"

#include <optional>
#include <tuple>

#include "jsonconv/json.h"

namespace policy {

namespace {

using jsonconv::field;

struct GuidForm {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::vector<std::uint8_t> Data4;
  static constexpr auto jsonFields() {
    return std::tuple{field("Data1", &GuidForm::Data1), field("Data2", &GuidForm::Data2),
                      field("Data3", &GuidForm::Data3), field("Data4", &GuidForm::Data4)};
  }
};

GuidForm form(const filtering::Guid& g) { return {g.data1, g.data2, g.data3, {g.data4.begin(), g.data4.end()}}; }

// A condition value: a number for ports and protocols, text for addresses and application identifiers.
struct ValueForm {
  filtering::ConditionValue value;
};

}  // namespace
}  // namespace policy

template <>
struct jsonconv::Codec<policy::ValueForm> {
  static void write(Writer& out, const policy::ValueForm& v) {
    using Kind = filtering::ConditionValue::Kind;
    switch (v.value.kind) {
      case Kind::Uint8:
      case Kind::Uint16:
        out.unsignedInteger(v.value.number);
        break;
      case Kind::Uint32:
      case Kind::ByteBlob:
        out.string(v.value.display());
        break;
      default:
        out.null();
    }
  }
};

namespace policy {
namespace {

struct ConditionForm {
  GuidForm Field;
  std::uint32_t Op = 0;
  ValueForm Value;
  static constexpr auto jsonFields() {
    return std::tuple{field("Field", &ConditionForm::Field), field("Op", &ConditionForm::Op),
                      field("Value", &ConditionForm::Value)};
  }
};

jsonconv::Bytes bytes(const std::optional<std::string>& data) { return jsonconv::Bytes{data}; }

struct FilterForm {
  GuidForm ID;
  std::uint64_t KernelID = 0;
  std::string Name;
  std::string Description;
  GuidForm Layer;
  GuidForm Sublayer;
  std::uint64_t Weight = 0;
  std::optional<std::vector<ConditionForm>> Conditions;
  std::uint32_t Action = 0;
  GuidForm Callout;
  bool PermitIfMissing = false;
  bool HardAction = false;
  bool Persistent = false;
  bool BootTime = false;
  GuidForm Provider;
  jsonconv::Bytes ProviderData;
  bool Disabled = false;
  static constexpr auto jsonFields() {
    return std::tuple{field("ID", &FilterForm::ID),
                      field("KernelID", &FilterForm::KernelID),
                      field("Name", &FilterForm::Name),
                      field("Description", &FilterForm::Description),
                      field("Layer", &FilterForm::Layer),
                      field("Sublayer", &FilterForm::Sublayer),
                      field("Weight", &FilterForm::Weight),
                      field("Conditions", &FilterForm::Conditions),
                      field("Action", &FilterForm::Action),
                      field("Callout", &FilterForm::Callout),
                      field("PermitIfMissing", &FilterForm::PermitIfMissing),
                      field("HardAction", &FilterForm::HardAction),
                      field("Persistent", &FilterForm::Persistent),
                      field("BootTime", &FilterForm::BootTime),
                      field("Provider", &FilterForm::Provider),
                      field("ProviderData", &FilterForm::ProviderData),
                      field("Disabled", &FilterForm::Disabled)};
  }
};

struct SublayerForm {
  GuidForm ID;
  std::string Name;
  std::string Description;
  bool Persistent = false;
  GuidForm Provider;
  jsonconv::Bytes ProviderData;
  std::uint16_t Weight = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field("ID", &SublayerForm::ID),
                      field("Name", &SublayerForm::Name),
                      field("Description", &SublayerForm::Description),
                      field("Persistent", &SublayerForm::Persistent),
                      field("Provider", &SublayerForm::Provider),
                      field("ProviderData", &SublayerForm::ProviderData),
                      field("Weight", &SublayerForm::Weight)};
  }
};

SublayerForm form(const filtering::Sublayer& s) {
  return {form(s.ID), s.Name, s.Description, s.Persistent, form(s.Provider), bytes(s.ProviderData), s.Weight};
}

}  // namespace

std::string jsonForm(const filtering::Filter& f) {
  FilterForm out{form(f.ID), f.KernelID, f.Name, f.Description, form(f.Layer), form(f.Sublayer), f.Weight,
                 std::nullopt, f.Action, form(f.Callout), f.PermitIfMissing, f.HardAction, f.Persistent,
                 f.BootTime, form(f.Provider), bytes(f.ProviderData), f.Disabled};
  if (!f.Conditions.empty()) {
    out.Conditions.emplace();
    for (const auto& c : f.Conditions) {
      out.Conditions->push_back({form(c.Field), static_cast<std::uint32_t>(c.Op), ValueForm{c.Value}});
    }
  }
  return jsonconv::encode(out);
}

std::string jsonForm(const filtering::Sublayer& sublayer) { return jsonconv::encode(form(sublayer)); }

std::string jsonForm(const std::vector<filtering::Sublayer>& sublayers) {
  std::optional<std::vector<SublayerForm>> list;
  if (!sublayers.empty()) {
    list.emplace();
    for (const auto& s : sublayers) list->push_back(form(s));
  }
  return jsonconv::encode(list);
}

}  // namespace policy
