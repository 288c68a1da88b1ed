// The list forms of the enumerations, common to every engine binding.
#include "filtering/session.h"

namespace filtering {

namespace {

template <class T, class Walk>
native::Result<std::vector<T>> gather(Walk walk) {
  std::vector<T> out;
  auto walked = walk([&](const T& item) -> native::Result<void> {
    out.push_back(item);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

}  // namespace

native::Result<std::vector<Provider>> Session::providers() {
  return gather<Provider>([&](const Visit<Provider>& v) { return forEachProvider(v); });
}

native::Result<std::vector<Sublayer>> Session::sublayers() {
  return gather<Sublayer>([&](const Visit<Sublayer>& v) { return forEachSublayer(v); });
}

native::Result<std::vector<Sublayer>> Session::sublayersOf(const Guid& provider) {
  return gather<Sublayer>([&](const Visit<Sublayer>& v) { return forEachSublayerOf(provider, v); });
}

native::Result<std::vector<Filter>> Session::filters() {
  return gather<Filter>([&](const Visit<Filter>& v) { return forEachFilter(v); });
}

}  // namespace filtering
