// EBCDIC code page 037, the character code of the 3270 and 5250 data streams.
#pragma once

#include <cstdint>
#include <utility>

namespace tn3270 {

// The byte FromRune gives for a character code page 037 has no byte for
// (EBCDIC SUB, the converter's replacement).
inline constexpr uint8_t SubByte = 0x3F;

// The character shown for an EBCDIC byte: 1C (DUP) is "*", 1E (field mark)
// is ";", 40 to FE their code page 037 characters; every control byte, and
// FF (a C1 control in code page 037), shows as a space.
char32_t toRune(uint8_t b);

// The code page 037 byte of a character and whether it may be used: true only
// for a byte of 40 or above. A control character comes back with its byte and
// false, a character without a byte with SubByte and false.
std::pair<uint8_t, bool> FromRune(char32_t r);

// The plain code page 037 character of a byte, controls included (the table
// toRune and FromRune are built on).
char32_t cp037(uint8_t b);

}  // namespace tn3270
