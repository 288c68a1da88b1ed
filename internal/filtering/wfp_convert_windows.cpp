#include "filtering/wfp_convert_windows.h"

#include <cstdint>
#include <cwchar>
#include <string_view>
#include <utility>

#include "filtering/status.h"
#include "platform/winapi_windows.h"
#include "unicode/unicode.h"

namespace filtering::wfp {

namespace {

using Kind = ConditionValue::Kind;

wchar_t* textOrNull(std::wstring& text) { return text.empty() ? nullptr : text.data(); }

std::string textOf(const wchar_t* text) { return text == nullptr ? std::string() : platform::narrow(text); }

std::vector<UINT8> bytesOf(const std::optional<std::string>& bytes) {
  if (!bytes) return {};
  return std::vector<UINT8>(bytes->begin(), bytes->end());
}

FWP_BYTE_BLOB blobOf(std::vector<UINT8>& bytes) {
  return FWP_BYTE_BLOB{static_cast<UINT32>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
}

std::optional<std::string> bytesOf(const FWP_BYTE_BLOB& blob) {
  if (blob.size == 0 || blob.data == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(blob.data), blob.size);
}

native::Error invalid(std::string_view what) { return statusError("decode", status::invalidData, what); }

}  // namespace

GUID toGuid(const Guid& key) {
  GUID g{};
  g.Data1 = key.data1;
  g.Data2 = key.data2;
  g.Data3 = key.data3;
  for (std::size_t i = 0; i < 8; ++i) g.Data4[i] = key.data4[i];
  return g;
}

Guid fromGuid(const GUID& key) {
  Guid g;
  g.data1 = key.Data1;
  g.data2 = key.Data2;
  g.data3 = key.Data3;
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = key.Data4[i];
  return g;
}

namespace {

void appendUnit(std::vector<UINT8>& out, std::uint32_t unit) {
  out.push_back(static_cast<UINT8>(unit & 0xFF));
  out.push_back(static_cast<UINT8>((unit >> 8) & 0xFF));
}

bool isSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// The code point of the UTF-8 sequence at the start of `text` and its length, a surrogate's own three
// bytes included; U+FFFD with length 1 for a byte that starts no well-formed sequence.
std::pair<std::uint32_t, std::size_t> decodeOne(std::string_view text) {
  const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  if (byte(0) == 0xED && byte(1) >= 0xA0 && byte(1) <= 0xBF && (byte(2) & 0xC0) == 0x80) {
    return {0xD000u | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu), 3};
  }
  std::size_t length = 0;
  const char32_t c = unicode::decodeRune(text, length);
  return {static_cast<std::uint32_t>(c), length};
}

void appendUnitText(std::string& out, std::uint32_t c) {
  if (!isSurrogate(c)) return unicode::appendUtf8(out, static_cast<char32_t>(c));
  out.push_back(static_cast<char>(0xE0 | (c >> 12)));
  out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

bool isHigh(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::vector<UINT8> appIdBytes(const std::string& appId) {
  std::vector<UINT8> out;
  out.reserve((appId.size() + 1) * 2);
  for (std::size_t i = 0; i < appId.size();) {
    auto [c, length] = decodeOne(std::string_view(appId).substr(i));
    i += length;
    if (c >= 0x10000) {
      appendUnit(out, 0xD800 + ((c - 0x10000) >> 10));
      appendUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      appendUnit(out, c);  // a surrogate written alone is that unit alone
    }
  }
  appendUnit(out, 0);
  return out;
}

native::Result<std::string> appIdText(const FWP_BYTE_BLOB& blob) {
  if (blob.size > 0 && blob.data == nullptr) return std::unexpected(invalid("application identifier without data"));
  std::vector<std::uint32_t> units;
  for (UINT32 i = 0; i + 1 < blob.size; i += 2) {
    const std::uint32_t unit = blob.data[i] | (blob.data[i + 1] << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (isHigh(units[i]) && i + 1 < units.size() && isLow(units[i + 1])) {
      appendUnitText(text, 0x10000 + ((units[i] - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      appendUnitText(text, units[i]);  // a surrogate without its partner keeps its own three bytes
    }
  }
  return text;
}

EngineProvider::EngineProvider(const Provider& p)
    : name_(platform::widen(p.Name)),
      description_(platform::widen(p.Description)),
      serviceName_(platform::widen(p.ServiceName)),
      data_(bytesOf(p.Data)) {
  raw_.providerKey = toGuid(p.ID);
  raw_.displayData.name = textOrNull(name_);
  raw_.displayData.description = textOrNull(description_);
  raw_.flags = p.Persistent ? providerFlagPersistent : 0;
  raw_.providerData = blobOf(data_);
  raw_.serviceName = textOrNull(serviceName_);
}

EngineSublayer::EngineSublayer(const Sublayer& s)
    : name_(platform::widen(s.Name)),
      description_(platform::widen(s.Description)),
      provider_(toGuid(s.Provider)),
      providerData_(bytesOf(s.ProviderData)) {
  raw_.subLayerKey = toGuid(s.ID);
  raw_.displayData.name = textOrNull(name_);
  raw_.displayData.description = textOrNull(description_);
  raw_.flags = s.Persistent ? sublayerFlagPersistent : 0;
  raw_.providerKey = s.Provider.isZero() ? nullptr : &provider_;
  raw_.providerData = blobOf(providerData_);
  raw_.weight = s.Weight;
}

EngineFilter::EngineFilter(const Filter& f)
    : name_(platform::widen(f.Name)),
      description_(platform::widen(f.Description)),
      provider_(toGuid(f.Provider)),
      providerData_(bytesOf(f.ProviderData)),
      weight_(f.Weight) {
  // The blobs are pointed at by the conditions: reserve first so that they never move.
  blobBytes_.reserve(f.Conditions.size());
  blobs_.reserve(f.Conditions.size());
  conditions_.reserve(f.Conditions.size());
  for (const auto& c : f.Conditions) {
    FWPM_FILTER_CONDITION0 raw{};
    raw.fieldKey = toGuid(c.Field);
    raw.matchType = static_cast<FWP_MATCH_TYPE>(c.Op);
    switch (c.Value.kind) {
      case Kind::Uint8:
        raw.conditionValue.type = FWP_UINT8;
        raw.conditionValue.uint8 = static_cast<UINT8>(c.Value.number);
        break;
      case Kind::Uint16:
        raw.conditionValue.type = FWP_UINT16;
        raw.conditionValue.uint16 = static_cast<UINT16>(c.Value.number);
        break;
      case Kind::Uint32:
        raw.conditionValue.type = FWP_UINT32;
        raw.conditionValue.uint32 = c.Value.number;
        break;
      case Kind::ByteBlob:
        blobBytes_.push_back(appIdBytes(c.Value.text));
        blobs_.push_back(blobOf(blobBytes_.back()));
        raw.conditionValue.type = FWP_BYTE_BLOB_TYPE;
        raw.conditionValue.byteBlob = &blobs_.back();
        break;
      default:
        raw.conditionValue.type = FWP_EMPTY;
        break;
    }
    conditions_.push_back(raw);
  }

  raw_.filterKey = toGuid(f.ID);
  raw_.displayData.name = textOrNull(name_);
  raw_.displayData.description = textOrNull(description_);
  raw_.flags = (f.Persistent ? filterFlagPersistent : 0) | (f.BootTime ? filterFlagBootTime : 0) |
               (f.HardAction ? filterFlagClearActionRight : 0) |
               (f.PermitIfMissing ? filterFlagPermitIfCalloutUnregistered : 0);
  raw_.providerKey = f.Provider.isZero() ? nullptr : &provider_;
  raw_.providerData = blobOf(providerData_);
  raw_.layerKey = toGuid(f.Layer);
  raw_.subLayerKey = toGuid(f.Sublayer);
  raw_.weight.type = FWP_UINT64;
  raw_.weight.uint64 = &weight_;
  raw_.numFilterConditions = static_cast<UINT32>(conditions_.size());
  raw_.filterCondition = conditions_.empty() ? nullptr : conditions_.data();
  raw_.action.type = f.Action;
  raw_.action.calloutKey = toGuid(f.Callout);  // shares its place with the filter type
  raw_.filterId = f.KernelID;
}

native::Result<Provider> decode(const FWPM_PROVIDER0& raw) {
  Provider p;
  p.ID = fromGuid(raw.providerKey);
  p.Name = textOf(raw.displayData.name);
  p.Description = textOf(raw.displayData.description);
  p.Persistent = (raw.flags & providerFlagPersistent) != 0;
  p.Data = bytesOf(raw.providerData);
  p.ServiceName = textOf(raw.serviceName);
  p.Disabled = (raw.flags & providerFlagDisabled) != 0;
  return p;
}

native::Result<Sublayer> decode(const FWPM_SUBLAYER0& raw) {
  Sublayer s;
  s.ID = fromGuid(raw.subLayerKey);
  s.Name = textOf(raw.displayData.name);
  s.Description = textOf(raw.displayData.description);
  s.Persistent = (raw.flags & sublayerFlagPersistent) != 0;
  if (raw.providerKey != nullptr) s.Provider = fromGuid(*raw.providerKey);
  s.ProviderData = bytesOf(raw.providerData);
  s.Weight = raw.weight;
  return s;
}

native::Result<Condition> decode(const FWPM_FILTER_CONDITION0& raw) {
  Condition c;
  c.Field = fromGuid(raw.fieldKey);
  c.Op = static_cast<Match>(raw.matchType);
  const FWP_CONDITION_VALUE0& v = raw.conditionValue;
  switch (v.type) {
    case FWP_EMPTY:
      break;
    case FWP_UINT8:
      c.Value = ConditionValue::uint8(v.uint8);
      break;
    case FWP_UINT16:
      c.Value = ConditionValue::uint16(v.uint16);
      break;
    case FWP_UINT32:
      c.Value = ConditionValue::address(v.uint32);
      break;
    case FWP_BYTE_BLOB_TYPE: {
      if (v.byteBlob == nullptr) return std::unexpected(invalid("condition without its byte blob"));
      auto text = appIdText(*v.byteBlob);
      if (!text) return std::unexpected(text.error());
      c.Value = ConditionValue::appId(std::move(*text));
      break;
    }
    default:
      // A form the guard never writes (ranges, masks, security descriptors and the like, in the filters
      // of other providers): kept opaque, so that walking every filter of a real engine does not fail
      // on them.
      c.Value = ConditionValue::opaque(static_cast<std::uint32_t>(v.type));
      break;
  }
  return c;
}

native::Result<Filter> decode(const FWPM_FILTER0& raw) {
  Filter f;
  f.ID = fromGuid(raw.filterKey);
  f.KernelID = raw.filterId;
  f.Name = textOf(raw.displayData.name);
  f.Description = textOf(raw.displayData.description);
  f.Layer = fromGuid(raw.layerKey);
  f.Sublayer = fromGuid(raw.subLayerKey);
  if (raw.effectiveWeight.type == FWP_UINT64 && raw.effectiveWeight.uint64 != nullptr) {
    f.Weight = *raw.effectiveWeight.uint64;
  }
  if (raw.numFilterConditions > 0 && raw.filterCondition == nullptr) {
    return std::unexpected(invalid("filter conditions missing"));
  }
  f.Conditions.reserve(raw.numFilterConditions);
  for (UINT32 i = 0; i < raw.numFilterConditions; ++i) {
    auto c = decode(raw.filterCondition[i]);
    if (!c) return std::unexpected(c.error());
    f.Conditions.push_back(std::move(*c));
  }
  f.Action = raw.action.type;
  f.Callout = fromGuid(raw.action.calloutKey);
  f.PermitIfMissing = (raw.flags & filterFlagPermitIfCalloutUnregistered) != 0;
  f.HardAction = (raw.flags & filterFlagClearActionRight) != 0;
  f.Persistent = (raw.flags & filterFlagPersistent) != 0;
  f.BootTime = (raw.flags & filterFlagBootTime) != 0;
  if (raw.providerKey != nullptr) f.Provider = fromGuid(*raw.providerKey);
  f.ProviderData = bytesOf(raw.providerData);
  f.Disabled = (raw.flags & filterFlagDisabled) != 0;
  return f;
}

}  // namespace filtering::wfp
