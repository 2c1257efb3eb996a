// The process-wide table from handles to Targets.
#include <mutex>
#include <unordered_map>

#include "pkg/ui/nativedrop/nativedrop.hpp"

namespace nativedrop {

namespace {
std::mutex mu;
uint64_t nextHandle = 1;
std::unordered_map<uint64_t, std::shared_ptr<Target>>& table() {
  static std::unordered_map<uint64_t, std::shared_ptr<Target>> t;
  return t;
}
// The Target of a handle, held for the call (outside the lock, so that a
// Target may register or release handles itself).
std::shared_ptr<Target> find(uint64_t h) {
  std::lock_guard lk(mu);
  auto it = table().find(h);
  return it == table().end() ? nullptr : it->second;
}
}  // namespace

uint64_t registerTarget(std::shared_ptr<Target> t) {
  std::lock_guard lk(mu);
  uint64_t h = nextHandle++;
  table()[h] = std::move(t);
  return h;
}

void releaseTarget(uint64_t handle) {
  std::shared_ptr<Target> gone;  // destroyed outside the lock
  std::lock_guard lk(mu);
  auto it = table().find(handle);
  if (it == table().end()) return;
  gone = std::move(it->second);
  table().erase(it);
}

int32_t nativeDropAccepts(uint64_t handle, int32_t files) {
  auto t = find(handle);
  return t && t->Accepts(files != 0) ? 1 : 0;
}

void nativeDropFiles(uint64_t handle, const char* const* paths, int32_t count) {
  auto t = find(handle);
  if (!t || count <= 0 || !paths) return;
  std::vector<std::string> list;
  list.reserve(size_t(count));
  for (int32_t i = 0; i < count; i++)
    if (paths[i]) list.emplace_back(paths[i]);
  t->DropFiles(std::move(list));
}

void nativeDropText(uint64_t handle, const char* text) {
  auto t = find(handle);
  if (!t || !text) return;
  t->DropText(std::string(text));
}

bool Handle(const Event& e, std::shared_ptr<Target> t) {
  if (e.Kind != Event::Kind::NativeView) return false;
  if (e.View != 0 && t) nd_register(e.View, registerTarget(std::move(t)));
  return true;
}

}  // namespace nativedrop
