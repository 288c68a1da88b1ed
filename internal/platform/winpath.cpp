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

}  // namespace winpath
