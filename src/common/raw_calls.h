#pragma once
// The system calls behind the mechanisms of common/, for the headers that
// implement them (common/refused_calls.h refuses the calls themselves to
// every other file; cmake/refused_calls.cmake names the headers that may
// include this one, and scripts/check-raw-calls holds them to it).

#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace ko::raw {

inline void *mmap(void *addr, std::size_t size, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, size, prot, flags, fd, offset);
}
inline int open(const char *path, int flags, mode_t mode = 0) {
    return ::open(path, flags, mode);
}
inline FILE *fdopen(int fd, const char *mode) {
    return ::fdopen(fd, mode);
}
inline int rename(const char *from, const char *to) {
    return ::rename(from, to);
}
inline int link(const char *from, const char *to) {
    return ::link(from, to);
}
inline int ftruncate(int fd, off_t size) {
    return ::ftruncate(fd, size);
}
inline int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
    return ::renameat2(from_dir, from, to_dir, to, flags);
}
inline int connect(int fd, const sockaddr *to, socklen_t length) {
    return ::connect(fd, to, length);
}
inline int poll(pollfd *fds, nfds_t n, int millis) {
    return ::poll(fds, n, millis);
}
inline int set_status_flags(int fd, int flags) {
    return ::fcntl(fd, F_SETFL, flags);
}
inline int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *actions, int fd,
                                            const char *path, int flags, mode_t mode) {
    return ::posix_spawn_file_actions_addopen(actions, fd, path, flags, mode);
}

} // namespace ko::raw
