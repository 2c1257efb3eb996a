#include "rasterkit/jpeg2000/tier2.hpp"

namespace rasterkit::jpeg2000 {

base::Error decodeTile(const codestream&, const platform::Context&, int64_t, const tileData&, Image&,
                       format::Budget&) {
  return base::Error::New("jpeg2000: tile decoding is not built yet");
}

}  // namespace rasterkit::jpeg2000
