/*
 * Keeps the process-wide table of image formats and enforces the limits on what a decode may take
 * in or hold. Register writes the table under an exclusive lock and passes suitable formats on to
 * the generic decoder; the lookups share the lock and return copies. CheckSize bounds the
 * dimensions, ReadFile the input bytes, and Budget the bytes held during one decode. All three
 * report an excess as ErrTooLarge, so a caller can test for that one error.
 */
#include "rasterkit/format/format.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/text.hpp"

namespace rasterkit::format {

namespace {

// mu guards formats. The map's order gives Formats its sorting, and std::less<> lets find take a
// string_view without building a string.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Format, std::less<>> formats;
};

// Built on first use, so a Register call does not depend on the order of static initialisers.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void Register(Format f) {
  if (f.Name.empty()) {
    std::fputs("format: a format with no name\n", stderr);
    std::abort();
  }
  // The copy is moved into the map, while f stays whole for the checks after the lock is gone.
  Format copy = f;
  {
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    r.formats.insert_or_assign(copy.Name, std::move(copy));
  }
  // Runs with mu released, so the registry lock is never held during the call into the generic
  // decoder.
  if (!f.Builtin && f.CanRead() && !f.Magic.empty()) {
    image::RegisterFormat(f.Name, f.Magic, f.Decode, f.DecodeConfig);
  }
}

std::optional<Format> Lookup(std::string_view name) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.formats.find(name);
  if (it == r.formats.end()) return std::nullopt;
  // A copy made under the lock, so it stays valid when the record is replaced later.
  return it->second;
}

std::optional<Format> ByExtension(std::string_view ext) {
  std::string want = base::LowerASCII(ext);
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  // Goes in name order: if two formats list the same extension, the name that sorts first wins.
  for (const auto& [name, f] : r.formats) {
    if (std::find(f.Extensions.begin(), f.Extensions.end(), want) != f.Extensions.end()) return f;
  }
  return std::nullopt;
}

std::vector<Format> Formats() {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  std::vector<Format> out;
  for (const auto& [name, f] : r.formats) out.push_back(f);
  return out;
}

base::Error CheckSize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) {
    return base::Error::New(fmt::format("the image is {} \u00d7 {} pixels: it has no pixels", width, height));
  }
  // Read once, so all three comparisons use the same limit even if another thread changes it.
  int64_t max = MaxPixels.load(std::memory_order_relaxed);
  // The single checks first, so the product cannot overflow.
  if (width <= max && height <= max && width * height <= max) return {};
  return base::Error::WithCause(fmt::format("{} to show: {} \u00d7 {} pixels", ErrTooLarge.Text(), width, height),
                                ErrTooLarge);
}

base::Result<std::vector<uint8_t>> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::vector<uint8_t> out;
  struct stat st {};
  // Refuses an oversized regular file before reading it. Pipes, and files that grow meanwhile, are
  // caught by the check in the loop.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit) {
    ::close(fd);
    return base::Fail(base::Error::Wrap(path, base::Error::WithCause(
        fmt::format("the file is larger than {} bytes", limit), ErrTooLarge)));
  }
  try {
    // Inside the try, so a failed reservation also ends as ErrTooLarge. If fstat failed, st_size
    // is still zero and nothing is reserved.
    if (st.st_size > 0) out.reserve(size_t(st.st_size));
    uint8_t buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return base::Fail(fmt::format("read {}: {}", path, std::strerror(e)));
      }
      if (n == 0) break;
      if (out.size() + size_t(n) > limit) {
        ::close(fd);
        return base::Fail(base::Error::Wrap(path, base::Error::WithCause(
            fmt::format("the file is larger than {} bytes", limit), ErrTooLarge)));
      }
      out.insert(out.end(), buf, buf + n);
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return base::Fail(base::Error::Wrap(path, ErrTooLarge));
  }
  ::close(fd);
  return out;
}

base::Error Budget::Reserve(size_t n) {
  uint64_t max = MaxDecodeBytes.load(std::memory_order_relaxed);
  // Testing n > max first keeps max - n from wrapping. With 800 held, a limit of 1000 and n = 400,
  // 800 > 600 fails and the error names 1200 bytes; held_ is unchanged. The reported sum stops at
  // SIZE_MAX.
  if (n > max || held_ > max - n) return tooLarge(held_ + std::min<size_t>(n, SIZE_MAX - held_));
  held_ += n;
  return {};
}

base::Error Budget::tooLarge(size_t n) const {
  auto err = base::Error::WithCause(fmt::format("{} to hold: {} bytes", ErrTooLarge.Text(), n), ErrTooLarge);
  return prefix_.empty() ? err : base::Error::Wrap(prefix_, err);
}

// Here n is the one request that failed, whereas tooLarge is given the total that would have been
// held.
base::Error Budget::outOfMemory(size_t n) const {
  auto err = base::Error::WithCause(fmt::format("{}: out of memory for {} bytes", ErrTooLarge.Text(), n),
                                    ErrTooLarge);
  return prefix_.empty() ? err : base::Error::Wrap(prefix_, err);
}

// The palette is moved only inside the lambda, which make calls after the bytes are reserved. The
// count covers the pixels, not the palette.
base::Result<std::shared_ptr<image::Paletted>> Budget::Paletted(image::Rectangle r, image::color::Palette p) {
  return make(image::PixelBytes(image::color::Model::Paletted, r), r,
              [&] { return image::Paletted::New(r, std::move(p)); });
}

// The ratio goes into both the byte count and the allocation; the two must agree, or Held would
// drift from the memory in use.
base::Result<std::shared_ptr<image::YCbCr>> Budget::YCbCr(image::Rectangle r, image::SubsampleRatio ratio) {
  return make(image::PixelBytes(image::color::Model::YCbCr, r,
                                image::RatioH(ratio) * image::RatioV(ratio)),
              r, [&] { return image::YCbCr::New(r, ratio); });
}

}  // namespace rasterkit::format
