#include "pkg/telnetrec/shared.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "pkg/base/quote.hpp"
#include "pkg/telnetrec/accessors.hpp"
#include "pkg/telnetrec/testsupport/golden.hpp"

namespace telnetrec {
namespace {

}  // namespace

void PrintTo(const Shared& s, std::ostream* os) {
  *os << "{Name " << base::Quote(s.Name) << ", Host " << base::Quote(s.Host) << ", Port " << s.Port << ", Emulation "
      << base::Quote(s.Emulation) << ", FullSpeed " << s.FullSpeed << ", WebSocket " << base::Quote(s.WebSocket)
      << ", TLS " << s.TLS << "}";
}

namespace {

const std::string kNot = "this isn't a shared Quindle - Terminal connection";

std::string hexOf(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

TEST(LinkTest, ExampleComesOutByteForByte) {
  Shared s{.Name = "My BBS", .Host = "192.0.2.10", .Port = 2323, .Emulation = "ansi-bbs", .FullSpeed = true};
  EXPECT_EQ(s.Link(),
            "quindle-terminal://connect?emulation=ansi-bbs&fullspeed=1&host=192.0.2.10&name=My+BBS&port=2323");
  s = Shared{.Host = "192.0.2.10", .WebSocket = "ws://192.0.2.10/bbs"};
  EXPECT_EQ(s.Link(), "quindle-terminal://connect?host=192.0.2.10&websocket=ws%3A%2F%2F192.0.2.10%2Fbbs");
}

TEST(LinkTest, DefaultPortAndTLSAreWrittenAsTheyMean) {
  EXPECT_EQ((Shared{.Host = "h", .Port = 992, .TLS = true}).Link(), "quindle-terminal://connect?host=h&tls=1");
  EXPECT_EQ((Shared{.Host = "h", .Port = 23, .TLS = true}).Link(), "quindle-terminal://connect?host=h&port=23&tls=1");
  EXPECT_EQ((Shared{.Host = "h", .Port = 23}).Link(), "quindle-terminal://connect?host=h");
}

struct NameCase {
  const char* label;
  std::string name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class LinkNameTest : public ::testing::TestWithParam<NameCase> {};

// The reference is python's quote_plus with nothing kept safe, which also
// gives the example link above.
TEST_P(LinkNameTest, EscapedAsPythonQuotePlus) {
  std::string want = testing::RunPython(
      "import sys; from urllib.parse import quote_plus; print(quote_plus(bytes.fromhex(sys.argv[1]), safe=\"\"), end=\"\")",
      "", hexOf(GetParam().name));
  EXPECT_EQ(queryEscape(GetParam().name), want);
}

TEST_P(LinkNameTest, ReadsBackAsItsCanonicalForm) {
  Shared s{.Name = GetParam().name, .Host = "bbs.example.org", .Emulation = "VT100"};
  auto back = ParseSharedLink(s.Link());
  if (auto err = s.Check()) {
    // A NUL can't be shown: the link reads as the check refuses it.
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().Text(), kNot + ": " + err.Text());
    return;
  }
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s.canonical());
}

INSTANTIATE_TEST_SUITE_P(Names, LinkNameTest,
                         ::testing::Values(NameCase{"Space", "My BBS"}, NameCase{"Ampersand", "a&b"},
                                           NameCase{"Equals", "a=b"}, NameCase{"Plus", "a+b"},
                                           NameCase{"Percent", "100%"}, NameCase{"Tilde", "~home"},
                                           NameCase{"Slash", "a/b"}, NameCase{"EAcute", "caf\xC3\xA9"},
                                           NameCase{"Nul", std::string("a\0b", 3)},
                                           NameCase{"Kept", "Az09-_.~"}, NameCase{"Emoji", "\xF0\x9F\x98\x80"}),
                         [](const auto& info) { return std::string(info.param.label); });

struct RoundCase {
  const char* label;
  Shared s;
};

void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.label; }

class RoundTripTest : public ::testing::TestWithParam<RoundCase> {};

// Both forms leave the default port out, so it reads back as 0.
TEST_P(RoundTripTest, LinkAndFileGiveTheCanonicalForm) {
  const Shared& s = GetParam().s;
  Shared want = s.canonical();
  if (want.Port == want.defaultPort()) want.Port = 0;
  auto fromLink = ParseSharedLink(s.Link());
  ASSERT_TRUE(fromLink) << fromLink.error().Text();
  EXPECT_EQ(*fromLink, want);
  auto file = s.File();
  ASSERT_TRUE(file) << file.error().Text();
  auto fromFile = ParseSharedFile(*file);
  ASSERT_TRUE(fromFile) << fromFile.error().Text();
  EXPECT_EQ(*fromFile, want);
}

INSTANTIATE_TEST_SUITE_P(
    Shares, RoundTripTest,
    ::testing::Values(RoundCase{"HostOnly", {.Host = "bbs.example.org"}},
                      RoundCase{"Everything", {.Name = "My BBS", .Host = "192.0.2.10", .Port = 2323, .Emulation = "ansi-bbs", .FullSpeed = true}},
                      RoundCase{"AliasInCapitals", {.Host = "h", .Emulation = "CEPT3"}},
                      RoundCase{"XtermBecomesEmpty", {.Host = "h", .Emulation = "vt100"}},
                      RoundCase{"TLSDefaultPort", {.Host = "h", .Port = 992, .TLS = true}},
                      RoundCase{"TLSOnTelnetPort", {.Host = "h", .Port = 23, .TLS = true}},
                      RoundCase{"IPv6", {.Host = "::1", .Port = 2323}},
                      RoundCase{"WebSocketKeepsXterm", {.Host = "h", .Emulation = "xterm", .WebSocket = "ws://h/x?emulation=xterm&a=1"}},
                      RoundCase{"WebSocketNoEmulation", {.Host = "Bbs.Example.org", .WebSocket = "wss://bbs.example.org:8443/"}}),
    [](const auto& info) { return std::string(info.param.label); });

// A share file holding one record; `inner` goes inside the record object.
std::string fileOf(const std::string& inner) {
  return R"([{"id": "x", "provider": "telnet", "endpoint": {"host": "bbs.example.org"}, "auth": {"method": "none"})" +
         (inner.empty() ? "" : ", " + inner) + "}]";
}

struct FileCase {
  const char* label;
  std::string data;
  std::string err;  // "" when it reads
  Shared want = {};
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.label; }

class ShareFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(ShareFileTest, ReadsOrRefusesAsNotShared) {
  const auto& c = GetParam();
  auto r = ParseSharedFile(c.data);
  if (c.err.empty()) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), c.err);
  EXPECT_TRUE(base::Is(r.error(), ErrNotShared));
}

std::string padded(size_t size) {
  std::string s = fileOf("");
  s.resize(size, ' ');
  return s;
}

const FileCase kFiles[] = {
    {"Plain", fileOf(""), "", {.Host = "bbs.example.org"}},
    {"Exactly64KiB", padded(65536), "", {.Host = "bbs.example.org"}},
    {"OneByteMore", padded(65537), kNot + ": the file is bigger than 64 KiB"},
    {"EmptyList", "[]", kNot + ": it holds 0 connections, not one"},
    {"NullIsEmptyList", "null", kNot + ": it holds 0 connections, not one"},
    {"TwoRecords", "[" + fileOf("").substr(1, fileOf("").size() - 2) + ", {}]", kNot + ": it holds 2 connections, not one"},
    {"NotJSON", "hello", kNot + ": json: offset 0: expected a value"},
    {"ObjectNotList", "{}", kNot + ": json: offset 0: expected a list, found an object"},
    {"MoreAfter", fileOf("") + " []", kNot + ": there is more after the connection"},
    {"GarbageAfter", fileOf("") + "x", kNot + ": there is more after the connection"},
    {"SpaceAfter", fileOf("") + "\n\t ", "", {.Host = "bbs.example.org"}},
    {"BadRecord", R"([{"id": "x", "provider": "telnet"}])", kNot + ": endpoint host is required"},
    {"RecordSyntax", R"([{"id": 1}])", kNot + ": failed to parse connection record JSON: json: offset 8: expected a string, found a number"},
    {"Sftp", R"([{"id": "x", "provider": "sftp", "endpoint": {"host": "h"}}])",
     kNot + ": it is a sftp connection, not a telnet terminal"},
    {"TelnetInFISHMode", fileOf(R"("custom": {"mode": "FISH"})"), kNot + ": it is a telnet connection, not a telnet terminal"},
    {"FishOverTelnet", R"([{"id": "x", "provider": "fish", "endpoint": {"host": "h"}, "custom": {"transport": "Telnet"}}])",
     kNot + ": it is a fish connection, not a telnet terminal"},
    {"TLSDefaultPort", fileOf(R"("tls": {"mode": "TLS"}, "endpoint": {"port": 992})"), "",
     {.Host = "bbs.example.org", .TLS = true}},
    {"TelnetDefaultPort", fileOf(R"("endpoint": {"port": 23})"), "", {.Host = "bbs.example.org"}},
    {"TelnetPortWithTLS", fileOf(R"("endpoint": {"port": 23}, "tls": {"mode": " telnets "})"), "",
     {.Host = "bbs.example.org", .Port = 23, .TLS = true}},
    {"FieldsRead", fileOf(R"("display_name": "Name", "custom": {"emulation": " Prestel ", "full_speed": true, "websocket": "ws://bbs.example.org/v"}, "endpoint": {"user": "ignored"})"),
     "", {.Name = "Name", .Host = "bbs.example.org", .Emulation = "prestel", .FullSpeed = true, .WebSocket = "ws://bbs.example.org/v"}},
    {"FullSpeedOnlyAsFlag", fileOf(R"("custom": {"full_speed": "true"})"), "", {.Host = "bbs.example.org"}},
    {"PrestelPlusIsKept", fileOf(R"("custom": {"emulation": "prestelplus"})"), "",
     {.Host = "bbs.example.org", .Emulation = "prestelplus"}},
    {"CheckFails", fileOf(R"("endpoint": {"host": "a..b"})"), kNot + ": \"a..b\" isn't a host name"},
    {"UnknownEmulation", fileOf(R"("custom": {"emulation": "nope"})"), kNot + ": there is no emulation \"nope\""},
};

INSTANTIATE_TEST_SUITE_P(Files, ShareFileTest, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.label); });

struct LinkCase {
  const char* label;
  std::string link;
  std::string err;  // "" when it reads; "=" for ErrNotShared itself
  Shared want = {};
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

class ShareLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ShareLinkTest, ReadsOrRefusesAsNotShared) {
  const auto& c = GetParam();
  auto r = ParseSharedLink(c.link);
  if (c.err.empty()) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotShared));
  if (c.err == "=") {
    EXPECT_TRUE(r.error() == ErrNotShared) << r.error().Text();
  } else {
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

const std::string kL = "quindle-terminal://connect?host=h";

const LinkCase kLinks[] = {
    {"Plain", kL, "", {.Host = "h"}},
    {"CapitalSchemeAndHost", "QUINDLE-TERMINAL://CONNECT?host=h", "", {.Host = "h"}},
    {"HostWithPort", "quindle-terminal://connect:80?host=h", "="},
    {"OtherScheme", "telnet://connect?host=h", "="},
    {"OtherHost", "quindle-terminal://open?host=h", "="},
    {"NoURL", "just text", "="},
    {"ControlCharacter", "quindle-terminal://connect?host=h\n", "="},
    {"Opaque", "quindle-terminal:connect?host=h", "="},
    {"BadPathEscape", "quindle-terminal://connect/%zz?host=h", "="},
    {"TooLong", kL + "&x=" + std::string(4096 - kL.size() - 2, 'a'), kNot + ": the link is too long"},
    {"LongestRead", kL + "&x=" + std::string(4096 - kL.size() - 3, 'a'), "", {.Host = "h"}},
    {"FullSpeedSpelledOut", kL + "&fullspeed=true", "", {.Host = "h"}},
    {"FullSpeedOne", kL + "&fullspeed=1&tls=1", "", {.Host = "h", .FullSpeed = true, .TLS = true}},
    {"TLSTrueIsOff", kL + "&tls=true", "", {.Host = "h"}},
    {"EmptyPort", kL + "&port=", "", {.Host = "h"}},
    {"SignedPort", kL + "&port=%2B2323", "", {.Host = "h", .Port = 2323}},
    {"PortNotNumber", kL + "&port=80x", kNot + ": the port \"80x\" isn't a number"},
    {"PortSignAlone", kL + "&port=-", kNot + ": the port \"-\" isn't a number"},
    {"PortBeyond64Bits", kL + "&port=9223372036854775808", kNot + ": the port \"9223372036854775808\" isn't a number"},
    {"PortOutOfRange", kL + "&port=70000", kNot + ": the port 70000 isn't one"},
    {"FirstValueCounts", kL + "&host=other&name=a&name=b", "", {.Name = "a", .Host = "h"}},
    {"BadPairSkipped", kL + "&name=%zz&name=b", "", {.Name = "b", .Host = "h"}},
    {"SemicolonPairSkipped", kL + "&name=a;b&name=c", "", {.Name = "c", .Host = "h"}},
    {"VT100Telnet", kL + "&emulation=VT100", "", {.Host = "h"}},
    {"VT100WebSocket", kL + "&emulation=VT100&websocket=ws%3A%2F%2Fh%2F", "",
     {.Host = "h", .Emulation = "xterm", .WebSocket = "ws://h/"}},
    {"NoHost", "quindle-terminal://connect?name=x", kNot + ": there is no host"},
    {"FragmentIgnored", kL + "#frag", "", {.Host = "h"}},
};

INSTANTIATE_TEST_SUITE_P(Links, ShareLinkTest, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.label); });

struct CheckCase {
  const char* label;
  Shared s;
  std::string err;  // "" when accepted
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, AcceptsOrNamesTheFault) {
  auto err = GetParam().s.Check();
  EXPECT_EQ(err.Text(), GetParam().err);
}

std::string hostOf(size_t n) {
  // Labels of 63 letters joined by dots, cut to n bytes (never ending in a dot).
  std::string h;
  while (h.size() < n) {
    if (!h.empty()) h += '.';
    h += std::string(63, 'a');
  }
  h.resize(n);
  if (h.back() == '.') h.back() = 'b';
  return h;
}

std::string codePoints(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

Shared onHost(std::string host) { return Shared{.Host = std::move(host)}; }
Shared withName(std::string name) { return Shared{.Name = std::move(name), .Host = "h"}; }
Shared withWS(std::string ws, std::string host = "h") { return Shared{.Host = std::move(host), .WebSocket = std::move(ws)}; }

const CheckCase kChecks[] = {
    {"HostName", onHost("bbs.example.org"), ""},
    {"HostIPv4", onHost("192.0.2.10"), ""},
    {"HostIPv6", onHost("::1"), ""},
    {"HostMappedIPv4", onHost("::ffff:192.0.2.1"), ""},
    {"HostEmpty", onHost(""), "there is no host"},
    {"HostBracketed", onHost("[::1]"), "\"[::1]\" isn't a host name"},
    {"HostZone", onHost("fe80::1%eth0"), "\"fe80::1%eth0\" isn't a host name"},
    {"HostTwoDots", onHost("a..b"), "\"a..b\" isn't a host name"},
    {"HostLeadingHyphen", onHost("-a"), "\"-a\" isn't a host name"},
    {"HostTrailingHyphen", onHost("a-.b"), "\"a-.b\" isn't a host name"},
    {"HostTrailingDot", onHost("a."), "\"a.\" isn't a host name"},
    {"HostUnderscore", onHost("a_b"), "\"a_b\" isn't a host name"},
    {"HostNonASCII", onHost("caf\xC3\xA9"), "\"caf\xC3\xA9\" isn't a host name"},
    {"HostLabel64", onHost(std::string(64, 'a')), "\"" + std::string(64, 'a') + "\" isn't a host name"},
    {"Host253", onHost(hostOf(253)), ""},
    {"Host254", onHost(hostOf(254)), "the host name is longer than 253 characters"},
    // glibc's resolver reads these as 127.0.0.1 and 8.0.0.1.
    {"HostIPv4AsOneNumber", onHost("2130706433"), "\"2130706433\" isn't a host name"},
    {"HostIPv4Octal", onHost("010.0.0.1"), "\"010.0.0.1\" isn't a host name"},
    {"HostIPv4Short", onHost("127.1"), "\"127.1\" isn't a host name"},
    {"HostIPv4Hex", onHost("0x7f.1"), "\"0x7f.1\" isn't a host name"},
    {"HostNumericNotAddress", onHost("1.2.3.4.5"), ""},
    {"PortNegative", Shared{.Host = "h", .Port = -1}, "the port -1 isn't one"},
    {"Port65536", Shared{.Host = "h", .Port = 65536}, "the port 65536 isn't one"},
    {"Name80", withName(codePoints(80)), ""},
    {"Name81", withName(codePoints(81)), "the name is longer than 80 characters"},
    {"Name80InvalidBytes", withName(std::string(80, '\xFF')), ""},
    {"Name81InvalidBytes", withName(std::string(81, '\xFF')), "the name is longer than 80 characters"},
    {"NameTab", withName("a\tb"), "the name holds a character that can't be shown (U+0009)"},
    {"NameLineFeed", withName("a\n"), "the name holds a character that can't be shown (U+000A)"},
    {"NameNoBreakSpace", withName("a\xC2\xA0" "b"), "the name holds a character that can't be shown (U+00A0)"},
    {"NameZeroWidthJoiner", withName("a\xE2\x80\x8D"), "the name holds a character that can't be shown (U+200D)"},
    {"NameSymbolsAndMarks", withName("\xE2\x82\xAC e\xCC\x81 \xF0\x9F\x98\x80 \xE2\x80\x94"), ""},
    {"EmulationAlias", Shared{.Host = "h", .Emulation = "Viewdata"}, ""},
    {"EmulationUnknown", Shared{.Host = "h", .Emulation = "vt220x"}, "there is no emulation \"vt220x\""},
    {"WebSocketOnSameHostOtherCase", withWS("ws://H/bbs"), ""},
    {"WebSocketIPv6", withWS("ws://[::1]:8080/", "::1"), ""},
    {"WebSocketWithTLS", Shared{.Host = "h", .WebSocket = "wss://h/", .TLS = true},
     "a WebSocket connection isn't telnet over TLS: use a wss:// address"},
    {"WebSocketUser", withWS("ws://user@h/"), "the WebSocket address holds a user name or password"},
    {"WebSocketPassword", withWS("ws://user:pw@h/"), "the WebSocket address holds a user name or password"},
    {"WebSocketOtherHost", withWS("ws://other/"), "the WebSocket address is on \"other\", not the host \"h\""},
    {"WebSocket2048", withWS("ws://h/" + std::string(2048 - 7, 'a')), ""},
    {"WebSocket2049", withWS("ws://h/" + std::string(2049 - 7, 'a')), "the WebSocket address is longer than 2048 characters"},
    {"WebSocketControl", withWS("ws://h/\x01"), "the WebSocket address holds a space or a control character"},
    {"WebSocketSpace", withWS("ws://h/ a"), "the WebSocket address holds a space or a control character"},
    {"WebSocketDelete", withWS("ws://h/\x7f"), "the WebSocket address holds a space or a control character"},
    {"WebSocketNotWS", withWS("http://h/"), "http:// isn't a WebSocket address: use ws:// or wss://"},
    {"WebSocketUnknownEmulation", withWS("ws://h/?emulation=nope"), "there is no emulation \"nope\""},
    {"WebSocketBadHost", withWS("ws://a_b/", "a_b"), "\"a_b\" isn't a host name"},
    {"WebSocketNumericHost", withWS("ws://2130706433/", "2130706433"), "\"2130706433\" isn't a host name"},
};

INSTANTIATE_TEST_SUITE_P(Checks, CheckTest, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(RecordTest, IdentifiersAreRandomAndWellFormed) {
  Shared s{.Host = "h"};
  std::set<std::string> ids;
  const std::regex form("shared-[0-9a-f]{12}");
  for (int i = 0; i < 2; ++i) {
    auto id = s.Record().ID;
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST(RecordTest, CarriesOnlyTheSharedFields) {
  auto r = Shared{.Host = "h", .Port = 992, .TLS = true}.Record();
  EXPECT_EQ(r.Endpoint.Port, 0);
  ASSERT_TRUE(r.TLSOptions);
  EXPECT_EQ(*r.TLSOptions, TLSOptions{.Mode = "implicit"});
  EXPECT_EQ(r.Provider, "telnet");
  EXPECT_EQ(r.Auth, AuthBindings{.Method = "none"});
  EXPECT_TRUE(r.Custom.empty());

  r = Shared{.Host = "h", .Port = 23, .TLS = true}.Record();
  EXPECT_EQ(r.Endpoint.Port, 23);

  r = Shared{.Name = "n", .Host = "h", .Emulation = "xterm", .FullSpeed = true, .WebSocket = " ws://h/ "}.Record();
  EXPECT_FALSE(r.TLSOptions);
  EXPECT_EQ(r.DisplayName, "n");
  EXPECT_EQ(r.Custom.at("emulation"), json::Value::String("xterm"));
  EXPECT_EQ(r.Custom.at("websocket"), json::Value::String("ws://h/"));
  EXPECT_EQ(r.Custom.at("full_speed"), json::Value::Bool(true));
}

TEST(FileTest, GoldenShareFile) {
  Shared s{.Name = "My <BBS>", .Host = "bbs.example.org", .Port = 2323, .Emulation = "ansi-bbs", .FullSpeed = true};
  auto file = s.File();
  ASSERT_TRUE(file);
  // The identifier is random: the golden file holds zeros in its place.
  std::string f = std::regex_replace(*file, std::regex("shared-[0-9a-f]{12}"), "shared-000000000000");
  testing::ExpectGolden("share.qdterminal", f);
  EXPECT_TRUE(f.starts_with("[\n  {\n    \"id\""));
  EXPECT_TRUE(f.ends_with("\n  }\n]"));
}

TEST(FileTest, RefusesWhatCheckRefuses) {
  auto f = Shared{.Host = "a..b"}.File();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "\"a..b\" isn't a host name");
}

TEST(AccessorTest, NullRecordReadsAsEmptyAndSettersDoNothing) {
  EXPECT_FALSE(IsTelnet(nullptr));
  EXPECT_FALSE(IsTelnetFISH(nullptr));
  EXPECT_EQ(TelnetEmulation(nullptr), "");
  EXPECT_EQ(WebSocketURL(nullptr), "");
  EXPECT_EQ(WebSocketEmulation(nullptr), "minitel");
  EXPECT_FALSE(TelnetTLS(nullptr));
  EXPECT_EQ(TelnetPort(nullptr), 23);
  SetTelnetEmulation(nullptr, "vt52");
  SetWebSocket(nullptr, "ws://h/", "x");
  SetTelnetTLS(nullptr, true);
  auto o = TelnetTLSOptions(nullptr);
  EXPECT_TRUE(o.CAFiles.empty());
}

TEST(AccessorTest, EmulationAndWebSocket) {
  ConnectionRecord r;
  SetTelnetEmulation(&r, " VT52 ");
  EXPECT_EQ(r.Custom.at("emulation"), json::Value::String("vt52"));
  SetTelnetEmulation(&r, "XTERM");
  EXPECT_TRUE(r.Custom.empty());

  SetWebSocket(&r, " ws://h/?emu=prestel ", "Xterm");
  EXPECT_EQ(WebSocketURL(&r), "ws://h/?emu=prestel");
  EXPECT_EQ(TelnetEmulation(&r), "xterm");
  SetWebSocket(&r, "ws://h/?emu=prestel", "");
  EXPECT_EQ(TelnetEmulation(&r), "");
  EXPECT_EQ(WebSocketEmulation(&r), "prestel");
  SetWebSocketURL(&r, "ws://h/");
  EXPECT_EQ(WebSocketEmulation(&r), "minitel");
  SetWebSocket(&r, "  ", "xterm");
  EXPECT_TRUE(r.Custom.empty());

  // A value of another kind counts as absent.
  r.Custom["emulation"] = json::Value::Number(1);
  EXPECT_EQ(TelnetEmulation(&r), "");
}

TEST(AccessorTest, TLSAndPort) {
  ConnectionRecord r;
  r.TLSOptions = TLSOptions{.Mode = " Implicit "};
  EXPECT_TRUE(TelnetTLS(&r));
  EXPECT_EQ(TelnetPort(&r), 992);
  r.Endpoint.Port = 2323;
  EXPECT_EQ(TelnetPort(&r), 2323);
  SetTelnetTLS(&r, false);
  EXPECT_FALSE(r.TLSOptions);

  r.TLSOptions = TLSOptions{.Mode = "tls", .ServerName = "s", .CAFiles = {"a.pem"}, .InsecureSkipVerify = true};
  SetTelnetTLS(&r, false);
  ASSERT_TRUE(r.TLSOptions) << "kept for its other settings";
  EXPECT_EQ(r.TLSOptions->Mode, "");
  SetTelnetTLS(&r, true);
  EXPECT_EQ(r.TLSOptions->Mode, "implicit");

  r.Trust.RootCAFiles = {"root.pem"};
  r.Auth.ClientCertFile = "c.pem";
  r.Auth.ClientKeyFile = "c.key";
  auto o = TelnetTLSOptions(&r);
  EXPECT_TRUE(o.SkipVerify);
  EXPECT_EQ(o.ServerName, "s");
  EXPECT_EQ(o.CAFiles, (std::vector<std::string>{"a.pem", "root.pem"}));
  EXPECT_EQ(o.ClientCertFile, "c.pem");
  EXPECT_EQ(o.ClientKeyFile, "c.key");
  EXPECT_FALSE(o.UseSystemRoots.has_value());
}

TEST(AccessorTest, TelnetAndFISH) {
  struct {
    const char* provider;
    const char* key;
    const char* value;
    bool telnet, fish;
  } cases[] = {{" Telnet ", nullptr, nullptr, true, false}, {"telnet", "mode", "FISH", true, true},
               {"fish", "transport", "Telnet", true, true},  {"fish", nullptr, nullptr, false, false},
               {"sftp", "transport", "telnet", false, false}, {"telnet", "mode", "tls", true, false}};
  for (const auto& c : cases) {
    ConnectionRecord r;
    r.Provider = c.provider;
    if (c.key) r.Custom[c.key] = json::Value::String(c.value);
    EXPECT_EQ(IsTelnet(&r), c.telnet) << c.provider;
    EXPECT_EQ(IsTelnetFISH(&r), c.fish) << c.provider;
  }
}

}  // namespace
}  // namespace telnetrec
