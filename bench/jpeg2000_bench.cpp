// JPEG 2000 decoding: rasterkit's Decode (planes and the platform image)
// beside libopenjp2 with one thread (opj_codec_set_threads), both from the
// same bytes in memory, in one process. Files: glymur's nemo.jp2 (2592 ×
// 1456, 5/3, 2 levels, 2 layers), and the same photo made by opj_compress
// as 5/3 with 6 levels, as 9/7 (-I -r 20) and as 5/3 in 512 × 512 tiles.
// Our decoder runs with 1 worker and with 4 (the tiled file shows the
// parallel gain); each case reports megapixels per second.
//
// Goals: 5/3 at least 1.0× OpenJPEG, 9/7 at least 0.8×, 4 workers at least
// 3× one worker on the tiled photo. Times are the process's CPU time over
// all threads (the machine is shared, so wall time says little); the
// parallel gain is then read from the wall-clock column on an idle machine.
#include <benchmark/benchmark.h>
#include <openjpeg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/samplephoto.hpp"
#include "rasterkit/jpeg2000/jpeg2000.hpp"
#include "rasterkit/platform/services.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The benchmark's files, made once.
struct Files {
  std::map<std::string, Bytes> file;
  Files() {
    fs::path dir = fs::temp_directory_path() / ("jpeg2000_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path nemo =
        fs::path(QD_SAMPLES_DIR) / "python3-glymur/usr/lib/python3/dist-packages/glymur/data/nemo.jp2";
    fs::path photo = dir / "photo.ppm";
    if (fs::exists(nemo)) file["nemo"] = readAll(nemo);
    if (!benchsupport::samplePhotoPPM(photo)) {
      std::fprintf(stderr, "jpeg2000_bench: no photo; only nemo.jp2 is decoded\n");
      return;
    }
    const std::pair<const char*, const char*> made[] = {
        {"53_6levels", "-n 6"}, {"97", "-I -r 20"}, {"53_tiles512", "-t 512,512"}};
    for (const auto& [name, opts] : made) {
      fs::path out = dir / (std::string(name) + ".j2k");
      std::string cmd = "opj_compress -i '" + photo.string() + "' -o '" + out.string() + "' " + opts + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) file[name] = readAll(out);
    }
    fs::remove_all(dir);
  }
};
Files& files() {
  static Files f;
  return f;
}

// libopenjp2 from memory.
struct Mem {
  const uint8_t* d;
  size_t n, pos;
};
OPJ_SIZE_T memRead(void* buf, OPJ_SIZE_T n, void* u) {
  Mem* m = static_cast<Mem*>(u);
  if (m->pos >= m->n) return OPJ_SIZE_T(-1);
  n = std::min<OPJ_SIZE_T>(n, m->n - m->pos);
  std::memcpy(buf, m->d + m->pos, n);
  m->pos += n;
  return n;
}
OPJ_OFF_T memSkip(OPJ_OFF_T n, void* u) {
  Mem* m = static_cast<Mem*>(u);
  m->pos = size_t(std::clamp<OPJ_OFF_T>(OPJ_OFF_T(m->pos) + n, 0, OPJ_OFF_T(m->n)));
  return n;
}
OPJ_BOOL memSeek(OPJ_OFF_T n, void* u) {
  Mem* m = static_cast<Mem*>(u);
  if (n < 0 || size_t(n) > m->n) return OPJ_FALSE;
  m->pos = size_t(n);
  return OPJ_TRUE;
}

// Decodes with OpenJPEG on one thread and interleaves the planes into 8-bit
// RGBA, as our Decode makes its image.
bool opjDecode(const Bytes& data, std::vector<uint8_t>& rgba) {
  bool jp2 = data.size() > 4 && data[0] == 0 && data[3] == 0x0C;
  opj_codec_t* codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_dparameters_t p;
  opj_set_default_decoder_parameters(&p);
  opj_setup_decoder(codec, &p);
  opj_codec_set_threads(codec, 1);
  Mem m{data.data(), data.size(), 0};
  opj_stream_t* s = opj_stream_create(1 << 20, OPJ_TRUE);
  opj_stream_set_user_data(s, &m, nullptr);
  opj_stream_set_user_data_length(s, data.size());
  opj_stream_set_read_function(s, memRead);
  opj_stream_set_skip_function(s, memSkip);
  opj_stream_set_seek_function(s, memSeek);
  opj_image_t* img = nullptr;
  bool ok = opj_read_header(s, codec, &img) && opj_decode(codec, s, img) && opj_end_decompress(codec, s);
  if (ok && img->numcomps >= 3) {
    size_t n = size_t(img->comps[0].w) * img->comps[0].h;
    rgba.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
      rgba[4 * i] = uint8_t(img->comps[0].data[i]);
      rgba[4 * i + 1] = uint8_t(img->comps[1].data[i]);
      rgba[4 * i + 2] = uint8_t(img->comps[2].data[i]);
      rgba[4 * i + 3] = 255;
    }
  }
  opj_image_destroy(img);
  opj_stream_destroy(s);
  opj_destroy_codec(codec);
  return ok;
}

void pixelsPerSecond(benchmark::State& state, const Bytes& f) {
  auto cfg = rasterkit::jpeg2000::DecodeConfig(f);
  if (cfg) {
    state.counters["Mpx/s"] = benchmark::Counter(double(cfg->Width) * cfg->Height / 1e6 * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  }
}

void Ours(benchmark::State& state, const std::string& name, unsigned workers) {
  auto it = files().file.find(name);
  if (it == files().file.end()) return state.SkipWithError("file not made");
  rasterkit::platform::Workers = workers;
  for (auto _ : state) {
    auto img = rasterkit::jpeg2000::Decode(it->second);
    if (!img) return state.SkipWithError(img.error().Text().c_str());
    benchmark::DoNotOptimize(img);
  }
  rasterkit::platform::Workers = 0;
  pixelsPerSecond(state, it->second);
}

void OpenJPEG(benchmark::State& state, const std::string& name) {
  auto it = files().file.find(name);
  if (it == files().file.end()) return state.SkipWithError("file not made");
  std::vector<uint8_t> rgba;
  for (auto _ : state) {
    if (!opjDecode(it->second, rgba)) return state.SkipWithError("libopenjp2 failed");
    benchmark::DoNotOptimize(rgba.data());
  }
  pixelsPerSecond(state, it->second);
}

const int registered = [] {
  for (const char* name : {"nemo", "53_6levels", "97", "53_tiles512"}) {
    benchmark::RegisterBenchmark((std::string("jpeg2000/") + name + "/ours_1worker").c_str(), Ours, name, 1u)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark((std::string("jpeg2000/") + name + "/ours_4workers").c_str(), Ours, name, 4u)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark((std::string("jpeg2000/") + name + "/openjpeg_1thread").c_str(), OpenJPEG, name)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
