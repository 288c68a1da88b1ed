#pragma once
// The key texts from which the guard derives its keys with `guid`.
#include <string>
#include <string_view>
#include <vector>

#include "filtering/records.h"

namespace policy::keyText {

std::string provider(std::string_view client);
std::string sublayer(std::string_view client);
std::string legacyProvider(std::string_view client);
std::string legacySublayer(std::string_view client);

}  // namespace policy::keyText

namespace policy {

// "qorvel/bfe/<client>/<executable>/<rule name>" and "/<field name>/<match symbol>/<value>" per condition.
std::string filterKeyText(std::string_view client, std::string_view executable, std::string_view ruleName,
                          const std::vector<filtering::Condition>& conditions);

}  // namespace policy
