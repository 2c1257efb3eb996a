#include "pkg/telnetrec/record.hpp"

#include <gtest/gtest.h>

#include "pkg/telnetrec/testsupport/golden.hpp"

namespace telnetrec {
namespace {

using testing::ExpectGolden;

ConnectionRecord minimal() {
  ConnectionRecord r;
  r.ID = "conn-1";
  r.Provider = "telnet";
  r.Endpoint.Host = "bbs.example.org";
  r.Auth.Method = "none";
  return r;
}

ConnectionRecord full() {
  ConnectionRecord r;
  r.ID = "conn-full";
  r.DisplayName = "Everything";
  r.Provider = "sftp";
  r.Endpoint = {"host.example.org", 2222, "alice", "/srv", true, true, true};
  r.Auth = {"password", "pw", "key", "pass", "cert", "token", "oauth", "client.pem", "client.key", true};
  r.Trust = {"known_hosts", "host_ca.pem", {"a.pem", "b.pem"}, "AB:CD"};
  r.SSHOptions = SSHOptions{30, 15, 3, true, "alias", "jump", "nc %h %p", {"aes256-gcm"}, {"hmac-sha2-256"},
                            {"curve25519-sha256"}, {"ssh-ed25519"}, true, true, true};
  r.TLSOptions = TLSOptions{"implicit", "tls.example.org", true, {"ca.pem"}, true, "1.2"};
  r.FTPOptions = FTPOptions{60, true, true, 4};
  json::Value obj;
  obj.kind = json::Kind::Object;
  obj.object["z"] = json::Value::Number(-0.000000125);
  obj.object["a"] = json::Value::Null();
  json::Value list;
  list.kind = json::Kind::List;
  list.list = {json::Value::String("x"), json::Value::Number(1e21), json::Value::Bool(false)};
  r.Custom = {{"emulation", json::Value::String("prestel")},
              {"full_speed", json::Value::Bool(true)},
              {"ratio", json::Value::Number(2.5)},
              {"nothing", json::Value::Null()},
              {"list", list},
              {"object", obj}};
  return r;
}

struct GoldenCase {
  const char* name;
  ConnectionRecord (*make)();
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class RecordGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(RecordGoldenTest, WritesTheFileAndReadsItBack) {
  ConnectionRecord r = GetParam().make();
  auto json = r.JSON();
  ASSERT_TRUE(json) << json.error().Text();
  ExpectGolden(std::string(GetParam().name) + ".json", *json);
  auto back = ParseConnectionRecord(*json);
  ASSERT_TRUE(back) << back.error().Text();
  // Strings come back as valid UTF-8 (U+FFFD in place of bad bytes), so a
  // second round gives the same record.
  auto again = back->JSON();
  ASSERT_TRUE(again);
  auto back2 = ParseConnectionRecord(*again);
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, *back);
}

const GoldenCase kGolden[] = {
    // Exactly id, provider, endpoint with host, auth with method, and trust {}.
    {"minimal", minimal},
    {"full", full},
    {"custom_sorted",
     [] {
       ConnectionRecord r = minimal();
       r.Custom = {{"websocket", json::Value::String("ws://bbs.example.org/?a=1&b=<2>")},
                   {"emulation", json::Value::String("minitel")},
                   {"full_speed", json::Value::Bool(true)},
                   {"Zed", json::Value::String("upper case sorts first")},
                   {"\xC3\xA9t\xC3\xA9", json::Value::String("UTF-8 sorts last")}};
       return r;
     }},
    {"escapes",
     [] {
       ConnectionRecord r = minimal();
       r.DisplayName = "<b> & \xE2\x80\xA8 \xE2\x80\xA9 \"q\" \\ \t\x01\x7f";
       return r;
     }},
    {"invalid_utf8",
     [] {
       ConnectionRecord r = minimal();
       r.DisplayName = "bad\xFF name\xC3";
       r.Endpoint.User = "\xED\xA0\x80";
       return r;
     }},
    {"empty_tls",
     [] {
       ConnectionRecord r = minimal();
       r.TLSOptions.emplace();
       return r;
     }},
};

INSTANTIATE_TEST_SUITE_P(Records, RecordGoldenTest, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordGoldenTest, FullRecordReadsBackTheSame) {
  ConnectionRecord r = full();
  auto back = ParseConnectionRecord(*r.JSON());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, r);
}

struct ReadCase {
  const char* name;
  std::string json;
  std::string err;  // "" when it reads
  void (*check)(const ConnectionRecord&) = nullptr;
  // The reader's own error, wrapped by the parse message.
  std::string cause = "";
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class RecordReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RecordReadTest, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto r = ParseConnectionRecord(c.json);
  if (c.err.empty()) {
    ASSERT_TRUE(r) << r.error().Text();
    if (c.check) c.check(*r);
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), c.err);
  if (!c.cause.empty()) {
    EXPECT_EQ(r.error().Cause().Text(), c.cause);
  }
}

const std::string kBase = R"("id": "a", "provider": "telnet", "auth": {"method": "none"})";

const ReadCase kRead[] = {
    {"OtherLetterCase", R"({"ID": "x", "Provider": "telnet", "endpoint": {"Host": "h", "PORT": 23}})", "",
     [](const ConnectionRecord& r) {
       EXPECT_EQ(r.ID, "x");
       EXPECT_EQ(r.Provider, "telnet");
       EXPECT_EQ(r.Endpoint.Host, "h");
       EXPECT_EQ(r.Endpoint.Port, 23);
     }},
    {"DuplicateEndpointsMerge", "{" + kBase + R"(, "endpoint": {"host": "first"}, "endpoint": {"port": 2323}})", "",
     [](const ConnectionRecord& r) {
       EXPECT_EQ(r.Endpoint.Host, "first");
       EXPECT_EQ(r.Endpoint.Port, 2323);
     }},
    {"DuplicateTLSMerges", "{" + kBase + R"(, "endpoint": {"host": "h"}, "tls": {"mode": "tls"}, "tls": {"server_name": "s"}})",
     "",
     [](const ConnectionRecord& r) {
       ASSERT_TRUE(r.TLSOptions);
       EXPECT_EQ(r.TLSOptions->Mode, "tls");
       EXPECT_EQ(r.TLSOptions->ServerName, "s");
     }},
    {"LaterListReplaces", "{" + kBase + R"(, "endpoint": {"host": "h"}, "trust": {"root_ca_files": ["a", "b"]}, "trust": {"root_ca_files": ["c"]}})",
     "", [](const ConnectionRecord& r) { EXPECT_EQ(r.Trust.RootCAFiles, std::vector<std::string>{"c"}); }},
    {"UnknownMembersIgnored", "{" + kBase + R"(, "endpoint": {"host": "h", "extra": [1]}, "future": {"x": 1}})", ""},
    {"NullLeavesFieldsEmpty", R"({"id": "a", "display_name": null, "provider": "telnet", "endpoint": {"host": "h"}, "tls": null, "custom": null})",
     "",
     [](const ConnectionRecord& r) {
       EXPECT_EQ(r.DisplayName, "");
       EXPECT_FALSE(r.TLSOptions);
       EXPECT_TRUE(r.Custom.empty());
     }},
    {"CustomKeepsKinds", "{" + kBase + R"(, "endpoint": {"host": "h"}, "custom": {"n": 23, "s": "23", "b": true}})", "",
     [](const ConnectionRecord& r) {
       EXPECT_EQ(r.Custom.at("n"), json::Value::Number(23));
       EXPECT_EQ(r.Custom.at("s"), json::Value::String("23"));
       EXPECT_EQ(r.Custom.at("b"), json::Value::Bool(true));
     }},
    {"AmpersandEscapeReadsBack", "{" + kBase + R"(, "endpoint": {"host": "h"}, "custom": {"websocket": "ws://h/?a=1\u0026b=2"}})", "",
     [](const ConnectionRecord& r) { EXPECT_EQ(r.Custom.at("websocket").text, "ws://h/?a=1&b=2"); }},
    {"Port65535", "{" + kBase + R"(, "endpoint": {"host": "h", "port": 65535}})", ""},
    {"Port65536", "{" + kBase + R"(, "endpoint": {"host": "h", "port": 65536}})", "invalid endpoint port: 65536"},
    {"PortMinusOne", "{" + kBase + R"(, "endpoint": {"host": "h", "port": -1}})", "invalid endpoint port: -1"},
    {"PortWithFraction", "{" + kBase + R"(, "endpoint": {"host": "h", "port": 23.0}})",
     "failed to parse connection record JSON: json: offset 96: expected a 64-bit integer, found a number with a fraction or an exponent",
     nullptr, "json: offset 96: expected a 64-bit integer, found a number with a fraction or an exponent"},
    {"PortWithExponent", "{" + kBase + R"(, "endpoint": {"host": "h", "port": 1e2}})",
     "failed to parse connection record JSON: json: offset 96: expected a 64-bit integer, found a number with a fraction or an exponent"},
    {"PortAsString", "{" + kBase + R"(, "endpoint": {"host": "h", "port": "23"}})",
     "failed to parse connection record JSON: json: offset 96: expected a 64-bit integer, found a string"},
    {"PortTwoToThe63", "{" + kBase + R"(, "endpoint": {"host": "h", "port": 9223372036854775808}})",
     "failed to parse connection record JSON: json: offset 96: expected a 64-bit integer, found a number out of its range"},
    {"TrailingText", "{" + kBase + R"(, "endpoint": {"host": "h"}} x)",
     "failed to parse connection record JSON: json: offset 89: expected the end of the input after the value"},
    {"NotAnObject", "[1]", "failed to parse connection record JSON: json: offset 0: expected an object, found a list"},
    {"Null", "null", "connection record ID is required"},
    {"BlankID", R"({"id": "   ", "provider": "telnet", "endpoint": {"host": "h"}})", "connection record ID is required"},
    {"BlankProvider", R"({"id": "a", "provider": " \t", "endpoint": {"host": "h"}})", "connection provider is required"},
    {"BlankHost", R"({"id": "a", "provider": "telnet", "endpoint": {"host": "\u00a0"}})", "endpoint host is required"},
    {"NoEndpoint", R"({"id": "a", "provider": "telnet"})", "endpoint host is required"},
    {"SpacesKept", R"({"id": " a ", "provider": "telnet", "endpoint": {"host": "h"}})", "",
     [](const ConnectionRecord& r) { EXPECT_EQ(r.ID, " a "); }},
};

INSTANTIATE_TEST_SUITE_P(Records, RecordReadTest, ::testing::ValuesIn(kRead),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordWriteTest, InvalidRecordWritesNothing) {
  ConnectionRecord r = minimal();
  r.Endpoint.Port = 70000;
  auto json = r.JSON();
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().Text(), "invalid endpoint port: 70000");
  r = minimal();
  r.Custom["bad"] = json::Value::Number(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(r.JSON());
}

TEST(RecordWriteTest, EmptyCustomIsLeftOut) {
  ConnectionRecord r = minimal();
  r.Custom.clear();
  EXPECT_EQ(r.JSON()->find("custom"), std::string::npos);
}

}  // namespace
}  // namespace telnetrec
