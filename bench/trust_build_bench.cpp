// TLS trust options: the cost of building one connection's configuration,
// which every telnets connection pays before it dials. Beside it, as the
// reference, parsing the system bundle from scratch (what each Build would
// pay without the parsed-bundle cache).
#include <benchmark/benchmark.h>
#include <openssl/pem.h>

#include "drivekit/trust/context.hpp"
#include "drivekit/trust/options.hpp"

namespace {

void BM_BuildWithSystemRoots(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = trust::Options{}.Build("bbs.example");
    if (!cfg) state.SkipWithError(cfg.error().Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_BuildWithSystemRoots)->Unit(benchmark::kMillisecond);

void BM_BuildAndNewContext(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = trust::Options{}.Build("bbs.example");
    if (!cfg) state.SkipWithError(cfg.error().Text().c_str());
    auto ctx = trust::NewContext(*cfg);
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_BuildAndNewContext)->Unit(benchmark::kMillisecond);

// Reference: every certificate of the bundle parsed into a fresh store.
void BM_ParseSystemBundle(benchmark::State& state) {
  const std::string path = trust::SystemCertFile();
  for (auto _ : state) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
      state.SkipWithError("system bundle missing");
      break;
    }
    X509_STORE* store = X509_STORE_new();
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
    X509_STORE_free(store);
    BIO_free(bio);
  }
}
BENCHMARK(BM_ParseSystemBundle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
