// rkconvert: decodes an image with rasterkit and writes it as PNG, PAM or PNM
// at its own depth, for comparing our codecs with reference tools.
//
//   rkconvert [--format NAME] [--threads N] IN OUT.png|.pam|.pnm
//   rkconvert --config IN            prints "NAME WIDTHxHEIGHT MODEL"
//   rkconvert --encode NAME IN OUT   writes IN with format NAME's encoder
//   rkconvert [--frame N] [--window C,W[,FUNCTION]] IN.dcm OUT
//                                    a DICOM frame (from 1), with a VOI window
//
// IN is decoded by the named format's record, else by the record its data
// shows (JPEG-LS by its frame header or ".jls", then the generic decoder's
// magic), else by the one its extension names. Errors print the codec's
// message and exit with status 1.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "pkg/base/text.hpp"
#include "rasterkit/dicom/dicom.hpp"
#include "rasterkit/entries.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/platform/codecs.hpp"
#include "rasterkit/platform/services.hpp"
#include "rasterkit/testsupport/pnm.hpp"

namespace {

using namespace rasterkit;

int fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

int usage() {
  return fail(
      "usage: rkconvert [--format NAME] [--threads N] IN OUT.png|.pam|.pnm\n"
      "       rkconvert --config IN\n"
      "       rkconvert --encode NAME IN OUT\n"
      "       rkconvert [--frame N] [--window C,W[,FUNCTION]] IN.dcm OUT");
}

std::string extensionOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// The input file, mapped when it is a regular file (read once, by the
// decoder itself), else read whole; at most format::MaxInputBytes either way.
class Input {
 public:
  static base::Result<std::unique_ptr<Input>> Open(const std::string& path) {
    auto in = std::make_unique<Input>();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        uint64_t(st.st_size) <= format::MaxInputBytes) {
      void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      ::close(fd);
      if (p != MAP_FAILED) {
        in->map_ = p;
        in->data_ = {static_cast<const uint8_t*>(p), size_t(st.st_size)};
        return in;
      }
    } else if (fd >= 0) {
      ::close(fd);
    }
    auto data = format::ReadFile(path);
    if (!data) return base::Fail(data.error());
    in->owned_ = std::move(*data);
    in->data_ = in->owned_;
    return in;
  }
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (map_) ::munmap(map_, data_.size());
  }
  std::span<const uint8_t> Data() const { return data_; }

 private:
  void* map_ = nullptr;
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> data_;
};

// Writes through a buffer of its own, so a PNM goes out row by row without
// the whole file held in memory.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    buf_.reserve(kBuffer);
  }
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Write(std::span<const uint8_t> s) {
    if (buf_.size() + s.size() > kBuffer) flush();
    // A large run goes straight to the kernel, which copies it anyway.
    if (s.size() >= kDirect) {
      flush();
      put(s);
    } else {
      buf_.insert(buf_.end(), s.begin(), s.end());
    }
  }
  base::Error Close() {
    if (fd_ < 0) return base::Error::New("cannot create " + path_);
    flush();
    if (::close(std::exchange(fd_, -1)) != 0) failed_ = true;
    if (failed_) return base::Error::New("cannot write " + path_);
    return {};
  }

 private:
  static constexpr size_t kBuffer = size_t(1) << 20;
  static constexpr size_t kDirect = size_t(64) << 10;
  void flush() {
    put(buf_);
    buf_.clear();
  }
  void put(std::span<const uint8_t> s) {
    while (!s.empty() && fd_ >= 0 && !failed_) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return;
      }
      s = s.subspan(size_t(n));
    }
  }
  std::string path_;
  int fd_ = -1;
  bool failed_ = false;
  std::vector<uint8_t> buf_;
};

// The PNM writer on a file made at the decoder's Start, so a decode that
// fails before its first row leaves no file, as a whole-image decode does.
class FileBands final : public image::BandSink {
 public:
  FileBands(std::string path, bool pam) : path_(std::move(path)), pam_(pam) {}
  base::Error Start(image::color::Model model, int width, int height, bool opaque) override {
    file_.emplace(path_);
    writer_.emplace(pam_, [this](std::span<const uint8_t> row) { file_->Write(row); });
    return writer_->Start(model, width, height, opaque);
  }
  base::Error Band(int y0, const image::Image& band) override { return writer_->Band(y0, band); }
  uint8_t* RGBRoom(int n) override { return writer_->RGBRoom(n); }
  base::Error PutRGBRows(int y0, int n) override { return writer_->PutRGBRows(y0, n); }
  // Ends the file; after a failed decode (err set) removes what was written.
  base::Error Finish(base::Error err) {
    if (!file_) return err;
    if (!err) err = file_->Close();
    if (err) {
      file_.reset();
      ::unlink(path_.c_str());
    }
    return err;
  }

 private:
  std::string path_;
  bool pam_;
  std::optional<Output> file_;
  std::optional<testsupport::NetpbmBandWriter> writer_;
};

// The format to decode with: the one named, else the one the data (or the
// file's extension) shows; every JPEG process goes through the "jpeg" record.
base::Result<format::Format> chooseFormat(const std::string& name, const std::string& in,
                                          std::span<const uint8_t> data) {
  if (!name.empty()) {
    auto f = format::Lookup(name);
    if (!f || !f->CanRead()) return base::Fail("rkconvert: no readable format named " + name);
    return *f;
  }
  auto f = Identify(data, in);
  if (!f) return base::Fail(image::ErrFormat);
  return *f;
}

// "C,W" or "C,W,FUNCTION": centre, width and VOI LUT function.
std::optional<dicom::Window> parseWindow(const std::string& v) {
  dicom::Window w;
  char* end = nullptr;
  w.Center = std::strtod(v.c_str(), &end);
  if (end == v.c_str() || *end != ',') return std::nullopt;
  const char* at = end + 1;
  w.Width = std::strtod(at, &end);
  if (end == at || (*end && *end != ',')) return std::nullopt;
  if (*end == ',') w.Function = end + 1;
  w.Function = base::UpperASCII(w.Function);
  return w;
}

// Frame `frame` (from 1) of a DICOM file, with the window given or the
// file's first.
base::Result<std::shared_ptr<image::Image>> dicomFrame(std::vector<uint8_t> data, int frame,
                                                       const std::optional<dicom::Window>& w) {
  auto f = dicom::File::Open(std::make_shared<const std::vector<uint8_t>>(std::move(data)), {});
  if (!f) return base::Fail(f.error());
  if (w) return (*f)->Render(frame - 1, w, std::nullopt);
  return (*f)->Image(frame - 1);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string formatName, encodeName;
  bool config = false;
  std::vector<std::string> files;
  std::optional<int> frame;
  std::optional<dicom::Window> window;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (a == "--format") {
      auto v = value();
      if (!v) return usage();
      formatName = *v;
    } else if (a == "--threads") {
      auto v = value();
      if (!v) return usage();
      char* end = nullptr;
      long n = std::strtol(v->c_str(), &end, 10);
      if (*end || n < 1 || n > 1024) return fail("rkconvert: --threads wants a number from 1 to 1024");
      platform::Workers = unsigned(n);
    } else if (a == "--frame") {
      auto v = value();
      if (!v) return usage();
      char* end = nullptr;
      long n = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end || n < 1 || n > 1'000'000'000) return fail("rkconvert: --frame wants a number from 1");
      frame = int(n);
    } else if (a == "--window") {
      auto v = value();
      if (!v) return usage();
      window = parseWindow(*v);
      if (!window) return fail("rkconvert: --window wants CENTRE,WIDTH or CENTRE,WIDTH,FUNCTION");
    } else if (a == "--config") {
      config = true;
    } else if (a == "--encode") {
      auto v = value();
      if (!v) return usage();
      encodeName = *v;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if (config ? files.size() != 1 : files.size() != 2) return usage();

  auto input = Input::Open(files[0]);
  if (!input) return fail(input.error().Text());
  const std::span<const uint8_t> data = (*input)->Data();

  if (config) {
    auto f = chooseFormat(formatName, files[0], data);
    if (!f) return fail(f.error().Text());
    auto cfg = f->DecodeConfig(data);
    if (!cfg) return fail(cfg.error().Text());
    std::printf("%s %dx%d %s\n", f->Name.c_str(), cfg->Width, cfg->Height,
                std::string(image::color::ModelName(cfg->Model)).c_str());
    return 0;
  }

  auto f = chooseFormat(formatName, files[0], data);
  const std::string ext = extensionOf(files[1]);
  const bool netpbm = encodeName.empty() && (ext == ".pam" || ext == ".pnm" || ext == ".ppm" || ext == ".pgm");
  if (netpbm && !frame && !window && f && f->DecodeBands) {
    // Rows go from the decoder to the file a band at a time.
    FileBands out(files[1], ext == ".pam");
    if (auto err = out.Finish(f->DecodeBands(data, out))) return fail(err.Text());
    return 0;
  }
  base::Result<std::shared_ptr<image::Image>> img = nullptr;
  if (frame || window) {
    if (!f || f->Name != "dicom") return fail("rkconvert: --frame and --window are for DICOM input");
    img = dicomFrame({data.begin(), data.end()}, frame.value_or(1), window);
  } else {
    if (!f) return fail(f.error().Text());
    img = f->Decode(data);
  }
  if (!img) return fail(img.error().Text());

  std::vector<uint8_t> out;
  if (!encodeName.empty()) {
    auto f = format::Lookup(encodeName);
    if (!f || !f->CanWrite()) return fail("rkconvert: no writable format named " + encodeName);
    if (auto err = f->Encode(out, **img)) return fail(err.Text());
  } else if (ext == ".png") {
    if (auto err = platform::png::Encode(out, **img)) return fail(err.Text());
  } else if (!netpbm) {
    return fail("rkconvert: OUT must end in .png, .pam or .pnm");
  }
  Output file(files[1]);
  if (netpbm) {
    testsupport::WriteNetpbm(**img, ext == ".pam", [&](std::span<const uint8_t> row) { file.Write(row); });
  } else {
    file.Write(out);
  }
  if (auto err = file.Close()) return fail(err.Text());
  return 0;
}
