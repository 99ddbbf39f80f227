#pragma once
// Another program holding the lock of a file: a child process that takes
// the file's lock (lockf) and keeps it until it is let go.

#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ko_test {

class LockHolder {
  public:
    // Returns once the child holds the lock of `path` (held()) or failed
    // to take it.
    explicit LockHolder(const std::string &path) {
        int locked[2], release[2];
        if (::pipe(locked) != 0) return;
        if (::pipe(release) != 0) {
            ::close(locked[0]);
            ::close(locked[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(locked[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR);
            char c = fd >= 0 && ::lockf(fd, F_LOCK, 0) == 0 ? 'y' : 'n';
            if (::write(locked[1], &c, 1) != 1 || ::read(release[0], &c, 1) < 0) ::_exit(1);
            ::_exit(0);
        }
        ::close(locked[1]);
        ::close(release[0]);
        release_ = release[1];
        char got = 0;
        held_ = pid_ > 0 && ::read(locked[0], &got, 1) == 1 && got == 'y';
        ::close(locked[0]);
    }
    ~LockHolder() { let_go(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    bool held() const { return held_; }
    // Lets the lock go and waits for the child to end: true when it ended
    // as it should.
    bool let_go() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ <= 0) return false;
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && status == 0;
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

} // namespace ko_test
