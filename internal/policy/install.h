#pragma once
// Bringing the engine's persistent objects into line with a policy set, checking them, and taking them
// away again. The engine is the only state: every call starts by enumerating what it holds.
#include <cstdint>

#include "common/error.h"
#include "filtering/session.h"
#include "policy/set.h"

namespace policy {

// Makes the engine hold the guard provider, the guard sublayer and exactly the desired guard filters,
// removes the legacy provider, and returns the result of a final Verify.
native::Result<void> Install(filtering::Session& session, const Set& set);

// Success when the engine holds a usable guard provider and sublayer, nothing but hard blocks in the
// sublayer, and every desired filter in equivalent form; otherwise the first problem found.
native::Result<void> Verify(filtering::Session& session, const Set& set);

// Removes the guard provider with its sublayer and filters, then the legacy provider likewise.
native::Result<void> Remove(filtering::Session& session, const Set& set);

// Deletes every filter of the provider, that one sublayer of it, and the provider; nothing when the
// provider is not there.
native::Result<void> removeProvider(filtering::Session& session, const Guid& provider, const Guid& sublayer);

// Whether an installed filter matches the desired one (installed first).
bool equivalent(const filtering::Filter& installed, const filtering::Filter& desired);

// The lowest sublayer weight from `minimum` to 65535 that no sublayer of the engine uses.
native::Result<std::uint16_t> availableSublayerWeight(filtering::Session& session, std::uint16_t minimum);

}  // namespace policy
