/*
 * Keeps one cancellation state behind a shared pointer: the first Cancel stores its reason, then
 * signals the stop, so whoever sees the stop finds Err set.
 */
#include "rasterkit/platform/services.hpp"

namespace rasterkit::platform {

Context::Context() : state_(std::make_shared<State>()) {}

void Context::Cancel(base::Error why) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->why) return;
    state_->why = why ? why : ErrCanceled;
  }
  // Outside the lock, because request_stop runs stop callbacks on this thread and one that calls
  // Err would deadlock.
  state_->src.request_stop();
}

base::Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->why;
}

std::stop_token Context::Token() const { return state_->src.get_token(); }

}  // namespace rasterkit::platform
