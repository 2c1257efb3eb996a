// Test support: random host output made of control sequences, some cut
// short or overlong, with pieces of text between them, for tests that feed
// one stream whole, cut at random and byte by byte and compare the results.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace xtermtest {

struct StreamWords {
  std::vector<std::string> body;    // parameter and intermediate pieces
  int commonBody = 0;               // body's first pieces, drawn two times in three
  std::string finals;               // one is left off one time in twelve
  std::vector<std::string> text;    // drawn before half of the sequences
  int maxSequences = 0;             // 1 to this many sequences
  int maxShortBody = 0;             // pieces in most bodies: below this
  int maxLongExtra = 0;             // one body in six: 10 and below this more
};

// One stream from rng, which is advanced.
inline std::string RandomStream(std::mt19937& rng, const StreamWords& w) {
  std::string s;
  for (int k = int(rng() % unsigned(w.maxSequences)); k >= 0; --k) {
    if (rng() % 2) s += w.text[rng() % w.text.size()];
    s += "\x1b[";
    const int n = rng() % 6 == 0 ? 10 + int(rng() % unsigned(w.maxLongExtra)) : int(rng() % unsigned(w.maxShortBody));
    for (int i = 0; i < n; ++i) s += w.body[rng() % 3 ? rng() % unsigned(w.commonBody) : rng() % w.body.size()];
    if (rng() % 12) s += w.finals[rng() % w.finals.size()];
  }
  return s;
}

}  // namespace xtermtest
