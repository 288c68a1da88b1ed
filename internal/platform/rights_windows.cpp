#include "platform/rights_windows.h"

#include <sddl.h>

#include "platform/winapi_windows.h"

namespace platform {

const wchar_t* rightsSddl(FileRights rights) {
  // P: protected, no inherited ACEs. FA: FILE_ALL_ACCESS; FR: FILE_GENERIC_READ; SD: DELETE.
  // SY: LocalSystem, BA: BUILTIN\Administrators, OW: OWNER RIGHTS, BU: BUILTIN\Users.
  switch (rights) {
    case FileRights::inherited:
      return nullptr;
    case FileRights::replaceableByUsers:
      return L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)(A;;FRSD;;;BU)";
    case FileRights::readableByUsers:
      // O:BA: owned by Administrators, which only a process with that group as an owner in its token
      // (an elevated administrator, SYSTEM) may set; a reader tells the guard's answer by it.
      return L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)(A;;FR;;;BU)";
  }
  return nullptr;
}

native::Result<SecurityDescriptor> securityDescriptor(FileRights rights) {
  const wchar_t* sddl = rightsSddl(rights);
  if (sddl == nullptr) return SecurityDescriptor{};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return winFail("build security descriptor", narrow(sddl));
  }
  return SecurityDescriptor(descriptor);
}

}  // namespace platform
