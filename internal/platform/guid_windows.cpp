// New random keys from COM's generator.
#include <windows.h>
#include <objbase.h>

#include "platform/guid.h"

namespace platform {

native::Result<Guid> newGuid() {
  GUID g{};
  HRESULT status = ::CoCreateGuid(&g);
  if (FAILED(status)) {
    char text[48];
    std::snprintf(text, sizeof text, "create guid: status 0x%08lX", static_cast<unsigned long>(status));
    return native::fail(text);
  }
  Guid out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  for (std::size_t i = 0; i < out.data4.size(); ++i) out.data4[i] = g.Data4[i];
  return out;
}

}  // namespace platform
