// The drag-and-drop bridge: files and text dropped on the window from other
// applications reach the application's Target.
//
// The bridge knows nothing of what a drop means. A process-wide registry
// gives each Target a handle (a non-zero 64-bit number) that the native side
// holds; the native side here is an SDL event watch (nd_register) that
// gathers SDL's drop events for a window (begin, files, text, complete) into
// one drop and then asks the Target, through the handle, whether it takes
// files (or text) and hands the drop over. SDL gives no way to refuse a drag
// while it hovers, so the accepted kinds are applied when the drop arrives:
// a refused drop is dropped whole.
//
// Threads: the hooks run on the thread that pushes SDL's events, which is
// the UI thread's event pump for real drops. A Target must still answer
// Accepts from state safe to read on any thread and post the work of
// DropFiles and DropText to the UI task instead of touching UI state.
//
// The application leaves gfx::Window::OnDrop unset when it uses the bridge
// (each drop would otherwise reach it twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nativedrop {

// A drop carrying more files than this keeps the first kMaxDropFiles; text
// beyond kMaxDropTextBytes is cut.
inline constexpr size_t kMaxDropFiles = 4096;
inline constexpr size_t kMaxDropTextBytes = 16 << 20;

class Target {
 public:
  virtual ~Target() = default;
  // May a drop be taken now? files: it carries files (else only text).
  virtual bool Accepts(bool files) = 0;
  // Absolute paths, in the order the drag source gave them.
  virtual void DropFiles(std::vector<std::string> paths) = 0;
  virtual void DropText(std::string text) = 0;
};

// A window event as the bridge sees it. The toolkit here has no event that
// announces the window's native view; the application makes one with
// NativeViewEvent(CurrentView()) once its window is open, and hands every
// other event as Kind Other.
struct Event {
  enum class Kind : uint8_t { Other, NativeView };
  enum Kind Kind = Kind::Other;
  uint64_t View = 0;  // the SDL window id; 0 when the view is gone
};
inline Event NativeViewEvent(uint64_t view) { return {Event::Kind::NativeView, view}; }

// The native view of the window whose GL context is current on this thread
// (the application's window right after gfx::Window::Open), 0 for none.
uint64_t CurrentView();

// False for every event but the native-view event. For that one: true; when
// it carries a view, registers t under a new handle and points the view at
// it (nd_register).
bool Handle(const Event& e, std::shared_ptr<Target> t);

// ---- the handle registry and the callbacks the native hooks call

// A new handle for t (never 0).
uint64_t registerTarget(std::shared_ptr<Target> t);
void releaseTarget(uint64_t handle);
// Installs the drop hooks (once per process) and points view at handle; a
// later call for the same view replaces (and releases) the earlier handle.
// Nothing happens for view 0.
void nd_register(uint64_t view, uint64_t handle);

// Each does nothing (answers 0) for a handle that stands for no Target.
int32_t nativeDropAccepts(uint64_t handle, int32_t files);
void nativeDropFiles(uint64_t handle, const char* const* paths, int32_t count);
void nativeDropText(uint64_t handle, const char* text);

}  // namespace nativedrop
