// Kermit: sending a batch with sliding windows (SendKermit), receiving one
// (ReceiveKermit), getting files from a Kermit server (GetKermit) and
// sending it generic commands (KermitCommand). The packet layer is in
// kermitpkt.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/deadline.hpp"
#include "pkg/filexfer/errors.hpp"
#include "pkg/filexfer/io.hpp"
#include "pkg/filexfer/options.hpp"

namespace filexfer {

// What became of one file of a batch that SendKermit was given.
enum class KermitOutcome {
  NotSent,      // the batch ended before it (an error, or the receiver asked to skip the rest)
  Sent,         // all of it was acknowledged
  Refused,      // the receiver refused it from its attributes ("N"): no data went
  Interrupted,  // the receiver asked to skip it ('X' or 'Z') part way
};

inline const char* outcomeName(KermitOutcome o) {
  switch (o) {
    case KermitOutcome::Sent: return "sent";
    case KermitOutcome::Refused: return "refused";
    case KermitOutcome::Interrupted: return "interrupted";
    default: return "not sent";
  }
}

// Sends files in order. No error when every file was sent or skipped at the
// receiver's request; outcomes (when given) gets one entry per file.
base::Error SendKermit(base::Deadline ctx, Port& port, const std::vector<SendFile>& files, Options opt,
                       std::vector<KermitOutcome>* outcomes = nullptr);

// Receives a batch: the number of files closed complete, and the error that
// ended it.
std::pair<int, base::Error> ReceiveKermit(base::Deadline ctx, Port& port, const OpenFunc& open, Options opt);

// Asks a server for the files that match pattern and receives them.
std::pair<int, base::Error> GetKermit(base::Deadline ctx, Port& port, const std::string& pattern, const OpenFunc& open,
                                      Options opt);

// One generic server command (the letter, e.g. 'C' change folder, 'D'
// directory, 'F' finish, 'L' logout) with its arguments: the server's reply
// text.
std::pair<std::string, base::Error> KermitCommand(base::Deadline ctx, Port& port, char command,
                                                  const std::vector<std::string>& args, Options opt);

// Inside the package (tests and the fuzz target): an attributes field read
// into the declared size and modification time (each left as it is when
// absent); text is set when the file comes as text (type "A..."), whose line
// ends the sender converts, so its size is not what arrives.
void parseAttrs(std::span<const uint8_t> field, int64_t& size, std::optional<TimePoint>& mod, bool* text = nullptr);
// A name in capitals only (README.TXT) in small letters; others as they are.
std::string kermitLocalName(std::string name);

}  // namespace filexfer
