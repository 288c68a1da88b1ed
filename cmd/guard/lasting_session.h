#pragma once
// The engine session of a long-running guard process (the watch process, the scoped cleanup process).
// The engine service may stop or restart while such a process lives; its session is then of no further
// use. When a call fails because the session lost the engine, a new session is opened and the call is
// made once more. A policy failure or any other refusal of the engine is the call's result as it is, and
// keeps the session.
#include <optional>

#include "common/error.h"
#include "filtering/session.h"
#include "filtering/status.h"

namespace guard {

class LastingSession {
 public:
  explicit LastingSession(filtering::Session& first) : current_(&first) {}
  LastingSession(const LastingSession&) = delete;
  LastingSession& operator=(const LastingSession&) = delete;

  // `call` takes the session and returns a Result<void>. When the engine cannot be reached again, the
  // error of opening the new session is the result, and the next call tries again.
  template <class Call>
  native::Result<void> operator()(Call&& call) {
    auto result = call(*current_);
    if (result || !filtering::connectionLost(result.error())) return result;
    if (auto reopened = reopen(); !reopened) return reopened;
    return call(*current_);
  }

 private:
  native::Result<void> reopen();
  filtering::Session* current_;
  std::optional<filtering::Session> reopened_;
};

}  // namespace guard
