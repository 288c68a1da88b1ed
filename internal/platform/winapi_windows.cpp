#include "platform/winapi_windows.h"

#include <climits>

namespace platform {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  if (utf8.size() > INT_MAX) return {};
  int size = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  if (utf16.size() > INT_MAX) return {};
  int size = static_cast<int>(utf16.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

native::Result<std::vector<std::uint8_t>> processUser(HANDLE process, const char* subject) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return winFail("OpenProcessToken", subject);
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return winFail("GetTokenInformation", subject);
  std::vector<std::uint8_t> info(size);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    return winFail("GetTokenInformation", subject);
  }
  PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  if (!::IsValidSid(sid)) return native::fail("token user of " + std::string(subject) + ": not a valid SID");
  const auto* first = static_cast<const std::uint8_t*>(sid);
  return std::vector<std::uint8_t>(first, first + ::GetLengthSid(sid));
}

const native::Result<std::vector<std::uint8_t>>& ownProcessUser() {
  static const auto user = processUser(::GetCurrentProcess(), "this process");
  return user;
}

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) {
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

native::Error winError(const std::string& operation, const std::string& subject, DWORD code) {
  std::string text = operation;
  if (!subject.empty()) text += " " + subject;
  return native::Error(text + ": " + systemMessage(code));
}

}  // namespace platform
