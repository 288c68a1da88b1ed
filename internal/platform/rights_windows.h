#pragma once
// The security descriptors of the files the guard writes for other processes on Windows.
//
// The client runs "install" elevated and "check" as a standard user, through the same request file:
// a request carries a protected DACL that lets Users read it and replace it (DELETE is what renaming a
// file over it takes), so a standard user's check replaces the request an elevated install wrote. A
// response carries one that lets Users only read it, so once an elevated watch has answered, a standard
// user can no longer put an answer of their own in its place. Administrators, SYSTEM and the file's
// owner (OWNER RIGHTS) have full access to both; the owner is the one who wrote the file, so a guard
// that runs unelevated can still replace its own files. The DACLs are protected: nothing the folder
// passes on is added to them.
#include <windows.h>

#include <memory>

#include "common/error.h"
#include "platform/files.h"

namespace platform {

// The SDDL text of the descriptor a file of these rights is created with; null for inherited rights.
const wchar_t* rightsSddl(FileRights rights);

// A self-relative security descriptor, freed with LocalFree when it goes away.
struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The descriptor for these rights; an empty one (the folder's inherited rights apply) for inherited.
native::Result<SecurityDescriptor> securityDescriptor(FileRights rights);

}  // namespace platform
