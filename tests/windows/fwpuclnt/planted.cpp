// A library named fwpuclnt.dll that refuses to load: put beside guard.exe, it stands for one that
// someone who can write the program's folder planted there. A guard that loaded it would not start,
// or fail to open the engine.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) { return reason != DLL_PROCESS_ATTACH; }
