#pragma once
// Command lines of the processes the guard starts: each argument quoted by the rules that
// CommandLineToArgvW (and the C runtime's start-up code) reverse, so that it arrives unchanged.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument: unchanged when it is not empty and holds no blank and no quote; otherwise in quotes, a
// quote preceded by a backslash, and each run of backslashes before a quote or the closing quote doubled.
std::wstring quoteArgument(std::wstring_view argument);

// The whole command line: the program in quotes (the first element is read up to the next quote,
// without escapes) followed by each quoted argument, separated by single spaces.
std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace platform
