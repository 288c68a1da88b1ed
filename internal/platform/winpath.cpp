#include "platform/winpath.h"

#include <vector>

namespace winpath {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume: "C:" or the UNC prefix "\\host\share".
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return 2;
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() - 1 && !isSeparator(p[n])) ++n;  // the host
    if (n >= p.size() - 1) return 0;
    ++n;
    if (isSeparator(p[n]) || p[n] == '.') return 0;
    while (n < p.size() && !isSeparator(p[n])) ++n;  // the share
    return n;
  }
  return 0;
}

std::string withBackslashes(std::string_view p) {
  std::string out(p);
  for (auto& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// "\\?\..." or "\\.\...": a path in the device namespace, which no normalisation touches.
bool isDevicePath(std::string_view p) {
  return p.size() >= 4 && isSeparator(p[0]) && isSeparator(p[1]) && (p[2] == '?' || p[2] == '.') && isSeparator(p[3]);
}

bool isDriveAbsolute(std::string_view p) {
  return p.size() >= 3 && isAsciiLetter(p[0]) && p[1] == ':' && isSeparator(p[2]);
}

bool isUnc(std::string_view p) {
  return p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1]) && volumeLength(p) > 0;
}

// A working directory in its plain form: an extended-length prefix taken off again.
std::string plainDirectory(std::string_view directory) {
  if (directory.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(directory.substr(8));
  if (directory.starts_with("\\\\?\\")) return std::string(directory.substr(4));
  return std::string(directory);
}

// `p` made full against the working directory, not yet cleaned; empty when it cannot be.
std::string fullPath(std::string_view p, std::string_view workingDirectory) {
  if (isDriveAbsolute(p) || isUnc(p)) return std::string(p);
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) return {};  // a host without a share
  const std::string directory = plainDirectory(workingDirectory);
  if (p.empty() || !(isDriveAbsolute(directory) || isUnc(directory))) return {};
  if (p.size() >= 2 && isAsciiLetter(p[0]) && p[1] == ':') {  // relative to the current directory of a drive
    const bool sameDrive = isDriveAbsolute(directory) && (directory[0] | 0x20) == (p[0] | 0x20);
    return (sameDrive ? directory : std::string(p.substr(0, 2))) + "\\" + std::string(p.substr(2));
  }
  if (isSeparator(p[0])) return directory.substr(0, volumeLength(directory)) + std::string(p);  // the drive's root
  return directory + "\\" + std::string(p);
}

}  // namespace

bool isAbsolute(std::string_view p) {
  if (p.size() >= 3 && isAsciiLetter(p[0]) && p[1] == ':' && isSeparator(p[2])) return true;
  return p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1]);
}

std::string_view base(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    if (isSeparator(p[i - 1])) return p.substr(i);
  }
  return p;
}

std::string_view extension(std::string_view p) {
  std::string_view last = base(p);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : last.substr(dot);
}

std::string clean(std::string_view original) {
  std::size_t volume = volumeLength(original);
  std::string_view rest = original.substr(volume);
  if (rest.empty()) {
    if (volume > 1 && isSeparator(original[0]) && isSeparator(original[1])) return withBackslashes(original);
    return std::string(original) + ".";
  }
  bool rooted = isSeparator(rest[0]);
  std::vector<std::string_view> elements;
  std::size_t leadingDotDots = 0;  // ".." elements kept at the front of a relative path
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i])) ++i;
    std::string_view element = rest.substr(start, i - start);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.size() > leadingDotDots) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leadingDotDots;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = withBackslashes(original.substr(0, volume));
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out += '\\';
    out += elements[k];
  }
  if (!rooted && elements.empty()) out += '.';
  return out;
}

std::string extendedLength(std::string_view path, std::string_view workingDirectory) {
  if (isDevicePath(path)) return std::string(path);
  const std::string full = fullPath(path, workingDirectory);
  if (full.empty()) return std::string(path);
  std::string cleaned = clean(full);
  const std::size_t lastStart = cleaned.rfind('\\') + 1;
  std::size_t end = cleaned.size();
  while (end > lastStart && (cleaned[end - 1] == '.' || cleaned[end - 1] == ' ')) --end;
  if (end > lastStart) cleaned.resize(end);
  if (isAsciiLetter(cleaned[0]) && cleaned[1] == ':') return "\\\\?\\" + cleaned;
  return "\\\\?\\UNC\\" + cleaned.substr(2);
}

}  // namespace winpath
