/*
 * Builds a Windows command line from a program path and its arguments: commandLine puts the
 * program in quotes as it is and passes each argument through quoteArgument.
 */
#include "platform/cmdline_windows.h"

namespace platform {

std::wstring quoteArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    // Backslashes are held back until the next character shows whether to double them: two before
    // a quote become five, four for themselves and one for the quote.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');  // they stand before the closing quote
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring out = L"\"";
  out.append(program);
  out.push_back(L'"');
  for (const auto& a : args) {
    out.push_back(L' ');
    out += quoteArgument(a);
  }
  return out;
}

}  // namespace platform
