// A telesoftware download end to end, without the UI: a loopback Viewdata
// host serves a file of our own as frames, and a real session (the telnet
// transport, Prestel, and the Downloader as the session's emulation) fetches
// it. One frame goes out damaged once and one page's first sending is lost,
// so the download asks again both ways on its course.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "pkg/base/deadline.hpp"
#include "pkg/terminal/net/telnet.hpp"
#include "pkg/terminal/term.hpp"
#include "pkg/terminal/videotex/downloader.hpp"
#include "pkg/terminal/videotex/prestel.hpp"
#include "pkg/terminal/videotex/testsupport/viewdatahost.hpp"

namespace terminal::videotex {
namespace {

using namespace std::chrono_literals;

// A few KiB with every kind of content the frame format carries specially:
// line ends, "|" and "}", spaces (some sent as "}"), controls and bytes
// above 0x7F (under the shift codes).
std::string testFile() {
  std::string s;
  for (int line = 10; s.size() < 3300; line += 10) {
    s += fmt::format("{} PRINT \"A|B}}C {}\"\n", line, line * 7);
    if (line % 40 == 0) {
      for (int b = 0; b < 32; ++b) {
        const int v = (line + b * 37) % 256;
        if (v != '\n' && v != '\r') s += char(v);
      }
      s += '\n';
    }
  }
  return s;
}

std::string withLineEnds(const std::string& s, const std::string& eol) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

struct EolCase {
  std::string name, eol;
};
void PrintTo(const EolCase& c, std::ostream* os) { *os << c.name; }

class TelesoftwareDownload : public testing::TestWithParam<EolCase> {};

TEST_P(TelesoftwareDownload, FromALoopbackHost) {
  const std::string original = testFile();
  testhost::HostConfig cfg;
  cfg.Pages = testhost::EncodeFile("TEST/PROG", original, 100);
  ASSERT_GT(cfg.Pages.size(), 31u);  // the letters wrap past z
  std::string all;
  for (const auto& pg : cfg.Pages) all += pg;
  for (std::string code : {"|L", "|E", "|}", "|0", "|1", "|2", "|3", "|4", "|5"})
    EXPECT_NE(all.find(code), std::string::npos) << "the frames never use " << code;
  size_t braceSpaces = 0;
  for (size_t i = 1; i < all.size(); ++i) braceSpaces += all[i] == '}' && all[i - 1] != '|';
  EXPECT_GT(braceSpaces, 0u) << "no space sent as }";
  cfg.DamageOnce = 5;
  cfg.DropOnce = 12;
  auto host = testhost::ViewdataHost::Listen(cfg);
  ASSERT_TRUE(host) << host.error().Text();

  const auto dl = base::Deadline::After(20s);
  auto tr = net::DialTelnetWith(dl, fmt::format("127.0.0.1:{}", (*host)->Port()), "prestel", 40, 24,
                                net::TelnetOptions{});
  ASSERT_TRUE(tr) << tr.error().Text();

  std::shared_ptr<Downloader> d = NewDownloader(NewPrestel({}));
  d->IdleTimeout = 150ms;
  d->ResponseTimeout = 1500ms;
  d->Options.EOL = GetParam().eol;

  // Counts the session's and the downloader's changes. The session may call
  // its callback under its screen lock, so a waiter never holds mu while it
  // looks at the session: it notes the count, looks, then waits for the
  // count to move.
  struct Changes {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t n = 0;
    std::set<char> letters;  // frame letters seen on the page's title row
    void poke() {
      {
        std::lock_guard lk(mu);
        ++n;
      }
      cv.notify_all();
    }
  };
  auto ch = std::make_shared<Changes>();
  auto term = Term::NewWith(d, std::shared_ptr<Transport>(std::move(*tr)), [ch] { ch->poke(); });
  std::weak_ptr<Term> weakTerm = term;
  // ESC and its code letter take one cell between them.
  const int letterCol = int(testhost::PageTitle('a').size()) - 2;
  d->OnChange = [ch, weakTerm, letterCol] {
    // Runs outside every lock: the session's cells may be read here.
    if (auto t = weakTerm.lock()) {
      const std::string c = t->Cell(letterCol, 0).Text;
      std::lock_guard lk(ch->mu);
      if (c.size() == 1) ch->letters.insert(c[0]);
    }
    ch->poke();
  };
  auto waitFor = [&](auto pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lk(ch->mu);
        seen = ch->n;
      }
      if (pred()) return true;
      std::unique_lock lk(ch->mu);
      if (!ch->cv.wait_until(lk, end, [&] { return ch->n != seen; })) {
        lk.unlock();
        return pred();
      }
    }
  };

  // The header page is shown before the download starts.
  auto row = [&](int y) {
    std::string r;
    for (int x = 0; x < 40; ++x) r += term->Cell(x, y).Text;
    return r;
  };
  ASSERT_TRUE(waitFor([&] { return term->Cell(letterCol, 0).Text == "a" && term->Cell(1, 0).Text == "Q"; }, 20s))
      << "row 0: " << row(0) << "\nrow 1: " << row(1);
  ASSERT_FALSE(d->Start());
  ASSERT_TRUE(waitFor([&] { return d->Status().State != DownloadState::Running; }, 90s))
      << "frames so far " << d->Status().Frames;

  const DownloadStatus st = d->Status();
  ASSERT_EQ(st.State, DownloadState::Done) << st.Err.Text();
  EXPECT_EQ(st.Frames, int(cfg.Pages.size()));
  auto f = d->Take();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "TESTPROG");
  EXPECT_EQ(f->Frames, int(cfg.Pages.size()) - 1);
  EXPECT_TRUE(f->Warnings.empty());
  EXPECT_TRUE((*host)->Complaints().empty()) << (*host)->Complaints().front();

  // The file against the original with its line ends, compared by cmp.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("telesoftware_{}_{}", ::getpid(), GetParam().name);
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "got", std::ios::binary).write(reinterpret_cast<const char*>(f->Data.data()),
                                                       std::streamsize(f->Data.size()));
    const std::string want = withLineEnds(original, GetParam().eol);
    std::ofstream(dir / "want", std::ios::binary).write(want.data(), std::streamsize(want.size()));
  }
  EXPECT_EQ(std::system(fmt::format("cmp '{}' '{}'", (dir / "got").string(), (dir / "want").string()).c_str()), 0);
  std::filesystem::remove_all(dir);

  // The page showed the frames as they came, and shows the last one now.
  {
    std::lock_guard lk(ch->mu);
    // Every letter went by; a page that the next one replaced before the
    // callback looked may be missed.
    EXPECT_GE(ch->letters.size(), 20u);
  }
  const char lastLetter = char('a' + (cfg.Pages.size() - 1) % 26);
  EXPECT_EQ(term->Cell(letterCol, 0).Text, std::string(1, lastLetter));

  // The host saw "*00" for the start, the damaged frame and the lost page,
  // and "0" after each frame z.
  const std::string keys = (*host)->Keys();
  size_t stars = 0, zeros = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys.compare(i, 3, "*00") == 0) {
      ++stars;
      i += 2;
    } else if (keys[i] == '0') {
      ++zeros;
    }
  }
  EXPECT_GE(stars, 3u) << keys;
  EXPECT_EQ(zeros, (cfg.Pages.size() - 1) / 26) << keys;
  term->Close();
}

INSTANTIATE_TEST_SUITE_P(LineEnds, TelesoftwareDownload,
                         testing::Values(EolCase{"CR", "\r"}, EolCase{"LF", "\n"}, EolCase{"CRLF", "\r\n"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace terminal::videotex
