#include "empty_entries.h"

namespace startup {

void emptyEntries(char** envp) {
  static char nothing[2] = {};
  for (char** entry = envp; entry != nullptr && *entry != nullptr; ++entry) *entry = nothing;
}

}  // namespace startup
