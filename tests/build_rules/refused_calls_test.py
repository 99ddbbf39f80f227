#!/usr/bin/env python3
"""The raw ways around the mechanisms are refused, each naming its file and
line: planted one at a time in a scratch copy of a source file (or of a
header it includes), the file is compiled with its own command from the
build folder's compile_commands.json (syntax only) and must fail for the
reason planted; the same calls where the mechanism allows them compile.
What the compiler cannot see (a stop flag or stop member of its own, the
raw calls' door used by another header) is planted in a scratch copy of
the tree for the check scripts, which must name each place.

  refused_calls_test.py <build folder> [<source root>]
"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

# (file planted in, compiled file, code appended, what the failure says (a
# regular expression that fits clang and GCC); None: it compiles)
COMPILE_PLANTS = [
    # Module memory.
    ("src/maths/measures.cpp", None,
     "void *planted(int fd) { return ::mmap (nullptr, 64, PROT_READ, MAP_SHARED, fd, 0); }",
     r"\bmmap\b.* is unavailable"),
    ("src/vyld/store/mod_image.cpp", None,
     "void *planted(int fd) { return mmap64(nullptr, 64, PROT_READ, MAP_SHARED, fd, 0); }",
     r"\bmmap64\b.* is unavailable"),
    ("src/unified/module/module_handle.cpp", None,
     "int planted(const char *n) { return shm_open(n, O_RDONLY, 0); }",
     r"\bshm_open\b.* is unavailable"),
    ("src/common/string_printf.h", "src/files/ftp_account.cpp",
     "inline void *planted(int fd) { return ::mmap(nullptr, 64, PROT_READ, MAP_SHARED, fd, 0); }",
     r"\bmmap\b.* is unavailable"),
    # The same calls reached another way: by number, looked up by name, or
    # a mapping grown in place.
    ("src/maths/measures.cpp", None,
     "#include <sys/syscall.h>\n"
     "long planted(int fd) { return syscall(SYS_mmap, 0, 64, PROT_READ, MAP_SHARED, fd, 0); }",
     "poisoned"),
    ("src/instruments/ke2410.cpp", None,
     "#include <sys/syscall.h>\n"
     "long planted(int fd, char *b) "
     "{ return ::syscall(SYS_recvfrom, fd, b, 1, 0, nullptr, nullptr); }",
     "poisoned"),
    ("src/vyld/store/mod_image.cpp", None,
     "void *planted() { return dlsym(RTLD_NEXT, \"mmap\"); }",
     r"\bdlsym\b.* is unavailable"),
    ("src/unified/module/module_handle.cpp", None,
     "void *planted() { return ::dlvsym(RTLD_DEFAULT, \"mmap\", \"GLIBC_2.2.5\"); }",
     r"\bdlvsym\b.* is unavailable"),
    ("src/calib/common/calib_common.cpp", None,
     "void *planted(void *p) { return mremap(p, 64, 128, MREMAP_MAYMOVE); }",
     r"\bmremap\b.* is unavailable"),
    # Files written around common/user_file.h.
    # The buffers under the streams, and the library's buffer on a descriptor.
    ("src/koserver/module/module_save.cpp", None,
     "#include <fstream>\nvoid planted(const char *n) { std::filebuf b; b.open(n, std::ios::in); }",
     "poisoned"),
    ("src/calib/deadtime/calib_dtc.cpp", None,
     "#include <fstream>\n"
     "void planted(const char *n) { std::basic_filebuf<char> b; b.open(n, std::ios::in); }",
     "poisoned"),
    ("src/maths/measures.cpp", None,
     "#include <ext/stdio_filebuf.h>\n"
     "void planted(int fd) { __gnu_cxx::stdio_filebuf<char> b(fd, std::ios::in); }",
     "poisoned"),
    # std::filesystem's writers, by name and found through the path's
    # namespace.
    ("src/unified/sinks/sink_local.cpp", None,
     "#include <filesystem>\nvoid planted() { std::filesystem::copy(\"a\", \"b\"); }",
     r"\bcopy\b.* is unavailable|ambiguous"),
    ("src/koserver/module/module_save.cpp", None,
     "#include <filesystem>\nvoid planted(const std::filesystem::path &a, "
     "const std::filesystem::path &b) "
     "{ copy(a, b, std::filesystem::copy_options::overwrite_existing); }",
     r"\bcopy\b.* is unavailable"),
    ("src/instruments/instrument_logger.cpp", None,
     "#include <filesystem>\nvoid planted() { std::filesystem::rename(\"a\", \"b\"); }",
     r"\brename\b.* is unavailable"),
    ("src/calib/deadtime/calib_dtc.cpp", None,
     "#include <filesystem>\nvoid planted() { std::filesystem::create_hard_link(\"a\", \"b\"); }",
     r"\bcreate_hard_link\b.* is unavailable"),
    ("src/maths/measures.cpp", None,
     "#include <filesystem>\nvoid planted() { std::filesystem::resize_file(\"a\", 0); }",
     r"\bresize_file\b.* is unavailable"),
    # A program's pipe written to, a second name, a file cut short.
    ("src/calib/deadtime/calib_dtc.cpp", None,
     "std::FILE *planted(const char *c) { return popen(c, \"w\"); }",
     r"\bpopen\b.* is unavailable"),
    ("src/koserver/module/module_save.cpp", None,
     "int planted(const char *a, const char *b) { return ::link(a, b); }",
     r"\blink\b.* is unavailable"),
    ("src/unified/sinks/sink_local.cpp", None,
     "int planted(const char *a, const char *b) { return linkat(AT_FDCWD, a, AT_FDCWD, b, 0); }",
     r"\blinkat\b.* is unavailable"),
    ("src/instruments/instrument_logger.cpp", None,
     "int planted(const char *n) { return ::truncate(n, 0); }",
     r"\btruncate\b.* is unavailable"),
    ("src/unified/sinks/sink_local.cpp", None,
     "int planted(int fd) { return ftruncate(fd, 0); }",
     r"\bftruncate\b.* is unavailable"),
    # Allowed: the run index rewritten in place under its lock.
    ("src/files/run_index.cpp", None,
     "int planted(int fd) { return ::ftruncate(fd, 0); }",
     None),
    # The large-file twins of the refused openers.
    ("src/koserver/module/module_save.cpp", None,
     "std::FILE *planted(const char *n) { return fopen64(n, \"w\"); }",
     r"\bfopen64\b.* is unavailable"),
    ("src/unified/sinks/sink_local.cpp", None,
     "std::FILE *planted(const char *n) { return freopen64(n, \"w\", stdout); }",
     r"\bfreopen64\b.* is unavailable"),
    ("src/calib/deadtime/calib_dtc.cpp", None,
     "int planted(const char *n) { return creat64(n, 0644); }",
     r"\bcreat64\b.* is unavailable"),
    ("src/maths/measures.cpp", None,
     "int planted(const char *n) { return ::openat64(AT_FDCWD, n, O_WRONLY | O_CREAT, 0644); }",
     r"\bopenat64\b.* is unavailable"),
    ("src/unified/sinks/sink_local.cpp", None,
     "int planted(char *t) { return mkstemps(t, 4); }",
     r"\bmkstemps\b.* is unavailable"),
    ("src/koserver/module/module_save.cpp", None,
     "std::FILE *planted() { return tmpfile64(); }",
     r"\btmpfile64\b.* is unavailable"),
    ("src/koserver/module/module_save.cpp", None,
     "long planted(const char *n) { int fd = ::open(n, O_WRONLY | O_APPEND); "
     "return ::write(fd, \"x\", 1); }",
     r"\bopen\b.* is unavailable"),
    ("src/calib/deadtime/calib_dtc.cpp", None,
     "std::FILE *planted(const char *n) { return std::fopen(n, \"w\"); }",
     r"\bfopen\b.* is unavailable"),
    ("src/instruments/instrument_logger.cpp", None,
     "int planted(const char *a, const char *b) { return std::rename(a, b); }",
     r"\brename\b.* is unavailable"),
    ("src/unified/sinks/sink_local.cpp", None,
     "#include <filesystem>\nbool planted() { return std::filesystem::copy_file(\"a\", \"b\"); }",
     "poisoned"),
    # Listed for its scratch workbooks, not for a stream that writes.
    ("src/vyld/views/graph/plot_xlsx.cpp", None,
     "void planted(const char *n) { std::fstream f(n, std::ios::out); f << 1; }",
     "poisoned"),
    # Listed for a stream on a descriptor, not for opening a file.
    ("src/vyld/output/write_raw_ascii.cpp", None,
     "#include <fstream>\nvoid planted(const char *n) { std::ofstream f(n); f << 1; }",
     "poisoned"),
    ("src/unified/sinks/sink_local.cpp", None,
     "int planted(const char *n) { return creat(n, 0644); }",
     r"\bcreat\b.* is unavailable"),
    ("src/koserver/module/module_save.cpp", None,
     "int planted(char *t) { return mkstemp(t); }",
     r"\bmkstemp\b.* is unavailable"),
    # Listed for a scratch file, not for opening one.
    ("src/unified/formats/format_gel.cpp", None,
     "std::FILE *planted(const char *n) { return fopen(n, \"w\"); }",
     r"\bfopen\b.* is unavailable"),
    # Waits on a peer around common/peer_deadline.h.
    ("src/instruments/ke2410.cpp", None,
     "long planted(int fd, char *b) { return ::recv(fd, b, 1, 0); }",
     "recv_without_MSG_DONTWAIT"),
    # A send that waits for room: blocking flags, a flag that is not
    # MSG_DONTWAIT, flags known only at run time, the calls beside send.
    ("src/session/server.cpp", None,
     "long planted(int fd, const char *b) { return ::send(fd, b, 1, MSG_NOSIGNAL); }",
     "send_without_MSG_DONTWAIT"),
    ("src/klv3/readout/kelvane3_udp_write.cpp", None,
     "long planted(int fd, const char *b) { return send (fd, b, 1, 0); }",
     "send_without_MSG_DONTWAIT"),
    ("src/client/sub_servers.cpp", None,
     "long planted(int fd, const char *b, int f) { return ::send(fd, b, 1, f | MSG_DONTWAIT); }",
     "not a constant expression|constant expression"),
    ("src/instruments/instrument_line.cpp", None,
     "long planted(int fd, const char *b, const sockaddr *to) "
     "{ return ::sendto(fd, b, 1, MSG_DONTWAIT, to, sizeof(sockaddr)); }",
     r"\bsendto\b.* is unavailable"),
    ("src/common/session_io.h", "src/session/output.cpp",
     "inline long planted(int fd, const msghdr *m) { return ::sendmsg(fd, m, MSG_DONTWAIT); }",
     r"\bsendmsg\b.* is unavailable"),
    ("src/klv3/transport/kelvane3_fem.cpp", None,
     "int planted(int fd, const timeval &t) "
     "{ return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t); }",
     "poisoned"),
    # The same time-outs by number, at a level known only at run time.
    ("src/klv3/transport/kelvane3_fem.cpp", None,
     "int planted(int fd, const timeval &t, int level) "
     "{ return ::setsockopt(fd, level, 20, &t, sizeof t); }",
     "socket_time_out"),
    ("src/unified/sinks/sink_data.cpp", None,
     "int planted(int fd, const timeval &t, int option) "
     "{ return setsockopt(fd, SOL_SOCKET, option, &t, sizeof t); }",
     "not a constant expression|constant expression"),
    # The same time-out past the check of its option: the name in
    # parentheses, a pointer to it.
    ("src/klv3/transport/kelvane3_fem.cpp", None,
     "int planted(int fd, const timeval &t) "
     "{ return (setsockopt)(fd, SOL_SOCKET, 20, &t, sizeof t); }",
     r"\bsetsockopt\b.* is unavailable"),
    ("src/unified/sinks/sink_data.cpp", None,
     "int planted(int fd, const timeval &t) "
     "{ auto *f = &::setsockopt; return f(fd, SOL_SOCKET, 21, &t, sizeof t); }",
     r"\bsetsockopt\b.* is unavailable"),
    # The data port's writes, bound by a time-out of the socket's own.
    ("src/unified/sinks/sink_data.cpp", None,
     "int planted(int fd, const timeval &t) "
     "{ return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t); }",
     "poisoned"),
    # recv and send by a spelling the checks' macros do not take: the name
    # in parentheses, a pointer to it.
    ("src/instruments/ke2410.cpp", None,
     "long planted(int fd, char *b) { return (::recv)(fd, b, 1, 0); }",
     r"\brecv\b.* is unavailable"),
    ("src/session/server.cpp", None,
     "long planted(int fd, const char *b) { return (::send)(fd, b, 1, 0); }",
     r"\bsend\b.* is unavailable"),
    ("src/client/sub_servers.cpp", None,
     "long planted(int fd, char *b) { auto f = ::recv; return f(fd, b, 1, 0); }",
     r"\brecv\b.* is unavailable"),
    ("src/files/ftp_transfer.cpp", None,
     "long planted(int fd, const char *b) { auto *f = &send; return f(fd, b, 1, 0); }",
     r"\bsend\b.* is unavailable"),
    # Checked flags changed after their check.
    ("src/files/ftp_transfer.cpp", None,
     "long planted(int fd, const char *b) "
     "{ ko::send_flags f(MSG_DONTWAIT); f.value = 0; return send(fd, b, 1, f); }",
     r"\bvalue\b"),
    ("src/instruments/ke2410.cpp", None,
     "long planted(int fd, char *b) { ko::refused_detail::recv_flags f(MSG_DONTWAIT); "
     "f.value = 0; return ko_recv_without_waiting(fd, b, 1, f); }",
     r"\bvalue\b"),
    # A stream connection that waits for the peer to accept, by any
    # spelling; allowed where a card's connection is bounded.
    ("src/client/client.cpp", None,
     "int planted(int fd, const sockaddr *a) { return connect(fd, a, sizeof(sockaddr)); }",
     r"\bconnect\b.* is unavailable"),
    ("src/instruments/ke2410.cpp", None,
     "int planted(int fd, const sockaddr *a) { auto *c = &::connect; return c(fd, a, 16); }",
     r"\bconnect\b.* is unavailable"),
    ("src/klv3/transport/kelvane3_fem.cpp", None,
     "int planted(int fd, const sockaddr *a) { return ::connect(fd, a, sizeof(sockaddr)); }",
     None),
    # A connection taken without a wait, a file sent, a loop of looks.
    ("src/client/client.cpp", None,
     "int planted(int fd) { return ::accept(fd, nullptr, nullptr); }",
     r"\baccept\b.* is unavailable"),
    ("src/unified/sinks/sink_data.cpp", None,
     "long planted(int to, int from) { return sendfile(to, from, nullptr, 64); }",
     r"\bsendfile\b.* is unavailable"),
    ("src/klv3/readout/kelvane3_udp_write.cpp", None,
     "void planted(int fd) { int n = 0; while (::ioctl(fd, FIONREAD, &n) == 0 && n == 0) {} }",
     "poisoned"),
    ("src/client/client.cpp", None,
     "int planted(int fd, epoll_event *e) { return epoll_wait(fd, e, 1, 100); }",
     r"\bepoll_wait\b.* is unavailable"),
    ("src/vyld/remote/clients.cpp", None,
     "int planted(pollfd *p) { return ::poll(p, 1, 100); }",
     r"\bpoll\b.* is unavailable"),
    ("src/client/client.cpp", None,
     "int planted(int fd, epoll_event *e) { return epoll_pwait2(fd, e, 1, nullptr, nullptr); }",
     r"\bepoll_pwait2\b.* is unavailable"),
    ("src/instruments/ke2410.cpp", None,
     "int planted(int fd, mmsghdr *m) { return ::recvmmsg(fd, m, 1, 0, nullptr); }",
     "recv_without_MSG_DONTWAIT"),
    ("src/klv3/readout/kelvane3_udp_write.cpp", None,
     "void planted(pollfd *p) { while (::poll(p, 1, 0) == 0) {} }",
     r"\bpoll\b.* is unavailable"),
    ("src/files/ftp_transfer.cpp", None,
     "int planted(int n, fd_set *r, timeval *t) { return ::select(n, r, nullptr, nullptr, t); }",
     r"\bselect\b.* is unavailable"),
    # Allowed: another option, at a level known only at run time.
    ("src/client/client.cpp", None,
     "int planted(int fd, int level) { int one = 1; "
     "return ::setsockopt(fd, level, TCP_NODELAY, &one, sizeof one); }",
     None),
    # Allowed: a receive that takes what has come, a session server's wait.
    ("src/klv3/readout/kelvane3_udp_write.cpp", None,
     "int planted(int fd, mmsghdr *m) { return ::recvmmsg(fd, m, 4, MSG_DONTWAIT, nullptr); }",
     None),
    ("src/vyld/remote/clients.cpp", None,
     "long planted(int fd, char *b) { return ::recv (fd, b, 1, MSG_PEEK | MSG_DONTWAIT); }",
     None),
    ("src/session/table.cpp", None,
     "int planted(pollfd *p) { return ::poll(p, 1, 100); }",
     None),
    # Allowed: a send that takes what fits, widened by flags of run time;
    # a function and a member of another arity named send.
    ("src/session/table.cpp", None,
     "long planted(int fd, const char *b, int f) "
     "{ return ::send(fd, b, 1, ko::send_flags(MSG_DONTWAIT).with(f)); }",
     None),
    ("src/instruments/ke2410.cpp", None,
     "namespace { struct Planted { int send(const char *) { return 0; } "
     "int send(int, int, int, int, int) { return 1; } }; "
     "int send(int, const char *) { return 2; } }\n"
     "int planted() { Planted p; return p.send(\"x\") + p.send(1, 2, 3, 4, 5) + send(1, \"x\"); }",
     None),
    # A connection taken from a listener not waited on; allowed where the
    # listener's wait comes first.
    ("src/unified/sinks/sink_data.cpp", None,
     "int planted(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }",
     r"\baccept4\b.* is unavailable"),
    ("src/client/client.cpp", None,
     "int planted(int fd) { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }",
     None),
    # Data moved between descriptors by the kernel, which waits as a send.
    ("src/unified/sinks/sink_data.cpp", None,
     "long planted(int a, int b) { return splice(a, nullptr, b, nullptr, 64, 0); }",
     r"\bsplice\b.* is unavailable"),
    ("src/files/ftp_transfer.cpp", None,
     "long planted(int fd, const iovec *v) { return ::vmsplice(fd, v, 1, 0); }",
     r"\bvmsplice\b.* is unavailable"),
    ("src/client/client.cpp", None,
     "long planted(int a, int b) { return tee(a, b, 64, 0); }",
     r"\btee\b.* is unavailable"),
    # A file opened by a handle, a link made or copied, a child's file.
    ("src/maths/measures.cpp", None,
     "int planted(int m, file_handle *h) { return open_by_handle_at(m, h, O_RDWR); }",
     r"\bopen_by_handle_at\b.* is unavailable"),
    ("src/koserver/module/module_save.cpp", None,
     "int planted(const char *n, file_handle *h, int *m) "
     "{ return ::name_to_handle_at(AT_FDCWD, n, h, m, 0); }",
     r"\bname_to_handle_at\b.* is unavailable"),
    ("src/unified/sinks/sink_local.cpp", None,
     "#include <filesystem>\nvoid planted() { std::filesystem::create_symlink(\"a\", \"b\"); }",
     r"\bcreate_symlink\b.* is unavailable"),
    ("src/calib/deadtime/calib_dtc.cpp", None,
     "#include <filesystem>\nvoid planted(std::error_code &e) "
     "{ std::filesystem::create_directory_symlink(\"a\", \"b\", e); }",
     r"\bcreate_directory_symlink\b.* is unavailable"),
    ("src/instruments/instrument_logger.cpp", None,
     "#include <filesystem>\nvoid planted(const std::filesystem::path &a, "
     "const std::filesystem::path &b) { copy_symlink(a, b); }",
     r"\bcopy_symlink\b.* is unavailable"),
    ("src/calib/deadtime/calib_dtc.cpp", None,
     "int planted(posix_spawn_file_actions_t *a) "
     "{ return posix_spawn_file_actions_addopen(a, 1, \"out\", O_WRONLY | O_CREAT, 0644); }",
     r"\bposix_spawn_file_actions_addopen\b.* is unavailable"),
    # A look at what has come by number, a request known only at run time,
    # a descriptor made blocking, the raw call by another spelling; allowed:
    # another request, and the driver library's requests made at run time.
    ("src/klv3/readout/kelvane3_udp_write.cpp", None,
     "void planted(int fd) { int n = 0; while (::ioctl(fd, 0x541B, &n) == 0 && n == 0) {} }",
     "a_look_at_what_has_come"),
    ("src/vyld/remote/clients.cpp", None,
     "int planted(int fd, int *n) { return ioctl(fd, 21531, n); }",
     "a_look_at_what_has_come"),
    ("src/client/client.cpp", None,
     "int planted(int fd, unsigned long r, int *n) { return ::ioctl(fd, r, n); }",
     "not a constant expression|constant expression"),
    ("src/client/sub_servers.cpp", None,
     "int planted(int fd) { int off = 0; return ioctl(fd, FIONBIO, &off); }",
     "a_blocking_descriptor"),
    ("src/unified/sinks/sink_data.cpp", None,
     "int planted(int fd, int *n) { auto *f = &::ioctl; return f(fd, 0x541B, n); }",
     r"\bioctl\b.* is unavailable"),
    ("src/client/client.cpp", None,
     "int planted(int fd, int *n) { return ::ioctl(fd, SIOCOUTQ, n); }",
     None),
    ("src/instruments/pxr/libpxr2.cpp", None,
     "int planted(int fd, unsigned long r, unsigned long a) { return ::ioctl(fd, r, a); }",
     None),
    # O_NONBLOCK cleared on a socket: by name, by number, by a command
    # known only at run time, past the check; allowed: another command, and
    # the flags set where a card's connection is made.
    ("src/client/sub_servers.cpp", None,
     "int planted(int fd) { int f = ::fcntl(fd, F_GETFL); "
     "return ::fcntl(fd, F_SETFL, f & ~O_NONBLOCK); }",
     "a_blocking_descriptor"),
    ("src/files/ftp_transfer.cpp", None,
     "int planted(int fd) { return fcntl(fd, 4, 0); }",
     "a_blocking_descriptor"),
    ("src/vyld/remote/clients.cpp", None,
     "int planted(int fd, int c) { return fcntl(fd, c, 0); }",
     "not a constant expression|constant expression"),
    ("src/unified/sinks/sink_data.cpp", None,
     "int planted(int fd) { return (::fcntl)(fd, F_SETFL, 0); }",
     r"\bfcntl\b.* is unavailable"),
    ("src/client/client.cpp", None,
     "int planted(int fd) { return fcntl64(fd, F_SETFL, 0); }",
     r"\bfcntl64\b.* is unavailable"),
    ("src/client/client.cpp", None,
     "int planted(int fd) { return ::fcntl(fd, F_GETFL) | fcntl(fd, F_SETFD, FD_CLOEXEC); }",
     None),
    ("src/klv3/transport/kelvane3_fem.cpp", None,
     "int planted(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }",
     None),
    # Card words made of other bytes: a word is not trivially copyable, so
    # a bit cast to one (also through an alias) does not compile, while the
    # library's own word arrays copy as before.
    ("src/klv3/card/kelvane3_timing.cpp", None,
     "#include <bit>\nklv3::card::Word planted(std::uint32_t u) "
     "{ return std::bit_cast<klv3::card::Word>(u); }",
     r"bit_cast"),
    ("src/koserver/klv3cmd/system/timing_cmds.cpp", None,
     "#include <bit>\nusing PlantedWord = klv3::card::Word;\n"
     "PlantedWord planted(std::uint32_t u) { return std::bit_cast<PlantedWord>(u); }",
     r"bit_cast"),
    ("src/klv3/card/kelvane3_clocks.cpp", None,
     "klv3::card::Word planted(std::uint32_t u) { return __builtin_bit_cast(klv3::card::Word, u); }",
     r"trivially copyable"),
    # The whole-word key made of other bytes and handed on, and a field of
    # the table copied and widened: each would make a card word of any
    # integer.
    ("src/klv3/card/kelvane3_cshare.cpp", None,
     "#include <bit>\nklv3::card::Word planted(std::uint32_t u) { return klv3::card::place_word("
     "klv3::fields::kSavedWord, u, std::bit_cast<klv3::card::WholeWordKey>(char{})); }",
     r"bit_cast"),
    ("src/koserver/klv3cmd/system/timing_cmds.cpp", None,
     "klv3::card::Word planted(std::uint32_t u, char c) { return klv3::card::place_word("
     "klv3::fields::kSavedWord, u, *reinterpret_cast<klv3::card::WholeWordKey *>(&c)); }",
     r"private"),
    ("src/klv3/card/kelvane3_clocks.cpp", None,
     "klv3::card::Word planted(std::uint32_t u) { klv3::fields::Field f = "
     "klv3::fields::kFemIntPktGap; f.hi = 0xFFFFFFFFll; return klv3::card::place_word(f, u); }",
     r"read-only|const-qualified"),
    ("src/klv3/card/kelvane3_card_bus.cpp", None,
     "#include <array>\n#include <vector>\nstd::vector<klv3::card::Word> "
     "planted(const std::array<klv3::card::Word, 2> &a) { std::vector<klv3::card::Word> "
     "v(a.begin(), a.end()); v.push_back(a[1]); v[0] = a[0]; return v; }",
     None),
    # A symbolic link made by the C calls, as std::filesystem's makers are.
    ("src/koserver/module/module_save.cpp", None,
     "int planted(const char *a, const char *b) { return symlink(a, b); }",
     r"\bsymlink\b.* is unavailable"),
    ("src/unified/sinks/sink_local.cpp", None,
     "int planted(const char *a, const char *b) { return ::symlinkat(a, AT_FDCWD, b); }",
     r"\bsymlinkat\b.* is unavailable"),
    # A checked value made of any number by std::bit_cast: blocking send
    # flags, F_SETFL as a checked command, a socket's time-out as an option.
    ("src/instruments/ke2410.cpp", None,
     "#include <bit>\nlong planted(int fd, const char *b) "
     "{ return send(fd, b, 1, std::bit_cast<ko::send_flags>(0)); }",
     r"bit_cast"),
    ("src/files/ftp_transfer.cpp", None,
     "#include <bit>\nint planted(int fd) { return fcntl(fd, "
     "std::bit_cast<ko::refused_detail::descriptor_command>(F_SETFL), 0); }",
     r"bit_cast"),
    ("src/client/client.cpp", None,
     "#include <bit>\nint planted(int fd, const timeval &t) { return setsockopt(fd, SOL_SOCKET, "
     "std::bit_cast<ko::refused_detail::socket_option>(20), &t, sizeof t); }",
     r"bit_cast"),
    # A read handed to the library's threads, and the wait for it.
    ("src/unified/sinks/sink_data.cpp", None,
     "int planted(const aiocb *const *l) { timespec t{1, 0}; return aio_suspend(l, 1, &t); }",
     r"\baio_suspend\b.* is unavailable"),
    ("src/vyld/remote/clients.cpp", None, "int planted(aiocb *a) { return ::aio_read(a); }",
     r"\baio_read\b.* is unavailable"),
]

# (script, file, code appended)
SCRIPT_PLANTS = [
    ("check-stop", "src/maths/peakfit/peak_fit_commands.cpp",
     "static std::atomic<bool> planted_cancel{false};"),
    ("check-stop", "src/klv3/readout/kelvane3_scope_read.cpp",
     "struct PlantedWorker {\n    std::function<bool()> stop_;\n};"),
    # Flags of other types, the library's own stop, a stop hook of
    # another return type or kept through an alias, a constant pointer.
    ("check-stop", "src/maths/peakfit/peak_fit_commands.cpp", "static std::atomic_flag planted_stop;"),
    ("check-stop", "src/instruments/ke2700.cpp", "static volatile bool planted_cancel = false;"),
    ("check-stop", "src/instruments/ke2700.cpp", "static std::atomic<int> planted_abort{0};"),
    ("check-stop", "src/vyld/views/graph/measure.cpp", "static std::stop_source planted_source;"),
    ("check-stop", "src/files/ftp_transfer.cpp", "struct Planted { std::function<int()> stop_; };"),
    ("check-stop", "src/files/ftp_transfer.cpp", "using PlantedStopHook = std::function<bool()>;"),
    ("check-stop", "src/client/client.cpp", "static bool (*const planted_stop)() = nullptr;"),
    # A stop flag whatever its name, through an alias, laid over two lines,
    # under a name the list allows in another file.
    ("check-stop", "src/klv3/readout/kelvane3_scope_read.cpp",
     "static std::atomic<bool> keep_running{true};"),
    ("check-stop", "src/instruments/ke2410.cpp",
     "using Flag = std::atomic<bool>;\nstatic Flag keep_going{true};"),
    ("check-stop", "src/maths/peakfit/peak_fit_commands.cpp",
     "struct PlantedWorker {\n    std::atomic<bool>\n        cancel_;\n};"),
    ("check-stop", "src/session/table.cpp", "static std::atomic_bool debug_{false};"),
    # bool spelled otherwise, volatile after it, std::atomic renamed by a
    # template alias.
    ("check-stop", "src/maths/peakfit/peak_fit_commands.cpp",
     "static std::atomic<decltype(true)> keep_going{true};"),
    ("check-stop", "src/instruments/ke2700.cpp", "static bool volatile keep_going = true;"),
    ("check-stop", "src/files/ftp_transfer.cpp",
     "template <class T> using PlantedAtomic = std::atomic<T>;\n"
     "static PlantedAtomic<bool> keep_going{true};"),
    # A blocking read of a socket.
    ("check-stop", "src/klv3/transport/kelvane3_fem.cpp",
     "long planted(int fd, char *b) { return ::read(fd, b, 1); }"),
    # A stop kept in a value of another kind, whatever its name: an integer
    # atomic (also by the library's name for one), a plain value read as an
    # atomic, a function of another return type kept or pointed to, the
    # library's counters and gates; a checked flag made writable.
    ("check-stop", "src/maths/peakfit/peak_fit_commands.cpp",
     "struct PlantedWorker {\n    std::atomic<int> state_{0};\n};"),
    ("check-stop", "src/instruments/ke2700.cpp", "static std::atomic_int planted_state{0};"),
    ("check-stop", "src/klv3/readout/kelvane3_hist_hgt64.cpp",
     "inline void planted(int &state) { std::atomic_ref<int>(state).store(1); }"),
    ("check-stop", "src/files/ftp_transfer.cpp",
     "struct PlantedWorker {\n    std::function<int()> hook_;\n};"),
    ("check-stop", "src/client/sub_servers.cpp", "static int (*planted_hook)() = nullptr;"),
    ("check-stop", "src/klv3/readout/kelvane3_scope_read.cpp",
     "static std::binary_semaphore planted_gate{0};"),
    ("check-stop", "src/calib/common/calib_accum.cpp",
     "static std::counting_semaphore<4> planted_slots{0};"),
    ("check-stop", "src/vyld/views/graph/measure.cpp", "static std::latch planted_done{1};"),
    ("check-stop", "src/files/ftp_account.cpp",
     "long planted(int fd, const char *b) { ko::send_flags f(MSG_DONTWAIT); "
     "const_cast<int &>(f.value) = 0; return send(fd, b, 1, f); }"),
    # A socket read or written by other spellings, in a file that only
    # receives from it, and receives repeated with sleeps.
    ("check-stop", "src/klv3/transport/kelvane3_fem.cpp",
     "long planted(int fd, char *b) { return (::read)(fd, b, 1); }"),
    ("check-stop", "src/client/client.cpp",
     "long planted(int fd, char *b) { auto *r = &::read; return r(fd, b, 1); }"),
    ("check-stop", "src/vyld/remote/clients.cpp",
     "long planted(int fd, char *b) { return ::read(fd, b, 1); }"),
    ("check-stop", "src/files/ftp_transfer.cpp",
     "long planted(int fd, const char *b) { return ::write(fd, b, 1); }"),
    ("check-stop", "src/files/ftp_read_reply.cpp",
     "long planted(int s, const iovec *v) { return writev(s, v, 1); }"),
    ("check-stop", "src/client/sub_servers.cpp",
     "long planted(int fd, char *b) { long n; while ((n = recv(fd, b, 1, MSG_DONTWAIT)) < 0) "
     "std::this_thread::sleep_for(std::chrono::milliseconds(1)); return n; }"),
    # The library's stop by a spelling without `std::`, a shared value a
    # signal handler could set (volatile of any type, sig_atomic_t), a
    # stop hook whose answer's type is written after it or given by a name,
    # a reference to one or one made by add_pointer_t.
    ("check-stop", "src/vyld/views/graph/measure.cpp",
     "using namespace std; static stop_source planted_source;"),
    ("check-stop", "src/maths/peakfit/peak_fit_commands.cpp", "static std :: jthread planted_worker;"),
    ("check-stop", "src/instruments/ke2700.cpp", "static volatile std::sig_atomic_t planted_go = 1;"),
    ("check-stop", "src/calib/common/calib_accum.cpp", "static std::sig_atomic_t planted_go = 1;"),
    ("check-stop", "src/klv3/dma/kelvane3_dma.cpp", "static volatile int planted_go = 1;"),
    ("check-stop", "src/files/ftp_account.cpp",
     "struct Holder { std::function<auto() -> bool> planted_; };"),
    ("check-stop", "src/klv3/readout/kelvane3_hist_hgt64.cpp",
     "using HolderAsk = bool();\nstruct Holder { std::function<HolderAsk> planted_; };"),
    ("check-stop", "src/vyld/remote/clients.cpp",
     "struct Holder { std::add_pointer_t<bool()> planted_; };"),
    ("check-stop", "src/client/client.cpp", "struct Holder { bool (&planted_)(); };"),
    # Socket reads and writes of the vector kin, and a sleep taken as a value
    # or named in a macro, in a file that receives.
    ("check-stop", "src/unified/sinks/sink_data.cpp",
     "long planted(int fd, const iovec *v) { return preadv(fd, v, 1, 0); }"),
    ("check-stop", "src/unified/fetch/write_get.cpp",
     "long planted(int s, const iovec *v) { return pwritev2(s, v, 1, 0, 0); }"),
    ("check-stop", "src/unified/sinks/sink_data.cpp",
     "void planted() { auto nap = &::usleep; nap(5000); }"),
    ("check-stop", "src/unified/fetch/write_get.cpp",
     "#define HOLDER_NAP std::this_thread::sleep_for // planted"),
    ("check-stop", "src/client/sub_servers.cpp",
     "int planted(const sigset_t *s) { timespec t{0, 1000000}; return sigtimedwait(s, nullptr, &t); }"),
    # A checked value of the refusals made of any number: cast, overlaid
    # or named by the header's own namespace.
    ("check-raw-calls", "src/instruments/ke2410.cpp",
     "long planted(int fd, const char *b) "
     "{ int z = 0; return send(fd, b, 1, reinterpret_cast<ko::send_flags &>(z)); }"),
    ("check-raw-calls", "src/files/ftp_transfer.cpp",
     "union planted_flags { int raw; ko::send_flags flags; };"),
    ("check-raw-calls", "src/klv3/transport/kelvane3_fem.cpp",
     "int planted(int fd, const ko::refused_detail::descriptor_command &c) "
     "{ return fcntl(fd, c, 0); }"),
    # A function bound to another symbol; a reading stream opened to write.
    ("check-raw-calls", "src/maths/measures.cpp",
     "extern \"C\" void *planted_map(void *, unsigned long, int, int, int, long) "
     "__asm__(\"mmap\");"),
    ("check-raw-calls", "src/vyld/output/write_raw_ascii.cpp",
     "void planted(const char *n) { std::ifstream f(n, std::ios::out | std::ios::trunc); }"),
    ("check-raw-calls", "src/vyld/remote/clients.cpp",
     "int planted(pollfd *p) { return ko::raw::poll(p, 1, 100); }"),
    ("check-raw-calls", "src/files/ftp_transfer.cpp", "#undef recv"),
    ("check-raw-calls", "src/client/sub_servers.cpp", "#undef send"),
    ("check-raw-calls", "src/common/string_printf.h", '#include "common/raw_calls.h"'),
    # The C library's calls declared by hand: its inner names for the
    # refused calls, or a refused call in a namespace of its own (the same
    # C function, without the refusal).
    ("check-raw-calls", "src/maths/measures.cpp",
     "extern \"C\" void *__mmap(void *, unsigned long, int, int, int, long); // planted"),
    ("check-raw-calls", "src/instruments/ke2410.cpp",
     "extern \"C\" long __recv(int, void *, unsigned long, int); // planted"),
    ("check-raw-calls", "src/unified/module/module_handle.cpp",
     "namespace planted_ns { extern \"C\" void *mmap(void *, size_t, int, int, int, off_t); }"),
    # A writing mode named through a stream class, or made of a number.
    ("check-raw-calls", "src/unified/sinks/sink_local.cpp",
     "void planted(const char *n) { std::ifstream f(n, std::ifstream::out | std::ifstream::trunc); }"),
    ("check-raw-calls", "src/koserver/module/module_save.cpp",
     "void planted(const char *n) { std::ifstream f; f.rdbuf()->open(n, std::ios::openmode(16)); }"),
    # Every file sees the door's namespace: an alias of it, or a call
    # spelled with a blank, is the door all the same.
    ("check-raw-calls", "src/maths/measures.cpp", "namespace planted_kr = ko::raw;"),
    ("check-raw-calls", "src/unified/sinks/sink_local.cpp",
     "void *planted(int fd) { return ko::raw ::mmap(nullptr, 64, 1, 1, fd, 0); }"),
    # Card words made of other bytes where the compiler cannot see it (clang
    # says nothing of memory copied into a word; GCC's build refuses it
    # too): memory copied into a word or an array of them, a union read
    # as a word, a pointer cast, and a word's private members reached by
    # an explicit instantiation (which ignores access), also by an alias.
    ("check-register-fields", "src/klv3/card/kelvane3_adc_board.cpp",
     "inline klv3::card::Word planted(std::uint32_t u) "
     "{ klv3::card::Word w; std::memcpy(&w, &u, sizeof u); return w; }"),
    ("check-register-fields", "src/klv3/card/kelvane3_cshare.cpp",
     "inline void planted(klv3::card::Word (&w)[2], const std::uint32_t *u) "
     "{ std::memmove(w, u, 8); }"),
    ("check-register-fields", "src/koserver/klv3cmd/system/timing_cmds.cpp",
     "union planted_bytes {\n    std::uint32_t raw;\n    klv3::card::Word w;\n};"),
    ("check-register-fields", "src/klv3/card/kelvane3_chan_words.cpp",
     "inline const klv3::card::Word *planted(const std::uint32_t *u) "
     "{ return reinterpret_cast<const klv3::card::Word *>(u); }"),
    ("check-register-fields", "src/klv3/card/kelvane3_clocks.cpp",
     "inline const klv3::card::Word &planted(const std::uint32_t &u) "
     "{ return *(const klv3::card::Word *)&u; }"),
    ("check-register-fields", "src/klv3/card/kelvane3_card_bus.cpp",
     "template <auto M> struct PlantedSteal { static constexpr auto member = M; };\n"
     "template struct PlantedSteal<&klv3::card::Word::bits_>; // planted"),
    ("check-register-fields", "src/klv3/card/kelvane3_i2c.cpp",
     "template <auto F> struct PlantedMaker { static constexpr auto make = F; };\n"
     "using PlantedWord = klv3::card::Word;\n"
     "template struct PlantedMaker<&PlantedWord::raw_from_user>; // planted"),
    # The same where no line names a word: memory copied through a void *
    # cast (which silences GCC's check of the type), a private member's
    # name pasted by the preprocessor or laid across a line break.
    ("check-register-fields", "src/klv3/card/kelvane3_adc_board.cpp",
     "inline void fill(void *d, const void *s) {\n"
     "    std::memcpy(static_cast<void *>(d), s, 4); // planted\n}"),
    ("check-register-fields", "src/klv3/card/kelvane3_mdio.cpp",
     "inline void fill(klv3::card::Word &w, const void *s) {\n"
     "    __builtin_memcpy((void *)&w, s, 4); // planted\n}"),
    ("check-register-fields", "src/klv3/card/kelvane3_ipxr.cpp",
     "#define PASTE(a, b) a##b // planted\n"
     "template <auto M> struct PlantedSteal { static constexpr auto member = M; };\n"
     "template struct PlantedSteal<&klv3::card::Word::PASTE(bit, s_)>;"),
    ("check-register-fields", "src/klv3/card/kelvane3_chan_proc.cpp",
     "template <auto M> struct PlantedSplit { static constexpr auto member = M; };\n"
     "template struct PlantedSplit<&klv3::card::Word:: // planted\n    bits_>;"),
    # A field made outside the table as an array or through an alias of
    # its type (it would place any value into a word).
    ("check-register-fields", "src/klv3/card/kelvane3_timing.cpp",
     "const klv3::fields::Field planted[1] = {{\"x\", 0, 0, 32, false, 0, 0xFFFFFFFFll}};"),
    ("check-register-fields", "src/koserver/klv3cmd/system/timing_cmds.cpp",
     "using PlantedField = klv3::fields::Field; // planted"),
    # A door names its own makers only.
    ("check-register-fields", "src/klv3/transport/kelvane3_fem_bus.cpp",
     "template <auto M> struct PlantedSteal { static constexpr auto member = M; };\n"
     "template struct PlantedSteal<&klv3::card::Word::raw_table>; // planted"),
    # A card word's bytes written through a view of another type, in each
    # folder that builds or carries words: a character pointer, a copy
    # into one, writable bytes, a placement new, the words of a vector
    # read as integers; the same by a C-style cast (to an alias of a
    # character type), through void *, by a macro of the cast; a listed file's one view more or of another kind;
    # and a folder outside the check that comes to see card words.
    ("check-register-fields", "src/klv3/card/kelvane3_timing.cpp",
     "inline void planted(klv3::card::Word &w) "
     "{ auto *p = reinterpret_cast<unsigned char *>(&w); p[0] = 7; }"),
    ("check-register-fields", "src/koserver/klv3cmd/system/timing_cmds.cpp",
     "inline void planted(klv3::card::Word &w, const char *s) "
     "{ std::copy(s, s + 4, reinterpret_cast<char *>(&w)); }"),
    ("check-register-fields", "src/calib/resets/reset_tail.cpp",
     "inline auto planted(klv3::card::Word &w) { return std::as_writable_bytes(std::span{&w, 1}); }"),
    ("check-register-fields", "src/klv3/card/kelvane3_clocks.cpp",
     "inline void planted(klv3::card::Word &w, std::uint32_t u) { new (&w) std::uint32_t(u); }"),
    ("check-register-fields", "src/vyld/views/klv3/scope_dialog.cpp",
     "inline std::uint32_t planted(std::vector<klv3::card::Word> &vec) "
     "{ return *reinterpret_cast<std::uint32_t *>(vec.data()); }"),
    ("check-register-fields", "src/klv3/dma/kelvane3_dma.cpp",
     "using PlantedByte = unsigned char;\n"
     "inline void planted(klv3::card::Word &w) { auto *p = (PlantedByte *)&w; p[0] = 7; }"),
    ("check-register-fields", "src/calib/common/calib_common.cpp",
     "inline void planted(klv3::card::Word &w) "
     "{ static_cast<char *>(static_cast<void *>(&w))[0] = 7; }"),
    ("check-register-fields", "src/vyld/shell/menus.cpp", "#define PLANTED_AS reinterpret_cast // planted"),
    ("check-register-fields", "src/koserver/klv3cmd/channel/reset_cmds.cpp",
     "inline auto *planted(klv3::card::Word *w) { return std::launder(w); }"),
    ("check-register-fields", "src/klv3/readout/kelvane3_udp_write.cpp",
     "inline void planted(klv3::card::Word &w) { *reinterpret_cast<std::uint32_t *>(&w) = 7; }"),
    ("check-register-fields", "src/maths/measures.cpp",
     '#include "klv3/card/kelvane3_card_bus.h" // planted'),
    # The same views by other spellings: a cast to a template's or a
    # macro's parameter, a pointer type named without a star (an alias, a
    # typedef, a trait, a decltype) cast to or applied as a function, a bit
    # cast to an alias, the constant bytes of a word made writable, operator
    # new by name, a cast's name pasted; code after a wide character of a
    # quote or a raw string holding one; a folder that sees card words
    # through an include in angle brackets.
    ("check-register-fields", "src/klv3/card/kelvane3_lut.cpp",
     "template <class P> P planted(klv3::card::Word &w) { return reinterpret_cast<P>(&w); }"),
    ("check-register-fields", "src/calib/noise/diff_noise.cpp",
     "#define PLANTED_AS(T, x) reinterpret_cast<T>(x)"),
    ("check-register-fields", "src/koserver/klv3cmd/system/timing_cmds.cpp",
     "using PlantedBytes = unsigned char *; // planted\n"
     "inline void planted_put(klv3::card::Word &w) { PlantedBytes(&w)[0] = 7; }"),
    ("check-register-fields", "src/vyld/views/klv3/scope_dialog.cpp",
     "typedef std::uint8_t *planted_bytes;"),
    ("check-register-fields", "src/klv3/card/kelvane3_cshare.cpp",
     "inline void planted(klv3::card::Word &w) "
     "{ std::type_identity_t<unsigned char *>(&w)[0] = 7; }"),
    ("check-register-fields", "src/calib/gain/calib_gain.cpp",
     "inline void planted(klv3::card::Word &w, unsigned char *q) { decltype(q)(&w)[0] = 7; }"),
    ("check-register-fields", "src/klv3/scope/kelvane3_scope_select.cpp",
     "inline auto planted(klv3::card::Word &w) { return std::bit_cast<PlantedBytePointer>(&w); }"),
    ("check-register-fields", "src/koserver/klv3cmd/channel/chan_cmds.cpp",
     "inline void planted(const klv3::card::Word &w) { auto b = std::as_bytes(std::span{&w, 1}); "
     "const_cast<std::byte *>(b.data())[0] = std::byte{7}; }"),
    ("check-register-fields", "src/klv3/setup/kelvane3_save_restore.cpp",
     "inline void planted(klv3::card::Word &w) "
     "{ *static_cast<std::uint32_t *>(::operator new(4, static_cast<void *>(&w))) = 7; }"),
    ("check-register-fields", "src/calib/trigger/ringing.cpp",
     "#define PLANTED_CAT(a, b) a##b"),
    ("check-register-fields", "src/vyld/shell/commands.cpp",
     "inline void planted(klv3::card::Word &w) { auto c = L'\"'; "
     "reinterpret_cast<unsigned char *>(&w)[0] = 7; auto s = \"\"; (void)c; (void)s; }"),
    ("check-register-fields", "src/klv3/mini/kelvane3m_active_readout.cpp",
     "inline void planted(klv3::card::Word &w) { auto r = R\"(\")\"; "
     "reinterpret_cast<unsigned char *>(&w)[0] = 7; auto s = \"\"; (void)r; (void)s; }"),
    ("check-register-fields", "src/unified/sinks/sink_local.cpp",
     "#include <klv3/card/kelvane3_card_bus.h> // planted"),
    # The same read as the compiler reads it: lines joined by a backslash,
    # a digraph's paste, a header named by a macro or by a path with a step
    # back; a cast to an array's reference or pointer; a union of pointers
    # (a word's address put in as `void *` and read out as bytes).
    ("check-register-fields", "src/klv3/readout/kelvane3_hist_diffs.cpp",
     "inline void planted(klv3::card::Word &w) "
     "{ reinterpret_\\\ncast<unsigned char *>(&w)[0] = 7; }"),
    ("check-register-fields", "src/koserver/klv3cmd/hist/hist_cmds.cpp",
     "%:define PLANTED_PASTE(a, b) a%:%:b"),
    ("check-register-fields", "src/klv3/system/kelvane3_mod.cpp",
     "inline void planted(klv3::card::Word &w) { ((unsigned char (&)[4])w)[0] = 7; }"),
    ("check-register-fields", "src/calib/common/calib_common.cpp",
     "inline void planted(klv3::card::Word &w) "
     "{ reinterpret_cast<unsigned char (*)[4]>(&w)[0][0] = 7; }"),
    ("check-register-fields", "src/vyld/shell/menus.cpp",
     "union planted_pun {\n    void *v;\n    unsigned char *b;\n};"),
    ("check-register-fields", "src/instruments/iseg.cpp",
     '#include "klv3/card/../card/kelvane3_card_bus.h" // planted'),
    ("check-register-fields", "src/files/detfile.cpp",
     "#define PLANTED_HEADER \"klv3/card/kelvane3_card_bus.h\"\n#include PLANTED_HEADER"),
]

# Flags of the build's command that a syntax check does without.
OUTPUT_FLAGS = {"-o", "-MF", "-MT", "-MQ"}


def compile_command(commands, root, rel):
    """The build's command for rel, as a list of arguments."""
    path = os.path.join(root, rel)
    for entry in commands:
        if os.path.normpath(os.path.join(entry["directory"], entry["file"])) == path:
            args = entry.get("arguments") or shlex.split(entry["command"])
            return entry["directory"], args
    raise SystemExit(f"no compile command for {rel} in compile_commands.json")


def syntax_check(directory, args, source, extra):
    """args with the source replaced, no output and `extra` first among the
    options; (exit status, diagnostics)."""
    out = [args[0]] + extra
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in OUTPUT_FLAGS:
            skip = True
        elif a in ("-c", "-MD", "-MMD"):
            pass
        elif os.path.isabs(a) and a.endswith((".cpp", ".cc")):
            out.append(source)
        else:
            out.append(a)
    out.append("-fsyntax-only")
    r = subprocess.run(out, cwd=directory, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def planted_copy(root, scratch, rel, code):
    """Copies rel into scratch with code appended; the line of the code."""
    dest = os.path.join(scratch, rel)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    with open(os.path.join(root, rel)) as f:
        text = f.read()
    if not text.endswith("\n"):
        text += "\n"
    line = text.count("\n") + 1 + code.count("\n", 0, code.find("planted"))
    with open(dest, "w") as f:
        f.write(text + code + "\n")
    return dest, line


def run_compile_plant(commands, root, plant):
    planted, compiled, code, says = plant
    compiled = compiled or planted
    with tempfile.TemporaryDirectory() as scratch:
        dest, line = planted_copy(root, scratch, planted, code)
        source = dest if compiled == planted else os.path.join(root, compiled)
        directory, args = compile_command(commands, root, compiled)
        # The scratch copy finds its folder's headers, and a planted header
        # stands before the tree's.
        extra = ["-I" + os.path.join(scratch, "src"),
                 "-iquote", os.path.dirname(os.path.join(root, compiled))]
        status, out = syntax_check(directory, args, source, extra)
    where = f"{planted}:{line}:"
    if says is None:
        if status != 0:
            return f"{planted}: an allowed use does not compile:\n{out}"
        return None
    if status == 0:
        return f"{where} the plant compiled:\n{code}"
    if not re.search(re.escape(where), out):
        return f"{where} the failure does not name the plant's file and line:\n{out}"
    if not re.search(says, out):
        return f"{where} the failure does not say '{says}':\n{out}"
    return None


def run_script_plants(root):
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for part in ("src", "tools", "cmake"):
            shutil.copytree(os.path.join(root, part), os.path.join(scratch, part))
        os.makedirs(os.path.join(scratch, "scripts"))
        scripts = sorted({p[0] for p in SCRIPT_PLANTS})
        for s in scripts:
            shutil.copy(os.path.join(root, "scripts", s), os.path.join(scratch, "scripts", s))
            r = subprocess.run([os.path.join(scratch, "scripts", s)], cwd=scratch,
                               capture_output=True, text=True)
            if r.returncode != 0:
                failures.append(f"{s} fails on the tree as it is:\n{r.stdout}{r.stderr}")
        places = {s: [] for s in scripts}
        for script, rel, code in SCRIPT_PLANTS:
            path = os.path.join(scratch, rel)
            with open(path) as f:
                text = f.read()
            line = text.count("\n") + 1 + code.count("\n", 0, max(code.find("planted"), 0))
            if "PlantedWorker" in code:
                line += 1  # the member's line
            with open(path, "a") as f:
                f.write(code + "\n")
            places[script].append(f"{rel}:{line}")
        for s in scripts:
            r = subprocess.run([os.path.join(scratch, "scripts", s)], cwd=scratch,
                               capture_output=True, text=True)
            out = r.stdout + r.stderr
            if r.returncode == 0:
                failures.append(f"{s} passes the plants {places[s]}")
            for p in places[s]:
                if not re.search(re.escape(p) + r"(?!\d)", out):
                    failures.append(f"{s} does not name {p}:\n{out}")
    return failures


def main():
    build = os.path.abspath(sys.argv[1])
    root = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    failures = run_script_plants(root)
    # Two at a time: each compile of a display file parses GTK's headers.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for result in pool.map(lambda p: run_compile_plant(commands, root, p), COMPILE_PLANTS):
            if result:
                failures.append(result)
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    if failures:
        return 1
    print(f"refused calls: {len(COMPILE_PLANTS)} compile plants and {len(SCRIPT_PLANTS)} "
          "script plants as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
