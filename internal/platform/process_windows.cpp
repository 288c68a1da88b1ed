// Processes on Windows: a SYNCHRONIZE-only handle for the zero-time wait, the module's own path, and
// detached children started without a window, with their standard handles on the null device.
#include <windows.h>

#include <vector>

#include "platform/cmdline_windows.h"
#include "platform/process.h"
#include "platform/winapi_windows.h"

namespace platform {

struct ProcessHandle::Native {
  UniqueHandle handle;
};

ProcessHandle::ProcessHandle(std::unique_ptr<Native> handle) : native_(std::move(handle)) {}
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

native::Result<ProcessHandle> ProcessHandle::open(std::uint32_t pid, Access access) {
  // The least the caller needs: the query right only where the executable's path is asked for.
  const DWORD rights = access == Access::waitAndImage ? SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION : SYNCHRONIZE;
  UniqueHandle h(::OpenProcess(rights, FALSE, pid));
  if (!h) return winFail("open process", std::to_string(pid));
  return ProcessHandle(std::make_unique<Native>(Native{std::move(h)}));
}

native::Result<bool> ProcessHandle::running() const {
  switch (::WaitForSingleObject(native_->handle.get(), 0)) {
    case WAIT_TIMEOUT:
      return true;
    case WAIT_FAILED:
      return winFail("wait for process", "");
    default:
      return false;  // signalled: the process has ended
  }
}

native::Result<std::string> ProcessHandle::imagePath() const {
  // The Win32 form of the path (flags 0); the buffer grows up to the longest path the system has.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (::QueryFullProcessImageNameW(native_->handle.get(), 0, buffer.data(), &size)) {
      buffer.resize(size);
      return narrow(buffer);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) {
      return winFail("read executable path", "");
    }
    buffer.resize(buffer.size() * 2);
  }
}

native::Result<std::string> executablePath() {
  // Long paths exceed MAX_PATH; a full buffer means the path was cut, so grow it up to the API's limit.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return winFail("read executable path", "");
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    if (buffer.size() >= 65536) return native::fail("executable path too long");
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// The attribute list that limits what the child inherits to the given handles.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return;
    }
    list_ = list;
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialised_) ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

native::Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring wideProgram = widen(program);
  if (wideProgram.find(L'"') != std::wstring::npos) return winFail("start", program, ERROR_INVALID_NAME);
  std::vector<std::wstring> wideArgs;
  wideArgs.reserve(args.size());
  for (const auto& a : args) wideArgs.push_back(widen(a));
  std::wstring line = commandLine(wideProgram, wideArgs);

  // The null device for all three standard handles; it is the only handle the child inherits, so the
  // child never holds a pipe of whoever started this process (a reader waiting for the end of this
  // process's output would otherwise wait for the child too).
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null) return winFail("start", program);
  InheritList inherit({null.get()});
  if (inherit.get() == nullptr) return winFail("start", program);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null.get();
  startup.StartupInfo.hStdOutput = null.get();
  startup.StartupInfo.hStdError = null.get();
  startup.lpAttributeList = inherit.get();

  PROCESS_INFORMATION info{};
  auto create = [&](DWORD flags) {
    return ::CreateProcessW(wideProgram.c_str(), line.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | flags, nullptr, nullptr,
                            &startup.StartupInfo, &info);
  };
  // The child must outlive this process, also when the client put it in a job that ends every process
  // in it when the job is closed: it leaves the job. A job that does not allow that refuses with
  // ERROR_ACCESS_DENIED, and the child then starts inside it.
  if (!create(CREATE_BREAKAWAY_FROM_JOB) && (::GetLastError() != ERROR_ACCESS_DENIED || !create(0))) {
    return winFail("start", program);
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

}  // namespace platform
