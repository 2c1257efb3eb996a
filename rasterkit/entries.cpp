#include "rasterkit/entries.hpp"

#include <algorithm>
#include <mutex>
#include <new>

#include "rasterkit/bmp/bmp.hpp"
#include "rasterkit/dicom/dicom.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/ilbm/ilbm.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/image/ycbcr.hpp"
#include "rasterkit/jpegls/jpegls.hpp"
#include "rasterkit/jpeg/jpeg.hpp"
#include "rasterkit/pcx/pcx.hpp"
#include "rasterkit/platform/codecs.hpp"
#include "rasterkit/tga/tga.hpp"

namespace rasterkit {

namespace {
constexpr size_t kConfigBytes = size_t(1) << 20;
}

base::Result<std::shared_ptr<image::Image>> decodeJPEG(std::span<const uint8_t> data) {
  data = format::Cap(data);
  // The platform decoder for what it reads, with its 2:1 chroma smoothed;
  // the extended decoder for the rest (12-bit, lossless, arithmetic coding).
  if (!jpeg::PlatformReads(data)) return jpeg::Decode(data);
  auto img = platform::jpeg::Decode(data);
  if (!img) return img;
  return jpeg::Smooth(*img);
}

namespace {

// Smooth's rows made as the platform decoder's raw row groups arrive, one
// group behind the decoder (a row's chroma filter reads a chroma row below
// it), so neither the planes nor the RGBA picture are ever held whole. A
// sink that takes packed RGB gets them made straight into its own memory;
// any other gets RGBA bands.
class RawBands {
 public:
  explicit RawBands(image::BandSink& sink) : sink_(sink) {}

  // Every ratio the platform decoder gives planes for.
  static bool Accept(const platform::jpeg::RawRows&) { return true; }

  base::Error Rows(const platform::jpeg::RawRows& r, int through) {
    const int group = r.GroupRows[0];
    if (!started_) {
      if (auto err = sink_.Start(image::color::Model::RGBA, r.Width, r.Height, true)) return err;
      started_ = true;
    }
    const jpeg::RingPlane planes[3] = {{r.Plane[0], r.Stride[0], r.RingRows[0]},
                                        {r.Plane[1], r.Stride[1], r.RingRows[1]},
                                        {r.Plane[2], r.Stride[2], r.RingRows[2]}};
    const int upto = through == r.Height ? r.Height : through - group;
    while (done_ < upto) {
      const int n = std::min(group, upto - done_);
      if (uint8_t* room = band_ ? nullptr : sink_.RGBRoom(n)) {
        jpeg::SmoothRowsRGB(r.Ratio, r.Width, r.Height, planes, done_, done_ + n, room, 3 * size_t(r.Width));
        if (auto err = sink_.PutRGBRows(done_, n)) return err;
        done_ += n;
        continue;
      }
      if (!band_) {
        try {
          band_ = image::RGBA::New(image::Rect(0, 0, r.Width, std::min(group, r.Height)));
        } catch (const std::bad_alloc&) {
          return base::Error::Wrap("jpeg", format::ErrTooLarge);
        }
      }
      jpeg::SmoothRows(r.Ratio, r.Width, r.Height, planes, done_, done_ + n, band_->Row(0),
                        size_t(band_->Stride()));
      const auto err = n == band_->Bounds().Dy()
                           ? sink_.Band(done_, *band_)
                           : sink_.Band(done_, *band_->SubImage(image::Rect(0, 0, r.Width, n)));
      if (err) return err;
      done_ += n;
    }
    return {};
  }

 private:
  image::BandSink& sink_;
  bool started_ = false;
  std::shared_ptr<image::RGBA> band_;  // once made, every band goes through it
  int done_ = 0;  // picture rows handed to the sink
};

}  // namespace

base::Error decodeJPEGBands(std::span<const uint8_t> data, image::BandSink& sink) {
  data = format::Cap(data);
  if (!jpeg::PlatformReads(data)) {
    auto img = jpeg::Decode(data);
    if (!img) return img.error();
    return image::SendWhole(**img, sink);
  }
  RawBands bands(sink);
  auto streamed = platform::jpeg::DecodeRaw(data, RawBands::Accept, [&](const platform::jpeg::RawRows& r, int through) {
    return bands.Rows(r, through);
  });
  if (!streamed) return streamed.error();
  if (*streamed) return {};
  // Grey, RGB and CMYK frames: the platform decoder's image, which Smooth
  // leaves as it is, whole.
  auto img = platform::jpeg::Decode(data);
  if (!img) return img.error();
  return jpeg::SmoothBands(*img, sink);
}

base::Result<image::Config> decodeJPEGConfig(std::span<const uint8_t> data) {
  data = format::Cap(data, kConfigBytes);
  if (!jpeg::PlatformReads(data)) return jpeg::DecodeConfig(data);
  return platform::jpeg::DecodeConfig(data);
}

namespace {

std::string_view extensionOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::optional<format::Format> readable(std::optional<format::Format> f) {
  if (f && !f->CanRead()) return std::nullopt;
  return f;
}

}  // namespace

std::optional<format::Format> Identify(std::span<const uint8_t> data, std::string_view path) {
  auto byExtension = format::ByExtension(extensionOf(path));
  if (jpeg::FrameMarker(data) == 0xF7 || (byExtension && byExtension->Name == "jpeg-ls")) {
    return readable(format::Lookup("jpeg-ls"));
  }
  // The generic decoder's entries carry the registry's names (a second
  // magic of "bmp" or "ilbm" is still that record).
  if (std::string name = image::Sniff(data); !name.empty()) return readable(format::Lookup(name));
  return readable(std::move(byExtension));
}

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The platform's own entries in the generic decoder, as its codecs
    // register themselves.
    image::RegisterFormat("png", "\x89PNG\r\n\x1a\n", platform::png::Decode, platform::png::DecodeConfig);
    image::RegisterFormat("gif", "GIF8?a", platform::gif::Decode, platform::gif::DecodeConfig);
    // JPEG through the "jpeg" record's own decoders, so a generic decode
    // reads every process the record reads, and smooths chroma alike.
    image::RegisterFormat("jpeg", "\xff\xd8", decodeJPEG, decodeJPEGConfig);

    format::Format png;
    png.Name = "png";
    png.Description = "PNG";
    png.MIME = "image/png";
    png.Extensions = {".png"};
    png.Decode = platform::png::Decode;
    png.DecodeConfig = platform::png::DecodeConfig;
    png.Encode = [](std::vector<uint8_t>& out, const image::Image& img) { return platform::png::Encode(out, img); };
    png.Builtin = true;
    format::Register(png);

    format::Format jpeg;
    jpeg.Name = "jpeg";
    jpeg.Description = "JPEG";
    jpeg.MIME = "image/jpeg";
    jpeg.Extensions = {".jpg", ".jpeg", ".jpe", ".jfif"};
    jpeg.Decode = decodeJPEG;
    jpeg.DecodeConfig = decodeJPEGConfig;
    jpeg.DecodeBands = decodeJPEGBands;
    jpeg.Encode = [](std::vector<uint8_t>& out, const image::Image& img) {
      return platform::jpeg::Encode(out, img, platform::jpeg::DefaultQuality);
    };
    jpeg.Builtin = true;
    format::Register(jpeg);

    format::Format gif;
    gif.Name = "gif";
    gif.Description = "GIF";
    gif.MIME = "image/gif";
    gif.Extensions = {".gif"};
    gif.Decode = platform::gif::Decode;
    gif.DecodeConfig = platform::gif::DecodeConfig;
    gif.Encode = [](std::vector<uint8_t>& out, const image::Image& img) { return platform::gif::Encode(out, img); };
    gif.Builtin = true;
    format::Register(gif);

    bmp::Register();
    tga::Register();
    pcx::Register();
    ilbm::Register();
    jpegls::Register();

    jpeg2000::Register();
    dicom::Register();
  });
}

}  // namespace rasterkit
