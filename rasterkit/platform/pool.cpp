/*
 * Gives the default worker count: hardware threads, or one when unknown.
 */
#include <thread>

#include "rasterkit/platform/services.hpp"

namespace rasterkit::platform {

unsigned DefaultWorkers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace rasterkit::platform
