// equivalent: which fields of an installed filter must match the desired one, and which do not count.
#include <gtest/gtest.h>

#include <functional>

#include "policy/install.h"

namespace policy {
namespace {

using filtering::Condition;
using filtering::ConditionValue;
using filtering::Filter;
using filtering::Match;

Filter desiredFilter() {
  Filter f;
  f.ID = Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  f.Name = "client block high ports";
  f.Layer = filtering::layerAleAuthConnectV4;
  f.Sublayer = Guid{2, 0, 0, {}};
  f.Provider = Guid{3, 0, 0, {}};
  f.Weight = 100;
  f.Action = filtering::actionBlock;
  f.HardAction = true;
  f.Persistent = true;
  f.Conditions = {{filtering::conditionAleAppId, Match::Equal, ConditionValue::appId("\\device\\x\\client.exe")},
                  {filtering::conditionIpRemotePort, Match::Greater, ConditionValue::uint16(16991)}};
  return f;
}

TEST(Equivalent, ComparesTheFieldsOfTheRuleAndNoOthers) {
  struct Case {
    const char* name;
    std::function<void(Filter& installed, Filter& desired)> change;
    bool equivalent;
  } cases[] = {
      {"the same", [](Filter&, Filter&) {}, true},
      // Compared.
      {"key", [](Filter& i, Filter&) { i.ID.data4[7] ^= 1; }, false},
      {"provider", [](Filter& i, Filter&) { i.Provider = Guid{}; }, false},
      {"sublayer", [](Filter& i, Filter&) { i.Sublayer = Guid{9, 0, 0, {}}; }, false},
      {"layer", [](Filter& i, Filter&) { i.Layer = filtering::layerAleAuthConnectV6; }, false},
      {"weight", [](Filter& i, Filter&) { i.Weight = 101; }, false},
      {"weight above 32 bits", [](Filter& i, Filter&) { i.Weight += std::uint64_t{1} << 32; }, false},
      {"action", [](Filter& i, Filter&) { i.Action = filtering::actionPermit; }, false},
      {"hard action", [](Filter& i, Filter&) { i.HardAction = false; }, false},
      {"persistent", [](Filter& i, Filter&) { i.Persistent = false; }, false},
      {"disabled when installed", [](Filter& i, Filter&) { i.Disabled = true; }, false},
      {"disabled in the desired filter only", [](Filter&, Filter& d) { d.Disabled = true; }, true},
      {"one condition fewer", [](Filter& i, Filter&) { i.Conditions.pop_back(); }, false},
      {"one condition more",
       [](Filter& i, Filter&) { i.Conditions.push_back(i.Conditions.back()); }, false},
      {"conditions in another order",
       [](Filter& i, Filter&) { std::swap(i.Conditions[0], i.Conditions[1]); }, false},
      {"condition field", [](Filter& i, Filter&) { i.Conditions[1].Field = filtering::conditionIpProtocol; }, false},
      {"match type", [](Filter& i, Filter&) { i.Conditions[1].Op = Match::GreaterOrEqual; }, false},
      {"value", [](Filter& i, Filter&) { i.Conditions[1].Value = ConditionValue::uint16(16992); }, false},
      {"a uint32 value of the same number",
       [](Filter& i, Filter&) { i.Conditions[1].Value = ConditionValue::address(16991); }, false},
      {"a uint8 value of the same number",
       [](Filter& i, Filter& d) {
         i.Conditions[1].Value = ConditionValue::uint8(6);
         d.Conditions[1].Value = ConditionValue::uint16(6);
       },
       false},
      {"application identifier in another letter case",
       [](Filter& i, Filter&) { i.Conditions[0].Value = ConditionValue::appId("\\DEVICE\\x\\client.exe"); }, false},
      {"an opaque value", [](Filter& i, Filter&) { i.Conditions[1].Value = ConditionValue::opaque(2); }, false},
      // Not compared.
      {"display name", [](Filter& i, Filter&) { i.Name = "renamed"; }, true},
      {"description", [](Filter& i, Filter&) { i.Description = "described"; }, true},
      {"kernel identifier", [](Filter& i, Filter&) { i.KernelID = 77; }, true},
      {"callout", [](Filter& i, Filter&) { i.Callout = Guid{5, 0, 0, {}}; }, true},
      {"permit if callout missing", [](Filter& i, Filter&) { i.PermitIfMissing = true; }, true},
      {"boot time", [](Filter& i, Filter&) { i.BootTime = true; }, true},
      {"provider data", [](Filter& i, Filter&) { i.ProviderData = "data"; }, true},
  };
  for (const auto& c : cases) {
    Filter installed = desiredFilter(), desired = desiredFilter();
    c.change(installed, desired);
    EXPECT_EQ(equivalent(installed, desired), c.equivalent) << c.name;
  }
}

}  // namespace
}  // namespace policy
