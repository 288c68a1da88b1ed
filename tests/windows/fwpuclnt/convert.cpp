#include "convert.h"

#include <cstdio>
#include <cstring>

#include "filtering/simulated/rules.h"
#include "ledger.h"
#include "platform/winapi_windows.h"

namespace standin {

namespace {

// fwpmtypes.h flag values.
constexpr UINT32 filterPersistent = 0x1, filterBootTime = 0x2, filterClearActionRight = 0x8,
                 filterPermitIfCalloutUnregistered = 0x10, filterDisabled = 0x20;
constexpr UINT32 providerPersistent = 0x1, providerDisabled = 0x10;
constexpr UINT32 sublayerPersistent = 0x1;

constexpr GUID fieldAppId{0xD78E1E87, 0x8644, 0x4EA5, {0x94, 0x37, 0xD8, 0x09, 0xEC, 0xEF, 0xC9, 0x71}};

bool equalKeys(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool zeroKey(const GUID& a) { return equalKeys(a, GUID{}); }

std::string text(const wchar_t* wide) { return wide == nullptr ? std::string() : platform::narrow(wide); }

DWORD blobIn(const FWP_BYTE_BLOB& blob, const char* what, std::string& out) {
  if (blob.size > 0 && blob.data == nullptr) {
    breach(std::string(what) + ": a blob of " + std::to_string(blob.size) + " bytes without data");
    return ERROR_INVALID_PARAMETER;
  }
  out.assign(reinterpret_cast<const char*>(blob.data), blob.data == nullptr ? 0 : blob.size);
  return 0;
}

// An application identifier: UTF-16LE, its terminating zero counted in the size, no zero before it.
DWORD appIdIn(const FWP_BYTE_BLOB& blob, std::string& out) {
  std::string bytes;
  if (DWORD s = blobIn(blob, "application identifier", bytes); s != 0) return s;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  bool wellFormed = bytes.size() % 2 == 0 && units >= 2 && unit(units - 1) == 0;
  for (std::size_t i = 0; wellFormed && i + 1 < units; ++i) wellFormed = unit(i) != 0;
  if (!wellFormed) {
    breach("application identifier blob of " + std::to_string(bytes.size()) +
           " bytes is not zero-terminated UTF-16 with its terminator counted");
    return ERROR_INVALID_PARAMETER;
  }
  std::wstring wide;
  for (std::size_t i = 0; i + 1 < units; ++i) wide.push_back(unit(i));
  out = platform::narrow(wide);
  return 0;
}

// A pointer member of a condition value that its type tag says is there.
DWORD pointerIn(const void* pointer, UINT32 type) {
  if (pointer != nullptr) return 0;
  breach("condition value of type " + std::to_string(type) + " with a null pointer");
  return ERROR_INVALID_PARAMETER;
}

DWORD conditionIn(const FWPM_FILTER_CONDITION0& raw, filtering::simulated::StoredCondition& out) {
  out.field = keyText(raw.fieldKey);
  out.match = static_cast<std::uint32_t>(raw.matchType);
  const FWP_CONDITION_VALUE0& v = raw.conditionValue;
  const auto type = static_cast<UINT32>(v.type);
  switch (v.type) {
    case FWP_UINT8:
      out.type = "uint8", out.number = v.uint8;
      return 0;
    case FWP_UINT16:
      out.type = "uint16", out.number = v.uint16;
      return 0;
    case FWP_UINT32:
      out.type = "uint32", out.number = v.uint32;
      return 0;
    case FWP_BYTE_BLOB_TYPE:
      if (DWORD s = pointerIn(v.byteBlob, type); s != 0) return s;
      if (equalKeys(raw.fieldKey, fieldAppId)) {
        out.type = "byteBlob";
        return appIdIn(*v.byteBlob, out.text);
      }
      out.type = "opaque", out.number = type;
      if (std::string ignored; DWORD s = blobIn(*v.byteBlob, "condition blob", ignored)) return s;
      return 0;
    case FWP_EMPTY:
    case FWP_INT8:
    case FWP_INT16:
    case FWP_INT32:
    case FWP_FLOAT:
      out.type = "opaque", out.number = type;
      return 0;
    default:
      if (type > FWP_DATA_TYPE_MAX || (type > FWP_SINGLE_DATA_TYPE_MAX && type < FWP_V4_ADDR_MASK)) {
        breach("condition value with the unknown type tag " + std::to_string(type));
        return ERROR_INVALID_PARAMETER;
      }
      if (DWORD s = pointerIn(v.uint64, type); s != 0) return s;  // every other form is held by pointer
      if (v.type == FWP_SECURITY_DESCRIPTOR_TYPE || v.type == FWP_TOKEN_ACCESS_INFORMATION_TYPE) {
        std::string ignored;
        if (DWORD s = blobIn(*v.sd, "condition blob", ignored); s != 0) return s;
      }
      out.type = "opaque", out.number = type;
      return 0;
  }
}

}  // namespace

std::string keyText(const GUID& k) {
  if (zeroKey(k)) return "";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(k.Data1), k.Data2, k.Data3, k.Data4[0], k.Data4[1], k.Data4[2],
                k.Data4[3], k.Data4[4], k.Data4[5], k.Data4[6], k.Data4[7]);
  return buffer;
}

bool parseKey(std::string_view t, GUID& key) {
  key = GUID{};
  if (t.empty()) return true;
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  std::uint8_t bytes[16];
  std::size_t n = 0;
  for (std::size_t i = 1; i + 1 < t.size();) {
    if (t[i] == '-') {
      ++i;
      continue;
    }
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(t[i]), lo = i + 2 < t.size() ? digit(t[i + 1]) : -1;
    if (hi < 0 || lo < 0 || n == 16) return false;
    bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (n != 16) return false;
  key.Data1 = static_cast<unsigned long>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  key.Data2 = static_cast<unsigned short>(bytes[4] << 8 | bytes[5]);
  key.Data3 = static_cast<unsigned short>(bytes[6] << 8 | bytes[7]);
  std::memcpy(key.Data4, bytes + 8, 8);
  return true;
}

bool sameKey(std::string_view a, std::string_view b) {
  GUID x, y;
  return parseKey(a, x) && parseKey(b, y) && equalKeys(x, y);
}

DWORD takeIn(const FWPM_PROVIDER0& raw, StoredProvider& out) {
  if (raw.displayData.name == nullptr) return static_cast<DWORD>(FWP_E_NULL_DISPLAY_NAME);
  out.id = keyText(raw.providerKey);
  out.name = text(raw.displayData.name);
  out.description = text(raw.displayData.description);
  out.persistent = (raw.flags & providerPersistent) != 0;
  out.disabled = (raw.flags & providerDisabled) != 0;  // the rules refuse it: only the engine sets it
  out.serviceName = text(raw.serviceName);
  return blobIn(raw.providerData, "provider data", out.data);
}

DWORD takeIn(const FWPM_SUBLAYER0& raw, StoredSublayer& out) {
  if (raw.displayData.name == nullptr) return static_cast<DWORD>(FWP_E_NULL_DISPLAY_NAME);
  out.id = keyText(raw.subLayerKey);
  out.name = text(raw.displayData.name);
  out.description = text(raw.displayData.description);
  out.persistent = (raw.flags & sublayerPersistent) != 0;
  out.provider = raw.providerKey == nullptr ? "" : keyText(*raw.providerKey);
  out.weight = raw.weight;
  return blobIn(raw.providerData, "sublayer provider data", out.providerData);
}

DWORD takeIn(const FWPM_FILTER0& raw, StoredFilter& out) {
  if (raw.displayData.name == nullptr) return static_cast<DWORD>(FWP_E_NULL_DISPLAY_NAME);
  switch (raw.weight.type) {
    case FWP_EMPTY:
      out.weight = 0;
      break;
    case FWP_UINT8:
      if (raw.weight.uint8 > 15) return static_cast<DWORD>(FWP_E_INVALID_WEIGHT);
      out.weight = static_cast<std::uint64_t>(raw.weight.uint8) << 60;
      break;
    case FWP_UINT64:
      if (raw.weight.uint64 == nullptr) {
        breach("filter weight of type FWP_UINT64 with a null pointer");
        return ERROR_INVALID_PARAMETER;
      }
      out.weight = *raw.weight.uint64;
      break;
    default:
      return static_cast<DWORD>(FWP_E_INVALID_WEIGHT);
  }
  if (raw.numFilterConditions > 0 && raw.filterCondition == nullptr) {
    breach(std::to_string(raw.numFilterConditions) + " filter conditions counted without the array");
    return ERROR_INVALID_PARAMETER;
  }
  out.conditions.emplace();
  for (UINT32 i = 0; i < raw.numFilterConditions; ++i) {
    if (DWORD s = conditionIn(raw.filterCondition[i], out.conditions->emplace_back()); s != 0) return s;
  }
  out.id = keyText(raw.filterKey);
  out.name = text(raw.displayData.name);
  out.description = text(raw.displayData.description);
  out.layer = keyText(raw.layerKey);
  out.sublayer = keyText(raw.subLayerKey);
  out.action = raw.action.type;
  out.callout = keyText(raw.action.calloutKey);
  out.permitIfMissing = (raw.flags & filterPermitIfCalloutUnregistered) != 0;
  out.hardAction = (raw.flags & filterClearActionRight) != 0;
  out.persistent = (raw.flags & filterPersistent) != 0;
  out.bootTime = (raw.flags & filterBootTime) != 0;
  out.disabled = (raw.flags & filterDisabled) != 0;  // the rules refuse it: only the engine sets it
  out.provider = raw.providerKey == nullptr ? "" : keyText(*raw.providerKey);
  return blobIn(raw.providerData, "filter provider data", out.providerData);
}

namespace {

GUID keyOf(const std::string& t) {
  GUID k{};
  parseKey(t, k);
  return k;
}

std::size_t textOut(Packer& p, const std::string& t) { return p.text(platform::widen(t)); }

template <class T>
void displayOut(Packer& p, std::size_t at, const std::string& name, const std::string& description) {
  if (!name.empty()) p.link<T>(at, [](T& o) -> auto& { return o.displayData.name; }, textOut(p, name));
  if (!description.empty()) {
    p.link<T>(at, [](T& o) -> auto& { return o.displayData.description; }, textOut(p, description));
  }
}

template <class T, class Get>
void blobOut(Packer& p, std::size_t at, Get get, const std::string& bytes) {
  if (bytes.empty()) return;
  get(p.at<T>(at)).size = static_cast<UINT32>(bytes.size());
  std::size_t data = p.bytes(bytes.data(), bytes.size());
  p.link<T>(at, [&](T& o) -> auto& { return get(o).data; }, data);
}

template <class T, class Get>
void keyPointerOut(Packer& p, std::size_t at, Get get, const std::string& key) {
  if (key.empty() || zeroKey(keyOf(key))) return;
  std::size_t k = p.add<GUID>();
  p.at<GUID>(k) = keyOf(key);
  p.link<T>(at, get, k);
}

// A value of a form the guard does not write, with a plausible content of that form.
void opaqueOut(Packer& p, std::size_t index, UINT32 type) {
  auto& v = p.at<FWPM_FILTER_CONDITION0>(index).conditionValue;
  v.type = static_cast<FWP_DATA_TYPE>(type);
  if (type == FWP_EMPTY || type <= FWP_INT32 || type == FWP_FLOAT) return;  // held in place
  std::size_t target = 0;
  switch (type) {
    case FWP_RANGE_TYPE: {
      target = p.add<FWP_RANGE0>();
      auto& r = p.at<FWP_RANGE0>(target);
      r.valueLow.type = FWP_UINT16, r.valueLow.uint16 = 1024;
      r.valueHigh.type = FWP_UINT16, r.valueHigh.uint16 = 65535;
      break;
    }
    case FWP_V4_ADDR_MASK: {
      target = p.add<FWP_V4_ADDR_AND_MASK>();
      p.at<FWP_V4_ADDR_AND_MASK>(target) = {0x0A000000, 0xFF000000};
      break;
    }
    case FWP_SECURITY_DESCRIPTOR_TYPE:
    case FWP_BYTE_BLOB_TYPE:
    case FWP_TOKEN_ACCESS_INFORMATION_TYPE: {
      target = p.add<FWP_BYTE_BLOB>();
      static const unsigned char descriptor[20] = {1, 0, 4, 0x80};  // self-relative, nothing else
      std::size_t data = p.bytes(descriptor, sizeof descriptor);
      p.at<FWP_BYTE_BLOB>(target).size = sizeof descriptor;
      p.link<FWP_BYTE_BLOB>(target, [](FWP_BYTE_BLOB& b) -> auto& { return b.data; }, data);
      break;
    }
    case FWP_UNICODE_STRING_TYPE:
      target = p.text(L"opaque");
      break;
    default:
      target = p.add<std::byte>(64);  // room for any fixed-size form (64-bit numbers, byte arrays, a SID)
      break;
  }
  p.link<FWPM_FILTER_CONDITION0>(index, [](FWPM_FILTER_CONDITION0& c) -> auto& { return c.conditionValue.uint64; },
                                 target);
}

}  // namespace

std::size_t packOut(Packer& p, const StoredProvider& s) {
  std::size_t at = p.add<FWPM_PROVIDER0>();
  auto& raw = p.at<FWPM_PROVIDER0>(at);
  raw.providerKey = keyOf(s.id);
  raw.flags = (s.persistent ? providerPersistent : 0) | (s.disabled ? providerDisabled : 0);
  displayOut<FWPM_PROVIDER0>(p, at, s.name, s.description);
  blobOut<FWPM_PROVIDER0>(p, at, [](FWPM_PROVIDER0& o) -> auto& { return o.providerData; }, s.data);
  if (!s.serviceName.empty()) {
    p.link<FWPM_PROVIDER0>(at, [](FWPM_PROVIDER0& o) -> auto& { return o.serviceName; }, textOut(p, s.serviceName));
  }
  return at;
}

std::size_t packOut(Packer& p, const StoredSublayer& s) {
  std::size_t at = p.add<FWPM_SUBLAYER0>();
  auto& raw = p.at<FWPM_SUBLAYER0>(at);
  raw.subLayerKey = keyOf(s.id);
  raw.flags = s.persistent ? sublayerPersistent : 0;
  raw.weight = s.weight;
  displayOut<FWPM_SUBLAYER0>(p, at, s.name, s.description);
  keyPointerOut<FWPM_SUBLAYER0>(p, at, [](FWPM_SUBLAYER0& o) -> auto& { return o.providerKey; }, s.provider);
  blobOut<FWPM_SUBLAYER0>(p, at, [](FWPM_SUBLAYER0& o) -> auto& { return o.providerData; }, s.providerData);
  return at;
}

std::size_t packOut(Packer& p, const StoredFilter& s) {
  using F = FWPM_FILTER0;
  std::size_t at = p.add<F>();
  {
    auto& raw = p.at<F>(at);
    raw.filterKey = keyOf(s.id);
    raw.flags = (s.persistent ? filterPersistent : 0) | (s.bootTime ? filterBootTime : 0) |
                (s.hardAction ? filterClearActionRight : 0) |
                (s.permitIfMissing ? filterPermitIfCalloutUnregistered : 0) | (s.disabled ? filterDisabled : 0);
    raw.layerKey = keyOf(s.layer);
    raw.subLayerKey = keyOf(s.sublayer);
    raw.action.type = s.action;
    raw.action.calloutKey = keyOf(s.callout);
    raw.filterId = s.filterId;
    raw.weight.type = FWP_UINT64;
    raw.effectiveWeight.type = FWP_UINT64;
  }
  displayOut<F>(p, at, s.name, s.description);
  keyPointerOut<F>(p, at, [](F& o) -> auto& { return o.providerKey; }, s.provider);
  blobOut<F>(p, at, [](F& o) -> auto& { return o.providerData; }, s.providerData);
  std::size_t weight = p.add<UINT64>();
  p.at<UINT64>(weight) = s.weight;
  p.link<F>(at, [](F& o) -> auto& { return o.weight.uint64; }, weight);
  p.link<F>(at, [](F& o) -> auto& { return o.effectiveWeight.uint64; }, weight);

  const auto count = s.conditions ? s.conditions->size() : 0;
  p.at<F>(at).numFilterConditions = static_cast<UINT32>(count);
  if (count == 0) return at;
  std::size_t array = p.add<FWPM_FILTER_CONDITION0>(count);
  p.link<F>(at, [](F& o) -> auto& { return o.filterCondition; }, array);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& c = (*s.conditions)[i];
    const std::size_t ci = array + i * sizeof(FWPM_FILTER_CONDITION0);
    p.at<FWPM_FILTER_CONDITION0>(ci).fieldKey = keyOf(c.field);
    p.at<FWPM_FILTER_CONDITION0>(ci).matchType = static_cast<FWP_MATCH_TYPE>(c.match);
    auto& v = p.at<FWPM_FILTER_CONDITION0>(ci).conditionValue;
    if (c.type == "uint8") {
      v.type = FWP_UINT8, v.uint8 = static_cast<UINT8>(c.number);
    } else if (c.type == "uint16") {
      v.type = FWP_UINT16, v.uint16 = static_cast<UINT16>(c.number);
    } else if (c.type == "uint32") {
      v.type = FWP_UINT32, v.uint32 = c.number;
    } else if (c.type == "byteBlob") {
      v.type = FWP_BYTE_BLOB_TYPE;
      std::wstring wide = platform::widen(c.text);
      std::size_t blob = p.add<FWP_BYTE_BLOB>();
      p.at<FWP_BYTE_BLOB>(blob).size = static_cast<UINT32>((wide.size() + 1) * sizeof(wchar_t));
      p.link<FWP_BYTE_BLOB>(blob, [](FWP_BYTE_BLOB& b) -> auto& { return b.data; }, p.text(wide));
      p.link<FWPM_FILTER_CONDITION0>(ci, [](FWPM_FILTER_CONDITION0& o) -> auto& { return o.conditionValue.byteBlob; },
                                     blob);
    } else {
      opaqueOut(p, ci, c.number);
    }
  }
  return at;
}

std::size_t packLayer(Packer& p, std::size_t index) {
  const auto& layer = filtering::simulated::layers()[index];
  std::size_t at = p.add<FWPM_LAYER0>();
  p.at<FWPM_LAYER0>(at).layerKey = keyOf(std::string(layer.key));
  p.at<FWPM_LAYER0>(at).layerId = layer.id;
  p.at<FWPM_LAYER0>(at).numFields = static_cast<UINT32>(layer.fields.size());
  p.link<FWPM_LAYER0>(at, [](FWPM_LAYER0& o) -> auto& { return o.displayData.name; },
                      textOut(p, std::string(layer.name)));
  std::size_t array = p.add<FWPM_FIELD0>(layer.fields.size());
  p.link<FWPM_LAYER0>(at, [](FWPM_LAYER0& o) -> auto& { return o.field; }, array);
  for (std::size_t i = 0; i < layer.fields.size(); ++i) {
    const std::size_t fi = array + i * sizeof(FWPM_FIELD0);
    std::size_t key = p.add<GUID>();
    p.at<GUID>(key) = keyOf(std::string(layer.fields[i].key));
    p.at<FWPM_FIELD0>(fi).type = FWPM_FIELD_RAW_DATA;
    p.at<FWPM_FIELD0>(fi).dataType = static_cast<FWP_DATA_TYPE>(layer.fields[i].type);
    p.link<FWPM_FIELD0>(fi, [](FWPM_FIELD0& o) -> auto& { return o.fieldKey; }, key);
  }
  return at;
}

}  // namespace standin
