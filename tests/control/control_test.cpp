// control as a process: its command line, its windows, its two output lines and its exit statuses,
// against a scripted endpoint over the loopback preview (plain HTTP on 127.0.0.1).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "endpoint.h"
#include "process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using controltest::Endpoint;
using controltest::Reply;
using testsupport::program;
using testsupport::run;

const std::string failureLine =
    "{\"status\":0,\"body\":{\"message\":\"\xe7\xae\xa1\xe7\x90\x86\xe6\x9c\x8d\xe5\x8a\xa1\xe8\xbf\x9e\xe6\x8e\xa5"
    "\xe6\x9c\xaa\xe5\xae\x8c\xe6\x88\x90\xef\xbc\x8c\xe8\xaf\xb7\xe6\xa3\x80\xe6\x9f\xa5\xe6\x9c\xac\xe6\x9c\xba"
    "\xe6\x9c\x8d\xe5\x8a\xa1\xe6\x88\x96\xe7\xa8\x8d\xe5\x90\x8e\xe9\x87\x8d\xe8\xaf\x95\"}}\n";

std::string usage(const std::string& path) {
  return "Usage of " + path + ":\n  -config string\n    \tmanagement endpoint configuration\n";
}

class Control : public testing::Test {
 protected:
  std::string previewConfig() const {
    return "{\"origin\":\"http://127.0.0.1:" + std::to_string(endpoint.port()) +
           "\",\"ip\":\"127.0.0.1\",\"localPreview\":true}";
  }
  std::string configFile(const std::string& content) const { return dir.write("config.json", content).string(); }
  testsupport::Exit control(const std::string& request, const std::vector<std::string>& env = {}) const {
    return run({program("control"), "-config", configFile(previewConfig())}, request, 60s, env);
  }
  static std::string result(int status, const std::string& body) {
    return "{\"status\":" + std::to_string(status) + ",\"body\":" + body + "}\n";
  }

  testsupport::TempDir dir;
  Endpoint endpoint;
};

TEST_F(Control, HelpPrintsTheUsageAlone) {
  for (const char* help : {"-h", "--help", "-help", "--h"}) {
    auto r = run({program("control"), "-config", "x", help}, "");
    EXPECT_EQ(r.code, 0) << help;
    EXPECT_EQ(r.out, "") << help;
    EXPECT_EQ(r.err, usage(program("control"))) << help;
  }
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  std::string reason;
};

TEST_F(Control, UnparsableCommandLineExitsWithTwo) {
  const CommandLineCase cases[] = {
      {"undefined option", {"-verbose"}, "flag provided but not defined: -verbose"},
      {"option without value", {"-config"}, "flag needs an argument: -config"},
      {"two dashes without value", {"--config"}, "flag needs an argument: -config"},
      {"three dashes", {"---config", "x"}, "bad flag syntax: ---config"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{program("control")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, "");
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.reason + "\n" + usage(program("control"))) << c.name;
  }
}

TEST_F(Control, CommandLineFormsReachTheSameConfiguration) {
  const std::string path = configFile(previewConfig());
  const std::vector<std::vector<std::string>> forms = {
      {"-config", path},
      {"--config=" + path},
      {"-config", "missing.json", "-config", path},
      {"-config", path, "extra", "-bogus"},
      {"-config=" + path, "--", "-bogus"},
  };
  for (const auto& form : forms) {
    std::vector<std::string> argv{program("control")};
    argv.insert(argv.end(), form.begin(), form.end());
    auto r = run(argv, "{\"operation\":\"login\"}");
    EXPECT_EQ(r.code, 0) << form.back();
    EXPECT_EQ(r.out, result(200, "{}")) << form.back();
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Control, FailureLineIsFixed) {
  ASSERT_EQ(failureLine.size(), 101u);
  auto r = run({program("control")}, "{\"operation\":\"login\"}");
  EXPECT_EQ(r.code, 1) << "no -config: the empty path fails like any unreadable file";
  EXPECT_EQ(r.out, failureLine);
  EXPECT_EQ(r.err, "");
}

struct ConfigCase {
  const char* name;
  std::string content;  // "%" stands for the endpoint's port
  bool ok;
};

TEST_F(Control, ConfigurationFile) {
  std::string plain = previewConfig();
  std::string at4096 = plain + std::string(4096 - plain.size(), ' ');
  const ConfigCase cases[] = {
      {"exactly 4096 bytes", at4096, true},
      {"4097 bytes", at4096 + " ", false},
      {"unknown members ignored", "{\"x\":[1],\"origin\":\"http://127.0.0.1:%\",\"ip\":\"127.0.0.1\",\"localPreview\":true}", true},
      {"member names in other case", "{\"Origin\":\"http://127.0.0.1:%\",\"IP\":\"127.0.0.1\",\"LOCALPREVIEW\":true}", true},
      {"byte-order mark", "\xef\xbb\xbf" + plain, false},
      {"boolean as text", "{\"origin\":\"http://127.0.0.1:%\",\"ip\":\"127.0.0.1\",\"localPreview\":\"true\"}", false},
      {"not JSON", "origin=http://127.0.0.1", false},
      {"two values", plain + plain, false},
      {"https required without preview", "{\"origin\":\"http://127.0.0.1:%\",\"ip\":\"127.0.0.1\"}", false},
      {"NUL inside the origin", "{\"origin\":\"http://127.0.0.1:%\\u0000/evil?q\",\"ip\":\"127.0.0.1\",\"localPreview\":true}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    std::string content = c.content;
    if (auto p = content.find('%'); p != std::string::npos) content.replace(p, 1, std::to_string(endpoint.port()));
    auto r = run({program("control"), "-config", configFile(content)}, "{\"operation\":\"login\"}");
    EXPECT_EQ(r.code, c.ok ? 0 : 1) << c.name;
    EXPECT_EQ(r.out, c.ok ? result(200, "{}") : failureLine) << c.name;
  }
  EXPECT_EQ(run({program("control"), "-config", dir.path().string()}, "{\"operation\":\"login\"}").out, failureLine)
      << "a directory is not a readable file";
  // What another process may put at the path never holds control up: a FIFO that nobody writes, or a
  // link to an endless device.
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto endless = dir.path() / "zero.json";
  std::filesystem::create_symlink("/dev/zero", endless);
  for (const auto& path : {fifo, endless}) {
    auto r = run({program("control"), "-config", path.string()}, "{\"operation\":\"login\"}", 20s);
    EXPECT_FALSE(r.timedOut) << path;
    EXPECT_EQ(r.code, 1) << path;
    EXPECT_EQ(r.out, failureLine) << path;
  }
}

struct RequestCase {
  const char* name;
  std::string request;
  bool ok;
  std::string sent = {};  // the body the endpoint receives when ok
};

TEST_F(Control, Request) {
  const RequestCase cases[] = {
      {"no input sends an empty object", "{\"operation\":\"login\"}", true, "{}"},
      {"input kept byte for byte", "{\"operation\":\"login\",\"input\":{ \"a\" : [1, 2.50] }}", true, "{ \"a\" : [1, 2.50] }"},
      {"text input", "{\"operation\":\"login\",\"input\":\"x\\u0041\"}", true, "\"x\\u0041\""},
      {"number input", "{\"operation\":\"login\",\"input\":-1e3}", true, "-1e3"},
      {"member names in other case", "{\"Operation\":\"login\",\"TOKEN\":\"\",\"Input\":[]}", true, "[]"},
      {"escapes resolved in operation", "{\"operation\":\"l\\u006fgin\"}", true, "{}"},
      {"trailing white space", "{\"operation\":\"login\"}\n \t\r\n", true, "{}"},
      {"unknown member", "{\"operation\":\"login\",\"extra\":1}", false},
      {"two requests", "{\"operation\":\"login\"}{\"operation\":\"login\"}", false},
      {"stray characters", "{\"operation\":\"login\"} x", false},
      {"cut off", "{\"operation\":\"login\"", false},
      {"empty", "", false},
      {"only white space", " \n", false},
      {"not an object", "[\"login\"]", false},
      {"token of the wrong type", "{\"operation\":\"login\",\"token\":1}", false},
      {"operation in another case", "{\"operation\":\"LOGIN\"}", false},
      {"token required", "{\"operation\":\"logout\",\"token\":\"short\"}", false},
  };
  for (const auto& c : cases) {
    std::size_t before = endpoint.requests().size();
    auto r = control(c.request);
    EXPECT_EQ(r.code, c.ok ? 0 : 1) << c.name;
    EXPECT_EQ(r.out, c.ok ? result(200, "{}") : failureLine) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), before + (c.ok ? 1 : 0)) << c.name;
    if (c.ok) {
      EXPECT_EQ(requests.back().body, c.sent) << c.name;
    }
  }
}

// A login request padded with white space inside the object to `size` bytes.
std::string paddedRequest(std::size_t size) {
  std::string head = "{\"operation\":\"login\",", tail = "\"input\":{}}";
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST_F(Control, RequestWindowIs16385Bytes) {
  auto atLimit = control(paddedRequest(16385));
  EXPECT_EQ(atLimit.out, result(200, "{}"));
  auto over = control(paddedRequest(16386));
  EXPECT_EQ(over.out, failureLine);
  auto whiteToLimit = control("{\"operation\":\"login\"}" + std::string(16385 - 21, ' ') + "garbage after the window");
  EXPECT_EQ(whiteToLimit.code, 0);
  EXPECT_EQ(whiteToLimit.out, result(200, "{}"));
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

TEST_F(Control, NoByteAfterTheWindowIsRead) {
  // control and cat share one open file as standard input: cat prints what control left unread.
  std::string request = paddedRequest(16385) + "TAIL";
  auto input = dir.write("request", request);
  auto config = configFile(previewConfig());
  auto shared = run({"/bin/sh", "-c", "{ \"$0\" -config \"$1\"; cat; } < \"$2\"", program("control"), config, input.string()}, "");
  EXPECT_EQ(shared.out, result(200, "{}") + "TAIL");
}

TEST_F(Control, ActsOnceTheWindowIsFullWithoutWaitingForTheEnd) {
  testsupport::Child child({program("control"), "-config", configFile(previewConfig())});
  ASSERT_TRUE(child.write(paddedRequest(16385)));
  auto line = child.readLine(30s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line + "\n", result(200, "{}"));
  EXPECT_EQ(child.wait(30s), 0);
}

// Runs control with standard input a pipe in non-blocking mode, as a caller may hand it over, and
// writes the request only after `delay`. With `nonBlockingOutput`, standard output is such a pipe too,
// read only `delay` after the request went. What control printed, and its exit status.
std::pair<std::string, int> runWithNonBlockingInput(const std::vector<std::string>& argv, const std::string& request,
                                                    std::chrono::milliseconds delay, bool nonBlockingOutput = false) {
  ::signal(SIGPIPE, SIG_IGN);  // a control that ended early makes the write fail, not this process
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {"no pipe", -1};
  ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
  if (nonBlockingOutput) ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  std::this_thread::sleep_for(delay);
  bool written = spawned == 0 && ::write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
  ::close(in[1]);
  if (nonBlockingOutput) std::this_thread::sleep_for(delay);
  std::string printed;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return {"not started", -1};
  if (!written) return {"the request could not be written: " + printed, -1};
  return {printed, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST_F(Control, WaitsForNonBlockingInputLikeABlockingPipe) {
  auto [out, code] = runWithNonBlockingInput({program("control"), "-config", configFile(previewConfig())},
                                             "{\"operation\":\"login\"}", 300ms);
  EXPECT_EQ(out, result(200, "{}"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

// A result line longer than a pipe holds (64 KiB), into a non-blocking standard output read late: control
// waits for the reader instead of losing the line.
TEST_F(Control, WaitsForANonBlockingOutputToTakeTheWholeLine) {
  const std::string body = "\"" + std::string(120 * 1024, 'x') + "\"";
  endpoint.reply({200, body});
  auto [out, code] = runWithNonBlockingInput({program("control"), "-config", configFile(previewConfig())},
                                             "{\"operation\":\"login\"}", 300ms, true);
  EXPECT_EQ(out, result(200, body));
  EXPECT_EQ(code, 0);
}

// Every line control prints, on either stream, waits for a non-blocking pipe that is full when it comes,
// as the result line does above: once the pipe's reader comes back a second later, it gets what a run
// with ordinary pipes prints.
TEST_F(Control, EveryLineWaitsForAFullNonBlockingPipe) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int stream;
    int code;
  } cases[] = {
      {"failure line", {"-config", (dir / "absent.json").string()}, 1, 1},
      {"command-line error", {"-verbose"}, 2, 2},
      {"help", {"-help"}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{program("control")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ordinary = run(argv, "");
    const std::string& printed = c.stream == 1 ? ordinary.out : ordinary.err;
    if (c.stream == 1) {
      EXPECT_EQ(printed, failureLine);
    }
    EXPECT_NE(printed, "");
    auto late = testsupport::runIntoFullPipe(argv, c.stream, 1s);
    EXPECT_EQ(late.out, printed);
    EXPECT_EQ(late.code, c.code);
    EXPECT_EQ(ordinary.code, c.code);
  }
}

struct ResultCase {
  const char* name;
  Reply reply;
  std::string line;
  int code;
};

TEST_F(Control, ResultLine) {
  using controltest::gzip;
  const std::string gzipped = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
  const std::string whole = gzip("{\"a\":1}     ");
  const std::string unfinished = whole.substr(0, whole.size() - 8);
  const ResultCase cases[] = {
      {"compacted with escapes kept", {200, "{\n  \"a\" : [ 1.50, \"\\u0041<b>&\" ],\n  \"a\" : null\n}\n"},
       result(200, "{\"a\":[1.50,\"\\u0041\\u003cb\\u003e\\u0026\"],\"a\":null}"), 0},
      {"line separator escaped", {200, "\"x\xe2\x80\xa8y\""}, result(200, "\"x\\u2028y\""), 0},
      {"unauthorized passes through", {401, "{\"error\":\"token\"}"}, result(401, "{\"error\":\"token\"}"), 0},
      {"server error passes through", {500, "[]"}, result(500, "[]"), 0},
      {"redirect not followed", {302, "{\"to\":1}", false, 0ms, 0ms, {"Location: /client/session"}}, result(302, "{\"to\":1}"), 0},
      {"gzip decoded", {200, "{\"g\":\"zip\"}", true}, result(200, "{\"g\":\"zip\"}"), 0},
      {"gzip in two members", controltest::rawReply(controltest::framed(gzipped, gzip("[1,") + gzip("2]"))),
       result(200, "[1,2]"), 0},
      {"gzip without its trailer", controltest::rawReply(controltest::framed(gzipped, unfinished)), failureLine, 1},
      {"interim response first", controltest::rawReply("HTTP/1.1 103 Early Hints\r\n\r\n" + controltest::framed(gzipped, gzip("[]"))),
       result(200, "[]"), 0},
      {"no content", {204, ""}, failureLine, 1},
      {"not JSON", {200, "oops"}, failureLine, 1},
  };
  for (const auto& c : cases) {
    endpoint.reply(c.reply);
    std::size_t before = endpoint.requests().size();
    auto r = control("{\"operation\":\"business-read\",\"token\":\"" + std::string(43, 'k') + "\"}");
    EXPECT_EQ(r.out, c.line) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(endpoint.requests().size(), before + 1) << c.name;
  }
}

TEST_F(Control, ProxyVariablesAreIgnored) {
  auto r = control("{\"operation\":\"login\"}", {"http_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9",
                                                 "ALL_PROXY=socks5://127.0.0.1:9", "all_proxy=http://127.0.0.1:9",
                                                 "NO_PROXY=", "no_proxy="});
  EXPECT_EQ(r.out, result(200, "{}"));
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

// Watches a directory for any file in it being opened or created.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<std::filesystem::path>& dirs) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& d : dirs) inotify_add_watch(fd_, d.c_str(), IN_OPEN | IN_CREATE);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() { ::close(fd_); }
  bool valid() const { return fd_ >= 0; }
  // The names opened or created since the watch began.
  std::vector<std::string> touched() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        names.emplace_back(e->len > 0 ? e->name : ".");
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

// Every variable through which OpenSSL or libcurl could be configured from outside, pointing at files
// that would change the exchange: a configuration that loosens TLS, the test authority as trusted
// roots, a key log, proxies. control's exchanges come out as they do without them, and none of the
// files is opened.
TEST_F(Control, HostileEnvironmentChangesNothingAndIsNeverRead) {
  namespace fs = std::filesystem;
  controltest::Certificates certs(dir.path());
  ASSERT_TRUE(certs.ok);
  Endpoint tls(Endpoint::Tls{certs.hostCert, certs.hostKey});
  const fs::path hostile = dir / "hostile";
  fs::create_directories(hostile / "certs");
  dir.write("hostile/openssl.cnf",
            "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = loose\n"
            "[loose]\nMinProtocol = TLSv1\nCipherString = ALL:@SECLEVEL=0\n");
  fs::copy_file(certs.ca, hostile / "ca.pem");
  fs::copy_file(certs.ca, hostile / "certs" / "ca.pem");
  const std::vector<std::string> env{
      "OPENSSL_CONF=" + (hostile / "openssl.cnf").string(), "SSLKEYLOGFILE=" + (hostile / "keys.log").string(),
      "CURL_CA_BUNDLE=" + (hostile / "ca.pem").string(),    "SSL_CERT_FILE=" + (hostile / "ca.pem").string(),
      "SSL_CERT_DIR=" + (hostile / "certs").string(),       "OPENSSL_MODULES=" + hostile.string(),
      "http_proxy=http://127.0.0.1:9",                      "https_proxy=http://127.0.0.1:9",
      "HTTPS_PROXY=http://127.0.0.1:9",                     "ALL_PROXY=socks5://127.0.0.1:9",
      "NO_PROXY=",                                          "CURL_HOME=" + hostile.string(),
      "HOME=" + hostile.string()};
  const auto tlsConfig =
      configFile("{\"origin\":\"https://mgmt.test:" + std::to_string(tls.port()) + "\",\"ip\":\"127.0.0.1\"}");
  const auto previewConfigPath = dir.write("preview.json", previewConfig()).string();
  auto exchange = [&](const std::string& config, const std::vector<std::string>& with) {
    return run({program("control"), "-config", config}, "{\"operation\":\"login\"}", 60s, with).out;
  };
  const std::string plainTls = exchange(tlsConfig, {});
  const std::string plainPreview = exchange(previewConfigPath, {});
  ASSERT_EQ(plainTls, failureLine) << "the test authority is not among the system's roots";
  ASSERT_EQ(plainPreview, result(200, "{}"));

  OpenWatch watch({hostile, hostile / "certs"});
  ASSERT_TRUE(watch.valid());
  EXPECT_EQ(exchange(tlsConfig, env), plainTls);
  EXPECT_EQ(exchange(previewConfigPath, env), plainPreview);
  EXPECT_TRUE(tls.requests().empty());
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(watch.touched(), std::vector<std::string>{}) << "no file the environment names is opened or created";
}

// OpenSSL's start-up code reads OPENSSL_ia32cap before main runs. Here it claims AMD's XOP
// instructions, which today's processors lack: OpenSSL would run them for ChaCha20, which the endpoint
// picks, and the process would die of SIGILL. The environment is gone before that code runs, so the
// exchange comes out as without the variable (the test authority is not trusted: the failure line).
TEST_F(Control, InstructionSetClaimOfTheEnvironmentReachesNoLibrary) {
  if (std::getenv("NATIVE_PROGRAM_CONTROL") != nullptr) GTEST_SKIP() << "a property of the Linux program";
  controltest::Certificates certs(dir.path());
  ASSERT_TRUE(certs.ok);
  Endpoint tls(Endpoint::Tls{certs.hostCert, certs.hostKey, 0, "TLS_CHACHA20_POLY1305_SHA256"});
  const auto config =
      configFile("{\"origin\":\"https://mgmt.test:" + std::to_string(tls.port()) + "\",\"ip\":\"127.0.0.1\"}");
  const std::string request = "{\"operation\":\"login\"}";
  auto plain = run({program("control"), "-config", config}, request);
  ASSERT_EQ(plain.out, failureLine);
  auto claimed = run({program("control"), "-config", config}, request, 60s, {"OPENSSL_ia32cap=0x02080A0307000000:0"});
  EXPECT_EQ(claimed.code, 1);
  EXPECT_EQ(claimed.out, failureLine);
  EXPECT_EQ(tls.connections(), 2);
}

TEST_F(Control, TokenNeverAppearsInAnyOutput) {
  const std::string secret = "s3cr3t-" + std::string(36, 'x');
  endpoint.reply({500, "{}", false, 0ms, 0ms});
  auto ok = control("{\"operation\":\"session\",\"token\":\"" + secret + "\"}");
  auto refused = control("{\"operation\":\"session\",\"token\":\"" + secret + "x\"}");
  for (const auto& r : {ok, refused}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Control, MakesItselfNonDumpable) {
  namespace fs = std::filesystem;
  if (std::getenv("NATIVE_PROGRAM_CONTROL") != nullptr) GTEST_SKIP() << "a property of the Linux program";
  // The kernel hands the /proc files of a non-dumpable process to root rather than to the process's user.
  // So control runs as a user other than root (nobody, when the test runs as root), from a copy that this
  // user may read: the kernel also makes a program that its user cannot read non-dumpable by itself.
  const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path(), shared);
  const fs::path copy = dir / "control";
  fs::copy_file(program("control"), copy);
  fs::permissions(copy, shared);
  const std::string config = configFile(previewConfig());
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::vector<std::string> argv{copy.string(), "-config", config};
  // setpriv drops to nobody before it starts control, and that change of user alone makes setpriv
  // non-dumpable for a moment: only files that belong to control itself count.
  const bool launched = ::geteuid() == 0;
  if (launched) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});

  testsupport::Child child(argv);  // control reads its configuration, then waits for the request
  const std::string proc = "/proc/" + std::to_string(child.pid());
  bool nonDumpable = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !nonDumpable && std::chrono::steady_clock::now() < until;) {
    struct stat status {};
    if (::stat((proc + "/status").c_str(), &status) != 0) break;  // ended
    std::error_code ec;
    nonDumpable = status.st_uid == 0 && (!launched || fs::read_symlink(proc + "/exe", ec) == copy);
    if (!nonDumpable) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(nonDumpable) << "the files of control stay with its own user";
  ASSERT_TRUE(child.write("{\"operation\":\"login\"}"));
  child.closeInput();
  EXPECT_EQ(child.readLine(30s).value_or("no line") + "\n", result(200, "{}"));
  EXPECT_EQ(child.wait(30s), 0);
}

}  // namespace
