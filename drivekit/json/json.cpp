/*
 * Reads JSON text into a tree of nodes, maps nodes onto C++ values, and writes values back as
 * indented text. A recursive descent parser moves one cursor over the input and records where each
 * value began; the decoders work on the finished tree and use that offset in their errors. The
 * writer keeps a stack of open containers, from which its commas, line breaks and indentation
 * follow. Throughout, an empty Error means success, and the first failure ends the work and is
 * handed up unchanged.
 */
#include "drivekit/json/json.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>

#include "pkg/base/text.hpp"

namespace json {

namespace {

base::Error errAt(size_t offset, std::string_view what) {
  return base::Error::New(fmt::format("json: offset {}: {}", offset, what));
}

base::Error expectedAt(size_t offset, std::string_view what) {
  return errAt(offset, fmt::format("expected {}", what));
}

// U+FFFD encoded as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// All methods share the cursor pos_. The parsing ones start with it on the first byte of their
// construct (value skips white space first) and on success leave it just past the last. After an
// error the node may be partly filled. data_ is only a view, so the input must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view d) : data_(d) {}

  // depth is the number of containers already open around this value. Only objects and lists add
  // one, so scalars are never refused for nesting. The callee fills the kind and content, while
  // begin and end are set here.
  base::Error value(Node& n, int depth) {
    skipSpace();
    if (pos_ >= data_.size()) return eof("a value");
    n.begin = pos_;
    base::Error err;
    char c = data_[pos_];
    switch (c) {
      case '{':
        err = object(n, depth + 1);
        break;
      case '[':
        err = list(n, depth + 1);
        break;
      case '"':
        n.kind = Kind::String;
        err = string(n.text);
        break;
      case 't':
        err = literal("true", n, Kind::Bool, true);
        break;
      case 'f':
        err = literal("false", n, Kind::Bool, false);
        break;
      case 'n':
        err = literal("null", n, Kind::Null, false);
        break;
      default:
        if (c == '-' || isDigit(c)) {
          err = number(n);
        } else {
          err = expectedAt(pos_, "a value");
        }
    }
    n.end = pos_;
    return err;
  }

  void skipSpace() {
    while (pos_ < data_.size() &&
           (data_[pos_] == ' ' || data_[pos_] == '\t' || data_[pos_] == '\n' || data_[pos_] == '\r'))
      ++pos_;
  }
  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= data_.size(); }

 private:
  // Reports pos_ as the offset, so the cursor has to stand at the end of the input before this is
  // called; literal and hex4 move it there first.
  base::Error eof(std::string_view what) {
    return errAt(pos_, fmt::format("unexpected end of input, expected {}", what));
  }

  base::Error tooDeep() { return errAt(pos_, fmt::format("nesting deeper than {} levels", kMaxJSONDepth)); }

  base::Error object(Node& n, int depth) {
    // The outermost container has depth 1, so 512 open brackets pass and the next one is refused.
    // The cursor still stands on that bracket, which is the offset the error names.
    if (depth > kMaxJSONDepth) return tooDeep();
    n.kind = Kind::Object;
    ++pos_;
    skipSpace();
    // The empty object is settled before the loop, because each turn of the loop demands a name.
    // That is also why a comma followed by } is refused.
    if (pos_ < data_.size() && data_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      if (pos_ >= data_.size()) return eof("a string for a member name");
      if (data_[pos_] != '"') return expectedAt(pos_, "a string for a member name");
      std::string key;
      if (auto err = string(key)) return err;
      skipSpace();
      if (pos_ >= data_.size()) return eof("':' after a member name");
      if (data_[pos_] != ':') return expectedAt(pos_, "':' after a member name");
      ++pos_;
      Node v;
      if (auto err = value(v, depth)) return err;
      n.members.push_back(Member{std::move(key), std::move(v)});
      skipSpace();
      if (pos_ >= data_.size()) return eof("',' or '}'");
      if (data_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (data_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return expectedAt(pos_, "',' or '}' after an object member");
    }
  }

  base::Error list(Node& n, int depth) {
    if (depth > kMaxJSONDepth) return tooDeep();
    n.kind = Kind::List;
    ++pos_;
    skipSpace();
    if (pos_ < data_.size() && data_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      Node v;
      // After a comma this also catches a closing bracket: in [1,] no value starts at offset 3, so
      // value fails there.
      if (auto err = value(v, depth)) return err;
      n.items.push_back(std::move(v));
      skipSpace();
      if (pos_ >= data_.size()) return eof("',' or ']'");
      if (data_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (data_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return expectedAt(pos_, "',' or ']' after a list element");
    }
  }

  base::Error literal(std::string_view word, Node& n, Kind kind, bool flag) {
    // substr stops at the end of the data, so a cut-off word compares unequal and nothing is read
    // past the end. What follows the word is left to the caller: for truex the next check meets
    // the x.
    if (data_.substr(pos_, word.size()) != word) {
      // Where the spelling goes wrong, or the end of the input.
      size_t i = 0;
      while (pos_ + i < data_.size() && i < word.size() && data_[pos_ + i] == word[i]) ++i;
      if (pos_ + i >= data_.size()) {
        // Puts the cursor at the end of the input for eof: [nul is reported at offset 4.
        pos_ += i;
        return eof(fmt::format("the literal {}", word));
      }
      return expectedAt(pos_ + i, fmt::format("the literal {}", word));
    }
    pos_ += word.size();
    n.kind = kind;
    n.flag = flag;
    return {};
  }

  // RFC 8259: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  base::Error number(Node& n) {
    size_t start = pos_;
    if (data_[pos_] == '-') ++pos_;
    if (pos_ >= data_.size()) return eof("a digit");
    // A leading zero is the whole integer part. For [01] the number ends after the 0, and list
    // then refuses the 1 at offset 2.
    if (data_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(data_[pos_])) {
      while (pos_ < data_.size() && isDigit(data_[pos_])) ++pos_;
    } else {
      return expectedAt(pos_, "a digit");
    }
    if (pos_ < data_.size() && data_[pos_] == '.') {
      ++pos_;
      if (pos_ >= data_.size()) return eof("a digit after the decimal point");
      if (!isDigit(data_[pos_])) return expectedAt(pos_, "a digit after the decimal point");
      while (pos_ < data_.size() && isDigit(data_[pos_])) ++pos_;
    }
    if (pos_ < data_.size() && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < data_.size() && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
      if (pos_ >= data_.size()) return eof("a digit of the exponent");
      if (!isDigit(data_[pos_])) return expectedAt(pos_, "a digit of the exponent");
      while (pos_ < data_.size() && isDigit(data_[pos_])) ++pos_;
    }
    n.kind = Kind::Number;
    // Kept as text so that DecodeInt can read it without going through a double, which would turn
    // 9007199254740993 into 9007199254740992.
    n.text.assign(data_.substr(start, pos_ - start));
    return {};
  }

  base::Error hex4(uint32_t* out) {
    // With fewer than four bytes left the error is the end of the input, whatever those bytes are.
    if (pos_ + 4 > data_.size()) {
      pos_ = data_.size();
      return eof("four hexadecimal digits after \\u");
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexDigit(data_[pos_ + i]);
      if (h < 0) return expectedAt(pos_ + i, "four hexadecimal digits after \\u");
      v = v * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    *out = v;
    return {};
  }

  // A string from its opening quote; bad UTF-8 and lone surrogates become
  // U+FFFD, raw control characters are refused.
  base::Error string(std::string& out) {
    ++pos_;
    while (true) {
      // The run of bytes that need no attention.
      size_t run = pos_;
      // Plain ASCII is gathered first and appended in one go. The run stops at a quote, a
      // backslash, a control character or a byte from 0x80 up, and each of these is handled below.
      while (run < data_.size()) {
        unsigned char c = static_cast<unsigned char>(data_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(data_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= data_.size()) return eof("the end of the string");
      unsigned char c = static_cast<unsigned char>(data_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return expectedAt(pos_, "no control character inside a string");
      if (c >= 0x80) {
        // Each byte of a malformed sequence is one U+FFFD.
        const auto d = base::DecodeUTF8(data_.substr(pos_), base::UTF8Errors::kByte);
        if (d.ok) out.append(data_.substr(pos_, d.len));
        else out.append(kReplacement);
        pos_ += d.len;
        continue;
      }
      // A backslash.
      ++pos_;
      if (pos_ >= data_.size()) return eof("an escape");
      // Steps past the escape character at once, which is why the default case reports pos_ - 1.
      char e = data_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (auto err = hex4(&cp)) return err;
          // A high surrogate is only half a character, so an escape directly after it is tried as
          // the other half. With anything else after it, the branch below makes it U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDBFF && data_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            uint32_t lo = 0;
            if (auto err = hex4(&lo)) return err;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // A lone high surrogate; the next escape is read on its own.
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          base::AppendUTF8(out, char32_t(cp));
          break;
        }
        default:
          return expectedAt(pos_ - 1, "an escape character (one of \"\\/bfnrtu)");
      }
    }
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Points at the first byte of the offending value, also for a node deep inside the tree.
base::Error wrongKind(const Node& n, std::string_view want) {
  return expectedAt(n.begin, fmt::format("{}, found {}", want, KindName(n.kind)));
}

// The double of a literal that the grammar already accepted; false when it
// lies beyond the range of a double. Underflow reads as zero or a subnormal.
bool parseDouble(const std::string& lit, double* out) {
  // from_chars pays no regard to the locale and settles the ordinary cases.
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // from_chars gives the same error for too large and too small, so strtod_l tells them apart:
  // 1e400 comes back infinite and is refused, -1e-400 comes back as -0.0 and is kept. The C locale
  // fixes the decimal point as '.', whatever locale the process has set. The static makes it once,
  // on first need.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  double v = strtod_l(lit.c_str(), nullptr, cLocale);
  if (std::isinf(v)) return false;
  *out = v;
  return true;
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.flag = b;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.kind = Kind::Number;
  v.number = d;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

base::Result<Node> ParseFirst(std::string_view data, size_t* end) {
  Parser p(data);
  Node n;
  if (auto err = p.value(n, 0)) return base::Fail(err);
  // Written only on success, and may be null. Bytes after the value are not looked at.
  if (end) *end = p.pos();
  return n;
}

base::Result<Node> Parse(std::string_view data) {
  Parser p(data);
  Node n;
  if (auto err = p.value(n, 0)) return base::Fail(err);
  p.skipSpace();
  // White space is skipped first, so the offset is that of the first stray byte: 3 for {} {}.
  if (!p.atEnd()) return base::Fail(expectedAt(p.pos(), "the end of the input after the value"));
  return n;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "true or false";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::List:
      return "a list";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

base::Error DecodeString(const Node& n, std::string& out) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::String) return wrongKind(n, "a string");
  out = n.text;
  return {};
}

base::Error DecodeInt(const Node& n, int64_t& out) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::Number) return wrongKind(n, "a 64-bit integer");
  // Checked apart for the sake of the message: from_chars would stop at the '.' of 23.0, and the
  // test below would call the number out of range.
  if (n.text.find_first_of(".eE") != std::string::npos)
    return expectedAt(n.begin, "a 64-bit integer, found a number with a fraction or an exponent");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  // Both conditions matter: the error code catches overflow, the end pointer a literal that was
  // read only in part.
  if (ec != std::errc() || p != n.text.data() + n.text.size())
    return expectedAt(n.begin, "a 64-bit integer, found a number out of its range");
  out = v;
  return {};
}

base::Error DecodeBool(const Node& n, bool& out) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::Bool) return wrongKind(n, "true or false");
  out = n.flag;
  return {};
}

base::Error DecodeStrings(const Node& n, std::vector<std::string>& out) {
  if (n.kind == Kind::Null) {
    out.clear();
    return {};
  }
  if (n.kind != Kind::List) return wrongKind(n, "a list of strings");
  // Built aside, so a failing element leaves out untouched. The new strings start empty, and since
  // DecodeString ignores null, a null element ends up as empty text.
  std::vector<std::string> v(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    if (auto err = DecodeString(n.items[i], v[i])) return err;
  }
  out = std::move(v);
  return {};
}

base::Error DecodeValue(const Node& n, Value& out) {
  // Also built aside and moved into out at the end. The recursion goes as deep as the tree, and
  // the parser limits that to kMaxJSONDepth.
  Value v;
  v.kind = n.kind;
  switch (n.kind) {
    case Kind::Null:
      break;
    case Kind::Bool:
      v.flag = n.flag;
      break;
    case Kind::Number:
      if (!parseDouble(n.text, &v.number)) return expectedAt(n.begin, "a number within the range of a double");
      break;
    case Kind::String:
      v.text = n.text;
      break;
    case Kind::List:
      v.list.resize(n.items.size());
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (auto err = DecodeValue(n.items[i], v.list[i])) return err;
      }
      break;
    case Kind::Object:
      for (const auto& [key, m] : n.members) {
        Value e;
        if (auto err = DecodeValue(m, e)) return err;
        // Members come in input order, so assigning makes the last duplicate win; a plain insert
        // would keep the first.
        v.object.insert_or_assign(key, std::move(e));
      }
      break;
  }
  out = std::move(v);
  return {};
}

base::Error DecodeMap(const Node& n, std::map<std::string, Value>& out) {
  if (n.kind == Kind::Null) {
    out.clear();
    return {};
  }
  if (n.kind != Kind::Object) return wrongKind(n, "an object");
  // Members go straight into out, next to what it already holds. When one fails, those before it
  // have been stored.
  for (const auto& [key, m] : n.members) {
    Value e;
    if (auto err = DecodeValue(m, e)) return err;
    out.insert_or_assign(key, std::move(e));
  }
  return {};
}

// Takes two passes because one could stop too early: with the names id and ID, the key ID would
// already match id at index 0 and never reach its exact name at index 1.
int MatchName(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (base::EqualFoldASCII(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

base::Error DecodeObject(const Node& n, std::span<const std::string_view> names,
                         const std::function<base::Error(int, const Node&)>& field) {
  if (n.kind == Kind::Null) return {};
  if (n.kind != Kind::Object) return wrongKind(n, "an object");
  // field runs once for each matching member, duplicates included, so it has to cope with the same
  // index twice. An error from it stops the walk, with the earlier members already read.
  for (const auto& [key, m] : n.members) {
    int i = MatchName(key, names);
    if (i < 0) continue;
    if (auto err = field(i, m)) return err;
  }
  return {};
}

// Walks lists and objects depth first and stops at the first bad number. Writer::Number makes no
// such check, so this has to come before the value is written.
base::Error CheckValue(const Value& v) {
  if (v.kind == Kind::Number && !std::isfinite(v.number))
    return base::Error::New(fmt::format("json: unsupported value: {}", v.number));
  for (const auto& e : v.list) {
    if (auto err = CheckValue(e)) return err;
  }
  for (const auto& [k, e] : v.object) {
    if (auto err = CheckValue(e)) return err;
  }
  return {};
}

std::string QuoteString(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Room for the quotes and a text without escapes; escapes make the string grow.
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = p[i];
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Control characters, and the HTML specials so that the text can
          // sit inside a web page unharmed.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const auto d = base::DecodeUTF8(s.substr(i), base::UTF8Errors::kByte);
    const char32_t cp = d.r;
    const size_t len = d.len;
    if (!d.ok) {
      out += "\\ufffd";
      i += len;
      continue;
    }
    // The line and paragraph separators end a line in JavaScript.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatNumber(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Values from 1e-6 up to, but not including, 1e21 are written without an exponent. Zero is
  // excepted, since the scientific form would give 0e+00.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision to_chars picks the fewest digits that read back as the same double. The
  // limits on the fixed form also keep it within buf: 1e300 would need 301 digits.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, p);
  if (sci) {
    // e-07 becomes e-7.
    size_t n = out.size();
    // to_chars writes at least two exponent digits. Only negative exponents can have a zero to
    // drop, because positive ones start at 21 here.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

void Writer::newline(size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

// Runs before each key and each value. A value after its key stays on the key's line and is not
// counted again, so a member counts once, through its key. At the top level nothing is put in
// front.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  // The count before this entry decides on the comma: none for the first, one for each later
  // entry.
  if (stack_.back().count++ > 0) out_.push_back(',');
  newline(base_ + stack_.size());
}

void Writer::open(char c) {
  beforeValue();
  out_.push_back(c);
  stack_.push_back({});
}

// Needs an open container, since back() on an empty stack is undefined. The level is popped before
// the line break, so the bracket lines up with the line that opened it; with no entries there is
// no break, which gives {} or [].
void Writer::close(char c) {
  Level l = stack_.back();
  stack_.pop_back();
  if (l.count > 0) newline(base_ + stack_.size());
  out_.push_back(c);
}

void Writer::BeginObject() { open('{'); }
void Writer::EndObject() { close('}'); }
void Writer::BeginList() { open('['); }
void Writer::EndList() { close(']'); }

void Writer::Key(std::string_view name) {
  beforeValue();
  out_ += QuoteString(name);
  out_ += ": ";
  // Set last, because beforeValue above would clear it again.
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  out_ += QuoteString(s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  out_ += fmt::format("{}", v);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Number(double v) {
  beforeValue();
  out_ += FormatNumber(v);
}

// Goes through the public calls, so a value written inside an open container gets its comma and
// indentation like any other.
void Writer::Write(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      Null();
      break;
    case Kind::Bool:
      Bool(v.flag);
      break;
    case Kind::Number:
      Number(v.number);
      break;
    case Kind::String:
      String(v.text);
      break;
    case Kind::List:
      BeginList();
      for (const auto& e : v.list) Write(e);
      EndList();
      break;
    case Kind::Object:
      BeginObject();
      // The map yields its keys sorted as unsigned bytes, so the output does not depend on the
      // order of insertion.
      for (const auto& [k, e] : v.object) {
        Key(k);
        Write(e);
      }
      EndObject();
      break;
  }
}

}  // namespace json
