// The reader against dcmtk: every sample file of pydicom parses (or fails
// with the reader's own message), and its top-level values agree with
// dcm2json; files rewritten by dcmconv and dcmcjpeg in other transfer
// syntaxes read the same.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rasterkit/dicom/dataset.hpp"
#include "rasterkit/dicom/testsupport/files.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/testsupport/peer.hpp"

namespace rasterkit::dicom {
namespace {

std::vector<std::string> sampleFiles() {
  std::vector<std::string> out;
  for (const auto& dir : {testfiles::pydicomFile(""), testfiles::charsetFile("")})
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() == ".dcm") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// What the reader says of the files that it refuses; the truncated pixel
// data of MR_truncated.dcm are not reached in header-only mode.
struct Refusal {
  std::string msg;
  bool headerOnlyReads = false;
};
const std::string notDICOM = "dicom: not a DICOM file (no \"DICM\" after the preamble)";
const std::map<std::string, Refusal> refused = {
    {"no_meta.dcm", {notDICOM}},
    {"ExplVR_BigEndNoMeta.dcm", {notDICOM}},
    {"ExplVR_LitEndNoMeta.dcm", {notDICOM}},
    {"rtstruct.dcm", {notDICOM}},
    {"meta_missing_tsyntax.dcm", {"dicom: the file meta information has no transfer syntax"}},
    {"MR_truncated.dcm", {"dicom: reading an element: unexpected EOF", true}},
    {"rtplan_truncated.dcm", {"dicom: reading an element: unexpected EOF"}},
    // An element with the VR "\x18\0" claims a 1.3 GB value.
    {"SC_rgb_jpeg.dcm", {"dicom: reading an element: unexpected EOF"}},
};

std::string base(const std::string& path) { return std::filesystem::path(path).filename(); }

TEST(DicomSamples, EveryFileParsesOrFailsWithTheReadersMessage) {
  auto files = sampleFiles();
  ASSERT_GE(files.size(), 80u);
  for (const auto& path : files) {
    auto bytes = format::ReadFile(path);
    ASSERT_TRUE(bytes) << path;
    for (bool headerOnly : {true, false}) {
      auto r = parse(*bytes, headerOnly);
      std::string got = r ? "" : r.error().Text();
      auto it = refused.find(base(path));
      if (it != refused.end()) {
        EXPECT_EQ(got, headerOnly && it->second.headerOnlyReads ? "" : it->second.msg) << path;
      } else if (!headerOnly && !r && got == "dicom: no pixel data") {
        // Reports, plans and structure sets carry no image.
      } else {
        EXPECT_EQ(got, "") << path << (headerOnly ? " (header only)" : "");
      }
    }
  }
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "\\" : "") + v[i];
  return s;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// Compares the top-level values that dcm2json gives with the accessors;
// returns how many were compared.
int compareWithDcm2json(const std::string& path, const dataset& ds, const nlohmann::json& j) {
  const auto cs = ds.strs(SpecificCharacterSetTag);
  int compared = 0;
  for (const auto& [key, el] : j.items()) {
    if (!el.contains("Value")) continue;
    tag t = tag(std::stoul(key, nullptr, 16));
    // dcm2json writes its output in UTF-8 and says so in (0008,0005).
    if (t >> 16 == 0x0002 || t == PixelDataTag || t == SpecificCharacterSetTag) continue;
    const std::string vr = el["vr"];
    const auto& vals = el["Value"];
    const std::string where = path + " " + key + " " + vr;
    if (vr == "US") {
      std::vector<uint16_t> want;
      for (const auto& v : vals) want.push_back(uint16_t(v.get<int>()));
      EXPECT_EQ(ds.shorts(t), want) << where;
    } else if (vr == "SS") {
      std::vector<uint16_t> want;
      for (const auto& v : vals) want.push_back(uint16_t(int16_t(v.get<int>())));
      EXPECT_EQ(ds.shorts(t), want) << where;
    } else if (vr == "DS" || vr == "IS") {
      auto got = ds.nums(t);
      if (vals.size() && vals[0].is_number()) {
        EXPECT_EQ(got.size(), vals.size()) << where;
        for (size_t i = 0; i < got.size() && i < vals.size(); ++i)
          EXPECT_NEAR(got[i], vals[i].get<double>(), 1e-9 * std::max(1.0, std::fabs(got[i]))) << where;
        EXPECT_DOUBLE_EQ(ds.num(t, -12345), vals[0].get<double>()) << where;
      }
    } else if (vr == "PN") {
      std::vector<std::string> want;
      for (const auto& v : vals) {
        std::string a = v.value("Alphabetic", ""), i = v.value("Ideographic", ""), p = v.value("Phonetic", "");
        std::string s = a;
        if (!i.empty() || !p.empty()) s += "=" + i;
        if (!p.empty()) s += "=" + p;
        want.push_back(s);
      }
      // dcm2json leaves out empty trailing component groups ("A=B=" gives A and B).
      std::string got = ds.text(t, cs);
      while (got.ends_with("=")) got.pop_back();
      EXPECT_EQ(got, joined(want)) << where;
    } else if (vr == "LT" || vr == "ST" || vr == "UT") {
      EXPECT_EQ(ds.text(t, cs), trimmed(vals[0].get<std::string>())) << where;
    } else if (vr == "CS" || vr == "LO" || vr == "SH" || vr == "UI" || vr == "DA" || vr == "TM" || vr == "AS" ||
               vr == "AE" || vr == "DT" || vr == "UC") {
      std::vector<std::string> want;
      for (const auto& v : vals) want.push_back(v.is_string() ? trimmed(v.get<std::string>()) : "");
      if (vr == "UI" || vr == "CS" || vr == "DA" || vr == "TM" || vr == "AS" || vr == "AE") {
        EXPECT_EQ(joined(ds.strs(t)), joined(want)) << where;
      } else {
        EXPECT_EQ(joined(ds.texts(t, cs)), joined(want)) << where;
      }
    } else {
      continue;
    }
    ++compared;
  }
  return compared;
}

TEST(DicomSamples, TopLevelValuesAgreeWithDcm2json) {
  peer::Scratch dir;
  std::vector<std::string> paths;
  for (const auto& path : sampleFiles())
    if (!refused.contains(base(path))) paths.push_back(path);
  // dcm2json on four files at a time; it writes no compressed pixel data,
  // so those files go through a copy without them. A file it cannot convert
  // (ISO 2022 IR 87 through glibc) leaves no JSON.
  std::string list;
  for (size_t i = 0; i < paths.size(); ++i) list += std::to_string(i) + " '" + paths[i] + "' ";
  peer::run("printf '%s %s\\n' " + list + " | xargs -P 4 -n 2 sh -c '"
            "dcm2json \"$1\" > " + dir.path("$0.json") + " 2>/dev/null || "
            "{ cp \"$1\" " + dir.path("$0.dcm") + " && dcmodify -nb -ea \"(7fe0,0010)\" " + dir.path("$0.dcm") +
            " >/dev/null 2>&1 && dcm2json " + dir.path("$0.dcm") + " > " + dir.path("$0.json") + " 2>/dev/null; } || "
            "rm -f " + dir.path("$0.json") + "'");
  int files = 0, values = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto out = peer::readAll(dir.path(std::to_string(i) + ".json"));
    if (out.empty()) continue;
    auto j = nlohmann::json::parse(out.begin(), out.end(), nullptr, false);
    if (j.is_discarded()) continue;
    auto bytes = format::ReadFile(paths[i]);
    ASSERT_TRUE(bytes);
    auto ds = parse(*bytes, true);
    ASSERT_TRUE(ds) << paths[i];
    values += compareWithDcm2json(paths[i], *ds, j);
    ++files;
  }
  EXPECT_GE(files, 70);
  EXPECT_GE(values, 1000);
}

std::vector<uint8_t> pixelsOf(const dataset& d) { return {d.pixels.begin(), d.pixels.end()}; }

// One file in each of dcmconv's encodings reads the same values and pixels;
// the pydicom big-endian files read as their little-endian twins (OW
// swapped, OB not).
TEST(DicomReadingRules, EncodingsGiveTheSameValues) {
  peer::Scratch dir;
  const std::string src = testfiles::pydicomFile("MR_small.dcm");
  struct Case {
    std::string name, path;
  };
  std::vector<Case> cases;
  for (std::string opt : {"+ti", "+te", "+tb", "+td"}) {
    std::string out = dir.path("conv" + opt.substr(1) + ".dcm");
    peer::run("dcmconv " + opt + " '" + src + "' '" + out + "'");
    cases.push_back({"dcmconv " + opt, out});
  }
  cases.push_back({"MR_small_implicit", testfiles::pydicomFile("MR_small_implicit.dcm")});
  cases.push_back({"MR_small_bigendian", testfiles::pydicomFile("MR_small_bigendian.dcm")});
  auto ref = format::ReadFile(src);
  ASSERT_TRUE(ref);
  auto want = parse(*ref, false);
  ASSERT_TRUE(want);
  const tag strTags[] = {0x00100010, 0x00080060, 0x00200032, 0x00280030, 0x00080008};
  for (const auto& c : cases) {
    auto bytes = format::ReadFile(c.path);
    ASSERT_TRUE(bytes) << c.name;
    auto got = parse(*bytes, false);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    for (tag t : strTags) EXPECT_EQ(got->str(t), want->str(t)) << c.name << " " << std::hex << t;
    EXPECT_EQ(got->nums(0x00200032), want->nums(0x00200032)) << c.name;
    EXPECT_EQ(got->shorts(0x00280010), want->shorts(0x00280010)) << c.name;
    EXPECT_EQ(got->shorts(0x00280100), want->shorts(0x00280100)) << c.name;
    EXPECT_EQ(pixelsOf(*got), pixelsOf(*want)) << c.name;
  }

  // Explicit VR big-endian: OW pixels are swapped into little-endian order,
  // OB pixels stay as stored.
  auto be = format::ReadFile(testfiles::pydicomFile("ExplVR_BigEnd.dcm"));
  ASSERT_TRUE(be);
  auto b = parse(*be, false);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->order, ByteOrder::Big);
  int status = 0;
  peer::run("dcmconv +te '" + testfiles::pydicomFile("ExplVR_BigEnd.dcm") + "' '" + dir.path("le.dcm") + "'");
  auto le = format::ReadFile(dir.path("le.dcm"));
  ASSERT_TRUE(le);
  auto l = parse(*le, false);
  ASSERT_TRUE(l);
  EXPECT_EQ(b->shorts(0x00280010), l->shorts(0x00280010));
  EXPECT_EQ(b->str(0x00100010), l->str(0x00100010));
  EXPECT_EQ(pixelsOf(*b), pixelsOf(*l));
  (void)status;
  testfiles::Builder ob;
  ob.order = ByteOrder::Big;
  ob.el(PixelDataTag, "OB", std::string("\x01\x02\x03\x04", 4));
  const auto oFile = testfiles::file(ExplicitVRBigEndian, ob.out);
  auto o = parse(oFile, false);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->swapped);
  EXPECT_EQ(pixelsOf(*o), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(DicomReadingRules, DeflatedDataset) {
  auto dfl = format::ReadFile(testfiles::pydicomFile("image_dfl.dcm"));
  ASSERT_TRUE(dfl);
  auto d = parse(*dfl, false);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->ts, DeflatedExplicitVRLittleEndian);
  ASSERT_TRUE(d->inflated);
  peer::Scratch dir;
  peer::run("dcmconv +te '" + testfiles::pydicomFile("image_dfl.dcm") + "' '" + dir.path("plain.dcm") + "'");
  auto plain = format::ReadFile(dir.path("plain.dcm"));
  ASSERT_TRUE(plain);
  auto p = parse(*plain, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(d->shorts(0x00280010), p->shorts(0x00280010));
  EXPECT_EQ(d->str(0x00100010), p->str(0x00100010));
  EXPECT_EQ(pixelsOf(*d), pixelsOf(*p));
  EXPECT_FALSE(d->pixels.empty());

  // A damaged stream is reported as such.
  std::vector<uint8_t> bad(dfl->begin(), dfl->begin() + ptrdiff_t(dfl->size() / 2));
  auto r = parse(bad, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("dicom: inflating the dataset: ")) << r.error().Text();
}

// A 4-frame 8-bit image made by gdcmimg, JPEG-compressed by dcmcjpeg with
// fragments of 4 KiB and no offset table: the frames are found at the
// start-of-image markers and decode (through djpeg) to gdcmraw's frames.
TEST(DicomFrames, JPEGFramesSplitAtStartOfImage) {
  peer::Scratch dir;
  const std::string raw = dir.path("in.raw"), img = dir.path("img.dcm"), le = dir.path("le.dcm"),
                    jpg = dir.path("jpg.dcm");
  std::vector<uint8_t> pix(640 * 480 * 4);
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = uint8_t((i % 640) / 3 + (i / (640 * 480)) * 40);
  peer::writeAll(raw, pix);
  peer::run("gdcmimg -s 640,480,4 -d 8 -i '" + raw + "' -o '" + img + "' 2>&1");
  peer::run("dcmconv +te '" + img + "' '" + le + "'");
  peer::run("dcmcjpeg +eb +fs 4 -ot '" + le + "' '" + jpg + "'");
  auto bytes = format::ReadFile(jpg);
  ASSERT_TRUE(bytes);
  auto d = parse(*bytes, false);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(d->offsets.empty());
  EXPECT_GT(d->fragments.size(), 4u);
  pixelInfo p{.rows = 480, .cols = 640, .photometric = "MONOCHROME2", .bitsAllocated = 8, .frames = 4};
  for (int i = 0; i < 4; ++i) {
    auto f = d->frame(p, i);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_GE(f->view.size(), 4u);
    EXPECT_EQ(f->view[0], 0xFF);
    EXPECT_EQ(f->view[1], 0xD8);
    EXPECT_EQ(f->view[f->view.size() - 2], 0xFF) << "each frame ends with its end-of-image marker";
    std::string jp = dir.path("f" + std::to_string(i) + ".jpg");
    peer::writeAll(jp, {f->view.begin(), f->view.end()});
    auto decoded = peer::run("djpeg -pnm '" + jp + "'");
    auto pgm = peer::parse(decoded);
    ASSERT_EQ(pgm.Width, 640);
    ASSERT_EQ(pgm.Height, 480);
    int bad = 0;
    for (int y = 0; y < 480; y += 7)
      for (int x = 0; x < 640; x += 5)
        if (std::abs(int(pgm.At(x, y).R / 257) - int(pix[size_t(i) * 640 * 480 + size_t(y) * 640 + size_t(x)])) > 6)
          ++bad;
    EXPECT_LT(bad, 20) << "frame " << i;
  }
  // With an offset table written by dcmcjpeg the frames are the same.
  peer::run("dcmcjpeg +eb '" + le + "' '" + dir.path("bot.dcm") + "'");
  auto botBytes = format::ReadFile(dir.path("bot.dcm"));
  ASSERT_TRUE(botBytes);
  auto bot = parse(*botBytes, false);
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->offsets.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    auto f = bot->frame(p, i);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->view[0], 0xFF);
    EXPECT_EQ(f->view[1], 0xD8);
  }
}

}  // namespace
}  // namespace rasterkit::dicom
