// Children on Windows. Each child inherits exactly its own pipe ends (PROC_THREAD_ATTRIBUTE_HANDLE_LIST),
// so that another child of a crashed client cannot hold a broker's input open and keep it on its port;
// every child is in one job that ends them when the client's last handle to it closes; the error mode
// keeps a crashing child from waiting on a dialog. The elevated launch is a "runas" ShellExecuteExW.
#include <windows.h>
#include <shellapi.h>

#include "platform/cmdline_windows.h"
#include "child.h"
#include "child_native.h"

namespace client {

struct Child::Native {
  HANDLE process = nullptr;
  HANDLE in = nullptr;   // our end of the child's standard input
  HANDLE out = nullptr;  // our end of the child's standard output
};

namespace {

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::vector<std::wstring> wideAll(const std::vector<std::string>& args) {
  std::vector<std::wstring> out;
  for (const auto& a : args) out.push_back(wide(a));
  return out;
}

native::Error lastError(const std::string& what) {
  return native::Error(what + ": error " + std::to_string(::GetLastError()));
}

// The job of every child: closed, with our last handle, when this process ends however it ends.
HANDLE childJob() {
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (j != nullptr) ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return j;
  }();
  return job;
}

}  // namespace

void prepareChildren() {
  // Inherited by every child: a crash ends the child instead of showing a dialog that nobody answers.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  childJob();
}

std::uint32_t ownProcessId() { return ::GetCurrentProcessId(); }

native::Result<std::unique_ptr<Child>> Child::start(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!::CreatePipe(&inRead, &inWrite, &inheritable, 0)) return std::unexpected(lastError("CreatePipe"));
  if (!::CreatePipe(&outRead, &outWrite, &inheritable, 0)) {
    closeHandle(inRead), closeHandle(inWrite);
    return std::unexpected(lastError("CreatePipe"));
  }
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);  // our ends stay ours
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                             nullptr);

  HANDLE inherited[3] = {inRead, outWrite, nul};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  ::InitializeProcThreadAttributeList(list, 1, 0, &size);
  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = inRead;
  info.StartupInfo.hStdOutput = outWrite;
  info.StartupInfo.hStdError = nul;
  info.lpAttributeList = list;
  std::wstring commandLine = platform::commandLine(wide(program), wideAll(args));
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes the job.
  BOOL started = ::CreateProcessW(wide(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr,
                                  &info.StartupInfo, &pi);
  auto error = lastError("start " + program);
  ::DeleteProcThreadAttributeList(list);
  closeHandle(inRead), closeHandle(outWrite), closeHandle(nul);
  if (!started) {
    closeHandle(inWrite), closeHandle(outRead);
    return std::unexpected(error);
  }
  ::AssignProcessToJobObject(childJob(), pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  std::unique_ptr<Child> child(new Child());
  child->native_ = std::make_unique<Native>(Native{pi.hProcess, inWrite, outRead});
  child->pid_ = pi.dwProcessId;
  child->reader_ = std::thread([c = child.get()] { c->readAll(); });
  return child;
}

Child::~Child() { finish(); }

namespace native_process {

std::size_t read(Child::Native& n, char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(n.out, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;  // ERROR_BROKEN_PIPE at the end
  return got;
}

bool write(Child::Native& n, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    if (n.in == nullptr || !::WriteFile(n.in, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) return false;
    bytes.remove_prefix(put);
  }
  return true;
}

void closeInput(Child::Native& n) { closeHandle(n.in); }

std::optional<std::uint32_t> exited(Child::Native& n) {
  if (::WaitForSingleObject(n.process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(n.process, &code);
  return code;
}

void kill(Child::Native& n) { ::TerminateProcess(n.process, 1); }

void release(Child::Native& n) {
  closeHandle(n.in);
  closeHandle(n.out);
  closeHandle(n.process);
}

}  // namespace native_process

native::Result<std::uint32_t> runElevated(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& folder, std::chrono::milliseconds timeout) {
  // An elevated process gets no pipes from us: its result comes from its -result file. Every path is
  // absolute, and the working folder is named, since the elevated process does not start in ours.
  std::wstring file = wide(program), parameters, directory = wide(folder);
  for (const auto& a : wideAll(args)) parameters += (parameters.empty() ? L"" : L" ") + platform::quoteArgument(a);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&info)) {
    if (::GetLastError() == ERROR_CANCELLED) return native::fail("declined");  // 1223: the user said no
    return std::unexpected(lastError("runas " + program));
  }
  if (info.hProcess == nullptr) return native::fail("runas " + program + ": no process handle");
  DWORD waited = ::WaitForSingleObject(info.hProcess, static_cast<DWORD>(timeout.count()));
  DWORD code = 1;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  if (waited != WAIT_OBJECT_0) return native::fail("elevated run outlived its deadline");
  return code;
}

}  // namespace client
