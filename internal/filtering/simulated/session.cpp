// filtering::Session over the simulated engine.
#include "filtering/session.h"

#include "filtering/pages.h"
#include "filtering/simulated/convert.h"
#include "filtering/simulated/engine.h"

namespace filtering {

struct Session::Impl {
  simulated::Engine engine;
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

native::Result<Session> Session::open(std::string_view /*displayName*/) {
  auto engine = simulated::Engine::open(simulated::Engine::storePath());
  if (!engine) return std::unexpected(engine.error());
  return Session(std::make_unique<Impl>(Impl{std::move(*engine)}));
}

namespace {

template <class Stored, class Record>
native::Result<void> walk(native::Result<simulated::EnumHandle<Stored>> handle, const Visit<Record>& visit) {
  if (!handle) return std::unexpected(handle.error());
  return walkPages([&](std::uint32_t size) -> native::Result<std::span<const Stored>> { return handle->page(size); },
                   [](const Stored& stored) { return simulated::fromStored(stored); }, visit);
}

}  // namespace

native::Result<void> Session::forEachProvider(const Visit<Provider>& visit) {
  return walk(impl_->engine.enumProviders(), visit);
}

native::Result<void> Session::forEachSublayer(const Visit<Sublayer>& visit) {
  return walk(impl_->engine.enumSublayers(""), visit);
}

native::Result<void> Session::forEachSublayerOf(const Guid& provider, const Visit<Sublayer>& visit) {
  return walk(impl_->engine.enumSublayers(provider.text()), visit);
}

native::Result<void> Session::forEachFilter(const Visit<Filter>& visit) { return walk(impl_->engine.enumFilters(), visit); }

native::Result<void> Session::add(const Provider& provider) { return impl_->engine.add(simulated::toStored(provider)); }
native::Result<void> Session::add(const Sublayer& sublayer) { return impl_->engine.add(simulated::toStored(sublayer)); }
native::Result<void> Session::add(const Filter& filter) { return impl_->engine.add(simulated::toStored(filter)); }

native::Result<void> Session::deleteProvider(const Guid& key) { return impl_->engine.deleteProvider(key.text()); }
native::Result<void> Session::deleteSublayer(const Guid& key) { return impl_->engine.deleteSublayer(key.text()); }
native::Result<void> Session::deleteFilter(const Guid& key) { return impl_->engine.deleteFilter(key.text()); }

}  // namespace filtering
