#include "settings.h"

#include <fstream>
#include <sstream>

namespace client {

native::Result<Settings> readSettings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return native::fail("open " + path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  Settings settings;
  if (auto r = jsonconv::decode(bytes.str(), settings); !r) return std::unexpected(r.error());
  if (!settings.slots || settings.slots->empty()) return native::fail("settings: one broker slot or more required");
  return settings;
}

Timing Timing::forTests() {
  using namespace std::chrono_literals;
  Timing t;
  t.checkEvery = 1000ms;
  t.stableAfter = 3000ms;
  t.retrySoon = 500ms;
  t.backoff = Backoff{500ms, 4000ms};
  return t;
}

}  // namespace client
