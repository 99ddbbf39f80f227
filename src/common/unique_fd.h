/*
 * Holds one descriptor and closes it on destruction or replacement; a move empties the source
 * through release(), so two holders don't close the same one.
 */
#pragma once
// Owning wrapper of a POSIX file descriptor.

#include <unistd.h>
#include <utility>

namespace ko {

class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    // Descriptor 0 is valid, so only negative values count as empty.
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // `fd` must not be the descriptor already held: it would be closed, then kept.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace ko
