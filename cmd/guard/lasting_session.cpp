#include "lasting_session.h"

#include "filtering/status.h"
#include "run.h"

namespace guard {

native::Result<void> LastingSession::reopen() {
  auto session = filtering::Session::open(sessionName);
  if (!session) return std::unexpected(session.error());
  reopened_.reset();  // the lost session closes before its successor takes its place
  reopened_.emplace(std::move(*session));
  current_ = &*reopened_;
  return {};
}

}  // namespace guard
