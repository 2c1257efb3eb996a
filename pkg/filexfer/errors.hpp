// The fixed error values of the transfer engines. Callers compare against
// them with base::Is, which also finds them under a wrapped reason
// ("filexfer: protocol error: block 5, wanted 3").
#pragma once

#include "pkg/base/error.hpp"

namespace filexfer {

inline const base::Error ErrTimedOut = base::Error::Sentinel("filexfer: timed out");
inline const base::Error ErrCancelled = base::Error::Sentinel("filexfer: transfer cancelled");
inline const base::Error ErrCancelledByPeer = base::Error::Sentinel("filexfer: transfer cancelled by the other end");
inline const base::Error ErrProtocol = base::Error::Sentinel("filexfer: protocol error");
inline const base::Error ErrTooManyErrors = base::Error::Sentinel("filexfer: too many errors");
inline const base::Error ErrBadCompressedData = base::Error::Sentinel("filexfer: bad compressed data");
inline const base::Error ErrFileSkipped = base::Error::Sentinel("filexfer: file skipped");

// Internal: never returned by an entry point.
inline const base::Error errBadBlock = base::Error::Sentinel("bad block");
inline const base::Error errBadFrame = base::Error::Sentinel("bad frame");
inline const base::Error errBadPacket = base::Error::Sentinel("bad packet");
inline const base::Error errCutOff = base::Error::Sentinel("cut off");
inline const base::Error errSkipped = base::Error::Sentinel("skipped");

// The end of input is base::ErrEOF (the line closed); writing to a port that
// has no output yet gives ErrClosedPipe.
inline const base::Error ErrClosedPipe = base::Error::Sentinel("io: read/write on closed pipe");

}  // namespace filexfer
