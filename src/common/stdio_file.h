#pragma once
// A C stream that is closed when its holder goes.  A writer that must know
// whether its data reached the file calls close() and reports a failure:
// the last buffered data is written only then, so a full disk shows there.

#include <cerrno>
#include <cstdio>
#include <utility>

namespace ko {

class StdioFile {
  public:
    StdioFile() = default;
    explicit StdioFile(std::FILE *f) : f_(f) {}
    ~StdioFile() {
        if (f_) std::fclose(f_);
    }
    StdioFile(StdioFile &&o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    StdioFile &operator=(StdioFile &&o) noexcept {
        if (this != &o) {
            if (f_) std::fclose(f_);
            f_ = std::exchange(o.f_, nullptr);
        }
        return *this;
    }
    StdioFile(const StdioFile &) = delete;
    StdioFile &operator=(const StdioFile &) = delete;

    std::FILE *get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    // Closes the stream held (its result unseen) and holds `f`.
    void reset(std::FILE *f = nullptr) {
        if (f_) std::fclose(f_);
        f_ = f;
    }
    // Gives the stream up without closing it.
    std::FILE *release() { return std::exchange(f_, nullptr); }
    // Closes the stream: false (errno set) when a write error happened
    // before or the last data could not be written.
    bool close() {
        if (!f_) return true;
        const bool had_error = std::ferror(f_) != 0;
        const int r = std::fclose(std::exchange(f_, nullptr));
        if (had_error && r == 0) errno = EIO;
        return r == 0 && !had_error;
    }

  private:
    std::FILE *f_ = nullptr;
};

} // namespace ko
