#pragma once
// The stand-in's own conversions between the engine library's structures (FWPM_PROVIDER0,
// FWPM_SUBLAYER0, FWPM_FILTER0) and the store's forms. Written from the structures' documentation, apart
// from the guard's binding, so that a mistake in one is not hidden by the same mistake in the other.
//
// Taking a structure in checks it as the library would: a pointer that does not hold what its type tag
// and count say is a breach of the contract (written to the breach log) and fails the call.
#include <windows.h>
#include <fwpmu.h>

#include <cstdint>
#include <string>

#include "filtering/simulated/document.h"
#include "packer.h"

namespace standin {

using filtering::simulated::StoredFilter;
using filtering::simulated::StoredProvider;
using filtering::simulated::StoredSublayer;

std::string keyText(const GUID& key);  // braced, upper case; the zero key is ""
bool parseKey(std::string_view text, GUID& key);
bool sameKey(std::string_view a, std::string_view b);

// The engine's structure as it is stored; 0 or the status the call fails with.
DWORD takeIn(const FWPM_PROVIDER0& raw, StoredProvider& out);
DWORD takeIn(const FWPM_SUBLAYER0& raw, StoredSublayer& out);
DWORD takeIn(const FWPM_FILTER0& raw, StoredFilter& out);

// A stored object as the engine hands it out, packed at the returned offset.
std::size_t packOut(Packer& packer, const StoredProvider& stored);
std::size_t packOut(Packer& packer, const StoredSublayer& stored);
std::size_t packOut(Packer& packer, const StoredFilter& stored);

// The index-th layer the engine knows (filtering/simulated/rules.h), with its condition fields.
std::size_t packLayer(Packer& packer, std::size_t index);

}  // namespace standin
