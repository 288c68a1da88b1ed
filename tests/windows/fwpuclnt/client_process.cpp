// A stand-in client process for the guard's watch under Wine: prints its Windows process identifier on
// a line, then lives until its standard input ends (or two minutes pass).
#include <windows.h>

#include <cstdio>

int main() {
  std::printf("%lu\n", static_cast<unsigned long>(::GetCurrentProcessId()));
  std::fflush(stdout);
  const ULONGLONG end = ::GetTickCount64() + 120000;
  char buffer[64];
  DWORD got = 0;
  while (::GetTickCount64() < end && ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
  }
  return 0;
}
