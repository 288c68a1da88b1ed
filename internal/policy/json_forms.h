#pragma once
// The JSON forms of the engine records that Verify puts into its messages: every field under its own
// name, a key as {"Data1":..,"Data2":..,"Data3":..,"Data4":[8 numbers]}.
#include <string>
#include <vector>

#include "filtering/records.h"

namespace policy {

std::string jsonForm(const filtering::Filter& filter);
std::string jsonForm(const filtering::Sublayer& sublayer);
// An array of sublayers, or null when there are none.
std::string jsonForm(const std::vector<filtering::Sublayer>& sublayers);

}  // namespace policy
