#pragma once
// Executables on disk for the policy tests: files under a fresh directory, named with two leading
// slashes so that they are absolute by the Windows rules and exist on this host.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "policy/config.h"

namespace policy::testing {

class Executables {
 public:
  Executables() {
    char tmpl[] = "/tmp/policy-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  Executables(const Executables&) = delete;
  Executables& operator=(const Executables&) = delete;
  ~Executables() { std::filesystem::remove_all(dir_); }

  // Creates the file (once) and returns its path with two leading slashes.
  std::string operator()(const std::string& name) const {
    auto path = dir_ / name;
    if (!std::filesystem::exists(path)) std::ofstream(path) << "MZ";
    return "/" + path.string();
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A configuration with `active` slots to upstreams on 127.0.0.1 and `inactive` slots after them, and
// the management executable when `control` is set.
inline Config sampleConfig(const Executables& exe, int active, int inactive = 0, bool control = false) {
  Config c;
  c.client = exe("client.exe");
  c.brokers.emplace();
  c.endpoints.emplace();
  for (int i = 0; i < active + inactive; ++i) {
    c.brokers->push_back(exe("broker-" + std::to_string(i + 1) + ".exe"));
    if (i < active) {
      c.endpoints->push_back(Endpoint{"127.0.0.1", 20000 + i});
    } else {
      c.endpoints->push_back(std::nullopt);
    }
  }
  if (control) c.control = ControlEndpoint{exe("control.exe"), "10.1.2.3", 443};
  return c;
}

}  // namespace policy::testing
