// Processes on Windows: the zero-time wait, the executable's own path, and detached children that
// receive their arguments unchanged with the null device as their standard handles. The test program
// doubles as the child: with "--report FILE ..." it writes what it received to FILE and exits.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/winapi_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::wstring> ownArguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> out;
  for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

std::string handleKind(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "disk";
    default:
      return "unknown";
  }
}

// The child's side: the kinds of its three standard handles, then each argument after the file, one
// per line, written to a temporary name and renamed so that the reader sees all or nothing.
int report(const std::vector<std::wstring>& args) {
  std::string text = handleKind(STD_INPUT_HANDLE) + " " + handleKind(STD_OUTPUT_HANDLE) + " " +
                     handleKind(STD_ERROR_HANDLE) + "\n";
  for (std::size_t i = 3; i < args.size(); ++i) text += platform::narrow(args[i]) + "\n";
  std::string file = platform::narrow(args[2]);
  if (!platform::writePrivateFile(file + ".tmp", text) || !platform::replaceFile(file + ".tmp", file)) return 1;
  return 0;
}

std::string selfPath() { return platform::executablePath().value_or(""); }

TEST(ProcessWindows, OwnExecutablePath) {
  auto path = platform::executablePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).filename(), "platform_windows_test.exe");
  EXPECT_TRUE(platform::isNonDirectory(*path));
}

TEST(ProcessWindows, ZeroTimeWaitSeesTheEnd) {
  std::wstring line = L"\"" + platform::widen(selfPath()) + L"\" --sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info));
  platform::UniqueHandle process(info.hProcess), thread(info.hThread);

  auto handle = platform::ProcessHandle::open(info.dwProcessId);
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_EQ(handle->running().value_or(false), true);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(handle->running().value_or(true), false);
}

TEST(ProcessWindows, OpeningAMissingProcessFails) {
  auto handle = platform::ProcessHandle::open(0xFFFFFFF0u);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().text().rfind("open process 4294967280: ", 0), 0u) << handle.error().text();
}

TEST(ProcessWindows, DetachedChildGetsItsArgumentsAndNullHandles) {
  fs::path dir = fs::temp_directory_path() / ("native-detached-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const std::string out = platform::narrow((dir / L"report with space").wstring());
  const std::vector<std::string> args = {"--report", out, "C:\\dir with space\\", "say \"hi\"", "", "配置 é.json"};

  ASSERT_TRUE(platform::startDetached(selfPath(), args));
  std::string text;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (auto read = platform::readFile(out, 65536)) {
      text = *read;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  fs::remove_all(dir);
  EXPECT_EQ(text, "char char char\nC:\\dir with space\\\nsay \"hi\"\n\n配置 é.json\n");
}

TEST(ProcessWindows, StartingAMissingProgramFails) {
  auto started = platform::startDetached("C:\\no\\such\\program.exe", {"--action", "watch"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text().rfind("start C:\\no\\such\\program.exe: ", 0), 0u) << started.error().text();
}

// A job that ends its processes when it is closed, as a client may run the guard in. The guard's detached
// child leaves a job that allows breakaway and outlives it; in a job that does not, it still starts, inside.
TEST(ProcessWindows, DetachedChildLeavesAKillOnCloseJob) {
  fs::path dir = fs::temp_directory_path() / ("native-job-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  struct Row {
    const char* name;
    DWORD limits;
    bool outlivesTheJob;
  } rows[] = {
      {"breakaway allowed", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK, true},
      {"breakaway refused", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = platform::narrow((dir / (row.outlivesTheJob ? L"outlived" : L"ended")).wstring());
    platform::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = row.limits;
    ASSERT_TRUE(::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));

    // The starter runs in the job from its first instruction and starts the detached child from there.
    std::wstring line = L"\"" + platform::widen(selfPath()) + L"\" --start-detached \"" + platform::widen(out) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                                 nullptr, nullptr, &startup, &info));
    platform::UniqueHandle starter(info.hProcess), thread(info.hThread);
    ASSERT_TRUE(::AssignProcessToJobObject(job.get(), starter.get()));
    ::ResumeThread(thread.get());
    ASSERT_EQ(::WaitForSingleObject(starter.get(), 20000), WAIT_OBJECT_0);
    DWORD code = 1;
    ::GetExitCodeProcess(starter.get(), &code);
    EXPECT_EQ(code, 0u) << "the detached child was started";
    job.reset();  // ends every process still in the job

    // The child reports after a pause that the job's end comes well within.
    std::string text;
    for (auto deadline = std::chrono::steady_clock::now() + (row.outlivesTheJob ? 20s : 5s);
         text.empty() && std::chrono::steady_clock::now() < deadline;) {
      text = platform::readFile(out, 65536).value_or("");
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(!text.empty(), row.outlivesTheJob) << text;
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ownArguments();
  if (args.size() >= 3 && args[1] == L"--report") return report(args);
  if (args.size() >= 3 && args[1] == L"--start-detached") {
    return platform::startDetached(selfPath(), {"--report-later", platform::narrow(args[2])}) ? 0 : 1;
  }
  if (args.size() >= 3 && args[1] == L"--report-later") {
    std::this_thread::sleep_for(1500ms);
    return report({args[0], L"--report", args[2]});
  }
  if (args.size() >= 2 && args[1] == L"--sleep") {
    std::this_thread::sleep_for(500ms);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
