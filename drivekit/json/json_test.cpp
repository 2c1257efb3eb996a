/*
 * Checks the reader, the decoders and the writer through their public functions. Syntax errors,
 * string decoding, integers and quoting are tables of cases, each run by one parameterised body;
 * the rest are single tests. Error texts are compared whole, so a change of wording or of a byte
 * offset shows up here. Some tests send written text back through the reader, which ties the two
 * halves together.
 */
#include "drivekit/json/json.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace json {
namespace {

struct SyntaxCase {
  // Becomes part of the test's name, so it has to be unique in its table and hold only letters and
  // digits.
  const char* name;
  std::string in;
  std::string err;  // "" when the text parses
};

class SyntaxTest : public testing::TestWithParam<SyntaxCase> {};

// ASSERT ends the case early, so error() is asked for only where there is one to read. Offsets
// count bytes from zero: in {"a": 1,} the comma is byte 7, and the error names byte 8, where a
// name was due.
TEST_P(SyntaxTest, ParsesOrNamesOffsetAndExpectation) {
  const auto& c = GetParam();
  auto r = Parse(c.in);
  if (c.err.empty()) {
    ASSERT_TRUE(r) << r.error().Text();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), c.err);
}

// Several cases hold the word SECRET: no error text may carry it.
const SyntaxCase kSyntax[] = {
    {"Object", R"({"a": [1, -2.5e+3, true, false, null, "x"]})", ""},
    {"NullAlone", "null", ""},
    {"SurroundingSpace", " \t\r\n{}\n ", ""},
    {"Empty", "", "json: offset 0: unexpected end of input, expected a value"},
    {"OnlySpace", "   ", "json: offset 3: unexpected end of input, expected a value"},
    {"TrailingText", R"({"id": "x"} SECRET)", "json: offset 12: expected the end of the input after the value"},
    {"SecondValue", "{} {}", "json: offset 3: expected the end of the input after the value"},
    {"BareWord", "SECRET", "json: offset 0: expected a value"},
    {"MisspeltLiteral", "[trSECRET]", "json: offset 3: expected the literal true"},
    {"CutLiteral", "[nul", "json: offset 4: unexpected end of input, expected the literal null"},
    {"MissingColon", R"({"SECRET" 1})", "json: offset 10: expected ':' after a member name"},
    {"NameNotString", "{SECRET: 1}", "json: offset 1: expected a string for a member name"},
    {"TrailingComma", R"({"a": 1,})", "json: offset 8: expected a string for a member name"},
    {"ListTrailingComma", "[1,]", "json: offset 3: expected a value"},
    {"MissingComma", R"({"a": 1 "b": 2})", "json: offset 8: expected ',' or '}' after an object member"},
    {"ListMissingComma", "[1 2]", "json: offset 3: expected ',' or ']' after a list element"},
    {"UnclosedList", "[1, 2", "json: offset 5: unexpected end of input, expected ',' or ']'"},
    {"UnclosedString", R"(["SECRET)", "json: offset 8: unexpected end of input, expected the end of the string"},
    {"RawLineFeed", "[\"SE\nCRET\"]", "json: offset 4: expected no control character inside a string"},
    {"BadEscape", R"(["SE\xCRET"])", "json: offset 5: expected an escape character (one of \"\\/bfnrtu)"},
    {"ShortUnicodeEscape", R"(["\u12G4"])", "json: offset 6: expected four hexadecimal digits after \\u"},
    {"LeadingZero", "[01]", "json: offset 2: expected ',' or ']' after a list element"},
    {"LonePoint", "[1.]", "json: offset 3: expected a digit after the decimal point"},
    {"EmptyExponent", "[1e]", "json: offset 3: expected a digit of the exponent"},
    {"MinusAlone", "[-]", "json: offset 2: expected a digit"},
    {"PlusSign", "[+1]", "json: offset 1: expected a value"},
    {"TooDeep", std::string(kMaxJSONDepth + 1, '['), "json: offset 512: nesting deeper than 512 levels"},
};

// The lambda names each case after its row; otherwise failures would show only an index.
INSTANTIATE_TEST_SUITE_P(Classic, SyntaxTest, testing::ValuesIn(kSyntax),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the table again with a rule that holds for each failing row, whatever its expected text
// says, so a row edited to include input bytes would still fail here. The parameterised suite is
// registered as Classic/SyntaxTest, which keeps its name apart from this plain one.
TEST(SyntaxTest, NoErrorTextCarriesInputBytes) {
  for (const auto& c : kSyntax) {
    auto r = Parse(c.in);
    if (!r) {
      EXPECT_EQ(r.error().Text().find("SECRET"), std::string::npos) << c.name;
    }
  }
}

TEST(ParseTest, DeepestAllowedNestingReads) {
  // Exactly the limit: 512 nested lists, the innermost empty. Together with the TooDeep row, which
  // has one bracket more, this pins both sides of the boundary.
  std::string s(kMaxJSONDepth, '[');
  s += std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(Parse(s));
}

// The first list covers bytes 1 to 6, so end is 7, and the second list is never read. An element's
// begin leaves out the space before it: the 2 stands at byte 5 and ends at 6.
TEST(ParseTest, FirstValueReportsWhereItEnds) {
  size_t end = 0;
  auto r = ParseFirst(" [1, 2] [3]", &end);
  ASSERT_TRUE(r);
  EXPECT_EQ(end, 7u);
  EXPECT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->begin, 1u);
  EXPECT_EQ(r->items[1].begin, 5u);
  EXPECT_EQ(r->items[1].end, 6u);
}

// json is the input with its quotes, text the bytes expected after decoding.
struct StringCase {
  const char* name;
  std::string json;
  std::string text;
};

class StringReadTest : public testing::TestWithParam<StringCase> {};

TEST_P(StringReadTest, Decodes) {
  auto r = Parse(GetParam().json);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->kind, Kind::String);
  EXPECT_EQ(r->text, GetParam().text);
}

// Raw literals hand their backslashes to the parser, while ordinary ones hold the bytes
// themselves. Literals such as "\xBD" "A" are split because a hex escape takes in every hex digit
// that follows. Malformed input costs one U+FFFD for each byte, so the encoded surrogate ED A0 80
// yields three, while a lone surrogate escape yields one.
INSTANTIATE_TEST_SUITE_P(
    Classic, StringReadTest,
    testing::Values(StringCase{"ShortEscapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                    StringCase{"UnicodeEscape", R"("\u00e9\u003c")", "\xC3\xA9<"},
                    StringCase{"SurrogatePair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
                    StringCase{"LoneHighSurrogate", R"("\ud83dx")", "\xEF\xBF\xBDx"},
                    StringCase{"HighThenNonLow", R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
                    StringCase{"LoneLowSurrogate", R"("\ude00")", "\xEF\xBF\xBD"},
                    StringCase{"InvalidByte", "\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
                    StringCase{"TruncatedSequence", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    StringCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    StringCase{"Overlong", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    StringCase{"ValidFourBytes", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

struct IntCase {
  const char* name;
  std::string json;
  // Looked at only when err is empty.
  int64_t want;
  std::string err;
};

class IntTest : public testing::TestWithParam<IntCase> {};

TEST_P(IntTest, StrictSixtyFourBit) {
  const auto& c = GetParam();
  auto n = Parse(c.json);
  ASSERT_TRUE(n) << n.error().Text();
  // A start value that shows whether the field was touched: NullKeeps expects 7 to remain, and so
  // does each row that fails.
  int64_t v = 7;
  auto err = DecodeInt(*n, v);
  if (c.err.empty()) {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(v, c.want);
  } else {
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(v, 7) << "a failed read leaves the field";
  }
}

// The largest and smallest values stand beside their neighbours just out of range. A reader that
// went through a double would round 9223372036854775807 up to 2^63 and fail Max. The space before
// the quoted number shows that the offset is that of the value, not of the input.
INSTANTIATE_TEST_SUITE_P(
    Classic, IntTest,
    testing::Values(
        IntCase{"Plain", "23", 23, ""}, IntCase{"NegativeZero", "-0", 0, ""},
        IntCase{"Max", "9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
        IntCase{"Min", "-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
        IntCase{"NullKeeps", "null", 7, ""},
        IntCase{"Fraction", "23.0", 0, "json: offset 0: expected a 64-bit integer, found a number with a fraction or an exponent"},
        IntCase{"Exponent", "1e2", 0, "json: offset 0: expected a 64-bit integer, found a number with a fraction or an exponent"},
        IntCase{"TwoToThe63", "9223372036854775808", 0, "json: offset 0: expected a 64-bit integer, found a number out of its range"},
        IntCase{"BelowMin", "-9223372036854775809", 0, "json: offset 0: expected a 64-bit integer, found a number out of its range"},
        IntCase{"Quoted", " \"23\"", 0, "json: offset 1: expected a 64-bit integer, found a string"},
        IntCase{"Flag", "true", 0, "json: offset 0: expected a 64-bit integer, found true or false"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeTest, KindsThatDoNotFit) {
  // The elements begin at bytes 1, 4, 9, 13 and 17, and the first four offsets return in the
  // errors below.
  auto n = Parse(R"([1, "s", {}, [], true])");
  ASSERT_TRUE(n);
  std::string s;
  bool b = false;
  std::vector<std::string> list;
  EXPECT_EQ(DecodeString(n->items[0], s).Text(), "json: offset 1: expected a string, found a number");
  EXPECT_EQ(DecodeBool(n->items[1], b).Text(), "json: offset 4: expected true or false, found a string");
  EXPECT_EQ(DecodeStrings(n->items[2], list).Text(), "json: offset 9: expected a list of strings, found an object");
  // No names and an empty function will do, since the kind is refused before either is used.
  EXPECT_EQ(DecodeObject(n->items[3], {}, {}).Text(), "json: offset 13: expected an object, found a list");
  EXPECT_FALSE(DecodeBool(n->items[4], b));
  // b started out false, so this proves that the value was written.
  EXPECT_TRUE(b);
}

TEST(DecodeTest, NullEmptiesListsAndMapsButKeepsScalars) {
  auto n = Parse("null");
  ASSERT_TRUE(n);
  // Each target starts with content, so that being kept and being emptied can be told apart.
  std::string s = "kept";
  std::vector<std::string> list = {"a"};
  std::map<std::string, Value> m = {{"k", Value::Bool(true)}};
  EXPECT_FALSE(DecodeString(*n, s));
  EXPECT_FALSE(DecodeStrings(*n, list));
  EXPECT_FALSE(DecodeMap(*n, m));
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(m.empty());
}

TEST(DecodeTest, StringListNullElementIsEmptyText) {
  auto n = Parse(R"(["a", null])");
  ASSERT_TRUE(n);
  // Three old entries against two new ones show that the list is replaced whole. The null does not
  // let the old "y" shine through, as the elements are read into fresh strings.
  std::vector<std::string> list = {"x", "y", "z"};
  ASSERT_FALSE(DecodeStrings(*n, list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
}

TEST(DecodeTest, MapKeepsKindsAndLaterDuplicatesWin) {
  auto n = Parse(R"({"s": "t", "b": false, "n": 2.5, "z": null, "l": [1, "x"],
                     "o": {"k": 1, "k": 2}, "s": "u"})");
  ASSERT_TRUE(n);
  // This key does not occur in the input, so it shows that DecodeMap adds to the map and does not
  // clear it first.
  std::map<std::string, Value> m = {{"old", Value::String("kept")}};
  ASSERT_FALSE(DecodeMap(*n, m));
  EXPECT_EQ(m.at("old"), Value::String("kept"));
  // The name s occurs first and last in the input, with other members in between; the nested k
  // below repeats the check one level down.
  EXPECT_EQ(m.at("s"), Value::String("u"));
  EXPECT_EQ(m.at("b"), Value::Bool(false));
  EXPECT_EQ(m.at("n"), Value::Number(2.5));
  EXPECT_EQ(m.at("z"), Value::Null());
  ASSERT_EQ(m.at("l").kind, Kind::List);
  EXPECT_EQ(m.at("l").list[1], Value::String("x"));
  EXPECT_EQ(m.at("o").object.at("k"), Value::Number(2));
}

TEST(DecodeTest, NumbersBeyondDoubleAreRefusedTinyOnesUnderflow) {
  // Both texts parse, because the grammar sets no limit on size; the range matters only once a
  // double is made.
  auto big = Parse(R"({"n": 1e400})");
  auto tiny = Parse(R"({"n": -1e-400})");
  ASSERT_TRUE(big && tiny);
  std::map<std::string, Value> m;
  EXPECT_EQ(DecodeMap(*big, m).Text(), "json: offset 6: expected a number within the range of a double");
  ASSERT_FALSE(DecodeMap(*tiny, m));
  // -0.0 equals 0.0 in this comparison, so the sign needs the check that follows.
  EXPECT_EQ(m.at("n").number, 0.0);
  EXPECT_TRUE(std::signbit(m.at("n").number));
}

TEST(MatchNameTest, ExactWinsOverCaseFold) {
  // The first two names differ only in case. Id equals neither exactly, matches both without
  // regard to case, and so takes the lower index.
  constexpr std::array<std::string_view, 3> names = {"id", "ID", "host"};
  EXPECT_EQ(MatchName("ID", names), 1);
  EXPECT_EQ(MatchName("id", names), 0);
  EXPECT_EQ(MatchName("Id", names), 0);
  EXPECT_EQ(MatchName("HOST", names), 2);
  EXPECT_EQ(MatchName("hostx", names), -1);
  // Only ASCII letters fold.
  EXPECT_EQ(MatchName("h\xC3\x92st", names), -1);
}

struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, ClassicEscapes) { EXPECT_EQ(QuoteString(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Classic, QuoteTest,
    testing::Values(QuoteCase{"Plain", "abc", R"("abc")"},
                    QuoteCase{"QuoteBackslash", "a\"b\\c", R"("a\"b\\c")"},
                    QuoteCase{"ShortControls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
                    QuoteCase{"OtherControls", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
                    QuoteCase{"Html", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
                    QuoteCase{"Separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
                    QuoteCase{"InvalidBytes", "a\xFF\xE2\x82" "b", R"("a\ufffd\ufffd\ufffdb")"},
                    QuoteCase{"ValidUnicode", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
                    QuoteCase{"Slash", "ws://h/p", R"("ws://h/p")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumberTest, ShortestFormThatReadsBack) {
  // The rows straddle both changes of notation: 1e20 and 1e-6 are still written in full, 1e21 and
  // 1e-7 with an exponent. The last two are the smallest subnormal and the largest finite double.
  struct {
    double v;
    const char* text;
  } cases[] = {{0, "0"},          {-0.0, "-0"},          {1, "1"},         {2.5, "2.5"},
               {0.1, "0.1"},      {1e20, "100000000000000000000"},          {1e21, "1e+21"},
               {1e-6, "0.000001"}, {1e-7, "1e-7"},       {1.5e-10, "1.5e-10"}, {-123456.789, "-123456.789"},
               {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.v), c.text);
    auto n = Parse(FormatNumber(c.v));
    ASSERT_TRUE(n);
    Value back;
    ASSERT_FALSE(DecodeValue(*n, back));
    // This comparison cannot tell -0.0 from 0; the sign is pinned by the expected text "-0" above.
    EXPECT_EQ(back.number, c.v) << c.text;
  }
}

TEST(WriterTest, IndentsTwoSpacesAndWritesEmptyContainersInline) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.String("x");
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("list");
  w.BeginList();
  w.Int(-1);
  w.Bool(true);
  w.Null();
  // An empty list as an element gets its own line like any other entry, but opens and closes on
  // that line.
  w.BeginList();
  w.EndList();
  w.EndList();
  w.Key("n");
  w.Number(0.5);
  w.EndObject();
  // The text ends with the closing bracket, without a line feed after it.
  EXPECT_EQ(w.Text(), "{\n"
                      "  \"a\": \"x\",\n"
                      "  \"empty\": {},\n"
                      "  \"list\": [\n"
                      "    -1,\n"
                      "    true,\n"
                      "    null,\n"
                      "    []\n"
                      "  ],\n"
                      "  \"n\": 0.5\n"
                      "}");
}

TEST(WriterTest, FreeValuesSortKeysByBytes) {
  Value v;
  v.kind = Kind::Object;
  // Inserted out of order on purpose of the sort: the bytes 0x42, 0x61, 0x62 and 0xC3 decide, so B
  // comes first and the non-ASCII key last.
  v.object["b"] = Value::Number(1);
  v.object["B"] = Value::Null();
  v.object["\xC3\xA9"] = Value::Bool(false);
  v.object["a"] = Value::String("<");
  Writer w;
  w.Write(v);
  EXPECT_EQ(w.Text(), "{\n  \"B\": null,\n  \"a\": \"\\u003c\",\n  \"b\": 1,\n  \"\xC3\xA9\": false\n}");
  auto n = Parse(w.Text());
  ASSERT_TRUE(n);
  Value back;
  ASSERT_FALSE(DecodeValue(*n, back));
  EXPECT_EQ(back, v);
}

TEST(WriterTest, CheckValueRefusesNonFiniteNumbers) {
  Value v;
  v.kind = Kind::List;
  // The infinity comes second, so the check has to enter the list and go on past a finite element.
  v.list = {Value::Number(1), Value::Number(std::numeric_limits<double>::infinity())};
  EXPECT_EQ(CheckValue(v).Text(), "json: unsupported value: inf");
  EXPECT_FALSE(CheckValue(Value::Number(1)));
}

}  // namespace
}  // namespace json
