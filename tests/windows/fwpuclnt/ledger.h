#pragma once
// What the stand-in engine library hands out and takes back: memory blocks, engine handles and
// enumeration handles, each registered while live, and the breach log beside the store where every
// misuse of the library's contract is written down.
#include <windows.h>

#include <cstddef>
#include <string>

namespace standin {

// Appends one line, naming this process, to the breach log (the store path + ".breaches").
void breach(const std::string& what);

// A block of `bytes` zeroed bytes that FwpmFreeMemory0 takes back; `engine` is the session it was handed
// out in, or null for calls without one.
void* handOut(std::size_t bytes, HANDLE engine);
// Takes back a block from FwpmFreeMemory0; a block not handed out, or one freed before, is a breach.
void takeBack(void* block);
// The blocks of one session that are still out (checked when the session closes).
std::size_t outstanding(HANDLE engine);

}  // namespace standin
