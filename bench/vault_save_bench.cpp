// Credential store: the cost of one Put (a whole save of a store of 100
// app-sized records, about 60 KB) beside GLib's g_file_set_contents_full
// with CONSISTENT|DURABLE writing the same bytes, the usual way a desktop
// program saves a file safely. The two run interleaved in pairs, alternating
// which goes first, in a folder on the build's disk (tmpfs would make every
// flush free). Prints both medians and the median of the per-pair ratios;
// exits 1 when that ratio is above 1.2.
#include <glib.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "drivekit/vault/jsonbackend.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 100;
constexpr int kPairs = 300;
constexpr double kMaxRatio = 1.2;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A connection record's size: a JSON description of about 300 bytes, which
// Base64 and the record's members bring to about 450 bytes in the file.
vault::StorageRecord appRecord(int i, int round) {
  std::string data = "{\"name\":\"BBS number " + std::to_string(i) + " round " + std::to_string(round) +
                     "\",\"host\":\"bbs" + std::to_string(i) +
                     ".example.net\",\"port\":23,\"emulation\":\"ansi-bbs\",\"tls\":{\"enabled\":false}";
  while (data.size() < 300) data += ",\"pad\":\"" + std::string(40, 'x') + "\"";
  data += "}";
  vault::StorageRecord r;
  r.Path = "/connections/" + std::to_string(100000 + i) + "/record";
  r.Type.value = vault::EntryType::Manifest;
  r.Data = vault::SecureBytes(std::string_view(data));
  return r;
}

}  // namespace

int main() {
  // Beside the binary, which lives in the build folder on the build's disk.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string dir = (ec ? std::filesystem::current_path() : exe.parent_path()).string() + "/vault-save-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
    std::fprintf(stderr, "vault_save_bench: %s is not on a disk (tmpfs or ramfs); run it from the build folder\n",
                 dir.c_str());
    return 2;
  }
  std::string store = dir + "/terminal-connections.json";
  std::string reference = dir + "/reference.json";
  auto b = vault::NewJSONBackend(store);
  if (!b) {
    std::fprintf(stderr, "vault_save_bench: %s\n", b.error().Text().c_str());
    return 2;
  }
  const base::Deadline ctx;
  for (int i = 0; i < kRecords; i++)
    if (auto err = (*b)->Put(ctx, appRecord(i, 0))) {
      std::fprintf(stderr, "vault_save_bench: %s\n", err.Text().c_str());
      return 2;
    }

  std::vector<double> put, glib, ratio;
  for (int p = 0; p < kPairs; p++) {
    auto rec = appRecord(p % kRecords, p + 1);
    double tPut = 0, tGlib = 0;
    auto runPut = [&] {
      auto t0 = Clock::now();
      auto err = (*b)->Put(ctx, rec);
      tPut = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      return !err;
    };
    auto runGlib = [&] {
      gchar* bytes = nullptr;
      gsize len = 0;
      if (!g_file_get_contents(store.c_str(), &bytes, &len, nullptr)) return false;
      auto t0 = Clock::now();
      gboolean ok = g_file_set_contents_full(
          reference.c_str(), bytes, static_cast<gssize>(len),
          static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0600,
          nullptr);
      tGlib = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      g_free(bytes);
      return ok != FALSE;
    };
    bool ok = p % 2 ? (runGlib() && runPut()) : (runPut() && runGlib());
    if (!ok) {
      std::fprintf(stderr, "vault_save_bench: a save failed in pair %d\n", p);
      return 2;
    }
    put.push_back(tPut);
    glib.push_back(tGlib);
    ratio.push_back(tPut / tGlib);
  }
  auto size = std::filesystem::file_size(store);
  double r = median(ratio);
  std::printf("vault_save_bench: store of %d records, %ju bytes, %d pairs\n", kRecords, static_cast<uintmax_t>(size),
              kPairs);
  std::printf("  Put (whole save)                         median %8.1f us\n", median(put));
  std::printf("  g_file_set_contents_full, same bytes     median %8.1f us\n", median(glib));
  std::printf("  per-pair ratio Put / GLib                median %8.3f (at most %.1f)\n", r, kMaxRatio);
  std::filesystem::remove_all(dir);
  return r <= kMaxRatio ? 0 : 1;
}
