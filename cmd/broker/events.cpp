#include "events.h"

namespace broker {

tunnel::Failure transportFailure(const char* stage, const native::Error& error) {
  tunnel::Failure failure;
  failure.Kind = "transport";
  failure.Stage = stage;
  failure.Code = tunnel::AuthErrorCode(error);
  failure.Reason = tunnel::AuthErrorReason(error);
  return failure;
}

void EventWriter::send(const EventKind& kind, std::optional<tunnel::Failure> failure) {
  Event event{std::move(failure), kind.message, kind.type};
  std::lock_guard lock(mu_);
  (void)jsonconv::writeLine(fd_, event);
}

}  // namespace broker
