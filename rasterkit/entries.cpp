#include "rasterkit/entries.hpp"

#include <mutex>

#include "rasterkit/bmp/bmp.hpp"
#include "rasterkit/dicom/dicom.hpp"
#include "rasterkit/format/format.hpp"
#include "rasterkit/ilbm/ilbm.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/image/decode.hpp"
#include "rasterkit/jpegls/jpegls.hpp"
#include "rasterkit/jpegx/jpegx.hpp"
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
  if (!jpegx::PlatformReads(data)) return jpegx::Decode(data);
  auto img = platform::jpeg::Decode(data);
  if (!img) return img;
  return jpegx::Smooth(*img);
}

base::Error decodeJPEGBands(std::span<const uint8_t> data, image::BandSink& sink) {
  data = format::Cap(data);
  if (!jpegx::PlatformReads(data)) {
    auto img = jpegx::Decode(data);
    if (!img) return img.error();
    return image::SendWhole(**img, sink);
  }
  auto img = platform::jpeg::Decode(data);
  if (!img) return img.error();
  return jpegx::SmoothBands(*img, sink);
}

base::Result<image::Config> decodeJPEGConfig(std::span<const uint8_t> data) {
  data = format::Cap(data, kConfigBytes);
  if (!jpegx::PlatformReads(data)) return jpegx::DecodeConfig(data);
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
  if (jpegx::FrameMarker(data) == 0xF7 || (byExtension && byExtension->Name == "jpeg-ls")) {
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
