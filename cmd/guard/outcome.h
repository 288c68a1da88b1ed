#pragma once
// The result object of a guard run: {"ok":true}, or the detail, the fixed message and "ok":false.
#include <string>

#include "common/error.h"

namespace guard {

inline constexpr const char* notReadyMessage = "网络保护未就绪：需要安装或重新核验";

std::string encodeOutcome(const native::Result<void>& outcome);

}  // namespace guard
