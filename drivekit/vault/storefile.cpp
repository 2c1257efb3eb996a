/*
 * Turns the text of a store file into a RecordMap and back. Reading parses the whole text into a
 * node tree, then decodeRecord fills one StorageRecord per member, sending payloads through
 * DecodeBase64 and dates through decodeTime; the first error ends the read and DecodeStore wraps
 * it. Writing builds no tree: EncodeStoreTo appends the layout piece by piece, with appendQuoted
 * for strings and AppendBase64 for payloads. Nothing is kept between calls.
 */
#include "drivekit/vault/storefile.hpp"

#include <string.h>

#include <array>

#include <fmt/format.h>

#include "drivekit/json/json.hpp"
#include "pkg/base/text.hpp"

namespace vault {

using json::DecodeInt;
using json::DecodeObject;
using json::DecodeString;
using json::Kind;
using json::KindName;
using json::Node;
using json::Parse;
using json::QuoteString;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time, indexed by byte value: '+' gives 62, and a byte outside the
// alphabet gives -1. '=' is such a byte, so DecodeBase64 has to test for padding before it looks
// here.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

// The order counts: decodeRecord's switch works on a name's position in this list, so a change
// here needs the same change there.
constexpr std::string_view kFieldNames[] = {"Path", "Type", "Data", "CreatedAt", "UpdatedAt"};

// A null leaves `out` as it was, so the record keeps its default time.
base::Error decodeTime(const Node& n, Time& out) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::String)
    return base::Error::New(fmt::format("json: offset {}: expected a date-time string", n.begin));
  auto t = fstypes::ParseRFC3339(n.text);
  if (!t) return base::Error::New(fmt::format("json: offset {}: {}", n.begin, t.error().Text()));
  out = *t;
  return {};
}

base::Error decodeRecord(const Node& n, StorageRecord& rec) {
  return DecodeObject(n, kFieldNames, [&](int field, const Node& v) -> base::Error {
    switch (field) {
      case 0:
        return DecodeString(v, rec.Path);
      case 1:
        return DecodeInt(v, rec.Type.value);
      case 2:
        // Null is kept apart from an empty string, and EncodeStoreTo writes it back as null.
        if (v.kind == Kind::Null) {
          rec.Data = SecureBytes::Null();
          return {};
        }
        if (v.kind != Kind::String)
          return base::Error::New(fmt::format("json: offset {}: expected a Base64 string", v.begin));
        if (auto err = DecodeBase64(v.text, rec.Data))
          return base::Error::New(fmt::format("json: offset {}: {}", v.begin, err.Text()));
        return {};
      case 3:
        return decodeTime(v, rec.CreatedAt);
      default:
        return decodeTime(v, rec.UpdatedAt);
    }
  });
}

// The quoted key as the classic writer writes it; plain ASCII, by far the
// usual case, is copied without building a new text.
void appendQuoted(std::string_view s, std::string& out) {
  // One special byte hands the whole string to QuoteString, which is possible because nothing has
  // been appended yet.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += QuoteString(s);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> d) {
  std::string out;
  AppendBase64(d, out);
  return out;
}

void AppendBase64(std::span<const uint8_t> d, std::string& out) {
  // The buffer grows once and is then filled through a raw pointer, so the size must be exact: 5
  // bytes round up to two groups, 8 characters. `d` must not view `out`, whose memory the resize
  // may move.
  size_t at = out.size();
  out.resize(at + (d.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const uint8_t* p = d.data();
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One or two bytes are left over. The single byte 0x61 gives v = 0x610000, hence indexes 24 and
  // 16 and the text "YQ==".
  if (size_t rest = d.size() - i) {
    uint32_t v = p[i] << 16 | (rest == 2 ? p[i + 1] << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

// Decodes into a local buffer, so `out` keeps its old value when the text is refused. Empty text
// is valid and gives zero bytes.
base::Error DecodeBase64(std::string_view s, SecureBytes& out) {
  auto bad = [] { return base::Error::New("illegal base64 data"); };
  if (s.size() % 4 != 0) return bad();
  SecureBytes b;
  b.Resize(s.size() / 4 * 3);
  size_t o = 0;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      uint8_t c = static_cast<uint8_t>(s[i + k]);
      // Padding counts only in the last two places of the last group. Elsewhere '=' falls through
      // to the table and is refused, as is a letter after a '=' ("YQ=A").
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad > 0 || kDecode[c] < 0) return bad();
      v[k] = kDecode[c];
    }
    uint32_t w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    // Padding may only be "=" at the end or "==" at the end, and the bits it
    // stands for must be zero (strict, so one text means one payload).
    if (pad == 1 && s[i + 3] != '=') return bad();
    // "YR==" gives w = 0x611000; its low 16 bits are 0x1000, so it is refused, while "YQ==" leaves
    // them zero.
    if (pad == 2 && (s[i + 2] != '=' || (w & 0xFFFF))) return bad();
    if (pad == 1 && (w & 0xFF)) return bad();
    b.data()[o++] = static_cast<uint8_t>(w >> 16);
    if (pad < 2) b.data()[o++] = static_cast<uint8_t>(w >> 8);
    if (pad < 1) b.data()[o++] = static_cast<uint8_t>(w);
  }
  // Drops the bytes that padding stood for: "aGk=" reserves 3 and keeps 2.
  b.Resize(o);
  out = std::move(b);
  return {};
}

base::Result<RecordMap> DecodeStore(std::string_view content) {
  RecordMap out;
  if (base::TrimSpace(content).empty()) return out;
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error::Wrap("failed to parse json store records", e)); };
  auto doc = Parse(content);
  if (!doc) return wrap(doc.error());
  if (doc->kind == Kind::Null) return out;
  if (doc->kind != Kind::Object)
    return wrap(base::Error::New(fmt::format("json: offset {}: expected an object of records, found {}",
                                             doc->begin, KindName(doc->kind))));
  for (const auto& m : doc->members) {
    // A later duplicate replaces the earlier record whole.
    StorageRecord rec;
    // One bad record fails the whole read; a partly filled map is never returned.
    if (auto err = decodeRecord(m.value, rec)) return wrap(err);
    out.insert_or_assign(m.name, std::move(rec));
  }
  return out;
}

void EncodeStoreTo(const RecordMap& records, std::string& out) {
  // The classic writer's layout, written straight into the caller's buffer
  // so a save neither grows a fresh text nor leaves copies of the records in
  // freed memory.
  if (records.empty()) {
    out += "{}\n";
    return;
  }
  out += "{";
  bool first = true;
  for (const auto& [key, rec] : records) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendQuoted(key, out);
    out += ": {\n    \"Path\": ";
    appendQuoted(rec.Path, out);
    out += ",\n    \"Type\": ";
    out += std::to_string(rec.Type.value);
    out += ",\n    \"Data\": ";
    if (rec.Data.IsNull()) {
      out += "null";
    } else {
      out += '"';
      AppendBase64(rec.Data.span(), out);
      out += '"';
    }
    out += ",\n    \"CreatedAt\": \"";
    fstypes::AppendRFC3339(rec.CreatedAt, out);
    out += "\",\n    \"UpdatedAt\": \"";
    fstypes::AppendRFC3339(rec.UpdatedAt, out);
    out += "\"\n  }";
  }
  out += "\n}\n";
}

std::string EncodeStore(const RecordMap& records) {
  std::string out;
  EncodeStoreTo(records, out);
  return out;
}

}  // namespace vault
