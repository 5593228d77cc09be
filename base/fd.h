// A small owning handle for a file descriptor: whatever way a function is left, what it
// opened is closed.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace camsweep {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

  // Closes the descriptor, ignoring the outcome.
  void reset() {
    if (fd_ >= 0) (void)::close(fd_);  // nothing was written through it that close could lose
    fd_ = -1;
  }

  // Closes the descriptor and returns close(2)'s errno, or 0. The descriptor is released
  // whatever close reports, so it is never closed twice.
  [[nodiscard]] int close() {
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace camsweep
