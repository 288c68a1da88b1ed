#pragma once
// The guard's records in and out of the simulated engine's stored forms.
#include "common/error.h"
#include "filtering/records.h"
#include "filtering/simulated/store.h"

namespace filtering::simulated {

StoredProvider toStored(const Provider& provider);
StoredSublayer toStored(const Sublayer& sublayer);
StoredFilter toStored(const Filter& filter);

native::Result<Provider> fromStored(const StoredProvider& provider);
native::Result<Sublayer> fromStored(const StoredSublayer& sublayer);
native::Result<Filter> fromStored(const StoredFilter& filter);

}  // namespace filtering::simulated
