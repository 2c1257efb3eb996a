// libjpeg (the platform's libjpeg-turbo), the reference decoder of the JPEG
// tests and benchmark, behind one guard for its error exit.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <span>
extern "C" {
#include <jpeglib.h>
}

namespace rasterkit::jpeg::libjpegpeer {

// Reads the header of data with libjpeg, hands the decompressor to use, and
// finishes; false when libjpeg fails anywhere on the way (its error exit
// jumps back here). The jump skips the destructors of what use made, so use
// keeps its results in objects of its caller.
template <class F>
bool Decompress(std::span<const uint8_t> data, F&& use) {
  struct Guard {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
  };
  jpeg_decompress_struct cinfo;
  Guard err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Guard*>(c->err)->jump, 1); };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  use(cinfo);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace rasterkit::jpeg::libjpegpeer
