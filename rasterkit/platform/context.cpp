#include "rasterkit/platform/services.hpp"

namespace rasterkit::platform {

Context::Context() : s_(std::make_shared<State>()) {}

void Context::Cancel(base::Error why) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->why) return;
    s_->why = why ? why : ErrCanceled;
  }
  s_->src.request_stop();
}

base::Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->why;
}

std::stop_token Context::Token() const { return s_->src.get_token(); }

}  // namespace rasterkit::platform
