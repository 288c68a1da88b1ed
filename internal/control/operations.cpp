#include "control/operations.h"

#include <array>

namespace control {
namespace {

constexpr Operation post(std::string_view name, bool bearer = true) { return {name, false, bearer, false}; }

constexpr std::array operations{
    post("login", false),
    Operation{"session", true, true, false},
    post("logout"),
    post("password"),
    post("translation-status"),
    post("translate"),
    post("translation-cancel"),
    post("business-read"),
    post("business-write"),
    post("reply-status"),
    Operation{"reply-match", false, true, true},
    post("reply-resolve"),
    post("reply-cancel"),
};

}  // namespace

std::optional<Operation> findOperation(std::string_view name) {
  for (const Operation& op : operations) {
    if (op.name == name) return op;
  }
  return std::nullopt;
}

}  // namespace control
