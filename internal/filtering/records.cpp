#include "filtering/records.h"

namespace filtering {

std::string dottedIPv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

std::string ConditionValue::display() const {
  switch (kind) {
    case Kind::Uint32:
      return dottedIPv4(number);
    case Kind::ByteBlob:
      return text;
    case Kind::Empty:
      return "";
    default:
      return std::to_string(number);
  }
}

}  // namespace filtering
