// Runs a desktop launcher program (xdg-open, gio launch) with an argument
// list, never through a shell, and waits a bounded time for its answer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/deadline.hpp"
#include "pkg/base/error.hpp"

namespace filetypes {

// How long a launcher has to answer.
inline constexpr std::chrono::seconds launchTimeout{5};

inline const base::Error ErrLaunchTimedOut = base::Error::Sentinel("the application did not answer in time");

// Starts argv[0] (looked up on PATH) in a session of its own, with standard
// input and output on /dev/null, and waits until it ends, limit passes or ctx
// is done. Exit status 0 is success; another status, a signal, the limit and
// a cancelled ctx are failures. A launcher still running when the wait ends
// is left to finish (it may be the application itself, which the user is
// now using) and reaped by a thread of its own.
base::Error runLauncher(const base::Deadline& ctx, const std::vector<std::string>& argv,
                        std::chrono::milliseconds limit);

}  // namespace filetypes
