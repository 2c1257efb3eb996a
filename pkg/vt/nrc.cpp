// The national replacement character sets of the DEC VT220 (NRCS): each
// replaces a few of the ASCII bytes # @ [ \ ] ^ _ ` { | } ~ by letters and
// signs of its language. Designated with ESC ( F (or ) * + - . /) where F is
// the set's final byte; a few sets have a second final byte (NrcAlias).
#include <array>
#include <initializer_list>
#include <utility>

#include "pkg/vt/charset.hpp"

namespace vt {

namespace {

struct NrcEntry {
  std::uint8_t final;
  std::initializer_list<std::pair<char, char32_t>> repl;
};

NrcSet build(std::initializer_list<std::pair<char, char32_t>> repl) {
  NrcSet s{};
  for (auto [b, c] : repl) s[std::size_t(std::uint8_t(b) - 0x21)] = c;
  return s;
}

struct NrcTables {
  std::array<const NrcSet*, 128> byFinal{};
  std::array<NrcSet, 11> sets;
  NrcTables() {
    const NrcEntry entries[11] = {
        {'A', {{'#', U'£'}}},  // British
        {'4', {{'#', U'£'}, {'@', U'¾'}, {'[', U'ĳ'}, {'\\', U'½'}, {']', U'|'}, {'{', U'¨'}, {'|', U'ƒ'},
               {'}', U'¼'}, {'~', U'´'}}},  // Dutch
        {'5', {{'[', U'Ä'}, {'\\', U'Ö'}, {']', U'Å'}, {'^', U'Ü'}, {'`', U'é'}, {'{', U'ä'}, {'|', U'ö'},
               {'}', U'å'}, {'~', U'ü'}}},  // Finnish
        {'R', {{'#', U'£'}, {'@', U'à'}, {'[', U'°'}, {'\\', U'ç'}, {']', U'§'}, {'{', U'é'}, {'|', U'ù'},
               {'}', U'è'}, {'~', U'¨'}}},  // French
        {'Q', {{'@', U'à'}, {'[', U'â'}, {'\\', U'ç'}, {']', U'ê'}, {'^', U'î'}, {'`', U'ô'}, {'{', U'é'},
               {'|', U'ù'}, {'}', U'è'}, {'~', U'û'}}},  // French Canadian
        {'K', {{'@', U'§'}, {'[', U'Ä'}, {'\\', U'Ö'}, {']', U'Ü'}, {'{', U'ä'}, {'|', U'ö'}, {'}', U'ü'},
               {'~', U'ß'}}},  // German
        {'Y', {{'#', U'£'}, {'@', U'§'}, {'[', U'°'}, {'\\', U'ç'}, {']', U'é'}, {'`', U'ù'}, {'{', U'à'},
               {'|', U'ò'}, {'}', U'è'}, {'~', U'ì'}}},  // Italian
        {'E', {{'@', U'Ä'}, {'[', U'Æ'}, {'\\', U'Ø'}, {']', U'Å'}, {'^', U'Ü'}, {'`', U'ä'}, {'{', U'æ'},
               {'|', U'ø'}, {'}', U'å'}, {'~', U'ü'}}},  // Norwegian/Danish
        {'Z', {{'#', U'£'}, {'@', U'§'}, {'[', U'¡'}, {'\\', U'Ñ'}, {']', U'¿'}, {'{', U'°'}, {'|', U'ñ'},
               {'}', U'ç'}}},  // Spanish
        {'7', {{'@', U'É'}, {'[', U'Ä'}, {'\\', U'Ö'}, {']', U'Å'}, {'^', U'Ü'}, {'`', U'é'}, {'{', U'ä'},
               {'|', U'ö'}, {'}', U'å'}, {'~', U'ü'}}},  // Swedish
        {'=', {{'#', U'ù'}, {'@', U'à'}, {'[', U'é'}, {'\\', U'ç'}, {']', U'ê'}, {'^', U'î'}, {'_', U'è'},
               {'`', U'ô'}, {'{', U'ä'}, {'|', U'ö'}, {'}', U'ü'}, {'~', U'û'}}},  // Swiss
    };
    for (std::size_t i = 0; i < 11; i++) {
      sets[i] = build(entries[i].repl);
      byFinal[entries[i].final] = &sets[i];
    }
  }
};

const NrcTables& tables() {
  static const NrcTables t;
  return t;
}

}  // namespace

const NrcSet* NrcSetOf(std::uint8_t final) { return final < 128 ? tables().byFinal[final] : nullptr; }

std::uint8_t NrcAlias(std::uint8_t final) {
  switch (final) {
    case 'C': return '5';
    case 'f': return 'R';
    case '9': return 'Q';
    case '6':
    case '`': return 'E';
    case 'H': return '7';
    default: return final;
  }
}

}  // namespace vt
