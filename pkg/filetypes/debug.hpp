// The thumbnail debug switch, read from the environment once at start:
// DEBUG_THUMBNAILS, QUINDLE_DEBUG_THUMBNAILS or LOG_THUMBNAILS set to exactly
// "1" turns it on. An atomic word, so any thread may read it.
#pragma once

#include <functional>

namespace filetypes {

// The environment lookup the switch is read through (getenv by default).
using EnvLookup = std::function<const char*(const char*)>;

// True when one of the three variables is exactly "1" ("true", "yes", " 1"
// and "01" do not count).
bool debugThumbnailsFrom(const EnvLookup& env);
// Reads the switch again from env and stores it (atomically).
void loadDebugThumbnails(const EnvLookup& env);
bool DebugThumbnails();

}  // namespace filetypes
