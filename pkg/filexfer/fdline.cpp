/*
 * Joins a descriptor pair to a FeedPort. Output leaves through a callback set on the port; input
 * comes either from the port calling Pull or from a thread that loops into Feed. Both ways poll an
 * eventfd beside the input descriptor, so one write to it ends even a wait without a time limit.
 * Shutting down goes wake, close the port, then detach or join.
 */
#include "pkg/filexfer/fdline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace filexfer {

ssize_t writeSome(int fd, const void* p, size_t n) {
  // A socket whose other end is gone must give EPIPE, not kill the process.
  ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
  // ENOTSOCK means send took nothing, so no byte goes out twice.
  if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
  return r;
}

ssize_t writeSome(int fd, const void* p, size_t n, bool socket) {
  return socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
}

// A descriptor that fstat rejects counts as no socket.
bool isSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

FdLine::FdLine(int in, int out, FeedPort& port, Reading how)
    : in_(in), out_(out), outSocket_(isSocket(out)), port_(port) {
  // Non-blocking, so that neither waking nor draining can ever hang.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  port_.SetOutput([this](std::span<const uint8_t> d) { return writeAll(d); });
  if (how == Reading::Direct) {
    port_.SetSource(this);
    attached_ = true;
  } else {
    reader_ = std::thread([this] { readLoop(); });
  }
}

FdLine::~FdLine() {
  Stop();
  if (wake_ >= 0) ::close(wake_);
}

void FdLine::Stop() {
  Wake();
  // Must come before the join: the reader thread may be in Feed waiting for room, which the
  // eventfd cannot end.
  port_.Close();
  if (attached_) {
    // Waits for a pull under way, which the Close has woken.
    port_.SetSource(nullptr);
    attached_ = false;
  }
  if (reader_.joinable()) reader_.join();
}

void FdLine::Wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  // The eventfd stays readable until drained, so a wake sent before the poll starts still ends it.
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

base::Result<size_t> FdLine::Pull(std::span<uint8_t> buf, Duration d) {
  pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
  timespec ts{0, 0};
  // 1.5 s becomes {1, 500000000}. Zero or less keeps {0, 0}, which polls without waiting.
  if (d > Duration::zero()) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    ts = {static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
  }
  int n = ::ppoll(fds, wake_ >= 0 ? 2 : 1, &ts, nullptr);
  if (n < 0) {
    if (errno == EINTR) return size_t{0};
    return base::Fail(base::ErrEOF);
  }
  // One read resets the counter however many wakes came; left set, it would end every later Pull
  // at once.
  if (fds[1].revents != 0) {
    uint64_t v;
    [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
  }
  // Any event goes on to the read, a hang-up too, since bytes may still be held before the end.
  if (fds[0].revents == 0) return size_t{0};
  ssize_t got = ::read(in_, buf.data(), buf.size());
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return size_t{0};
  // End of input, or a pty whose other side is gone (EIO).
  if (got <= 0) return base::Fail(base::ErrEOF);
  in_bytes_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
  return static_cast<size_t>(got);
}

void FdLine::readLoop() {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the input, so after a wake no further bytes are read. It is left undrained
    // because the thread ends here.
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(in_, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // end of input, or a pty whose other side is gone (EIO)
    in_bytes_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    port_.Feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
  }
  // Reached on every way out, so the port's reader learns of the end; after Stop's own Close it
  // does nothing.
  port_.Close();
}

base::Result<size_t> FdLine::writeAll(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = writeSome(out_, data.data() + done, data.size() - done, outSocket_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The output is full: wait for room instead of spinning, then retry from the same place.
        pollfd p{out_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return base::Fail(base::Error::New(std::string("write: ") + std::strerror(errno)));
    }
    // A short write is normal: if 60 of 100 bytes went, the next pass sends the other 40.
    done += static_cast<size_t>(n);
    out_bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  return done;
}

}  // namespace filexfer
