// control: one run per operation, with its deadline; a 401 leads to one log-in and one repeat, a
// failure line to a retry only for operations that just read (docs/integration.md, control).
#include "client.h"
#include "jsonconv/json.h"

namespace client {

namespace {

struct Command {  // a line of the model client's standard input: what the user asked for
  std::string operation;
  jsonconv::Raw input;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("operation", &Command::operation), jsonconv::field("input", &Command::input)};
  }
};

struct Request {
  std::string operation;
  std::string token;
  jsonconv::Raw input;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("operation", &Request::operation),
                      jsonconv::field("token", &Request::token, jsonconv::Omit::WhenEmpty),
                      jsonconv::field("input", &Request::input)};
  }
};

struct ResultLine {
  int status = 0;
  jsonconv::Raw body;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("status", &ResultLine::status), jsonconv::field("body", &ResultLine::body)};
  }
};

struct LoginBody {
  std::string token;
  static constexpr auto jsonFields() { return std::tuple{jsonconv::field("token", &LoginBody::token)}; }
};

}  // namespace

Client::ControlRun Client::runControl(const std::string& operation, const std::string& input, bool withToken) {
  ControlRun run;
  auto started = std::chrono::steady_clock::now();
  auto child = Child::start(settings_.control, {"-config", settings_.controlConfig});
  if (!child) {
    log_.write("control", {text("operation", operation), text("error", child.error().text())});
    run.status = 0xFFFFFFFF;
    return run;
  }
  Request request{operation, withToken ? token_ : "", jsonconv::Raw::of(input.empty() ? "{}" : input)};
  (*child)->writeLine(jsonconv::encode(request));
  (*child)->closeInput();
  std::string line = (*child)->readLine(timing_.controlWait).value_or("");
  run.status = (*child)->waitOrKill(timing_.controlWait);
  ResultLine result;
  if (!line.empty() && jsonconv::decode(line, result)) {
    run.http = result.status;
    run.body = result.body.bytes;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The body may hold a token or the user's data: the log keeps its size only.
  log_.write("control", {text("operation", operation), hex("exit", run.status), number("status", run.http),
                         number("body-bytes", static_cast<std::int64_t>(run.body.size())), number("took-ms", ms.count()),
                         text("advice", name(adviseControl(operation, run.status, run.http)))});
  return run;
}

void Client::operate(const std::string& commandLine) {
  Command command;
  if (!jsonconv::decode(commandLine, command) || command.operation.empty()) {
    log_.write("command-refused", {});
    return;
  }
  const std::string input = command.input.present ? command.input.bytes : "{}";
  const bool login = command.operation == "login";
  bool loggedInAgain = false;
  for (int attempt = 1;; ++attempt) {
    auto run = runControl(command.operation, input, !login);
    switch (adviseControl(command.operation, run.status, run.http)) {
      case ControlAdvice::Use:
        if (login) {
          LoginBody body;
          if (jsonconv::decode(run.body, body)) token_ = body.token;
          loginInput_ = input;  // kept in memory for a later 401, never written anywhere
        }
        return;
      case ControlAdvice::LogInAgain: {
        // One log-in with what the user gave last, then one repeat; a second 401 goes to the user.
        if (loggedInAgain || loginInput_.empty()) return;
        loggedInAgain = true;
        auto again = runControl("login", loginInput_, false);
        LoginBody body;
        if (adviseControl("login", again.status, again.http) != ControlAdvice::Use ||
            !jsonconv::decode(again.body, body)) {
          return;
        }
        token_ = body.token;
        --attempt;  // the repeat is not a retry of a failure
        continue;
      }
      case ControlAdvice::RetryRead:
        if (attempt >= 3) return;  // after 1 s and 2 s; then the user tries again
        if (!sleepUnlessStopping(std::chrono::milliseconds(1000 * attempt))) return;
        continue;
      default: return;  // rejected log-in (never looped), an answer, a possible effect, a bug
    }
  }
}

}  // namespace client
