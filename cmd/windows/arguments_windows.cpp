// The Windows programs' command line and file names as UTF-8, over the UTF-16 interface.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "arguments.h"
#include "platform/winapi_windows.h"

namespace startup {

Arguments utf8Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argc, argv};
  static std::vector<std::string> texts;
  static std::vector<char*> values;
  texts.clear();
  for (int i = 0; i < count; ++i) texts.push_back(platform::narrow(wide[i]));
  ::LocalFree(wide);
  values.clear();
  for (auto& text : texts) values.push_back(text.data());
  values.push_back(nullptr);
  return {count, values.data()};
}

}  // namespace startup
