// The classic JSON reader and writer that the connection records, the share
// files and the credential store's file are read and written with.
//
// Reading happens in two steps: Parse turns the bytes into a tree of Nodes
// that keeps every member in order, duplicates included, with the byte
// offset of each value; the Decode helpers then map a Node onto a field the
// classic way:
//   - member names match without regard to ASCII case, an exact match first;
//   - a later duplicate is read over the earlier one (a nested record member
//     by member, a list or a free value replaced whole);
//   - null leaves a text, number or flag as it was and empties a list;
//   - integers are strict 64-bit values: 23.0, 1e2 and "23" are refused;
//   - free values (Value) keep their JSON kind, numbers as doubles.
// Error texts name the byte offset and what was expected, never the input's
// bytes: they reach logs and dialogs.
//
// The writer indents by two spaces with no line prefix, writes an empty
// object or list as {} or [], and escapes strings the classic way: ", \ and
// control characters, <, > and & as \u003c, \u003e, \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and each byte that is not valid UTF-8 as
// \ufffd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace json {

// Deeper nesting than this is refused, so hostile input cannot exhaust the
// stack of the recursive reader.
inline constexpr int kMaxJSONDepth = 512;

enum class Kind { Null, Bool, Number, String, List, Object };

struct Member;

// One value as Parse read it.
struct Node {
  Kind kind = Kind::Null;
  bool flag = false;
  // String: the decoded text (valid UTF-8; bad bytes became U+FFFD).
  // Number: the literal as written (already checked against the grammar).
  std::string text;
  std::vector<Node> items;                            // List
  std::vector<Member> members;  // Object, in order, duplicates kept
  // Where the value begins and ends in the parsed bytes.
  size_t begin = 0;
  size_t end = 0;
};

struct Member {
  std::string name;
  Node value;
};

// A free JSON value (a member of a map of any kind): numbers are doubles,
// objects keep one value per key (the last read) in byte order of the keys.
struct Value {
  Kind kind = Kind::Null;
  bool flag = false;
  double number = 0;
  std::string text;
  std::vector<Value> list;
  std::map<std::string, Value> object;

  static Value Null() { return {}; }
  static Value Bool(bool b);
  static Value Number(double d);
  static Value String(std::string s);

  bool operator==(const Value&) const = default;
};

// The whole input must be one value with nothing but white space after it.
base::Result<Node> Parse(std::string_view data);
// The first value of the input; `*end` receives the offset just after it.
base::Result<Node> ParseFirst(std::string_view data, size_t* end);

// A kind's name as error texts give it ("a string", "an object", ...).
std::string_view KindName(Kind k);

// Decoders: each maps one Node onto a field as described above, and fails
// with "json: offset N: expected ..." when the kind does not fit.
base::Error DecodeString(const Node& n, std::string& out);
base::Error DecodeInt(const Node& n, int64_t& out);
base::Error DecodeBool(const Node& n, bool& out);
base::Error DecodeStrings(const Node& n, std::vector<std::string>& out);
base::Error DecodeValue(const Node& n, Value& out);
// A map of free values: members are added to (or replace in) `out`; null
// empties it.
base::Error DecodeMap(const Node& n, std::map<std::string, Value>& out);

// The index in `names` of the field a member name reads into: the exact
// name first, else the first that equals it without regard to ASCII case;
// -1 when none does.
int MatchName(std::string_view key, std::span<const std::string_view> names);

// Reads an object into a record: for each member whose name matches one of
// `names`, calls field(index, value) in input order; other members are
// ignored. Null leaves the record as it is; any other kind than an object
// is an error.
base::Error DecodeObject(const Node& n, std::span<const std::string_view> names,
                         const std::function<base::Error(int, const Node&)>& field);

// The writer. Values are appended to one text; containers open and close
// around their members. The caller keeps the calls balanced.
class Writer {
 public:
  // `depth` indents everything as if nested that many levels already.
  explicit Writer(int depth = 0) : base_(depth) {}

  void BeginObject();
  void EndObject();
  void BeginList();
  void EndList();
  // The name of the next member of the open object.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  // The shortest text that reads back as the same double.
  void Number(double v);
  // A free value; objects with their keys in byte order.
  void Write(const Value& v);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline(size_t depth);

  struct Level {
    size_t count = 0;
  };
  int base_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  std::string out_;
};

// An error when the value holds a number JSON cannot carry (NaN, infinity).
base::Error CheckValue(const Value& v);

// The quoted, escaped form of a string as the writer writes it.
std::string QuoteString(std::string_view s);
// The number text as the writer writes it.
std::string FormatNumber(double v);

}  // namespace json
