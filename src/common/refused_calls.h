#pragma once
// Included first in every source file of src/ (cmake/refused_calls.cmake):
// refuses, at compile time, the raw ways around the mechanisms that reach
// outside the process, each with the way to use instead.  A file that
// implements a mechanism is compiled with KO_IMPLEMENTS_<mechanism>, which
// lifts that one refusal; the headers of common/ that implement one call
// through common/raw_calls.h.  Both are named in cmake/refused_calls.cmake.
//
// The system headers come first: a refusal is a redeclaration of the call
// with the attribute `unavailable` (a use is an error naming its file and
// line, whatever the spelling: `::mmap (`, `std::rename`, a pointer to it),
// and a macro is poisoned after its header has defined it.  <cstdio> comes
// after the refusals, so that its std::fopen and std::rename are the
// refused ones.

#include "common/raw_calls.h"

#include <aio.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#define KO_REFUSED(why) __attribute__((unavailable(why)))

// Module memory: a module is mapped, created and linked by the data-module
// layer alone (datamod/access.h, datamod/img_mod.h).
#ifndef KO_IMPLEMENTS_MODULE_MAPPING
extern "C" {
KO_REFUSED("map a module through datamod/access.h") decltype(::mmap) mmap;
KO_REFUSED("map a module through datamod/access.h") decltype(::mmap64) mmap64;
KO_REFUSED("open a module through datamod/access.h") decltype(::shm_open) shm_open;
KO_REFUSED("map a module through datamod/access.h") decltype(::mremap) mremap;
}
#endif

// The calls above looked up by name at run time (and by number through
// syscall(), poisoned at the end).  No file needs either.
extern "C" {
KO_REFUSED("call the mechanism's own function, not one looked up by name") decltype(::dlsym) dlsym;
KO_REFUSED("call the mechanism's own function, not one looked up by name")
decltype(::dlvsym) dlvsym;
}

// Files: a file named by a user is opened, and every file written, through
// common/user_file.h (it follows links, keeps the shell's permissions and
// never leaves a file half written).
#ifndef KO_IMPLEMENTS_FILE_OPEN
extern "C" {
KO_REFUSED("open files through common/user_file.h") decltype(::open) open;
KO_REFUSED("open files through common/user_file.h") decltype(::open64) open64;
KO_REFUSED("open files through common/user_file.h") decltype(::openat) openat;
KO_REFUSED("open files through common/user_file.h") decltype(::creat) creat;
KO_REFUSED("open files through common/user_file.h") decltype(::fopen) fopen;
KO_REFUSED("open files through common/user_file.h") decltype(::freopen) freopen;
// Their large-file twins, which open the same files.
KO_REFUSED("open files through common/user_file.h") decltype(::openat64) openat64;
KO_REFUSED("open files through common/user_file.h") decltype(::creat64) creat64;
KO_REFUSED("open files through common/user_file.h") decltype(::fopen64) fopen64;
KO_REFUSED("open files through common/user_file.h") decltype(::freopen64) freopen64;
// A file opened for a child program, which may create and write it.
KO_REFUSED("run a program through common/relayed_run.h")
decltype(::posix_spawn_file_actions_addopen) posix_spawn_file_actions_addopen;
}
#endif
// A file opened by a handle, past its path's checks: no file needs one.
extern "C" {
KO_REFUSED("open files through common/user_file.h") decltype(::open_by_handle_at) open_by_handle_at;
KO_REFUSED("open files through common/user_file.h") decltype(::name_to_handle_at) name_to_handle_at;
}
#ifndef KO_IMPLEMENTS_STREAM_ON_FD
extern "C" {
KO_REFUSED("make the stream through common/user_file.h") decltype(::fdopen) fdopen;
}
#endif
#ifndef KO_IMPLEMENTS_SCRATCH_FILE
extern "C" {
KO_REFUSED("write files through common/user_file.h") decltype(::mkstemp) mkstemp;
KO_REFUSED("write files through common/user_file.h") decltype(::mkostemp) mkostemp;
KO_REFUSED("write files through common/user_file.h") decltype(::tmpfile) tmpfile;
KO_REFUSED("write files through common/user_file.h") decltype(::mkstemps) mkstemps;
KO_REFUSED("write files through common/user_file.h") decltype(::mkostemps) mkostemps;
KO_REFUSED("write files through common/user_file.h") decltype(::mkstemp64) mkstemp64;
KO_REFUSED("write files through common/user_file.h") decltype(::mkostemp64) mkostemp64;
KO_REFUSED("write files through common/user_file.h") decltype(::mkstemps64) mkstemps64;
KO_REFUSED("write files through common/user_file.h") decltype(::mkostemps64) mkostemps64;
KO_REFUSED("write files through common/user_file.h") decltype(::tmpfile64) tmpfile64;
}
#endif
#ifndef KO_IMPLEMENTS_FILE_REPLACE
extern "C" {
KO_REFUSED("replace files through common/user_file.h") decltype(::rename) rename;
KO_REFUSED("replace files through common/user_file.h") decltype(::renameat) renameat;
KO_REFUSED("move files aside through common/user_file.h") decltype(::renameat2) renameat2;
// A second name for a file, and a file cut short by its name (by its
// descriptor, below): each changes a file in place.
KO_REFUSED("replace files through common/user_file.h") decltype(::link) link;
KO_REFUSED("replace files through common/user_file.h") decltype(::linkat) linkat;
// A symbolic link, which a later write through it follows.
KO_REFUSED("write files through common/user_file.h") decltype(::symlink) symlink;
KO_REFUSED("write files through common/user_file.h") decltype(::symlinkat) symlinkat;
KO_REFUSED("write files through common/user_file.h") decltype(::truncate) truncate;
KO_REFUSED("write files through common/user_file.h") decltype(::truncate64) truncate64;
}
#endif
#ifndef KO_IMPLEMENTS_FILE_CUT
extern "C" {
KO_REFUSED("write files through common/user_file.h") decltype(::ftruncate) ftruncate;
KO_REFUSED("write files through common/user_file.h") decltype(::ftruncate64) ftruncate64;
}
#endif
// A program's pipe, which writes to it as to a file (or reads its output
// past common/relayed_run.h): no file needs one.
extern "C" {
KO_REFUSED("run a program through common/relayed_run.h") decltype(::popen) popen;
}
// std::ofstream, std::fstream, the file buffers under them and
// std::filesystem's copy, copy_file, rename, resize_file and the makers
// and copiers of symbolic links are refused by
// common/refused/fstream, common/refused/filesystem and
// common/refused/ext/stdio_filebuf.h, which stand before the library's
// headers of those names.

// Waits on a descriptor: a peer is waited for through common/peer_deadline.h
// (one deadline for the exchange, the stop looked at); only the session
// servers and the readout threads wait on their own descriptors.
#ifndef KO_IMPLEMENTS_DESCRIPTOR_WAIT
extern "C" {
KO_REFUSED("wait for a peer through common/peer_deadline.h") decltype(::poll) poll;
KO_REFUSED("wait for a peer through common/peer_deadline.h") decltype(::ppoll) ppoll;
KO_REFUSED("wait for a peer through common/peer_deadline.h") decltype(::select) select;
KO_REFUSED("wait for a peer through common/peer_deadline.h") decltype(::pselect) pselect;
KO_REFUSED("wait for a peer through common/peer_deadline.h") decltype(::epoll_wait) epoll_wait;
KO_REFUSED("wait for a peer through common/peer_deadline.h") decltype(::epoll_pwait) epoll_pwait;
#if __GLIBC_PREREQ(2, 35)
KO_REFUSED("wait for a peer through common/peer_deadline.h") decltype(::epoll_pwait2) epoll_pwait2;
#endif
}
#endif

// A stream connection waits for the peer to accept it: a peer is
// connected through ko::connect_peer (common/peer_deadline.h) or, to a
// card, klv3::fem::connect_fd, each bounding that wait.
#ifndef KO_IMPLEMENTS_PEER_CONNECT
extern "C" {
KO_REFUSED("connect through ko::connect_peer (common/peer_deadline.h)") decltype(::connect) connect;
}
#endif

// A receive never waits: it takes what has come (MSG_DONTWAIT), after a
// wait through common/peer_deadline.h.  recv() is checked at compile time
// for MSG_DONTWAIT in its flags (which must be a constant), and so is
// recvmmsg(); recvfrom and recvmsg are not used.
extern "C" {
KO_REFUSED("receive with recv(..., MSG_DONTWAIT) after ko::wait_peer")
decltype(::recvfrom) recvfrom;
KO_REFUSED("receive with recv(..., MSG_DONTWAIT) after ko::wait_peer") decltype(::recvmsg) recvmsg;
}
namespace ko::refused_detail {
void a_recv_without_MSG_DONTWAIT_waits_for_the_peer_wait_through_ko_wait_peer();
struct recv_flags {
    consteval recv_flags(int f) : value(f) {
        if ((f & MSG_DONTWAIT) == 0)
            a_recv_without_MSG_DONTWAIT_waits_for_the_peer_wait_through_ko_wait_peer();
    }
    // Not trivially copyable, so std::bit_cast cannot make one of any value.
    constexpr recv_flags(const recv_flags &other) : value(other.value) {}
    // Fixed once checked: flags made with MSG_DONTWAIT cannot lose it.
    const int value;
};
} // namespace ko::refused_detail
inline ssize_t ko_recv_without_waiting(int fd, void *buf, std::size_t n,
                                       ko::refused_detail::recv_flags flags) {
    return ::recv(fd, buf, n, flags.value);
}
#define recv(fd, buf, n, flags) ko_recv_without_waiting(fd, buf, n, flags)
// recvmmsg, which a readout thread uses to take many datagrams at once, is
// held to the same: its flags a constant with MSG_DONTWAIT.
inline int ko_recvmmsg_without_waiting(int fd, mmsghdr *msgs, unsigned n,
                                       ko::refused_detail::recv_flags flags, timespec *timeout) {
    return ::recvmmsg(fd, msgs, n, flags.value, timeout);
}
#define recvmmsg(fd, msgs, n, flags, timeout)                                                      \
    ko_recvmmsg_without_waiting(fd, msgs, n, flags, timeout)
// The calls themselves are refused once their checked forms are defined:
// a spelling the macros do not take (`(::recv)(...)`, a pointer to it) is
// an error, not a receive past the check.
extern "C" {
KO_REFUSED("receive with recv(..., MSG_DONTWAIT) after ko::wait_peer") decltype(::recv) recv;
KO_REFUSED("receive with recvmmsg(..., MSG_DONTWAIT, ...) after ko::wait_peer")
decltype(::recvmmsg) recvmmsg;
}

// A send never waits either: it sends what fits (MSG_DONTWAIT), and a
// sender that must wait for room does so through common/peer_deadline.h
// (common/send_all.h does both).  send() is checked like recv(): its flags
// must be a constant with MSG_DONTWAIT, or such a constant widened by
// flags known only at run time (`ko::send_flags(MSG_DONTWAIT).with(more)`);
// sendto, sendmsg and sendmmsg are not used.  Only a call with four
// arguments is the socket's send: a function or member of another arity
// named send (an instrument's send(line)) is left as it is.
extern "C" {
KO_REFUSED("send with send(..., MSG_DONTWAIT) or through ko::send_all") decltype(::sendto) sendto;
KO_REFUSED("send with send(..., MSG_DONTWAIT) or through ko::send_all") decltype(::sendmsg) sendmsg;
KO_REFUSED("send with send(..., MSG_DONTWAIT) or through ko::send_all")
decltype(::sendmmsg) sendmmsg;
}
namespace ko {
namespace refused_detail {
void a_send_without_MSG_DONTWAIT_waits_for_the_peer_send_through_ko_send_all();
}
struct send_flags {
    consteval send_flags(int f) : value(f) {
        if ((f & MSG_DONTWAIT) == 0)
            refused_detail::
                a_send_without_MSG_DONTWAIT_waits_for_the_peer_send_through_ko_send_all();
    }
    constexpr send_flags(const send_flags &other) : value(other.value) {}
    // These flags and `more`, which cannot take MSG_DONTWAIT away.
    constexpr send_flags with(int more) const { return send_flags(value | more, widened{}); }
    // Fixed once checked: flags made with MSG_DONTWAIT cannot lose it.
    const int value;

  private:
    struct widened {};
    constexpr send_flags(int checked, widened) : value(checked) {}
};
} // namespace ko
inline ssize_t ko_send_without_waiting(int fd, const void *buf, std::size_t n,
                                       ko::send_flags flags) {
    return ::send(fd, buf, n, flags.value);
}
// As for recv: the raw call is refused once the checked form is defined.
extern "C" {
KO_REFUSED("send with send(..., MSG_DONTWAIT) or through ko::send_all") decltype(::send) send;
}
#define KO_SEND_BY_ARITY(a1, a2, a3, a4, a5, a6, a7, a8, name, ...) name
#define send(...)                                                                                  \
    KO_SEND_BY_ARITY(__VA_ARGS__, send, send, send, send, ko_send_without_waiting, send, send,     \
                     send, send)                                                                   \
    (__VA_ARGS__)

// A connection taken from a listening socket waits for the peer unless
// the listener was waited on first: accept4() follows a wait of the
// session servers' own; accept() is not used.  A file sent to a socket
// waits for room as a send does.  A look at how much has come
// (FIONREAD) is a wait of its own when asked in a loop: a peer is waited
// for through common/peer_deadline.h.
extern "C" {
KO_REFUSED("take a connection with accept4() after a wait") decltype(::accept) accept;
KO_REFUSED("send through ko::send_all") decltype(::sendfile) sendfile;
KO_REFUSED("send through ko::send_all") decltype(::sendfile64) sendfile64;
// Data moved between descriptors in the kernel waits as a send does.
KO_REFUSED("send through ko::send_all") decltype(::splice) splice;
KO_REFUSED("send through ko::send_all") decltype(::vmsplice) vmsplice;
KO_REFUSED("send through ko::send_all") decltype(::tee) tee;
}
// A read or write handed to the library's threads waits for the peer
// with no deadline, and so does the wait for it: no file needs either.
extern "C" {
KO_REFUSED("receive with recv(..., MSG_DONTWAIT) after ko::wait_peer")
decltype(::aio_read) aio_read;
KO_REFUSED("receive with recv(..., MSG_DONTWAIT) after ko::wait_peer")
decltype(::aio_read64) aio_read64;
KO_REFUSED("send through ko::send_all") decltype(::aio_write) aio_write;
KO_REFUSED("send through ko::send_all") decltype(::aio_write64) aio_write64;
KO_REFUSED("send through ko::send_all") decltype(::lio_listio) lio_listio;
KO_REFUSED("send through ko::send_all") decltype(::lio_listio64) lio_listio64;
KO_REFUSED("wait for a peer through common/peer_deadline.h") decltype(::aio_suspend) aio_suspend;
KO_REFUSED("wait for a peer through common/peer_deadline.h")
decltype(::aio_suspend64) aio_suspend64;
}
// accept4() itself waits for a peer on a listener not waited on first: it
// is taken only where the listener's wait comes before it.
#ifndef KO_IMPLEMENTS_CONNECTION_TAKE
extern "C" {
KO_REFUSED("take a connection after a wait, where cmake/refused_calls.cmake allows it")
decltype(::accept4) accept4;
}
#endif

// A descriptor made blocking again waits for its peer on every read and
// write: a descriptor's status flags (F_SETFL, FIONBIO) are set only by
// the socket and file mechanisms.  fcntl() is checked at compile time for
// its command (a constant other than F_SETFL), and ioctl() for its
// request (a constant other than FIONREAD and FIONBIO, by name or by
// number); the raw calls are refused once the checked forms are defined.
// The PXR2 driver library, whose requests are made at run time from its
// own driver codes, is the one file that passes a request unchecked.
namespace ko::refused_detail {
void a_blocking_descriptor_waits_for_the_peer_set_flags_in_the_socket_mechanism();
void a_look_at_what_has_come_is_a_wait_of_its_own_use_ko_wait_peer();
struct descriptor_command {
    consteval descriptor_command(int c) : value(c) {
        if (c == F_SETFL)
            a_blocking_descriptor_waits_for_the_peer_set_flags_in_the_socket_mechanism();
    }
    constexpr descriptor_command(const descriptor_command &other) : value(other.value) {}
    const int value;
};
struct descriptor_request {
    consteval descriptor_request(unsigned long r) : value(r) {
        if (r == FIONREAD) a_look_at_what_has_come_is_a_wait_of_its_own_use_ko_wait_peer();
        if (r == FIONBIO)
            a_blocking_descriptor_waits_for_the_peer_set_flags_in_the_socket_mechanism();
    }
    constexpr descriptor_request(const descriptor_request &other) : value(other.value) {}
    const unsigned long value;
};
} // namespace ko::refused_detail
#ifndef KO_IMPLEMENTS_DESCRIPTOR_FLAGS
inline int ko_fcntl_checked(int fd, ko::refused_detail::descriptor_command command) {
    return ::fcntl(fd, command.value);
}
inline int ko_fcntl_checked(int fd, ko::refused_detail::descriptor_command command, int arg) {
    return ::fcntl(fd, command.value, arg);
}
inline int ko_fcntl_checked(int fd, ko::refused_detail::descriptor_command command, void *arg) {
    return ::fcntl(fd, command.value, arg);
}
#define fcntl(...) ko_fcntl_checked(__VA_ARGS__)
extern "C" {
KO_REFUSED("call fcntl(), whose command is checked") decltype(::fcntl) fcntl;
KO_REFUSED("call fcntl(), whose command is checked") decltype(::fcntl64) fcntl64;
}
#endif
#ifndef KO_IMPLEMENTS_DRIVER_REQUEST
inline int ko_ioctl_checked(int fd, ko::refused_detail::descriptor_request request, void *arg) {
    return ::ioctl(fd, request.value, arg);
}
inline int ko_ioctl_checked(int fd, ko::refused_detail::descriptor_request request, int arg) {
    return ::ioctl(fd, request.value, arg);
}
#define ioctl(...) ko_ioctl_checked(__VA_ARGS__)
extern "C" {
KO_REFUSED("call ioctl(), whose request is checked") decltype(::ioctl) ioctl;
}
#endif
#undef FIONREAD
#undef TIOCINQ
#undef SIOCINQ
#pragma GCC poison FIONREAD TIOCINQ SIOCINQ

// A time-out of the socket's own would end a wait the peer deadline does
// not know of (common/peer_deadline.h bounds every wait).  Its names are
// poisoned below; its numbers, which a name of another kind or a plain
// number could carry, are refused where setsockopt() takes them: the
// option must be a constant other than theirs, at any level.
namespace ko::refused_detail {
void a_socket_time_out_ends_a_wait_the_peer_deadline_does_not_know_use_ko_wait_peer();
struct socket_option {
    consteval socket_option(int o) : value(o) {
        if (o == SO_RCVTIMEO_OLD || o == SO_SNDTIMEO_OLD
#if defined(SO_RCVTIMEO_NEW) && defined(SO_SNDTIMEO_NEW)
            || o == SO_RCVTIMEO_NEW || o == SO_SNDTIMEO_NEW
#endif
        )
            a_socket_time_out_ends_a_wait_the_peer_deadline_does_not_know_use_ko_wait_peer();
    }
    constexpr socket_option(const socket_option &other) : value(other.value) {}
    const int value;
};
} // namespace ko::refused_detail
inline int ko_setsockopt_checked(int fd, int level, ko::refused_detail::socket_option option,
                                 const void *value, socklen_t size) {
    return ::setsockopt(fd, level, option.value, value, size);
}
#define setsockopt(fd, level, option, value, size)                                                 \
    ko_setsockopt_checked(fd, level, option, value, size)
// As for recv and send: the raw call is refused once the checked form is
// defined, so `(setsockopt)(...)` or a pointer to it cannot set a time-out.
extern "C" {
KO_REFUSED("set socket options with setsockopt(), whose option is checked")
decltype(::setsockopt) setsockopt;
}
#undef SO_RCVTIMEO
#undef SO_SNDTIMEO
#undef SO_RCVTIMEO_OLD
#undef SO_SNDTIMEO_OLD
#undef SO_RCVTIMEO_NEW
#undef SO_SNDTIMEO_NEW
#pragma GCC poison SO_RCVTIMEO SO_SNDTIMEO SO_RCVTIMEO_OLD SO_SNDTIMEO_OLD SO_RCVTIMEO_NEW
#pragma GCC poison SO_SNDTIMEO_NEW

#include <cstdio>

// A system call by number is the refused calls by another name.  The
// library's waits on an atomic make such calls themselves, in templates
// (where a refusal would reach them as they are instantiated), so their
// headers are read first and the name is poisoned after them.
#include <atomic>
#include <semaphore>
#pragma GCC poison syscall

#undef KO_REFUSED
