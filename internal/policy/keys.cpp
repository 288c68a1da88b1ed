#include "policy/keys.h"

namespace policy {

namespace keyText {

std::string provider(std::string_view client) { return "qorvel/provider/bfe/" + std::string(client); }
std::string sublayer(std::string_view client) { return "qorvel/sublayer/bfe/" + std::string(client); }
std::string legacyProvider(std::string_view client) { return "qorvel/provider/" + std::string(client); }
std::string legacySublayer(std::string_view client) { return "qorvel/sublayer/" + std::string(client); }

}  // namespace keyText

namespace {

std::string_view fieldName(const filtering::Guid& field) {
  if (field == filtering::conditionAleAppId) return "ALE_APP_ID";
  if (field == filtering::conditionIpRemoteAddress) return "IP_REMOTE_ADDRESS";
  if (field == filtering::conditionIpRemotePort) return "IP_REMOTE_PORT";
  if (field == filtering::conditionIpProtocol) return "IP_PROTOCOL";
  return "UNKNOWN";
}

std::string_view matchSymbol(filtering::Match op) {
  switch (op) {
    case filtering::Match::Equal:
      return "==";
    case filtering::Match::Greater:
      return ">";
    case filtering::Match::Less:
      return "<";
    case filtering::Match::NotEqual:
      return "!=";
    default:
      return "?";
  }
}

}  // namespace

std::string filterKeyText(std::string_view client, std::string_view executable, std::string_view ruleName,
                          const std::vector<filtering::Condition>& conditions) {
  std::string text = "qorvel/bfe/";
  text.append(client).append("/").append(executable).append("/").append(ruleName);
  for (const auto& c : conditions) {
    text.append("/").append(fieldName(c.Field)).append("/").append(matchSymbol(c.Op)).append("/");
    text.append(c.Value.display());
  }
  return text;
}

}  // namespace policy
