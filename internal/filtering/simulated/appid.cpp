// Application identifiers on the simulated engine: the device-style form of the file's absolute path,
// lower-cased, as the engine derives it from the volume path on Windows.
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <vector>

#include "filtering/session.h"
#include "filtering/status.h"
#include "platform/files.h"
#include "platform/posix_error.h"
#include "unicode/unicode.h"

namespace filtering {

namespace {

constexpr std::string_view volumeDevice = "\\device\\harddiskvolume1";

// The absolute form of `path` with repeated separators and "." dropped and ".." resolved.
std::string absoluteElements(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) != nullptr) full = std::string(cwd.c_str()) + "/" + path;
  }
  std::vector<std::string_view> elements;
  std::string_view rest = full;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  std::string out;
  for (auto e : elements) {
    out += '\\';
    out += e;
  }
  return out;
}

}  // namespace

native::Result<std::string> appIdFromFileName(const std::string& path) {
  struct stat st{};
  // A NUL would end the name at the system's interface: such a path names no file.
  if (path.empty() || !platform::isPathText(path) || ::stat(path.c_str(), &st) != 0) {
    int code = path.empty() ? ENOENT : !platform::isPathText(path) ? EINVAL : errno;
    return statusFail("FwpmGetAppIdFromFileName0", status::fileNotFound, platform::sysError("stat", path, code).text());
  }
  return unicode::toLower(std::string(volumeDevice) + absoluteElements(path));
}

}  // namespace filtering
