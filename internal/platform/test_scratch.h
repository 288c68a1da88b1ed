#pragma once
// A fresh directory under /tmp for one platform test, removed with its contents at the end.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace platform::testing {

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    char tmpl[] = "/tmp/platform-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string operator/(const char* name) const { return (dir / name).string(); }
  // How many entries the directory holds.
  int entries() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  }
};

}  // namespace platform::testing
