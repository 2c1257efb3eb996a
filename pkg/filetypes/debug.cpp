/*
 * Keeps one process-wide flag that is filled from the environment during static initialisation,
 * can be loaded again through another lookup, and is read with relaxed atomics since no other data
 * is published through it.
 */
#include "pkg/filetypes/debug.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace filetypes {

namespace {

// Constant-initialised, so it is ready before the initialiser below stores into it.
std::atomic<bool> debugThumbnails{false};

// Read at program start, before main, like the rest of the package's tables.
const bool loadedAtStart = [] {
  loadDebugThumbnails([](const char* name) { return std::getenv(name); });
  return true;
}();

}  // namespace

bool debugThumbnailsFrom(const EnvLookup& env) {
  for (const char* name : {"DEBUG_THUMBNAILS", "QUINDLE_DEBUG_THUMBNAILS", "LOG_THUMBNAILS"}) {
    const char* v = env(name);
    if (v != nullptr && std::strcmp(v, "1") == 0) return true;
  }
  return false;
}

void loadDebugThumbnails(const EnvLookup& env) {
  debugThumbnails.store(debugThumbnailsFrom(env), std::memory_order_relaxed);
}

bool DebugThumbnails() {
  (void)loadedAtStart;
  return debugThumbnails.load(std::memory_order_relaxed);
}

}  // namespace filetypes
