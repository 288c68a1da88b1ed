#pragma once
// What each platform provides to child.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "child.h"

namespace client::native_process {

std::size_t read(Child::Native& n, char* buffer, std::size_t size);  // 0 at the end of the output
bool write(Child::Native& n, std::string_view bytes);
void closeInput(Child::Native& n);
std::optional<std::uint32_t> exited(Child::Native& n);  // without waiting
void kill(Child::Native& n);
void release(Child::Native& n);  // closes every handle; the child has been reaped

}  // namespace client::native_process
