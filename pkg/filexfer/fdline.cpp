#include "pkg/filexfer/fdline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace filexfer {

ssize_t writeSome(int fd, const void* p, size_t n) {
  // A socket whose other end is gone must give EPIPE, not kill the process.
  ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
  if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
  return r;
}

FdLine::FdLine(int in, int out, FeedPort& port) : in_(in), out_(out), port_(port) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  port_.SetOutput([this](std::span<const uint8_t> d) { return writeAll(d); });
  reader_ = std::thread([this] { readLoop(); });
}

FdLine::~FdLine() {
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void FdLine::Stop() {
  if (!reader_.joinable()) return;
  if (wake_[1] >= 0) {
    uint8_t b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
  port_.Close();
  reader_.join();
}

void FdLine::readLoop() {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    pollfd fds[2] = {{in_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(in_, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // end of input, or a pty whose other side is gone (EIO)
    in_bytes_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    port_.Feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
  }
  port_.Close();
}

base::Result<size_t> FdLine::writeAll(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = writeSome(out_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{out_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return base::Fail(base::Error::New(std::string("write: ") + std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
    out_bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  return done;
}

}  // namespace filexfer
