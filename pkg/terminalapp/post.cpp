#include "pkg/terminalapp/post.hpp"

#include "pkg/ui/gfx/window.hpp"

namespace terminalapp {

std::function<void(gfx::Invalidator&)> invalidateWindow = [](gfx::Invalidator& inv) { inv.Invalidate(); };

void PostQueue::post(std::function<void()> f) {
  {
    std::lock_guard lk(mu_);
    posts_.push_back(std::move(f));
  }
  // The invalidation is one atomic flag and at most one SDL event, and never
  // blocks, so it is asked for here rather than from a task of its own.
  invalidate();
}

void PostQueue::invalidate() {
  if (auto w = window_.load()) invalidateWindow(*w);
}

void PostQueue::runPosts() {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(posts_);
  }
  for (auto& f : taken) f();
}

void PostQueue::discard() {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(posts_);
  }
}

size_t PostQueue::pending() const {
  std::lock_guard lk(mu_);
  return posts_.size();
}

}  // namespace terminalapp
