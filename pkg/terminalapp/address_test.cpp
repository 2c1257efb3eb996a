/*
 * Checks the address functions through their public interface, mostly with tables of input and
 * expected result. The first tests cover withPort and parseAddress, with error texts compared word
 * for word, so a reworded message has to be changed here too. The target tests then build their
 * values through parseAddress and check the label, the written address and the encryption answer,
 * and a round trip feeds url's text back into the parser. The last test pins down the escaping
 * that quote applies, which the error texts depend on.
 */
#include "pkg/terminalapp/address.hpp"

#include <gtest/gtest.h>

namespace terminalapp {
namespace {

// Error texts embed this list, so it must follow the registry's names and their order exactly.
// prestelplus is missing because offeredList skips it; a newly registered emulation has to be
// added here.
const std::string kOffered = "xterm, vt52, ansi-bbs, ansi-bbs-ice, prestel, minitel, ibm-3278-2, ibm-3179-2";

TEST(WithPort, Table) {
  struct Case {
    // An empty err marks a row that must succeed. The want text can't serve for that, since an
    // empty address with port 23 succeeds and gives an empty result.
    std::string addr, port, want, err;
  };
  // The rows cover a port that is added, repeated or contradicted, for bare hosts and for URLs.
  // "023" against "23" shows that ports are compared as text, and 0, 65535 and 65536 mark the
  // edges of the range.
  std::vector<Case> cases = {
      {"bbs.host", "2323", "bbs.host:2323", ""},
      {"bbs.host:23", "2323", "", "bbs.host:23 gives port 23, and the Port field 2323: give it once"},
      {"bbs.host:2323", "2323", "bbs.host:2323", ""},
      {"telnet://bbs.host", "2323", "telnet://bbs.host:2323", ""},
      {"telnet://bbs.host:23/x?emu=vt52", "23", "telnet://bbs.host:23/x?emu=vt52", ""},
      {"telnet://bbs.host:99", "23", "", "bbs.host:99 gives port 99, and the Port field 23: give it once"},
      {"host:23", "023", "", "host:23 gives port 23, and the Port field 023: give it once"},
      {"  host  ", "", "host", ""},
      {"", "23", "", ""},
      {"::1", "2323", "[::1]:2323", ""},
      {"[::1]", "2323", "[::1]:2323", ""},
      {"host", "abc", "", "port \"abc\" isn't a number from 1 to 65535"},
      {"host", "0", "", "port \"0\" isn't a number from 1 to 65535"},
      {"host", "65536", "", "port \"65536\" isn't a number from 1 to 65535"},
      {"host", "65535", "host:65535", ""},
  };
  for (const Case& c : cases) {
    auto r = withPort(c.addr, c.port);
    if (c.err.empty()) {
      // ASSERT stops the test here, because reading *r from a failed result in the next check
      // would be invalid.
      ASSERT_TRUE(r) << c.addr << " " << c.port << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.addr << " " << c.port;
    } else {
      ASSERT_FALSE(r) << c.addr << " " << c.port << " gave " << *r;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // This case stands outside the table because the rest of the message comes from the URL parser.
  // The fixed start is compared, along with the presence of a cause.
  auto bad = withPort("telnet://ho st", "23");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("the address can't be read: ")) << bad.error().Text();
  EXPECT_TRUE(bad.error().Cause());
}

// The expected fields of a parsed target. Host, port, emulation and the rest are listed one by one
// instead of using a target, so that a failure shows which field differs.
struct Want {
  std::string host;
  int port = 0;
  std::string term = "XTERM-256COLOR", emulation;
  bool fullSpeed = false, tls = false;
  std::string ws;
};
// The arguments that few rows need come last with defaults, so a plain telnet row stops after the
// emulation while a WebSocket row must spell out fs and tls to reach ws.
Want W(std::string host, int port, std::string term, std::string emu, bool fs = false, bool tls = false,
       std::string ws = "") {
  return {std::move(host), port, std::move(term), std::move(emu), fs, tls, std::move(ws)};
}

TEST(ParseAddress, Targets) {
  struct Case {
    std::string addr, emu;
    bool fs;
    Want want;
  };
  // The emu and fs columns stand for the page's choices, and many rows set them apart from the
  // expected result to show which side wins. With prestel chosen, term=ansi-bbs gives ansi-bbs,
  // but term=vt100 leaves prestel. The ws row passes prestel and full speed and expects minitel
  // and false, since WebSocket addresses ignore both.
  std::vector<Case> cases = {
      {"bbs.host", "prestel", false, W("bbs.host", 23, "XTERM-256COLOR", "prestel")},
      {"::1", "xterm", false, W("::1", 23, "XTERM-256COLOR", "xterm")},
      {"[::1]:2323", "xterm", false, W("::1", 2323, "XTERM-256COLOR", "xterm")},
      {"host:", "xterm", false, W("host", 23, "XTERM-256COLOR", "xterm")},
      {"telnets://host", "xterm", false, W("host", 992, "XTERM-256COLOR", "xterm", false, true)},
      {"TELNET://host", "xterm", false, W("host", 23, "XTERM-256COLOR", "xterm")},
      {"telnet://host?term=ansi-bbs", "prestel", false, W("host", 23, "ansi-bbs", "ansi-bbs")},
      {"telnet://host?term=vt100", "prestel", false, W("host", 23, "vt100", "prestel")},
      {"telnet://host?emulation=minitel&term=ansi", "xterm", false, W("host", 23, "ansi", "minitel")},
      {"telnet://host?emu=VT52", "xterm", false, W("host", 23, "XTERM-256COLOR", "vt52")},
      {"telnet://host?fullspeed=maybe", "xterm", true, W("host", 23, "XTERM-256COLOR", "xterm", true)},
      {"telnet://host?fullspeed=YES", "xterm", false, W("host", 23, "XTERM-256COLOR", "xterm", true)},
      {"telnet://host?fullspeed=off", "xterm", true, W("host", 23, "XTERM-256COLOR", "xterm", false)},
      {"telnet://[::1]:2323", "xterm", false, W("::1", 2323, "XTERM-256COLOR", "xterm")},
      {"ws://host/path", "prestel", true, W("host", 80, "XTERM-256COLOR", "minitel", false, false, "ws://host/path")},
      {"wss://host:8443/x?emu=vt52&a=1",
       "prestel",
       false, W("host", 8443, "XTERM-256COLOR", "vt52", false, false, "wss://host:8443/x?a=1")},
      {"WSS://host/", "prestel", false, W("host", 443, "XTERM-256COLOR", "minitel", false, false, "wss://host/")},
  };
  for (const Case& c : cases) {
    auto r = parseAddress(c.addr, c.emu, c.fs);
    ASSERT_TRUE(r) << c.addr << ": " << r.error().Text();
    EXPECT_EQ(r->Host, c.want.host) << c.addr;
    EXPECT_EQ(r->Port, c.want.port) << c.addr;
    EXPECT_EQ(r->Term, c.want.term) << c.addr;
    EXPECT_EQ(r->Emulation, c.want.emulation) << c.addr;
    EXPECT_EQ(r->FullSpeed, c.want.fullSpeed) << c.addr;
    EXPECT_EQ(r->TLS, c.want.tls) << c.addr;
    EXPECT_EQ(r->WebSocket, c.want.ws) << c.addr;
    // Parsing never yields a local shell, as the "local:" prefix is refused.
    EXPECT_FALSE(r->Local) << c.addr;
  }
}

TEST(ParseAddress, Errors) {
  struct Case {
    std::string addr, emu, err;
  };
  // Several rows fix the order of checks as well as the text: ":23" reports the missing name with
  // a valid emulation, but the emulation when that is unknown. The terminal type of 41 characters
  // is one over the limit. The row with a NUL gives its length explicitly, because a plain literal
  // would end at that byte.
  std::vector<Case> cases = {
      {"", "xterm", "type a server name, such as bbs.example.net:6512"},
      {"   ", "xterm", "type a server name, such as bbs.example.net:6512"},
      {"local:zsh", "xterm", "local: isn't a telnet address: choose Command prompt to open a shell here"},
      {"LOCAL:", "xterm", "local: isn't a telnet address: choose Command prompt to open a shell here"},
      {"ssh://host", "xterm", "ssh:// isn't offered here: use a telnet://, telnets://, ws:// or wss:// address"},
      {"host", "nosuch", "there is no \"nosuch\" emulation: choose one of " + kOffered},
      {"telnet://host?emu=cept4", "xterm", "Prestel Plus isn't offered yet: choose one of " + kOffered},
      {"a:b:c", "xterm", "\"a:b:c\" isn't a server name and port: write host:port, or [address]:port for IPv6"},
      {":23", "xterm", "the address has no server name"},
      {"host?emu=bbs", "xterm", "\"host?emu=bbs\" isn't a server name"},
      {"us@host", "xterm", "\"us@host\" isn't a server name"},
      {"host:abc", "xterm", "port \"abc\" isn't a number from 1 to 65535"},
      {"host:0", "xterm", "port \"0\" isn't a number from 1 to 65535"},
      {"host:65536", "xterm", "port \"65536\" isn't a number from 1 to 65535"},
      // Unknown emulation is reported before the missing host.
      {":23", "nosuch", "there is no \"nosuch\" emulation: choose one of " + kOffered},
      // Control characters and white space would reach the resolver.
      {std::string("ho\0st", 5), "xterm", "\"ho\\x00st\" isn't a server name"},
      {"ho\tst", "xterm", "\"ho\\tst\" isn't a server name"},
      {"ho\x7fst", "xterm", "\"ho\\x7fst\" isn't a server name"},
      {"ho\u00a0st", "xterm", "\"ho\\u00a0st\" isn't a server name"},
      {"ho\u3000st", "xterm", "\"ho\\u3000st\" isn't a server name"},
      // So does malformed UTF-8: an overlong space, a sequence cut short.
      {"ho\xc0\xa0st", "xterm", "\"ho\\xc0\\xa0st\" isn't a server name"},
      {"ho\xe2\x80st", "xterm", "\"ho\\xe2\\x80st\" isn't a server name"},
      // The terminal type goes to the host as it is.
      {"telnet://host?term=vt100%0d%0a", "xterm",
       "the terminal type \"vt100\\r\\n\" can't be sent: use up to 40 printable ASCII characters, such as "
       "xterm-256color"},
      {"telnet://host?term=" + std::string(41, 'x'), "xterm",
       "the terminal type \"" + std::string(41, 'x') +
           "\" can't be sent: use up to 40 printable ASCII characters, such as xterm-256color"},
  };
  for (const Case& c : cases) {
    auto r = parseAddress(c.addr, c.emu, false);
    ASSERT_FALSE(r) << c.addr << " parsed";
    // The comparison covers the whole text, including how quote writes the offending bytes, so a
    // change in its escaping shows up here as well.
    EXPECT_EQ(r.error().Text(), c.err) << c.addr;
  }
  // A space inside a URL fails in the URL parser, whereas a bare host holding one gets as far as
  // the host check. The parser's own words are not compared.
  auto r = parseAddress("telnet://ho st", "xterm", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("the address can't be read: ")) << r.error().Text();
}

TEST(Target, LabelURLEncrypted) {
  // The helper uses EXPECT because ASSERT returns without a value and can't be used in a function
  // that returns one. If parsing fails, a default target stands in so that the table can still be
  // built.
  auto t = [](std::string a, std::string emu = "xterm", bool fs = false) {
    auto r = parseAddress(a, emu, fs);
    EXPECT_TRUE(r) << a;
    return r.value_or(target{});
  };
  struct Case {
    target t;
    std::string label, url;
    bool enc;
  };
  // Filled in by hand because parseAddress refuses "local:" addresses. Host stays empty and Port
  // 0, which is where the label "telnet :0" in the table comes from.
  target local;
  local.Local = shellChoice{"Zsh", {"/bin/zsh", "-l"}};
  local.Emulation = "xterm";
  // The url column shows what is left out: xterm, normal speed and the default terminal type,
  // which is matched without regard to case, so term=xterm-256color disappears. The two WebSocket
  // rows with emu=vt52 show the key joined with "&" after an existing query and with "?"
  // otherwise.
  std::vector<Case> cases = {
      {t("host"), "telnet host:23", "telnet://host:23", false},
      {t("host", "prestel", true), "telnet host:23", "telnet://host:23?emulation=prestel&fullspeed=1", false},
      {t("telnets://host"), "telnet host:992 over TLS", "telnets://host:992", true},
      {t("::1"), "telnet [::1]:23", "telnet://[::1]:23", false},
      {t("telnet://h?term=vt100"), "telnet h:23", "telnet://h:23?term=vt100", false},
      {t("telnet://h?term=xterm-256color"), "telnet h:23", "telnet://h:23", false},
      {t("ws://host/path"), "ws://host/path", "ws://host/path", false},
      {t("ws://host/p?a=1&emu=vt52"), "ws://host/p?a=1", "ws://host/p?a=1&emulation=vt52", false},
      {t("wss://host/p?emu=vt52"), "wss://host/p", "wss://host/p?emulation=vt52", true},
      {local, "telnet :0", "local:zsh", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.label(), c.label);
    EXPECT_EQ(c.t.url(), c.url);
    EXPECT_EQ(c.t.encrypted(), c.enc) << c.url;
  }
  // The parser returns the scheme in lower case, so an upper-case one has to be set directly to
  // test that encrypted ignores case.
  target upper;
  upper.WebSocket = "WSS://host/";
  EXPECT_TRUE(upper.encrypted());
}

// Every address the parser accepts, written back with url, parses to the
// same target.
TEST(Target, URLRoundTrip) {
  // The second and third values are the page's choices for the first parse. Rows such as "host"
  // with prestel and full speed check that url writes those choices into the address, where the
  // second parse must find them.
  std::vector<std::tuple<std::string, std::string, bool>> inputs = {
      {"host", "xterm", false},
      {"host", "prestel", true},
      {"bbs.example.net:6512", "minitel", false},
      {"telnets://host", "vt52", false},
      {"telnets://host:2000?fullspeed=1", "ansi-bbs-ice", false},
      {"::1", "xterm", false},
      {"[fe80::1]:2323", "ibm-3278-2", true},
      {"telnet://host?term=vt100&emu=ansi-bbs", "xterm", false},
      {"telnet://host?term=ibm-3179-2", "xterm", false},
      {"ws://host/path", "prestel", false},
      {"ws://host:8080/p?x=1&emu=vt52", "prestel", false},
      {"wss://host/?emulation=prestel", "xterm", false},
  };
  for (auto& [a, emu, fs] : inputs) {
    auto t = parseAddress(a, emu, fs);
    ASSERT_TRUE(t) << a << ": " << t.error().Text();
    // The page's choices play no part once the address names them.
    auto back = parseAddress(t->url(), "xterm", false);
    ASSERT_TRUE(back) << t->url() << ": " << back.error().Text();
    // The defaulted operator== compares every member, so a field added to target joins this check
    // without a change here.
    EXPECT_EQ(*back, *t) << a << " -> " << t->url();
  }
}

TEST(Quote, GoStyle) {
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("é"), "\"é\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  // Each byte of malformed UTF-8 is escaped, whatever value its bits spell:
  // an overlong NUL, a surrogate, a value past U+10FFFF, a cut sequence.
  EXPECT_EQ(quote("\xe0\x80\x80"), R"("\xe0\x80\x80")");
  // These bytes would spell U+D800, a surrogate, which is not valid in UTF-8. The next line would
  // spell U+110000, one past the last code point.
  EXPECT_EQ(quote("\xed\xa0\x80"), R"("\xed\xa0\x80")");
  EXPECT_EQ(quote("\xf4\x90\x80\x80"), R"("\xf4\x90\x80\x80")");
  // The literal is split because A is a hex digit and would otherwise be read as part of the \x82
  // escape. The expected text shows that the valid A after the cut sequence is kept.
  EXPECT_EQ(quote("\xe2\x82" "A"), R"("\xe2\x82A")");
  // The emoji is copied as it is, while the zero-width space after it is a format character and
  // gets escaped.
  EXPECT_EQ(quote("\U0001F600\u200b"), "\"\U0001F600\\u200b\"");
}

}  // namespace
}  // namespace terminalapp
