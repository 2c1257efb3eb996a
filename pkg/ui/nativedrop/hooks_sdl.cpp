// The native side of the drop bridge: an SDL event watch.
//
// SDL (2.0.5 and later) reports one drop as SDL_DROPBEGIN, then one
// SDL_DROPFILE per file or SDL_DROPTEXT per line of text, then
// SDL_DROPCOMPLETE, each with the window's id. The watch gathers them per
// window and acts at the completion, with the handle the window points at
// then. A file or text outside a begin/complete pair (an older SDL) is a
// drop of its own.
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <SDL.h>

#include "pkg/ui/nativedrop/nativedrop.hpp"

namespace nativedrop {

namespace {

struct Pending {
  std::vector<std::string> files;
  std::string text;
  bool textSeen = false;
};

std::mutex mu;  // guards the maps below; never held while calling a Target
std::unordered_map<uint64_t, uint64_t>& views() {
  static std::unordered_map<uint64_t, uint64_t> m;  // view -> handle
  return m;
}
std::unordered_map<uint64_t, Pending>& drops() {
  static std::unordered_map<uint64_t, Pending> m;  // view -> drop being gathered
  return m;
}

void deliver(uint64_t handle, Pending d) {
  if (!d.files.empty()) {
    // Files win over text when a drag carries both.
    if (!nativeDropAccepts(handle, 1)) return;
    std::vector<const char*> ptrs;
    ptrs.reserve(d.files.size());
    for (auto& f : d.files) ptrs.push_back(f.c_str());
    nativeDropFiles(handle, ptrs.data(), int32_t(ptrs.size()));
    return;
  }
  if (d.text.empty()) return;
  if (!nativeDropAccepts(handle, 0)) return;
  nativeDropText(handle, d.text.c_str());
}

void add(Pending& d, uint32_t type, const char* s) {
  if (!s) return;
  if (type == SDL_DROPFILE) {
    if (d.files.size() < kMaxDropFiles) d.files.emplace_back(s);
    return;
  }
  // SDL hands text over line by line: join the lines back.
  if (d.textSeen && d.text.size() < kMaxDropTextBytes) d.text += '\n';
  d.text.append(s, strnlen(s, kMaxDropTextBytes - std::min(d.text.size(), kMaxDropTextBytes)));
  d.textSeen = true;
}

int watch(void*, SDL_Event* e) {
  uint32_t type = e->type;
  if (type != SDL_DROPBEGIN && type != SDL_DROPFILE && type != SDL_DROPTEXT && type != SDL_DROPCOMPLETE) return 1;
  uint64_t view = e->drop.windowID;
  uint64_t handle = 0;
  Pending ready;
  bool fire = false;
  {
    std::lock_guard lk(mu);
    auto v = views().find(view);
    if (v == views().end()) return 1;
    handle = v->second;
    auto& ds = drops();
    switch (type) {
      case SDL_DROPBEGIN:
        ds[view] = Pending{};
        break;
      case SDL_DROPCOMPLETE: {
        auto it = ds.find(view);
        if (it != ds.end()) {
          ready = std::move(it->second);
          ds.erase(it);
          fire = true;
        }
        break;
      }
      default: {
        auto it = ds.find(view);
        if (it != ds.end()) {
          add(it->second, type, e->drop.file);
        } else {
          add(ready, type, e->drop.file);
          fire = true;
        }
      }
    }
  }
  if (fire) deliver(handle, std::move(ready));
  return 1;
}

}  // namespace

uint64_t CurrentView() {
  SDL_Window* w = SDL_GL_GetCurrentWindow();
  return w ? SDL_GetWindowID(w) : 0;
}

void nd_register(uint64_t view, uint64_t handle) {
  if (view == 0) return;
  // SDL forgets its watches when its event subsystem stops (the last window
  // closed), so the watch is put back on every registration; removing it
  // first keeps exactly one.
  SDL_DelEventWatch(watch, nullptr);
  SDL_AddEventWatch(watch, nullptr);
  uint64_t old = 0;
  {
    std::lock_guard lk(mu);
    auto& v = views()[view];
    old = v;
    v = handle;
  }
  if (old != 0 && old != handle) releaseTarget(old);
}

}  // namespace nativedrop
