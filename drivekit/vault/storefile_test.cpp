/*
 * Tests the store file's encoder and decoder through their public functions. The encoder is held
 * against json::Writer fed with the same records, Base64 against a table of good and bad texts and
 * a round trip, and the reader against a repeated key.
 */
#include "drivekit/vault/storefile.hpp"

#include <gtest/gtest.h>

#include "drivekit/json/json.hpp"

namespace vault {
namespace {

using namespace std::chrono;

// The store's own encoder must lay records out exactly as the classic
// writer does, escapes included.
TEST(StoreFile, EncoderMatchesTheClassicWriter) {
  RecordMap m;
  // The keys reach both ways of quoting: plain ASCII, HTML characters, two-byte UTF-8, an invalid
  // byte, a control character and the line separator U+2028.
  for (std::string key : {"/a", "/<b>&c", "/\xC3\xA9t\xC3\xA9", "/bad\xFF", "/line\nbreak", "/\xE2\x80\xA8"}) {
    StorageRecord r;
    r.Path = key;
    r.Type.value = static_cast<int64_t>(key.size());
    r.Data = SecureBytes(std::string_view(key));
    // One nanosecond past midnight UTC on a leap day, seen from -09:30, falls on 28 February at
    // 14:30, so the date, all nine decimals and the half-hour offset are put to the test.
    r.CreatedAt = Time::At(sys_days{2024y / 2 / 29} + 1ns, -9 * 3600 - 30 * 60);
    m.emplace(key, std::move(r));
  }
  // Creates the record with default times, so unset dates are compared as well.
  m["/null"].Path = "/null";
  m["/null"].Data = SecureBytes::Null();

  json::Writer w;
  w.BeginObject();
  for (const auto& [key, r] : m) {
    w.Key(key);
    w.BeginObject();
    w.Key("Path");
    w.String(r.Path);
    w.Key("Type");
    w.Int(r.Type.value);
    w.Key("Data");
    if (r.Data.IsNull()) w.Null();
    else w.String(EncodeBase64(r.Data.span()));
    w.Key("CreatedAt");
    w.String(fstypes::FormatRFC3339(r.CreatedAt));
    w.Key("UpdatedAt");
    w.String(fstypes::FormatRFC3339(r.UpdatedAt));
    w.EndObject();
  }
  w.EndObject();
  EXPECT_EQ(EncodeStore(m), w.Text() + "\n");
  EXPECT_EQ(EncodeStore({}), "{}\n");
  EXPECT_NE(EncodeStore(m).find("\"CreatedAt\": \"2024-02-28T14:30:00.000000001-09:30\""), std::string::npos);
}

TEST(StoreFile, Base64IsStrict) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;
  } cases[] = {
      {"", true, ""},          {"aGk=", true, "hi"},   {"aGVsbG8=", true, "hello"}, {"YQ==", true, "a"},
      {"YWJj", true, "abc"},   {"YQ=", false, ""},     {"YQ", false, ""},          {"YR==", false, ""},
      {"aGk=aGk=", false, ""}, {"a Gk=", false, ""},   {"aGk\n", false, ""},       {"aG-_", false, ""},
      {"=aGk", false, ""},     {"Y===", false, ""},
  };
  for (const auto& c : cases) {
    SecureBytes out;
    auto err = DecodeBase64(c.text, out);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out.view(), c.want) << c.text;
    }
  }
  // Lengths 0 to 69 cover every remainder of a division by three, and so every form of padding.
  for (size_t n = 0; n < 70; n++) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
    SecureBytes back;
    ASSERT_FALSE(DecodeBase64(EncodeBase64(data), back));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.data(), back.data() + back.size())) << n;
  }
}

TEST(StoreFile, LaterDuplicateReplacesTheRecordWhole) {
  auto m = DecodeStore(R"({"/a":{"Type":2,"Data":"eA=="},"/a":{"Data":"eQ=="}})");
  ASSERT_TRUE(m);
  // The first record's Type of 2 must not survive: the second one has no Type, so 0 shows that
  // fields are not merged.
  EXPECT_EQ(m->at("/a").Type.value, 0);
  EXPECT_EQ(m->at("/a").Data.view(), "y");
}

}  // namespace
}  // namespace vault
