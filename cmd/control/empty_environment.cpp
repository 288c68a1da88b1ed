// control takes no setting from its environment, and neither may the libraries linked into it: OpenSSL
// would load the configuration (and the provider modules) that OPENSSL_CONF names into the process that
// holds the token, libcurl would write TLS secrets to SSLKEYLOGFILE, and OpenSSL's own start-up code
// reads OPENSSL_ia32cap, which can claim an instruction set that the processor lacks, before main runs.
//
// On Linux the environment is emptied by a function in .preinit_array, which the loader runs before
// the start-up code (the ELF constructors) of the program and of every library it uses. Each entry is
// pointed at an empty text (empty_entries.h) rather than cut off, so that the array keeps its length and whatever finds
// the auxiliary vector behind it still finds it; an empty entry matches no name. What the loader itself
// reads before any code of the program runs (LD_LIBRARY_PATH, LD_PRELOAD and the like) is the caller's
// to set.
#ifdef __linux__
#include <cstdlib>

#include "empty_entries.h"

namespace {

void emptyEnvironment(int, char**, char** envp) {
  startup::emptyEntries(envp);
  ::clearenv();
}

[[gnu::section(".preinit_array"), gnu::used]] void (*emptyEnvironmentAtStart)(int, char**, char**) = &emptyEnvironment;

}  // namespace
#endif
