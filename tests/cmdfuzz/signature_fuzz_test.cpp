// The signature fuzz of every command table.  Each program under test gives
// its own table through `retrieve-tree`, so a new row is fuzzed as soon as
// it exists.  Every row is run with argument lists generated from a seed:
// arguments missing or extra, the limits of int and double, non-finite and
// denormal values, strings where numbers belong, numbers where strings
// belong, modules that do not exist or have another type or shape, names
// of files no command can read or write as a plain file (a FIFO, a device
// that never ends, a directory, a dangling link, a file whose reads fail),
// and qualifiers with such values.  Now and then /dev/shm is filled to a
// few hundred KiB first; on the simulated card's program the histogram
// modules are cut short now and then under the running receive thread, and
// the modules vyld shows are cut to half and restored every few
// milliseconds under its continuous update; on the hardware-free ko.server
// and on vyld another process attacks every module the lines name
// (truncated, removed, made again, its header overwritten) every few
// milliseconds.
//
// A case fails when the program dies or its output holds a sanitizer
// report, when a command floods its session or repeats a failing step
// (hundreds of "! " lines), and when a command gives no prompt within the
// bound and does not stop once its client has gone (a new session then
// gets no prompt).  A client leaves as a killed one does: its connection
// is reset (one that only ends its input, a half-close, has not left: it
// reads its replies).  A command that stops when its client leaves is long
// by design and passes; it is run three times more: its client types a
// line ahead and leaves (which must stop it, the line never running), ends
// its input and then leaves (which must stop it too), or sends ^C (and a
// second one if the first does not do, as for a command that polls until
// the second), which must end it: another session is then served within
// the stop bound.  After a failure
// the program is started again (on the same port: it must be able to bind
// at once) and the run goes on; a row that failed three times gets no more
// cases.  A reply that prints an "! " line and then a non-negative result
// fails (a failure ends in a negative result), unless its row is one known
// to warn and go on (kWarnsAndSucceeds): those are listed for review.
//
// The programs: ko.server with a hardware-free Kelvane3, ko.server with a
// card of the board simulator, and vyld under Xvfb, each in private
// network and mount namespaces with a small /dev/shm, and with the serial
// ports behind a pseudo-terminal that never answers; the hardware-free
// ko.server also has peers on 127.0.0.1 that take a connection and hold it
// (every sub-server, the TTI supply, the FTP port).  The hardware-free
// ko.server runs once more on a full disk: its working folder is a small
// file system filled to the last byte before every line, holding files
// that the lines name; there a failing command must leave those files as
// they were and no temporary or new file behind, and a reply that names
// the full disk must end in a negative result; links there are written
// through and stay links, and a file of a read-only folder never changes.
// A shorter run does the same with the server run as an unprivileged user,
// whose writers also meet its own 0444 file and files they may write but
// not replace (written in place: never left partial).
//
// KO_CMDFUZZ_REPLAY=<file> runs the file's lines instead, in order (a
// failure's "lines before it" and the line itself), showing each reply.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/timing.h"
#include "netns.h"
#include "private_shm.h"
#include "register_field_rows.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long env_long(const char *name, long fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end && *end == '\0' ? n : fallback;
}

// ---- The tables as `retrieve-tree` gives them.

struct Qual {
    std::string name;
    char type = 0; // 0, 'd', 'f', 'g' or 's'
};

struct Row {
    std::string path;  // "kelvane3 dma get-clock-period"
    std::string types; // one letter per argument: d f g s v
    int opt_start = 0; // arguments from here on are optional
    std::vector<Qual> quals;
};

// The records "* \"TAG value\"" of the export, in order.
std::vector<std::pair<std::string, std::string>> tree_records(const std::string &reply) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(reply);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 8 || line.compare(0, 3, "* \"") != 0 || line.back() != '"') continue;
        const std::string body = line.substr(3, line.size() - 4);
        const auto space = body.find(' ');
        out.emplace_back(body.substr(0, space),
                         space == std::string::npos ? "" : body.substr(space + 1));
    }
    return out;
}

class TreeReader {
  public:
    explicit TreeReader(std::vector<std::pair<std::string, std::string>> r) : recs_(std::move(r)) {}
    std::vector<Row> rows() {
        std::vector<Row> out;
        table("", out);
        return out;
    }

  private:
    bool at(const char *tag) const { return i_ < recs_.size() && recs_[i_].first == tag; }
    std::string take(const char *tag) {
        if (!at(tag))
            throw std::runtime_error(std::string("retrieve-tree: expected ") + tag + " at record " +
                                     std::to_string(i_));
        return recs_[i_++].second;
    }
    static char letter(const std::string &code) { return static_cast<char>(std::stoi(code)); }
    void table(const std::string &prefix, std::vector<Row> &out) {
        const int size = std::stoi(take("SIZE"));
        for (int k = 0; k < size; ++k) {
            if (at("SUBT")) {
                const std::string name = take("SUBT");
                take("HELP");
                table(prefix + name + " ", out);
                continue;
            }
            Row row;
            row.path = prefix + take("COMM");
            take("HELP");
            take("AHLP");
            if (!at("ARGC")) continue; // a row whose signature did not compile
            const int argc = std::stoi(take("ARGC"));
            for (int a = 0; a < argc; ++a) row.types += letter(take("ARGT"));
            const int quals = std::stoi(take("QUAC"));
            for (int q = 0; q < quals; ++q) {
                Qual ql;
                ql.name = take("QUAL");
                ql.type = letter(take("QUAT"));
                row.quals.push_back(ql);
            }
            take("RETN");
            row.opt_start = std::stoi(take("OPTS"));
            out.push_back(std::move(row));
        }
    }
    std::vector<std::pair<std::string, std::string>> recs_;
    std::size_t i_ = 0;
};

// ---- A session with bounds: the reply up to the prompt, or why not.

enum class End { prompt, closed, timeout, flood };

struct Reply {
    End end = End::prompt;
    std::string text; // CR LF as LF; at most kKeep bytes
    std::size_t bytes = 0;
};

constexpr std::size_t kKeep = 1 << 20;
// A command that outlives its bound must stop within this once its client
// has gone: 3 s, and what a loaded machine may hold a step up.
constexpr auto kStopBound = std::chrono::duration_cast<std::chrono::seconds>(ko_test::late(3s));
constexpr std::size_t kFlood = 64u << 20;

class Session {
  public:
    // Connects and reads the greeting up to the first prompt.
    bool open(int port, std::chrono::milliseconds bound) {
        fd_ = ko::unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        return read(bound).end == End::prompt;
    }
    bool is_open() const { return fd_.get() >= 0; }
    // Bytes sent as they are, without waiting for a reply.
    void send_raw(const std::string &bytes) {
        ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Sends all of `bytes`, as the connection takes them, within `wait`.
    bool send_within(const std::string &bytes, std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_.get(), POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
        }
        return true;
    }
    void close() { fd_.reset(); }
    // Leaves as a killed client does: the connection is reset.
    void leave() {
        linger hard{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        fd_.reset();
    }
    // Ends the client's input; it still reads its replies.
    void end_input() { ::shutdown(fd_.get(), SHUT_WR); }
    // Reads the reply of a line sent before.
    Reply reply(std::chrono::milliseconds bound) { return read(bound); }
    Reply run(const std::string &line, std::chrono::milliseconds bound) {
        const std::string bytes = line + "\r\n";
        if (::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            return Reply{End::closed, {}, 0};
        return read(bound);
    }

  private:
    Reply read(std::chrono::milliseconds bound) {
        Reply r;
        std::string tail; // the last bytes, for the prompt
        const auto deadline = Clock::now() + bound;
        char buf[65536];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                r.end = End::timeout;
                return r;
            }
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                r.end = End::closed;
                return r;
            }
            r.bytes += static_cast<std::size_t>(n);
            for (ssize_t k = 0; k < n; ++k)
                if (buf[k] != '\r' && r.text.size() < kKeep) r.text += buf[k];
            tail.append(buf, static_cast<std::size_t>(n));
            if (tail.size() > 8) tail.erase(0, tail.size() - 8);
            // The prompt: "> " at the end of what came, when it starts a
            // line or is all the reply, or when nothing follows it soon.
            // Help texts hold "> " too, and a receive may end just after
            // one.
            bool prompt = tail.ends_with("> ");
            if (prompt && r.bytes != 2 && !tail.ends_with("\n> ")) {
                pollfd more{fd_.get(), POLLIN, 0};
                prompt = ::poll(&more, 1, 200) == 0;
            }
            if (prompt) {
                if (r.text.ends_with("> ")) r.text.resize(r.text.size() - 2);
                r.end = End::prompt;
                return r;
            }
            if (r.bytes > kFlood) {
                r.end = End::flood;
                return r;
            }
        }
    }
    ko::unique_fd fd_;
};

// ---- Argument values.

const std::vector<std::string> kInts = {
    "-1",         "0",         "2147483647", "2147483648", "-2147483648", "9223372036854775808",
    "1e308",      "1e308*10",  "0.0/0.0",    "1e-320",     "'abc'",       "65536",
    "4294967296", "-1e308*10", "3",          "1000000001"};
const std::vector<std::string> kDoubles = {
    "-1",     "0",    "0.0/0.0", "1e308",      "1e308*10",   "-1e308*10",
    "1e-320", "-0.0", "'abc'",   "2147483647", "2147483648", "9223372036854775808",
    "0.5",    "1e-9"};

// The modules every program finds made before the fuzz: headed modules of
// two shapes, floating and double ones, a 3D one and one without a header.
const std::vector<std::string> kModuleSetup = {
    "module headed 'fz_a' 64 16",
    "module headed 'fz_b' 512 64",
    "module create 'fz_f' 32 8 'x' 'y' '' header float",
    "module create 'fz_d' 100 1 'x' 'y' '' header double",
    "module create 'fz_t' 16 4 'x' 'y' 't' header num-t 3",
    "module create 'fz_r' size 4096",
    // Doubles at the ends of their range in fz_d, which vyld shows as an
    // image and a graph: its scaling, drawing and exports meet them.
    "module set-point 'fz_d' 1 0 1.7976931348623157e308",
    "module set-point 'fz_d' 2 0 -1.7976931348623157e308",
    "module set-point 'fz_d' 3 0 2.2250738585072014e-308",
    "module set-point 'fz_d' 4 0 0.30000000000000004",
    "module set-point 'fz_d' 50 0 -1e300",
};
const std::vector<std::string> kStrings = {
    "'fz_a'",  "'fz_b'",  "'fz_f'",     "'fz_d'",
    "'fz_t'",  "'fz_r'",  "'fz_none'",  "'fz_o1'",
    "'fz_o2'", "'fz_o3'", "''",         "'-1'",
    "0",       "-1",      "2147483647", "'" + std::string(300, 'n') + "'",
    "'a,b'",   "'%s%n%d'"};

// Names of files no command can take as it would a plain file: a FIFO
// that nobody writes, a link to a device that never ends, a directory, a
// dangling link and a link to a file whose every read fails.  They live
// in the program's working folder (SpecialFiles) and are given to every
// string argument: a command must refuse them at once, never wait on one.
// And a FIFO whose reader holds it open and never reads ('fz_pipe', its
// pipe full): a writer may wait for it, but no longer than its bound and
// never past ^C or its client gone.
const std::vector<std::string> kSpecialFiles = {"'fz_fifo'",     "'fz_zero'", "'fz_dir'",
                                                "'fz_dangling'", "'fz_mem'",  "'fz_pipe'"};

// Names with a blank or quotes, each quoted so that it reads back whole:
// the lines that commands run as if typed (saves, fits, loads) must carry
// them whole too, or refuse them, never run a cut name.
const std::vector<std::string> kQuotedNames = {"'fz a'", "\"fz_q'\"", "`fz_b'\"q`"};

// The string values: kStrings, the special files and the quoted names.
const std::vector<std::string> &string_values() {
    static const std::vector<std::string> v = [] {
        std::vector<std::string> all = kStrings;
        all.insert(all.end(), kSpecialFiles.begin(), kSpecialFiles.end());
        all.insert(all.end(), kQuotedNames.begin(), kQuotedNames.end());
        return all;
    }();
    return v;
}

// The special files in a folder, made again before each line when a
// command replaced or removed one (a writer replaces a link by its file).
class SpecialFiles {
  public:
    explicit SpecialFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void renew() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const auto is = [&](const char *name, fs::file_type type, const char *target) {
            const fs::path p = dir_ / name;
            const fs::file_status st = fs::symlink_status(p, ec);
            if (st.type() == type && (!target || fs::read_symlink(p, ec) == target)) return true;
            fs::remove_all(p, ec);
            return false;
        };
        if (!is("fz_fifo", fs::file_type::fifo, nullptr))
            ::mkfifo((dir_ / "fz_fifo").c_str(), 0644);
        for (const auto &[name, target] :
             {std::pair{"fz_zero", "/dev/zero"}, std::pair{"fz_mem", "/proc/self/mem"},
              std::pair{"fz_dangling", "fz_dangling.none"}})
            if (!is(name, fs::file_type::symlink, target))
                fs::create_symlink(target, dir_ / name, ec);
        fs::remove_all(dir_ / "fz_dangling.none", ec);
        if (!is("fz_dir", fs::file_type::directory, nullptr))
            fs::create_directory(dir_ / "fz_dir", ec);
        renew_pipe();
    }

  private:
    // fz_pipe: a FIFO that this test holds open for reading and never
    // reads, its pipe filled to the last byte.
    void renew_pipe() {
        const std::filesystem::path p = dir_ / "fz_pipe";
        struct stat named {
        }, held{};
        if (!reader_ || ::lstat(p.c_str(), &named) != 0 || !S_ISFIFO(named.st_mode) ||
            ::fstat(reader_.get(), &held) != 0 || held.st_ino != named.st_ino) {
            filler_.reset();
            reader_.reset();
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
            if (::mkfifo(p.c_str(), 0644) != 0) return;
            reader_.reset(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            filler_.reset(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        static const std::string block(4096, 'p');
        if (filler_)
            while (::write(filler_.get(), block.data(), block.size()) > 0) {
            }
    }

    std::filesystem::path dir_;
    ko::unique_fd reader_, filler_;
};

// A program run under a file-size limit of `bytes` (the limit set on its
// own process, as `ulimit -f` does): a script in `dir` that sets the limit
// and becomes the program, its output going through a pipe to the log the
// test reads, so that the log itself is never cut by the limit.
std::string under_file_size_limit(const std::filesystem::path &dir, const std::string &program,
                                  long bytes) {
    const std::filesystem::path script = dir / "file-size-limited";
    std::ofstream out(script);
    out << "#!/bin/bash\nexec prlimit --fsize=" << bytes << ':' << bytes << " -- '" << program
        << "' \"$@\" > >(exec cat) 2>&1\n";
    out.close();
    ::chmod(script.c_str(), 0755);
    return script.string();
}

// Rows that would end the test's own set-up rather than a command, each
// with why.
const std::map<std::string, std::string> kSkipped = {
    {"shutdown", "stops the server itself"},
    {"system", "runs a shell command on the test machine"},
    {"cd", "moves the server out of its temporary working folder"},
    {"retrieve-tree", "the test reads the table with it"},
    {"quit", "ends the program (vyld)"},
    {"exit", "ends the program (vyld)"},
};

bool skipped(const std::string &path) {
    for (const auto &[name, why] : kSkipped)
        if (path == name) return true;
    return false;
}

// The cases of a row, in an order fixed by the seed.  Case 0 is the row with
// plain values (every argument given: 0, 1 or an existing headed module),
// the one that reaches deepest.  Then every single change of it, shuffled:
// each argument and each valued qualifier given each value of its kind's
// list, each flag qualifier added, the optional arguments left out, one
// required argument missing, one argument extra.  Past those, random
// cases that change several places at once.
class Generator {
  public:
    // `more_strings` joins the string values (the names of a case's own
    // files).  With `files`, every case past the first is a random one
    // (the single changes are the other cases' work) with mostly plain
    // numbers, that gives one of the row's string qualifiers a value, as a
    // file's name would be given.
    explicit Generator(std::uint64_t seed, const std::vector<std::string> &more_strings = {},
                       bool files = false)
        : seed_(seed), files_(files), strings_(string_values()) {
        strings_.insert(strings_.end(), more_strings.begin(), more_strings.end());
        any_ = kInts;
        any_.insert(any_.end(), kDoubles.begin(), kDoubles.end());
        any_.insert(any_.end(), strings_.begin(), strings_.end());
    }

    std::string line(const Row &row, int round, bool *fill_shm) {
        std::mt19937 rng = rng_for(row, round);
        *fill_shm = round > 0 && std::uniform_int_distribution<int>(0, 99)(rng) < 6;
        if (round == 0) return base(row);
        if (files_) return random(row, rng);
        if (std::string f = field_value_line(row, rng); !f.empty()) return f;
        const std::vector<std::string> &single = singles(row);
        if (static_cast<std::size_t>(round) <= single.size())
            return single[static_cast<std::size_t>(round - 1)];
        return random(row, rng);
    }

  private:
    // Now and then, for a row that writes fields of the table of register
    // fields (register_field_rows.h), a line of one of its setter rows with
    // a value at an edge of the field's range, one past it, or its middle,
    // so the checks after each line meet the edges; else empty.
    static std::string field_value_line(const Row &row, std::mt19937 &rng) {
        static const std::map<std::string, std::vector<ko_test::FieldRow>> by_path = [] {
            std::map<std::string, std::vector<ko_test::FieldRow>> m;
            for (const ko_test::FieldRow &r : ko_test::register_field_rows())
                m[r.path].push_back(r);
            return m;
        }();
        const auto it = by_path.find(row.path);
        if (it == by_path.end() || std::uniform_int_distribution<int>(0, 99)(rng) >= 20) return {};
        const ko_test::FieldRow &f =
            it->second[std::uniform_int_distribution<std::size_t>(0, it->second.size() - 1)(rng)];
        const std::int64_t values[] = {f.min(), f.max(), f.min() - 1, f.max() + 1,
                                       f.min() + (f.max() - f.min()) / 2};
        return ko_test::field_line(f, std::to_string(values[rng() % 5]));
    }

    std::mt19937 rng_for(const Row &row, int round) const {
        // The row's own bits do not depend on the library's hash.
        std::uint32_t h = 2166136261u;
        for (unsigned char c : row.path) h = (h ^ c) * 16777619u;
        std::seed_seq sq{static_cast<std::uint32_t>(seed_), static_cast<std::uint32_t>(seed_ >> 32),
                         h, static_cast<std::uint32_t>(round)};
        return std::mt19937(sq);
    }
    const std::vector<std::string> &pool(char type) const {
        switch (type) {
        case 'd':
            return kInts;
        case 'f':
        case 'g':
            return kDoubles;
        case 's':
            return strings_;
        default:
            return any_;
        }
    }
    static std::string plain(char type) {
        switch (type) {
        case 'd':
            return "0";
        case 'f':
        case 'g':
            return "1";
        default:
            return "'fz_a'";
        }
    }
    static std::string args(const Row &row, int given, int at = -1, const std::string &v = {}) {
        std::string out = row.path;
        for (int a = 0; a < given; ++a)
            out += " " + (a == at ? v : plain(row.types[static_cast<std::size_t>(a)]));
        return out;
    }
    static std::string base(const Row &row) {
        return args(row, static_cast<int>(row.types.size()));
    }
    const std::vector<std::string> &singles(const Row &row) {
        auto &s = singles_[row.path];
        if (!s.empty()) return s;
        const int n = static_cast<int>(row.types.size());
        for (int a = 0; a < n; ++a)
            for (const auto &v : pool(row.types[static_cast<std::size_t>(a)]))
                s.push_back(args(row, n, a, v));
        for (const auto &q : row.quals) {
            if (!q.type) {
                s.push_back(base(row) + " " + q.name);
                continue;
            }
            for (const auto &v : pool(q.type)) s.push_back(base(row) + " " + q.name + " " + v);
        }
        if (row.opt_start < n) s.push_back(args(row, row.opt_start));
        if (row.opt_start > 0) s.push_back(args(row, row.opt_start - 1));
        s.push_back(base(row) + " 7");
        std::mt19937 rng = rng_for(row, -1);
        std::shuffle(s.begin(), s.end(), rng);
        return s;
    }
    std::string random(const Row &row, std::mt19937 &rng) {
        auto pick = [&](const std::vector<std::string> &v) {
            return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
        };
        auto chance = [&](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
        };
        // Naming files, a number is mostly a plain one, so that the line
        // gets as far as its file, and a string often a file's name.
        auto value = [&](char type) {
            const int plainly = !files_ ? 60 : type == 's' ? 40 : 90;
            return chance(plainly) ? plain(type) == "0" ? pick({"0", "1", "2"}) : plain(type)
                                   : pick(pool(type));
        };
        const int n = static_cast<int>(row.types.size());
        int given = n;
        if (row.opt_start < n && chance(50))
            given = std::uniform_int_distribution<int>(row.opt_start, n)(rng);
        // Naming files, a long list of optional values (a format's) is
        // mostly short.
        if (files_ && n - row.opt_start > 3 && chance(70))
            given = std::uniform_int_distribution<int>(row.opt_start, row.opt_start + 2)(rng);
        std::string out = row.path;
        for (int a = 0; a < given; ++a) out += " " + value(row.types[static_cast<std::size_t>(a)]);
        if (files_) {
            // A string qualifier naming a file, and now and then each integer
            // one with a plain value (the source a writer needs, a handle).
            std::vector<const Qual *> named;
            for (const Qual &q : row.quals) {
                if (q.type == 's') named.push_back(&q);
                if (q.type == 'd' && chance(15)) out += " " + q.name + " " + value('d');
            }
            if (!named.empty())
                out += " " +
                       named[std::uniform_int_distribution<std::size_t>(0, named.size() - 1)(rng)]
                           ->name +
                       " " + pick(strings_);
        }
        if (!row.quals.empty() && chance(70)) {
            const int k = std::uniform_int_distribution<int>(
                1, std::min<int>(3, static_cast<int>(row.quals.size())))(rng);
            for (int j = 0; j < k; ++j) {
                const Qual &q = row.quals[std::uniform_int_distribution<std::size_t>(
                    0, row.quals.size() - 1)(rng)];
                out += " " + q.name;
                if (q.type) out += " " + value(q.type);
            }
        }
        return out;
    }

    std::uint64_t seed_;
    bool files_;
    std::vector<std::string> strings_, any_;
    std::map<std::string, std::vector<std::string>> singles_;
};

// ---- Rows in sequence.
//
// A command may store a value that a later one works on (a servo time, then
// an extra time added to it): such faults show only with the rows in order
// and the state the first one left.  Now and then a row's line is followed
// by a pair: the row with the top values small fields hold in some of its
// valued qualifiers, then a related row (the same table, a qualifier naming
// the same quantity) with the extremes of int in some of its own.
class Sequencer {
  public:
    Sequencer(const std::vector<Row> &table, std::uint64_t seed) : table_(table), seed_(seed) {
        for (std::size_t a = 0; a < table.size(); ++a)
            for (std::size_t b = 0; b < table.size(); ++b)
                if (a != b && !shared(table[a], table[b]).empty()) related_[a].push_back(b);
    }

    // The lines that follow row k's line in this round (none every other
    // round or so).  The related rows take turns, round by round.
    std::vector<std::pair<std::string, std::string>> after(std::size_t k, int round) const {
        const auto r = related_.find(k);
        if (r == related_.end()) return {};
        std::mt19937 rng(static_cast<std::uint32_t>(seed_ * 7919 + k * 104729 +
                                                    static_cast<std::uint64_t>(round)));
        if (std::uniform_int_distribution<int>(0, 1)(rng) != 0) return {};
        const Row &first = table_[k];
        const Row &next = table_[r->second[static_cast<std::size_t>(round) % r->second.size()]];
        const std::set<std::string> words = shared(first, next);
        return {{first.path, with_values(first, words, kFieldTops, rng)},
                {next.path, with_values(next, words, kIntExtremes, rng)}};
    }

  private:
    inline static const std::vector<std::string> kFieldTops = {
        "7", "15", "31", "63", "64", "127", "255", "4095", "-15", "-63", "65535"};
    inline static const std::vector<std::string> kIntExtremes = {
        "2147483647", "-2147483648", "2147483646", "-2147483647", "1073741824", "-1073741824"};

    static std::string parent(const std::string &path) {
        const auto at = path.rfind(' ');
        return at == std::string::npos ? std::string() : path.substr(0, at);
    }
    // The words of an integer qualifier's name ("extra-stretch": "extra",
    // "stretch"), of four letters or more.
    static std::set<std::string> words(const Qual &q) {
        std::set<std::string> out;
        std::istringstream in(q.name);
        for (std::string w; std::getline(in, w, '-');)
            if (w.size() >= 4) out.insert(w);
        return out;
    }
    static bool names_any(const Qual &q, const std::set<std::string> &ws) {
        const std::set<std::string> own = words(q);
        return std::any_of(own.begin(), own.end(), [&](const auto &w) { return ws.count(w) > 0; });
    }
    // The words two rows of one table both name in integer qualifiers.
    static std::set<std::string> shared(const Row &a, const Row &b) {
        std::set<std::string> out;
        if (parent(a.path) != parent(b.path)) return out;
        std::set<std::string> wb;
        for (const Qual &q : b.quals)
            if (q.type == 'd') wb.merge(words(q));
        for (const Qual &q : a.quals)
            if (q.type == 'd')
                for (const auto &w : words(q))
                    if (wb.count(w)) out.insert(w);
        return out;
    }
    // The row's plain arguments, and some of its integer qualifiers that
    // name one of `ws` (at least one) with values from `pool`.
    static std::string with_values(const Row &row, const std::set<std::string> &ws,
                                   const std::vector<std::string> &pool, std::mt19937 &rng) {
        std::string out = row.path;
        for (const char t : row.types)
            out += t == 'd' ? " 0" : t == 'f' || t == 'g' ? " 1" : " 'fz_a'";
        std::vector<const Qual *> named;
        for (const Qual &q : row.quals)
            if (q.type == 'd' && names_any(q, ws)) named.push_back(&q);
        std::shuffle(named.begin(), named.end(), rng);
        for (std::size_t j = 0; j < named.size(); ++j) {
            if (j > 0 && std::uniform_int_distribution<int>(0, 1)(rng) != 0) continue;
            out += " " + named[j]->name + " " +
                   pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
        }
        return out;
    }

    const std::vector<Row> &table_;
    std::uint64_t seed_;
    std::map<std::size_t, std::vector<std::size_t>> related_;
};

// ---- /dev/shm nearly full.

class ShmFiller {
  public:
    // Takes all but `leave` bytes of /dev/shm.
    void fill(std::uint64_t leave = 384 << 10) {
        struct statvfs s {};
        if (::statvfs("/dev/shm", &s) != 0) return;
        const std::uint64_t free = static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
        if (free <= leave) return;
        ko::unique_fd fd(::open("/dev/shm/fz_filler", O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        if (fd.get() < 0) return;
        // The size through the descriptor: the module attacker may remove
        // the name meanwhile.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return;
        const std::uint64_t cur = static_cast<std::uint64_t>(st.st_size);
        (void)::posix_fallocate(fd.get(), 0, static_cast<off_t>(cur + free - leave));
    }
    void empty() { std::filesystem::remove("/dev/shm/fz_filler"); }
};

// ---- A program under test that can be started again.

struct Failure {
    std::string line;
    std::string reason;
};

class Program {
  public:
    virtual ~Program() = default;
    // Starts (or starts again) the program and its set-up; the port.
    virtual int start(std::vector<Failure> &failures) = 0;
    virtual bool running() = 0;
    virtual void stop() = 0;
    // Output the program wrote since the last call.
    virtual std::string new_output() = 0;
};

// ko.server (or vyld) as a child on a port of its own choice; started
// again on the same port, which it must be able to bind at once.
class Server : public Program {
  public:
    // `fresh` runs before each start: it lays out /dev/shm anew, as the
    // set-up expects it.
    Server(std::string program, ko_test::ProcessOptions opts, std::vector<std::string> setup,
           std::function<void()> fresh)
        : program_(std::move(program)), opts_(std::move(opts)), setup_(std::move(setup)),
          fresh_(std::move(fresh)) {}
    int start(std::vector<Failure> &failures) override {
        proc_.reset();
        if (fresh_) fresh_();
        const bool again = port_ != 0;
        if (!again) port_ = ko_test::free_tcp_port();
        if (!launch() && again) {
            failures.push_back({"(start again after a failure)",
                                "the program could not bind its port again at once"});
            port_ = ko_test::free_tcp_port();
            if (!launch()) throw std::runtime_error("cannot start " + program_);
        } else if (!proc_) {
            throw std::runtime_error("cannot start " + program_ + ": " + log_from(0));
        }
        Session s;
        if (!s.open(port_, 30s)) throw std::runtime_error("no prompt from " + program_);
        for (const auto &line : setup_) {
            const Reply r = s.run(line, 60s);
            const auto star = r.text.rfind("* ");
            if (r.end != End::prompt || star == std::string::npos || r.text[star + 2] == '-')
                throw std::runtime_error("set-up line failed: " + line + "\n" + r.text + "\n" +
                                         log_from(0));
        }
        return port_;
    }
    bool running() override { return proc_ && proc_->running(); }
    void stop() override { proc_.reset(); }
    std::string new_output() override {
        std::string s = log_from(read_);
        read_ += s.size();
        return s;
    }
    int status() { return proc_ ? proc_->wait(0ms).value_or(-1) : -1; }
    int pid() const { return proc_ ? proc_->pid() : -1; }

  private:
    // The program up and listening on port_; false when the bind failed.
    bool launch() {
        // A log of its own for each start (the child's log starts empty).
        opts_.stdout_file = dir_ / ("log" + std::to_string(++starts_));
        read_ = 0;
        const std::size_t from = 0;
        proc_ = std::make_unique<ko_test::ChildProcess>(
            std::vector<std::string>{program_, "-port=" + std::to_string(port_)}, opts_);
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            if (ko_test::listens_on(proc_->pid(), port_)) return true;
            if (!proc_->running()) {
                if (log_from(from).find("Can't bind socket.") != std::string::npos) {
                    proc_.reset();
                    return false;
                }
                throw std::runtime_error(program_ + " ended at start: " + log_from(from));
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error(program_ + " did not listen in time: " + log_from(from));
    }
    std::string log_from(std::size_t from) {
        std::ifstream in(opts_.stdout_file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    ko_test::TempDir dir_;
    std::string program_;
    ko_test::ProcessOptions opts_;
    std::vector<std::string> setup_;
    std::function<void()> fresh_;
    std::unique_ptr<ko_test::ChildProcess> proc_;
    int port_ = 0;
    int starts_ = 0;
    std::size_t read_ = 0;
};

// What a sanitizer reported: UndefinedBehaviorSanitizer's "runtime error"
// line, else the summary line, else the first line naming a sanitizer;
// empty when there is none.
std::string sanitizer_report(const std::string &out) {
    auto line_at = [&](std::size_t at) {
        const auto start = out.rfind('\n', at);
        const std::size_t s = start == std::string::npos ? 0 : start + 1;
        return out.substr(s, out.find('\n', at) - s);
    };
    for (const char *key : {"runtime error:", "SUMMARY: ", "Sanitizer"}) {
        const auto at = out.find(key);
        if (at != std::string::npos) return line_at(at);
    }
    return {};
}

std::string one_line(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    if (s.size() > 300) s = s.substr(0, 300) + "...";
    return s;
}

// A reply that printed an "! " line and still ended with a non-negative
// result: the result line, else empty.
std::string error_with_success(const std::string &text) {
    if (text.find("! ") != 0 && text.find("\n! ") == std::string::npos) return {};
    const auto star = text.rfind("* ");
    if (star == std::string::npos || (star != 0 && text[star - 1] != '\n')) return {};
    const std::string result = text.substr(star + 2, text.find('\n', star) - star - 2);
    char *end = nullptr;
    const double v = std::strtod(result.c_str(), &end);
    if (end == result.c_str() || !(v >= 0)) return {};
    return result;
}

// Rows whose "! " line is a warning after which the command does its work
// and answers a non-negative result (none known today: each one found is a
// fault to mend, or a warning to list here with its reason).
const std::set<std::string> kWarnsAndSucceeds = {};

struct Outcome {
    std::vector<Failure> failures;
    // Per row: the first such line and how many there were.
    std::map<std::string, std::pair<std::string, int>> review;
    std::size_t lines = 0, rows = 0, long_ones = 0;
    std::set<std::string> held_rows;         // maths rows run again on modules they hold
    std::set<std::string> reached;           // the rows that ran at least one line
    std::map<std::string, int> failing_rows; // failures per row
};

constexpr int kFailuresPerRow = 3;

std::vector<std::string> quoted_values(const std::string &line);
bool failed_reply(const std::string &text);

// The maths commands keep the mappings of the modules they used
// (ko::datamod::hold_mapping) for the next command on them.  A maths line
// that worked and names a module 'fz_*' is run again at once (on the held
// mapping), then once more after the module was removed and made anew
// under its name, its bytes kept and its size doubled (the held mapping
// must be let go, never read or written in place of the new module).
class HeldModules {
  public:
    // The module to run the line again on, or empty.
    static std::string module_of(const std::string &path, const std::string &line, const Reply &r) {
        if (!path.starts_with("maths ") || r.end != End::prompt || failed_reply(r.text)) return {};
        for (const std::string &v : quoted_values(line))
            if (v.starts_with("fz_") && v.find('/') == std::string::npos &&
                std::filesystem::exists("/dev/shm/" + v))
                return v;
        return {};
    }
    // The module removed and made anew, twice as large, with its bytes.
    static void remake(const std::string &name) {
        constexpr std::uintmax_t kLargest = 16u << 20;
        const std::string path = "/dev/shm/" + name;
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec || size == 0 || size > kLargest) return;
        std::string bytes(size, '\0');
        {
            std::ifstream in(path, std::ios::binary);
            if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return;
        }
        if (::unlink(path.c_str()) != 0) return;
        bytes.resize(2 * size, '\0');
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
};

// The folders outside a program's own where a path built from an empty
// folder name lands: the root of the file system ("/" + name) and the home
// folder of the user running the fuzz (the programs are given their
// working folder as HOME, so "~" stays inside it).  A name that appears
// there while a line runs fails the line.  Hidden names in the home folder
// are left out: other programs of the machine make them.
class OutsideFolders {
  public:
    OutsideFolders() {
        dirs_.push_back("/");
        if (const char *home = std::getenv("HOME"); home && *home && std::string(home) != "/")
            dirs_.push_back(home);
        for (const auto &d : dirs_) known_[d] = names_in(d);
    }
    // The names new since the last look, said as a reason (empty: none).
    std::string check() {
        std::string why;
        for (const auto &d : dirs_) {
            for (const std::string &n : names_in(d)) {
                if (!known_[d].insert(n).second) continue;
                const std::string path = d == "/" ? "/" + n : d + "/" + n;
                why += (why.empty() ? "made '" : "', '") + path;
            }
        }
        return why.empty() ? why : why + "' outside its working folder";
    }

  private:
    std::set<std::string> names_in(const std::string &dir) const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
            const std::string n = e.path().filename().string();
            if (dir == "/" || !n.starts_with(".")) names.insert(n);
        }
        return names;
    }
    std::vector<std::string> dirs_;
    std::map<std::string, std::set<std::string>> known_;
};

class Fuzz {
  public:
    Fuzz(Program &prog, std::string label)
        : prog_(prog), label_(std::move(label)),
          seed_(static_cast<std::uint64_t>(env_long("KO_CMDFUZZ_SEED", 1))),
          seconds_(env_long("KO_CMDFUZZ_SECONDS", 30)),
          bound_(std::chrono::milliseconds(env_long("KO_CMDFUZZ_BOUND_MS", 2000))) {}

    // The rows of the program's table whose path starts with one of the
    // prefixes (all when none).
    std::vector<Row> rows(const std::vector<std::string> &prefixes) {
        Session s;
        if (!s.open(port_, 30s)) throw std::runtime_error("no session for retrieve-tree");
        const Reply r = s.run("retrieve-tree 731", 60s);
        if (r.end != End::prompt) throw std::runtime_error("retrieve-tree gave no prompt");
        std::vector<Row> out;
        for (auto &row : TreeReader(tree_records(r.text)).rows()) {
            if (skipped(row.path)) continue;
            bool in = prefixes.empty();
            for (const auto &p : prefixes) in = in || row.path.starts_with(p);
            if (in && (!keep_row_ || keep_row_(row))) out.push_back(std::move(row));
        }
        return out;
    }

    // Runs before each generated line (the special files made again).
    void before_each_line(std::function<void()> f) { before_line_ = std::move(f); }
    // Checks what a line left behind, after it was judged: why it fails,
    // or empty.  `restarted`: the program ended (or was ended) and was
    // started again meanwhile; the check only tidies up.
    using AfterLine = std::function<std::string(const std::string &path, const std::string &line,
                                                const Reply &r, bool restarted)>;
    void after_each_line(AfterLine f) { after_line_ = std::move(f); }
    // Only the rows `keep` keeps are fuzzed.
    void only_rows(std::function<bool(const Row &)> keep) { keep_row_ = std::move(keep); }
    // A row whose line ran past the bound (and stopped when its client
    // left) gets no more cases, nor the other ways of leaving: a case that
    // looks at something else leaves long commands to the others.
    void long_rows_once() { long_once_ = true; }
    // Values given to string arguments besides the common ones.
    void more_strings(std::vector<std::string> v) { more_strings_ = std::move(v); }
    // Random cases that name a file in a string qualifier (see Generator).
    void name_files() { name_files_ = true; }
    // The time of the run, when not KO_CMDFUZZ_SECONDS.
    void seconds(long s) { seconds_ = s; }
    // Maths lines that worked run again on the modules they hold (see
    // HeldModules).
    // `first`: lines that work, run so before the generated ones.
    void again_on_held_modules(std::vector<std::string> first) {
        again_on_held_ = true;
        held_first_ = std::move(first);
    }

    Outcome run(const std::vector<std::string> &prefixes) {
        Outcome o;
        port_ = prog_.start(o.failures);
        const std::vector<Row> table = rows(prefixes);
        o.rows = table.size();
        for (const Row &row : table) paths_.push_back(row.path);
        std::cout << "[" << label_ << "] seed " << seed_ << ", " << table.size() << " rows, "
                  << seconds_ << " s, bound " << bound_.count() << " ms\n"
                  << std::flush;
        if (const char *replay = std::getenv("KO_CMDFUZZ_REPLAY")) return run_lines(o, replay);
        Generator gen(seed_, more_strings_, name_files_);
        std::vector<std::size_t> order(table.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        const auto deadline = Clock::now() + std::chrono::seconds(seconds_);
        ShmFiller filler;
        const Sequencer sequencer(table, seed_);
        Session s;
        prog_.new_output();
        for (const std::string &line : held_first_) {
            if (!s.is_open() && !s.open(port_, 10s)) break;
            if (before_line_) before_line_();
            const Reply r = s.run(line, bound_);
            ++o.lines;
            history_.push_back(line);
            judge(o, s, row_of(line), line, r, false);
            run_on_held(o, s, row_of(line), line, r);
        }
        for (int round = 0; Clock::now() < deadline; ++round) {
            std::shuffle(order.begin(), order.end(),
                         std::mt19937(static_cast<std::uint32_t>(
                             seed_ + static_cast<std::uint64_t>(round))));
            for (std::size_t k : order) {
                if (Clock::now() >= deadline) break;
                // A row that failed often has shown its fault; the time
                // goes to the others.
                const auto failed = o.failing_rows.find(table[k].path);
                if (failed != o.failing_rows.end() && failed->second >= kFailuresPerRow) continue;
                if (long_rows_.count(table[k].path)) continue;
                bool fill = false;
                const std::string line = gen.line(table[k], round, &fill);
                if (!s.is_open() && !s.open(port_, 10s)) {
                    fail(o, "(new session)", "no prompt for a new session", false);
                    restart(o, "(new session)");
                    if (!s.open(port_, 10s)) throw std::runtime_error("no session after a restart");
                }
                if (before_line_) before_line_();
                if (fill) filler.fill();
                const int starts = starts_;
                const Reply r = s.run(line, bound_);
                ++o.lines;
                o.reached.insert(table[k].path);
                history_.push_back(line);
                judge(o, s, table[k].path, line, r, fill);
                check_after(o, table[k].path, line, r, starts, fill);
                if (fill) filler.empty();
                for (const auto &[path, next] : sequencer.after(k, round))
                    run_one(o, s, path, next);
                if (again_on_held_) run_on_held(o, s, table[k].path, line, r);
            }
        }
        prog_.stop();
        return o;
    }

  private:
    void run_on_held(Outcome &o, Session &s, const std::string &path, const std::string &line,
                     const Reply &r) {
        const std::string module = HeldModules::module_of(path, line, r);
        if (module.empty()) return;
        o.held_rows.insert(path);
        run_one(o, s, path, line);
        HeldModules::remake(module);
        history_.push_back("# " + module + " made anew, twice as large");
        run_one(o, s, path, line);
    }

    // One line of a row, judged as in the run, in a session opened anew
    // when the last one ended.
    void run_one(Outcome &o, Session &s, const std::string &path, const std::string &line) {
        if (!s.is_open() && !s.open(port_, 10s)) return;
        if (before_line_) before_line_();
        const int starts = starts_;
        const Reply r = s.run(line, bound_);
        ++o.lines;
        o.reached.insert(path);
        history_.push_back(line);
        judge(o, s, path, line, r, false);
        check_after(o, path, line, r, starts, false);
    }

    // The row of a line: the longest path of the table it starts with.
    std::string row_of(const std::string &line) const {
        std::string best;
        for (const auto &p : paths_)
            if (p.size() > best.size() && (line == p || line.starts_with(p + " "))) best = p;
        return best.empty() ? line : best;
    }

    // The case's own check of what the line left behind.
    void check_after(Outcome &o, const std::string &path, const std::string &line, const Reply &r,
                     int starts, bool fill) {
        if (const std::string outside = outside_.check(); !outside.empty())
            fail(o, line, outside, fill);
        if (!after_line_) return;
        const std::string reason = after_line_(path, line, r, starts != starts_);
        if (reason.empty()) return;
        fail(o, line, reason, fill);
        if (++o.failing_rows[path] == kFailuresPerRow)
            std::cout << "     (" << path << ": no more cases after " << kFailuresPerRow
                      << " failures)\n";
    }

    // The lines of a file (a failure's "lines before it" and the line
    // itself), each judged as in a fuzz run, with its reply shown.
    Outcome &run_lines(Outcome &o, const char *file) {
        std::ifstream in(file);
        if (!in) throw std::runtime_error(std::string("cannot read ") + file);
        Session s;
        for (std::string line; std::getline(in, line);) {
            line.erase(0, line.find_first_not_of(' '));
            if (line.empty()) continue;
            if (!s.is_open() && !s.open(port_, 10s)) throw std::runtime_error("no session");
            if (before_line_) before_line_();
            const int starts = starts_;
            const Reply r = s.run(line, bound_);
            ++o.lines;
            std::cout << "> " << line << "\n" << r.text << std::flush;
            history_.push_back(line);
            judge(o, s, line, line, r, false);
            // The row: the longest path of the table the line starts with.
            check_after(o, row_of(line), line, r, starts, false);
        }
        prog_.stop();
        return o;
    }

    void fail(Outcome &o, const std::string &line, const std::string &reason, bool fill) {
        const std::string where = "[" + label_ + " seed " + std::to_string(seed_) +
                                  (fill ? ", /dev/shm full" : "") + "] ";
        o.failures.push_back({line, where + reason});
        std::cout << "FAIL " << where << line << "\n     " << reason << "\n";
        // A fault can depend on what earlier lines left behind (modules,
        // threads): the lines before it in the same program, oldest first.
        const std::size_t from = history_.size() > kRecent ? history_.size() - kRecent : 0;
        std::cout << "     lines before it:\n";
        for (std::size_t k = from; k < history_.size(); ++k)
            std::cout << "       " << history_[k] << "\n";
        // Every line since the program started, for KO_CMDFUZZ_REPLAY.
        const std::string file = "cmdfuzz-lines-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(o.failures.size()) + ".txt";
        std::ofstream all(file);
        for (const auto &l : history_) all << l << "\n";
        if (all) std::cout << "     all lines since the start: " << file << "\n";
        std::cout << std::flush;
    }
    void restart(Outcome &o, const std::string &line) {
        ++starts_;
        prog_.stop();
        std::vector<Failure> more;
        port_ = prog_.start(more);
        for (auto &f : more) fail(o, line, f.reason, false);
        prog_.new_output();
        pending_.clear();
        history_.clear();
    }
    // True when the program is writing a sanitizer report (symbolising it
    // can outlast the bound): waits until it has ended.
    // A report can also be slow to start: give the program a few seconds
    // to end by itself.
    bool wait_report() {
        for (int k = 0; k < 50 && prog_.running(); ++k) {
            pending_ += prog_.new_output();
            if (!sanitizer_report(pending_).empty()) break;
            std::this_thread::sleep_for(100ms);
        }
        for (int k = 0; k < 300 && prog_.running(); ++k) {
            pending_ += prog_.new_output();
            if (sanitizer_report(pending_).empty()) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    void judge(Outcome &o, Session &s, const std::string &path, const std::string &line,
               const Reply &r, bool fill) {
        std::string reason;
        bool restart_needed = false;
        bool ran_long = false;
        if (r.end == End::flood) {
            reason = "more than " + std::to_string(kFlood >> 20) + " MB of output within the bound";
            s.close();
        } else if (r.end == End::timeout) {
            // Long by design or stuck: the client leaves, which must stop it.
            s.leave();
            Session probe;
            if (prog_.running() && probe.open(port_, kStopBound)) {
                ++o.long_ones;
                s = std::move(probe);
                ran_long = true;
            } else if (prog_.running() && !wait_report()) {
                reason = "no prompt within " + std::to_string(bound_.count()) +
                         " ms, and no prompt for a new session " +
                         std::to_string(kStopBound.count()) + " s after the client left (" +
                         std::to_string(r.bytes) + " bytes)";
                restart_needed = true;
            }
        } else if (r.end == End::closed) {
            s.close();
        }
        // A failing step repeated (also by a command that ran out its
        // bound): it should have stopped at its first failure.  Reports
        // that list differences stop at their own limits (the sub-frame
        // check gives up to 200 of each kind and a summary).
        if (reason.empty() && r.end != End::closed) {
            std::size_t errors = 0;
            for (auto at = r.text.find("! "); at != std::string::npos;
                 at = r.text.find("\n! ", at + 1))
                ++errors;
            if (errors > 1000)
                reason = std::to_string(errors) + " error lines" +
                         (r.end == End::prompt ? "" : " before the client left") +
                         ": a failing step repeated";
        }
        // A failure ends in a negative result, never in * 0.
        if (reason.empty() && r.end == End::prompt && !kWarnsAndSucceeds.contains(path)) {
            const std::string ok = error_with_success(r.text);
            if (!ok.empty())
                reason = "an \"! \" line, then * " + ok + ": " + one_line(r.text.substr(0, 200));
        }
        // A program that died: its session closed; wait a moment for its
        // end and its report.
        if (r.end == End::closed && prog_.running()) std::this_thread::sleep_for(200ms);
        if (!prog_.running()) {
            std::this_thread::sleep_for(300ms);
            const std::string out = std::exchange(pending_, {}) + prog_.new_output();
            const std::string rep = sanitizer_report(out);
            if (!rep.empty()) print_report(out);
            reason = "the program died" + (rep.empty() ? std::string() : ": " + one_line(rep));
            if (rep.empty()) {
                const auto tail = out.size() > 300 ? out.substr(out.size() - 300) : out;
                reason += " (last output: " + one_line(tail) + ")";
            }
            restart_needed = true;
        } else {
            const std::string rep =
                sanitizer_report(std::exchange(pending_, {}) + prog_.new_output());
            if (!rep.empty()) {
                reason = "sanitizer report: " + one_line(rep);
                restart_needed = true;
            }
        }
        if (!reason.empty()) {
            fail(o, line, reason, fill);
            if (++o.failing_rows[path] == kFailuresPerRow)
                std::cout << "     (" << path << ": no more cases after " << kFailuresPerRow
                          << " failures)\n";
        }
        if (restart_needed) {
            s.close();
            ShmFiller().empty();
            restart(o, line);
        } else if (ran_long && long_once_) {
            long_rows_.insert(path);
        } else if (ran_long) {
            leave_in_other_ways(o, path, line, fill);
        } else if (r.end == End::prompt && kWarnsAndSucceeds.contains(path)) {
            const std::string ok = error_with_success(r.text);
            if (!ok.empty()) {
                auto &[first, count] = o.review[path];
                if (!count++) first = line + "   => \"! \" line, then * " + ok;
            }
        }
    }

    // A long command must stop once its client has gone whatever the
    // client sent before it left, and at ^C: the line runs again on a
    // session of its own, which types a line ahead and leaves, or ends its
    // input and leaves (another session must then be served within the
    // stop bound), or sends ^C (and a second one when no prompt came
    // within the stop bound): another session must then be served within
    // the stop bound while the client stays.  A run that ends within the
    // bound this time has nothing to show.
    void leave_in_other_ways(Outcome &o, const std::string &path, const std::string &line,
                             bool fill) {
        enum class Way {
            type_ahead_and_leave,
            end_input_and_leave,
            ctrl_c,
            ctrl_c_unread,
            ctrl_c_behind_input
        };
        static const std::pair<const char *, Way> kWays[] = {
            {"typed a line ahead and left", Way::type_ahead_and_leave},
            {"ended its input and left", Way::end_input_and_leave},
            {"sent ^C", Way::ctrl_c},
            {"sent ^C while it read none of the output", Way::ctrl_c_unread},
            {"sent ^C behind 1 MiB of typed-ahead lines", Way::ctrl_c_behind_input},
        };
        for (const auto &[what, way] : kWays) {
            Session leaver;
            if (!leaver.open(port_, 10s)) return; // the next case finds it
            const Reply r = leaver.run(line, bound_);
            if (r.end != End::timeout) continue;
            bool stopped = false;
            if (way == Way::ctrl_c_unread) {
                stopped = stopped_at_ctrl_c_unread(leaver);
            } else if (way == Way::ctrl_c_behind_input) {
                stopped = stopped_at_ctrl_c_behind_input(leaver);
            } else if (way == Way::ctrl_c) {
                leaver.send_raw("\x03");
                if (leaver.reply(kStopBound).end == End::timeout) leaver.send_raw("\x03");
                // The command has ended (whether its session shows a prompt
                // or not): another session is served while the client stays.
                Session probe;
                stopped = prog_.running() && probe.open(port_, kStopBound);
                leaver.leave();
            } else {
                if (way == Way::type_ahead_and_leave) {
                    leaver.send_raw("sleep 60\r\n");
                } else {
                    leaver.end_input();
                    std::this_thread::sleep_for(100ms);
                }
                leaver.leave();
                Session probe;
                stopped = prog_.running() && probe.open(port_, kStopBound);
            }
            if (stopped) continue;
            if (prog_.running() && wait_report()) return; // the next case reports it
            const std::string after =
                std::string(" after a client that ") + what + " while the line ran";
            fail(o, line,
                 prog_.running() ? "no prompt for a new session " +
                                       std::to_string(kStopBound.count()) + " s" + after
                                 : "the program died" + after,
                 fill);
            ++o.failing_rows[path];
            ShmFiller().empty();
            restart(o, line);
            return;
        }
    }

    // ^C from a client that reads none of what its command prints (the
    // output waits for it, up to the server's queue limit): the command
    // stops within the stop bound all the same, and another session is
    // served while the client stays (a second ^C for a command that shows
    // its state at the first).
    bool stopped_at_ctrl_c_unread(Session &leaver) {
        bool stopped = false;
        for (int i = 0; i < 2 && !stopped && prog_.running(); ++i) {
            leaver.send_raw("\x03");
            Session probe;
            stopped = probe.open(port_, kStopBound);
        }
        leaver.leave();
        return stopped;
    }

    // ^C behind 1 MiB of lines typed ahead while the command runs: the
    // server takes all of it as it comes, and the command's reply comes
    // within the stop bound (a second ^C for a command that shows its state
    // at the first).  The client then leaves: its lines never run.
    bool stopped_at_ctrl_c_behind_input(Session &leaver) {
        std::string ahead;
        while (ahead.size() < (std::size_t{1} << 20)) ahead += "rem 'typed ahead'\r\n";
        ahead += "\x03";
        bool sent = leaver.send_within(ahead, kStopBound);
        bool stopped = sent && leaver.reply(kStopBound).end != End::timeout;
        if (sent && !stopped) {
            leaver.send_raw("\x03");
            stopped = leaver.reply(kStopBound).end != End::timeout;
        }
        leaver.leave();
        return stopped;
    }

    // The whole sanitizer report (its stack shows where), at most a screen.
    static void print_report(const std::string &out) {
        auto at = out.find("==ERROR: ");
        if (at == std::string::npos) at = out.find("runtime error:");
        if (at == std::string::npos) return;
        at = out.rfind('\n', at);
        std::istringstream in(out.substr(at == std::string::npos ? 0 : at + 1));
        std::string l;
        for (int n = 0; n < 40 && std::getline(in, l); ++n) std::cout << "     | " << l << "\n";
    }

    static constexpr std::size_t kRecent = 12;
    std::vector<std::string> history_; // the lines since the program started
    Program &prog_;
    std::string label_;
    std::uint64_t seed_;
    long seconds_;
    std::chrono::milliseconds bound_;
    int port_ = 0;
    std::string pending_; // output read while waiting for a report
    std::function<void()> before_line_;
    AfterLine after_line_;
    OutsideFolders outside_;
    std::function<bool(const Row &)> keep_row_;
    bool long_once_ = false, name_files_ = false, again_on_held_ = false;
    std::vector<std::string> held_first_;
    std::set<std::string> long_rows_;
    std::vector<std::string> more_strings_;
    int starts_ = 0;                 // restarts since the run began
    std::vector<std::string> paths_; // the rows' paths, for a replayed line
};

void report(const std::string &label, const Outcome &o) {
    std::cout << "\n[" << label << "] " << o.lines << " lines over " << o.rows << " rows ("
              << o.reached.size() << " reached), " << o.long_ones
              << " stopped when their client left, " << o.failures.size() << " failures\n";
    if (!o.held_rows.empty())
        std::cout << "[" << label << "] " << o.held_rows.size()
                  << " maths rows run again on the modules they hold, also made anew\n";
    std::cout << "[" << label << "] replies with an \"! \" line and a non-negative result ("
              << o.review.size() << " rows, for review):\n";
    for (const auto &[path, r] : o.review)
        std::cout << "  " << r.first << "  (" << r.second << " such lines)\n";
    if (!o.failures.empty()) {
        std::cout << "[" << label << "] failures (each line reproduces after the set-up):\n";
        for (const auto &f : o.failures)
            std::cout << "  " << f.line << "\n      " << f.reason << "\n";
        std::cout << "[" << label << "] rows that failed (" << o.failing_rows.size() << "):\n";
        for (const auto &[path, n] : o.failing_rows)
            std::cout << "  " << path << " (" << n << ")\n";
    }
    std::cout << std::flush;
}

ko_test::ProcessOptions server_options(const std::filesystem::path &cwd) {
    ko_test::ProcessOptions o = ko_test::in_folder(cwd);
    o.env = {"HOME=" + cwd.string(),
             // A huge request is a report, not a machine out of memory.
             "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=2048:"
             "hard_rss_limit_mb=3072",
             "UBSAN_OPTIONS=print_stacktrace=1"};
    return o;
}

std::vector<std::string> with_modules(std::vector<std::string> lines) {
    lines.insert(lines.end(), kModuleSetup.begin(), kModuleSetup.end());
    return lines;
}

// The Kelvane3 systems' scope module alone takes 256 MiB (sparse until it is
// used); what is left is small, and the filler makes it a few hundred KiB
// now and then.  vyld's modules are small.
constexpr const char *kShmSize = "320m";
constexpr const char *kVyldShmSize = "64m";

// The serial ports the instrument commands open by default (/dev/ttyS0
// and its kin), hidden in the test's private mount namespace behind the
// slave of a pseudo-terminal whose master nobody reads: the commands run
// their real dialogue on a line that takes a few KiB and never answers,
// and nothing reaches the host's ports.  A port the host does not have
// stays absent (the command's open fails).  Empty on success, else why not.
std::string hide_serial_ports() {
    static int master = -1;
    if (master < 0) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return std::string("pseudo-terminal: ") + std::strerror(errno);
        // Raw: a canonical line would drop what does not fit instead of
        // holding it, and the writers would never wait.
        termios raw{};
        if (::tcgetattr(master, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(master, TCSANOW, &raw);
        }
    }
    const char *slave = ::ptsname(master);
    if (!slave) return std::string("ptsname: ") + std::strerror(errno);
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("ttyS", 0) != 0) continue;
        if (::mount(slave, e.path().c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind " + std::string(slave) + " on " + e.path().string() + ": " +
                   std::strerror(errno);
    }
    return ec ? "/dev: " + ec.message() : std::string();
}

#define REQUIRE_HIDDEN_SERIAL_PORTS()                                                              \
    do {                                                                                           \
        const std::string hide_why = hide_serial_ports();                                          \
        if (!hide_why.empty()) GTEST_SKIP() << "cannot hide the serial ports: " << hide_why;       \
    } while (0)

// Empties the test's private /dev/shm: what a failure left behind (modules
// reshaped or cut short) does not reach the next start.
void clear_shm() {
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
        std::filesystem::remove_all(e.path());
}

// The simulator's control connection serves one exchange at a time: the
// threads of a test that use it take this first.
std::mutex &sim_mutex() {
    static std::mutex m;
    return m;
}

// Another local process at work while the simulated card's program is
// fuzzed: the card sends events to the histogram receive thread twice a
// second, and every few seconds one of the histogram modules or the scaler
// module is cut short in /dev/shm under it (the objects are world-writable),
// written back whole, or removed and made again whole.  The thread must
// end its run with an error, never the program; the scaler clears and reads
// refuse the module; a run started once the module is whole again counts
// again.
class ModuleCutter {
  public:
    ModuleCutter(ko_test::Klv3Sim &sim, std::string card)
        : sim_(sim), card_(std::move(card)), thread_([this] { run(); }) {}
    ~ModuleCutter() {
        stop_ = true;
        thread_.join();
    }
    ModuleCutter(const ModuleCutter &) = delete;
    ModuleCutter &operator=(const ModuleCutter &) = delete;

  private:
    void run() {
        for (int k = 0; !stop_; ++k) {
            {
                const std::lock_guard lock(sim_mutex());
                sim_.control("udp " + card_ +
                             " send per=2 words=0x10,0x10010,0x20000020,0x30000007");
            }
            if (k % 6 == 5) cut(k / 6);
            for (int t = 0; t < 10 && !stop_; ++t) std::this_thread::sleep_for(50ms);
        }
    }
    // The n-th histogram or scaler module (in name order) is cut to nothing
    // or to one page, written back whole as first seen, or removed and made
    // again whole.
    void cut(int n) {
        std::vector<std::string> mods;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm", ec)) {
            const std::string name = e.path().filename().string();
            if ((name.starts_with("klv3_sys") && name.find("_chan") != std::string::npos) ||
                name.starts_with("klv3_scalers"))
                mods.push_back(e.path().string());
        }
        for (const auto &[path, bytes] : whole_)
            if (std::find(mods.begin(), mods.end(), path) == mods.end()) mods.push_back(path);
        if (mods.empty()) return;
        std::sort(mods.begin(), mods.end());
        const std::string &victim = mods[static_cast<std::size_t>(n) % mods.size()];
        if (!whole_.count(victim)) {
            const std::string bytes = ko_test::read_file(victim);
            if (bytes.size() <= 4096) return; // not whole now: left alone
            whole_.emplace(victim, bytes);
        }
        const std::string &bytes = whole_.at(victim);
        switch ((n / 2) % 4) {
        case 0:
            (void)::truncate(victim.c_str(), n % 2 ? 0 : 4096);
            break;
        case 1:
            put_back(victim, bytes);
            break;
        case 2:
            (void)::unlink(victim.c_str());
            put_back(victim, bytes);
            break;
        default:
            (void)::truncate(victim.c_str(), 0);
            std::this_thread::sleep_for(300ms);
            put_back(victim, bytes);
            break;
        }
    }
    static void put_back(const std::string &path, const std::string &bytes) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
        if (fd < 0) return;
        (void)!::ftruncate(fd, static_cast<off_t>(bytes.size()));
        (void)!::pwrite(fd, bytes.data(), bytes.size(), 0);
        ::close(fd);
    }

    std::map<std::string, std::string> whole_; // first seen whole
    ko_test::Klv3Sim &sim_;
    std::string card_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Another local process at work while vyld is fuzzed: vyld shows two of
// the modules, which the continuous update redraws, and every few
// milliseconds one of them is cut to half its size (taking pages from under
// vyld's mapping) and restored.  vyld must refuse the reads, never end.
// Held while the program starts, whose set-up needs the modules whole.
class ModuleShaker {
  public:
    // The set-up lines that show the shaken modules.
    static std::vector<std::string> show_lines() {
        return {"module open 'fz_d' display2d", "display graph -1 0 0",
                "module open 'fz_b' display2d", "display graph -1 0 0",
                "module open 'fz_a' display2d", "display cont-update auto"};
    }
    ModuleShaker() : thread_([this] { run(); }) {}
    ~ModuleShaker() {
        stop_ = true;
        thread_.join();
    }
    ModuleShaker(const ModuleShaker &) = delete;
    ModuleShaker &operator=(const ModuleShaker &) = delete;
    // Stops shaking (once the cut under way is restored) until release().
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() { held_ = false; }

  private:
    void run() {
        for (int k = 0; !stop_; ++k) {
            {
                const std::lock_guard lock(mutex_);
                if (!held_) shake(k % 2 ? "/dev/shm/fz_a" : "/dev/shm/fz_b");
            }
            std::this_thread::sleep_for(3ms);
        }
    }
    static void shake(const char *path) {
        struct stat st {};
        if (::stat(path, &st) != 0 || st.st_size < 2) return;
        (void)::truncate(path, st.st_size / 2);
        std::this_thread::sleep_for(1ms);
        (void)::truncate(path, st.st_size);
    }

    std::mutex mutex_;
    std::atomic<bool> held_{true}, stop_{false};
    std::thread thread_;
};

// Another local process attacking every module the fuzzed lines name (the
// modules made before the fuzz and the ones the lines make, 'fz_*' in
// /dev/shm: the sources and destinations of every row that takes a module,
// and the modules vyld shows): every 1-8 ms one of them is truncated to
// nothing, to half or below its header, removed, removed and made again
// twice as large, has its header overwritten with random bytes, or gets its
// size and first bytes back.  The program must answer each line, working
// or with an error line, and never end.  Held while the program starts
// (its set-up needs the modules whole) until release().
class ModuleAttacker {
  public:
    // The modules attacked: those the lines name ('fz_*', averages
    // 'fz_*_NN' included), those the calibration commands make under
    // their own names, and of the hardware library's own 'klv3_*' modules
    // the scaler module and the scope module, which the library, the scope
    // commands and the calibrations reach only through checked access
    // (their clears and reads must refuse them).
    static bool attacked(const std::string &name) {
        static const char *const kPrefixes[] = {
            "fz_",        "kelvane3_",    "xtk_",      "event_",   "servo_",
            "posn_error", "dtc_",         "hist_diff", "noise_",   "aggressor_",
            "num_",       "mca_phase",    "le_mca_",   "le_thres", "resets_and_events",
            "mwd_m_c",    "klv3_scalers", "klv3_scope"};
        for (const char *p : kPrefixes)
            if (name.starts_with(p)) return true;
        return false;
    }
    ModuleAttacker() : thread_([this] { run(); }) {}
    ~ModuleAttacker() {
        stop_ = true;
        thread_.join();
    }
    ModuleAttacker(const ModuleAttacker &) = delete;
    ModuleAttacker &operator=(const ModuleAttacker &) = delete;
    // Stops attacking and forgets the modules (they are made again).
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
        kept_.clear();
    }
    void release() { held_ = false; }

  private:
    struct Kept {
        off_t size = 0;
        std::string head; // the first bytes, the header among them
    };

    void run() {
        std::mt19937 rng(20261216);
        while (!stop_) {
            {
                const std::lock_guard lock(mutex_);
                if (!held_) attack_one(rng);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 7000));
        }
    }
    // Learns the modules there are now (each once, as first seen whole).
    void learn() {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm", ec)) {
            const std::string path = e.path().string();
            if (!attacked(e.path().filename().string()) || kept_.count(path)) continue;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            Kept k;
            if (::fstat(fd, &st) == 0 && st.st_size >= 464) {
                k.size = st.st_size;
                k.head.resize(static_cast<std::size_t>(std::min<off_t>(st.st_size, 4096)));
                if (::pread(fd, k.head.data(), k.head.size(), 0) ==
                    static_cast<ssize_t>(k.head.size()))
                    kept_.emplace(path, std::move(k));
            }
            ::close(fd);
        }
    }
    static void write_back(const std::string &path, const Kept &k, off_t size) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
        if (fd < 0) return;
        if (::ftruncate(fd, size) == 0) (void)!::pwrite(fd, k.head.data(), k.head.size(), 0);
        ::close(fd);
    }
    void attack_one(std::mt19937 &rng) {
        learn();
        if (kept_.empty()) return;
        auto it = kept_.begin();
        std::advance(it, static_cast<long>(rng() % kept_.size()));
        const std::string &path = it->first;
        const Kept &k = it->second;
        switch (rng() % 7) {
        case 0:
            (void)::truncate(path.c_str(), 0);
            break;
        case 1:
            (void)::truncate(path.c_str(), k.size / 2);
            break;
        case 2:
            (void)::truncate(path.c_str(), 300);
            break;
        case 3:
            (void)::unlink(path.c_str());
            break;
        case 4:
            (void)::unlink(path.c_str());
            write_back(path, k, 2 * k.size);
            break;
        case 5: {
            std::string noise(360, '\0');
            for (char &c : noise) c = static_cast<char>(rng());
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)!::pwrite(fd, noise.data(), noise.size(), 0);
                ::close(fd);
            }
            break;
        }
        default:
            write_back(path, k, k.size);
            break;
        }
    }

    std::mutex mutex_;
    std::map<std::string, Kept> kept_;
    std::atomic<bool> held_{true}, stop_{false};
    std::thread thread_;
};

// ---- The working folder on a small full file system.
//
// The server of the full-disk case works in a small tmpfs of its private
// mount namespace that holds files with known contents, filled to its last
// byte before every line: every writer of a named file meets a full disk.
// The names of those files (and of files that do not exist) are given to
// string arguments; 'fz_a', the plain value of every string argument, is
// one of them.

// The files the disk holds before every line, with their contents: text a
// script reader takes as a comment, and binary bytes over two pages.
const std::vector<std::pair<std::string, std::string>> &kept_files() {
    static const std::vector<std::pair<std::string, std::string>> v = [] {
        std::string text;
        for (int k = 0; k < 40; ++k) text += "rem 'kept line " + std::to_string(k) + "'\n";
        std::string bytes(5000, '\0');
        for (std::size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((k * 37 + 11) & 0xff);
        return std::vector<std::pair<std::string, std::string>>{
            {"fz_a", "rem 'kept fz_a'\n"},
            {"fz_o1", "1 2 3\n4 5 6\n"},
            {"fz_keep.txt", text},
            {"fz_keep.dat", bytes},
            {"fz_dir/fz_keep.txt", text.substr(0, 100)},
        };
    }();
    return v;
}
// String values that name the disk's own files: kept ones and new ones
// (as 'fz_none', 'fz_o2' ... of the common strings are).
const std::vector<std::string> kDiskStrings = {
    "'fz_keep.txt'", "'fz_keep.dat'", "'fz_dir/fz_keep.txt'", "'fz_new.txt'", "'fz_dir/fz_new'"};

// Rows that write a file in place rather than replacing it (logs
// appended to or emptied and written as they go, counters), each with why;
// `with` is a word the line must hold for it ("" for any line).  The files
// are those the line names (a value of the line is a prefix of the file's
// path: the file, its folder, or the root of names made from it) or, with
// `files`, the files of those base names ('?' for any one character).
// Such a file may change, and may be made and stay, whatever the line
// answered.  (A file the server holds open is being written: a det file
// open across commands, under its temporary name.)
struct InPlaceWriter {
    const char *path;
    const char *with;
    const char *files; // "" for the files the line names
    const char *why;
};
const std::vector<InPlaceWriter> kInPlaceWriters = {
    {"printf", " append", "", "appends its line to the file"},
    {"maths search-outliers", " append", "", "appends its list to the file"},
    {"file get-next-index", "", "index.txt koserver.log",
     "the folder's run index is a counter updated in place, its log appended to"},
    {"module save", "next-file", "index.txt koserver.log", "takes the run index as above"},
    {"file write-vkm-header", "", "?INDEX.NDX ?INFO.LOG",
     "the folder's sequence number is updated in place and its log appended to"},
};

// Rows left to the case without a full disk, each with why: those that
// start a log that runs on after their line, written in place by a thread
// of the program (and renamed as it rolls over) until its stop, since what
// they write comes at any time, not with a line; and the one that moves
// the working folder, since the lines' names would then point elsewhere.
const std::map<std::string, std::string> kLeftToTheOthers = {
    {"chd", "moves the working folder (as cd does)"},
    {"ftp set-debug", "the transfers' log"},
    {"kelvane3 sys-log start", "the monitor's log, rolled over to <name>.<n>"},
    {"kelvane3 format-run", "the list-mode files of the runs"},
    {"ke2700 start-log", "the logger's file, rolled over to <name>.<date>"},
    {"ke2410 start-log", "as ke2700 start-log"},
};

// Rows whose write of a file is optional: a reply that names a full disk in
// an "! " line may still succeed.  (None so far.)
const std::map<std::string, std::string> kOptionalWrites = {};

// Faults of the program this case has found and that are reported but not
// yet mended: listed in the case's report instead of failing it.  `what`
// is the start of the failure's text; `left` holds it only where the line
// ran past the bound and its client left.
struct KnownFault {
    const char *path;
    const char *what;
    bool left;
    const char *why;
};
const std::vector<KnownFault> kKnownFaults = {};

const InPlaceWriter *in_place_writer(const std::string &path, const std::string &line) {
    for (const auto &w : kInPlaceWriters)
        if (path == w.path && line.find(w.with) != std::string::npos) return &w;
    return nullptr;
}

// The base name of `name` is one of the space-separated `patterns`.
bool base_name_in(const std::string &name, const std::string &patterns) {
    const std::string base = std::filesystem::path(name).filename().string();
    std::istringstream in(patterns);
    for (std::string p; in >> p;)
        if (p.size() == base.size() &&
            std::equal(p.begin(), p.end(), base.begin(),
                       [](char a, char b) { return a == '?' || a == b; }))
            return true;
    return false;
}

// The quoted values of a line ('fz_a' gives fz_a).
std::vector<std::string> quoted_values(const std::string &line) {
    std::vector<std::string> out;
    for (std::size_t at = line.find('\''); at != std::string::npos;) {
        const std::size_t end = line.find('\'', at + 1);
        if (end == std::string::npos) break;
        out.push_back(line.substr(at + 1, end - at - 1));
        at = line.find('\'', end + 1);
    }
    return out;
}

// A name ko::replacement_file writes under until its commit:
// ".<name>.<hex>.tmp".
bool temporary_name(const std::string &name) {
    if (name.size() < 7 || name[0] != '.' || !name.ends_with(".tmp")) return false;
    const std::string stem = name.substr(0, name.size() - 4);
    const auto dot = stem.rfind('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == stem.size()) return false;
    return stem.find_first_not_of("0123456789abcdef", dot + 1) == std::string::npos;
}

// An "! " line of the reply that names a full disk, or empty.
std::string no_space_line(const std::string &text) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("! ") &&
            (l.find(std::strerror(ENOSPC)) != std::string::npos ||
             l.find("rrno=28") != std::string::npos || l.find("rrno 28") != std::string::npos ||
             l.find("rrno = 28") != std::string::npos))
            return l;
    return {};
}

// The reply failed: an "! " line, or a negative result.
bool failed_reply(const std::string &text) {
    if (text.starts_with("! ") || text.find("\n! ") != std::string::npos) return true;
    const auto star = text.rfind("* ");
    if (star == std::string::npos || (star != 0 && text[star - 1] != '\n')) return false;
    const std::string result = text.substr(star + 2, text.find('\n', star) - star - 2);
    char *end = nullptr;
    const double v = std::strtod(result.c_str(), &end);
    return end != result.c_str() && v < 0;
}

class FullDisk {
  public:
    // A tmpfs of `size` on `dir` (made), in the test's mount namespace.
    FullDisk(std::filesystem::path dir, const char *size) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        const std::string options = std::string("size=") + size + ",mode=0755";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            why_ = std::string("tmpfs on ") + dir_.string() + ": " + std::strerror(errno);
    }
    ~FullDisk() {
        if (why_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;
    // Empty when mounted, else why not.
    const std::string &why() const { return why_; }
    const std::filesystem::path &dir() const { return dir_; }

    // Before a line: the kept files as they were, the disk full to its last
    // byte; what is there then is what the line finds.
    void prepare() {
        before_ = snapshot();
        bool whole = true;
        for (const auto &[name, bytes] : kept_files()) {
            const auto it = before_.find(name);
            whole = whole && it != before_.end() && it->second == bytes;
        }
        struct statvfs s {};
        const bool full = ::statvfs(dir_.c_str(), &s) == 0 && s.f_bavail == 0;
        if (whole && full) return;
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::remove(dir_ / kFiller, ec);
        for (const auto &[name, bytes] : kept_files()) {
            const auto it = before_.find(name);
            if (it != before_.end() && it->second == bytes) continue;
            const fs::path p = dir_ / name;
            fs::remove_all(p, ec);
            fs::create_directories(p.parent_path(), ec);
            std::ofstream(p, std::ios::binary) << bytes;
        }
        fill();
        before_ = snapshot();
    }

    // Gives back the room the filler takes (the next prepare fills the
    // disk again).
    void make_room() {
        std::error_code ec;
        std::filesystem::remove(dir_ / kFiller, ec);
    }

    // After a line of row `path`: why what it left fails, or empty.  Tidies
    // up what the line made (a new file, a temporary one), so that the next
    // line finds the disk as this one did.
    std::string check(const std::string &path, const std::string &line, const Reply &r,
                      int server_pid, bool restarted) {
        namespace fs = std::filesystem;
        const auto after = snapshot();
        const std::set<std::string> open = open_files(server_pid);
        const InPlaceWriter *writer = in_place_writer(path, line);
        const std::vector<std::string> values = quoted_values(line);
        const bool failed = r.end != End::prompt || failed_reply(r.text);
        // A file this line's writer, or one still at work, writes in place.
        const auto in_place = [&](const std::string &name) {
            if (open.count(name)) return true;
            if (!writer) return false;
            if (*writer->files) return base_name_in(name, writer->files);
            return std::any_of(values.begin(), values.end(), [&](const std::string &v) {
                return !v.empty() && v != "." && name.starts_with(v);
            });
        };
        std::vector<std::string> why;
        std::error_code ec;
        for (const auto &[name, bytes] : after) {
            if (before_.count(name)) continue;
            const std::string base = fs::path(name).filename().string();
            if (temporary_name(base)) {
                // A writer still at work (a file open across commands)
                // holds it; one nobody holds was left behind.
                if (open.count(name)) continue;
                if (!restarted) why.push_back("left the temporary file " + name);
            } else if (failed && !restarted && !in_place(name) && bytes != kFolder) {
                why.push_back("failed and left the new file " + name + " (" +
                              std::to_string(bytes.size()) + " bytes)");
            }
            if (!open.count(name) && bytes != kFolder) fs::remove(dir_ / name, ec);
        }
        for (const auto &[name, bytes] : kept_files()) {
            const auto it = after.find(name);
            if (it != after.end() && it->second == bytes) continue;
            if (in_place(name) || restarted) continue;
            if (!failed) {
                auto &[first, count] = replaced_[path];
                if (!count++) first = line + "   => " + name;
                continue;
            }
            why.push_back(
                "failed and changed the file " + name + " (" + std::to_string(bytes.size()) +
                " bytes before, " +
                (it == after.end() ? std::string("gone") : std::to_string(it->second.size())) +
                " after)");
        }
        const std::string nospace = r.end == End::prompt ? no_space_line(r.text) : std::string();
        if (!nospace.empty()) {
            ++nospace_lines_;
            nospace_rows_.insert(path);
            const std::string ok = error_with_success(r.text);
            if (!ok.empty() && !kOptionalWrites.count(path) && !restarted)
                why.push_back("wrote to a full disk (\"" + nospace + "\") and answered * " + ok);
        }
        std::string out;
        for (const auto &w : why) {
            const auto known = std::find_if(kKnownFaults.begin(), kKnownFaults.end(), [&](auto &k) {
                return path == k.path && w.starts_with(k.what) &&
                       (!k.left || r.end == End::timeout);
            });
            if (known != kKnownFaults.end()) {
                auto &[first, count] = known_[path];
                if (!count++) first = line + "   => " + w;
                continue;
            }
            out += (out.empty() ? "" : "; ") + w;
        }
        return out;
    }

    // What the lines reached, for the report.
    void report(const std::string &label) const {
        std::cout << "[" << label << "] full disk: " << nospace_lines_
                  << " lines named a full disk in an \"! \" line, over " << nospace_rows_.size()
                  << " rows:\n";
        for (const auto &p : nospace_rows_) std::cout << "  " << p << "\n";
        std::cout << "[" << label << "] kept files replaced by commands that succeeded ("
                  << replaced_.size() << " rows):\n";
        for (const auto &[path, k] : replaced_)
            std::cout << "  " << k.first << "  (" << k.second << " such lines)\n";
        std::cout << "[" << label << "] known faults, reported (" << known_.size() << " rows):\n";
        for (const auto &[path, k] : known_)
            std::cout << "  " << k.first << "  (" << k.second << " such lines)\n";
    }

  private:
    static constexpr const char *kFiller = "fz_filler";
    // The contents of a folder, in a snapshot.
    inline static const std::string kFolder = std::string("\0folder", 7);

    // Every name on the disk but the filler, with the bytes of a regular
    // file (the kind for another: a folder, a link, a FIFO).
    std::map<std::string, std::string> snapshot() const {
        namespace fs = std::filesystem;
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = fs::relative(it->path(), dir_, ec).string();
            if (name == kFiller) continue;
            const fs::file_status st = it->symlink_status(ec);
            if (st.type() == fs::file_type::regular) {
                std::ifstream in(it->path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                out[name] = bytes.str();
            } else if (st.type() == fs::file_type::directory) {
                out[name] = kFolder;
            } else {
                out[name] = std::string("\0kind ", 6) + std::to_string(static_cast<int>(st.type()));
            }
        }
        return out;
    }

    // The disk's names the server holds open.
    std::set<std::string> open_files(int pid) const {
        namespace fs = std::filesystem;
        std::set<std::string> out;
        if (pid <= 0) return out;
        std::error_code ec;
        const std::string root = dir_.string() + "/";
        for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            if (!ec && target.starts_with(root)) out.insert(target.substr(root.size()));
        }
        return out;
    }

    // Takes every byte left.
    void fill() {
        ko::unique_fd fd(
            ::open((dir_ / kFiller).c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
        if (!fd) return;
        const std::string block(65536, 'f');
        for (std::size_t n : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}})
            while (::write(fd.get(), block.data(), n) > 0) {
            }
    }

    std::filesystem::path dir_;
    std::string why_;
    std::map<std::string, std::string> before_;
    std::size_t nospace_lines_ = 0;
    std::map<std::string, std::pair<std::string, int>> replaced_; // first line, count
    std::map<std::string, std::pair<std::string, int>> known_;    // first line, count
    std::set<std::string> nospace_rows_;
};

// Names on the full disk that a writer must write through or leave alone:
// a link to a kept file in another folder ('fz_link', written through as
// the shell's `>` writes, the link staying a link), a link to /dev/null
// ('fz_null', the data sent nowhere) and a kept file in a read-only folder
// ('fz_ro/fz_keep.txt', refused and never changed).  A writer that fails
// leaves the link's target whole (FullDisk checks the kept files).
const std::vector<std::string> kLinkStrings = {"'fz_link'", "'fz_null'", "'fz_ro/fz_keep.txt'"};

class LinkedFiles {
  public:
    explicit LinkedFiles(std::filesystem::path dir) : dir_(std::move(dir)) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path ro = dir_ / "fz_ro";
        fs::create_directories(ro, ec);
        std::ofstream(ro / "fz_keep.txt") << kReadOnly;
        if (::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
            ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
            mounted_ = true;
    }
    ~LinkedFiles() {
        if (mounted_) ::umount2((dir_ / "fz_ro").c_str(), MNT_DETACH);
    }
    LinkedFiles(const LinkedFiles &) = delete;
    LinkedFiles &operator=(const LinkedFiles &) = delete;

    // Before a line: the links as they should be.
    void renew() {
        namespace fs = std::filesystem;
        std::error_code ec;
        for (const auto &[name, target] :
             {std::pair{"fz_link", "fz_dir/fz_keep.txt"}, std::pair{"fz_null", "/dev/null"}}) {
            const fs::path p = dir_ / name;
            if (fs::symlink_status(p, ec).type() == fs::file_type::symlink &&
                fs::read_symlink(p, ec) == target)
                continue;
            fs::remove_all(p, ec);
            fs::create_symlink(target, p, ec);
        }
    }

    // After a line: why what it did to these names fails, or empty.
    std::string check() const {
        namespace fs = std::filesystem;
        std::error_code ec;
        std::string why;
        for (const char *name : {"fz_link", "fz_null"})
            if (fs::symlink_status(dir_ / name, ec).type() != fs::file_type::symlink)
                why += std::string(why.empty() ? "" : "; ") + "replaced the link " + name +
                       " instead of writing through it";
        struct stat st {};
        if (::stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode))
            why += std::string(why.empty() ? "" : "; ") + "replaced /dev/null";
        std::ifstream in(dir_ / "fz_ro/fz_keep.txt");
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (mounted_ && bytes.str() != kReadOnly)
            why += std::string(why.empty() ? "" : "; ") + "changed the read-only fz_ro/fz_keep.txt";
        return why;
    }

  private:
    static constexpr const char *kReadOnly = "rem 'kept, read-only'\n";
    std::filesystem::path dir_;
    bool mounted_ = false;
};

// Peers that take a connection and then hold it, in the fuzz's network
// namespace: a command server on 127.0.0.1 that answers every line with
// "* 0" (a handle of a 4 x 4 x 4 image of longs to the lines that ask for
// one) and its prompt, but every seventh line with an information line and
// half a result before it closes the connection, and, for a "read",
// connects to the data port it was given and sends nothing, keeping that
// connection open; and the FTP
// port, whose queue of connections is full, so that a connection there is
// neither taken nor refused.  The dummy system's ko.server has the first
// as every sub-server (ko.clients.ini in its folder) and as the TTI supply,
// and '127.0.0.1' is one of the string values: a command that waits on
// any of them must stop when its client leaves or sends ^C.
class StallingPeers {
  public:
    explicit StallingPeers(const std::filesystem::path &cwd) {
        int w[2];
        if (::pipe2(w, O_CLOEXEC) != 0) return;
        wake_[0].reset(w[0]);
        wake_[1].reset(w[1]);
        server_ = listen_on(0, 16);
        ftp_ = listen_on(21, 0);
        if (!server_ || !ftp_) return;
        // The FTP port's queue is full with one connection never taken.
        sockaddr_in a = loopback(21);
        queued_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(queued_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        std::ofstream ini(cwd / "ko.clients.ini");
        for (const char *key : {"lux", "luy", "corr", "adcx", "adcy", "motors", "pgen", "vyld",
                                "zevuzor0", "zevuzor1", "user1", "user2", "pxr"})
            ini << key << " = 127.0.0.1 " << port_ << "\n";
        if (!ini) return;
        thread_ = std::thread([this] { run(); });
    }
    ~StallingPeers() {
        if (!thread_.joinable()) return;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1].get(), "x", 1);
        thread_.join();
    }
    StallingPeers(const StallingPeers &) = delete;
    StallingPeers &operator=(const StallingPeers &) = delete;
    bool ready() const { return thread_.joinable(); }
    // The TTI supply's address for KO_TTI_ADDRESS.
    std::string tti_address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        return a;
    }
    ko::unique_fd listen_on(int port, int backlog) {
        ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback(port);
        socklen_t len = sizeof a;
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(fd.get(), backlog) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return ko::unique_fd();
        if (port == 0) port_ = ntohs(a.sin_port);
        return fd;
    }
    struct Client {
        ko::unique_fd fd;
        std::string input;
        int data_port = -1;
    };
    void send_text(Client &c, const std::string &text) {
        [[maybe_unused]] const ssize_t n =
            ::send(c.fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // false when the peer hangs up instead of answering.
    bool answer(Client &c, const std::string &line) {
        // Every seventh command line is taken, half answered and the
        // connection closed: the command may have run, so it must not be
        // sent again, and the session gets a negative result.
        if (line.rfind("port ", 0) != 0 && ++lines_ % 7 == 0) {
            send_text(c, "# part\r\n* ");
            return false;
        }
        if (line.rfind("port ", 0) == 0) {
            c.data_port = std::atoi(line.c_str() + 5);
        } else if (line.rfind("read ", 0) == 0 && c.data_port > 0 && c.data_port < 65536) {
            ko::unique_fd d(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in a = loopback(c.data_port);
            if (d && (::connect(d.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ||
                      errno == EINPROGRESS)) {
                held_.push_back(std::move(d));
                if (held_.size() > 64) held_.erase(held_.begin());
            }
        }
        // A handle of a small image of longs, so that a copy goes on to
        // read it.
        const char *result = line.rfind("unif-get-type", 0) == 0 ? "3"
                             : line.rfind("unif-get-", 0) == 0 ||
                                     line.rfind("module open", 0) == 0 ||
                                     line.rfind("test open", 0) == 0
                                 ? "4"
                                 : "0";
        send_text(c, std::string("* ") + result + "\r\n> ");
        return true;
    }
    void run() {
        std::vector<Client> clients;
        for (;;) {
            std::vector<pollfd> p{{wake_[0].get(), POLLIN, 0}, {server_.get(), POLLIN, 0}};
            for (const Client &c : clients) p.push_back({c.fd.get(), POLLIN, 0});
            if (::poll(p.data(), p.size(), 1000) < 0 && errno != EINTR) return;
            if (p[0].revents) return;
            for (std::size_t k = clients.size(); k-- > 0;) {
                if (!p[k + 2].revents) continue;
                char buf[4096];
                const ssize_t n = ::recv(clients[k].fd.get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(k));
                    continue;
                }
                if (n < 0) continue;
                Client &c = clients[k];
                c.input.append(buf, static_cast<std::size_t>(n));
                bool open = true;
                for (std::size_t end; open && (end = c.input.find('\n')) != std::string::npos;) {
                    std::string line = c.input.substr(0, end);
                    c.input.erase(0, end + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    open = answer(c, line);
                }
                if (!open) {
                    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(k));
                    continue;
                }
                if (c.input.size() > 65536) c.input.clear();
            }
            if (p[1].revents) {
                Client c;
                c.fd.reset(::accept4(server_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (c.fd) {
                    send_text(c, "> ");
                    clients.push_back(std::move(c));
                }
            }
        }
    }

    ko::unique_fd wake_[2];
    ko::unique_fd server_, ftp_, queued_;
    std::vector<ko::unique_fd> held_;
    int port_ = 0;
    unsigned lines_ = 0; // command lines taken (every seventh hangs up)
    std::thread thread_;
};

TEST(SignatureFuzz, KoServerWithADummySystem) {
    KO_REQUIRE_PRIVATE_NETNS();
    ::unsetenv("KLV3READOUT");
    KO_REQUIRE_PRIVATE_SHM(kShmSize);
    REQUIRE_HIDDEN_SERIAL_PORTS();
    ko_test::TempDir cwd;
    const StallingPeers peers(cwd.path());
    if (!peers.ready()) GTEST_SKIP() << "cannot set up the stalling peers";
    ko_test::ProcessOptions options = server_options(cwd.path());
    options.env.push_back("KO_TTI_ADDRESS=" + peers.tti_address());
    ModuleAttacker attacker;
    // Handle 0 is an attacked module: the rows that take a unified handle
    // read it in place (under a guard held over the rows of a computation)
    // or through the module access calls.
    std::vector<std::string> setup = with_modules({"kelvane3 config 1 2 0 dummy3 nchan 4"});
    setup.push_back("module open 'fz_b' header");
    Server server(KO_SERVER_PATH, options, setup, [&] {
        attacker.hold();
        clear_shm();
    });
    Fuzz fuzz(server, "ko.server, dummy system");
    fuzz.more_strings({"'127.0.0.1'"});
    fuzz.again_on_held_modules({"maths smooth 'fz_f' 0 31 0 0 5", "maths smooth2d 'fz_b' 'fz_s' 5",
                                "maths leastsqr-fit 'fz_f' 0 31 1 'fz.'",
                                "maths mark-contour 'fz_b' 'fz_c' 50 1"});
    SpecialFiles special(cwd.path());
    fuzz.before_each_line([&] {
        special.renew();
        attacker.release();
    });
    const Outcome o = fuzz.run({});
    report("ko.server, dummy system", o);
    EXPECT_TRUE(o.failures.empty()) << o.failures.size() << " failures: see the list above";
}

// The same on a full disk: the server works in a small tmpfs filled to its
// last byte before every line, which holds files with known contents that
// the lines often name.  Besides the common checks, a line fails when a
// command that failed changed one of those files (a writer that replaces
// a file keeps the old one whole on any failure), when a temporary file of
// a writer is left that the server no longer holds, when a command that
// failed left a new file, and when a reply names a full disk in an "! "
// line and still answers a non-negative result.  The writers that write in
// place (logs, counters) are listed above with why, and so are the faults
// found here that are reported and not yet mended.  The rows fuzzed are
// those that can be given a file's name; a row whose line ran long is left
// to the case without a full disk.
TEST(SignatureFuzz, KoServerWithADummySystemOnAFullDisk) {
    KO_REQUIRE_PRIVATE_NETNS();
    ::unsetenv("KLV3READOUT");
    KO_REQUIRE_PRIVATE_SHM(kShmSize);
    REQUIRE_HIDDEN_SERIAL_PORTS();
    ko_test::TempDir top;
    FullDisk disk(top.path() / "disk", "1m");
    if (!disk.why().empty()) GTEST_SKIP() << "needs a small tmpfs: " << disk.why();
    Server server(KO_SERVER_PATH, server_options(disk.dir()),
                  with_modules({"kelvane3 config 1 2 0 dummy3 nchan 4", "test open 20 20 1 long"}),
                  clear_shm);
    Fuzz fuzz(server, "ko.server, dummy system, full disk");
    std::vector<std::string> strings = kDiskStrings;
    strings.insert(strings.end(), kLinkStrings.begin(), kLinkStrings.end());
    fuzz.more_strings(strings);
    fuzz.name_files();
    fuzz.long_rows_once();
    // The rows that can be given a file's name: a string argument or
    // qualifier (or an argument of any type), but for those left out above.
    fuzz.only_rows([](const Row &row) {
        return !kLeftToTheOthers.count(row.path) &&
               (row.types.find_first_of("sv") != std::string::npos ||
                std::any_of(row.quals.begin(), row.quals.end(),
                            [](const Qual &q) { return q.type == 's'; }));
    });
    SpecialFiles special(disk.dir());
    LinkedFiles linked(disk.dir());
    fuzz.before_each_line([&] {
        special.renew();
        linked.renew();
        disk.prepare();
    });
    fuzz.after_each_line(
        [&](const std::string &path, const std::string &line, const Reply &r, bool restarted) {
            std::string why = disk.check(path, line, r, server.pid(), restarted);
            if (const std::string l = restarted ? std::string() : linked.check(); !l.empty())
                why += (why.empty() ? "" : "; ") + l;
            return why;
        });
    const Outcome o = fuzz.run({});
    report("ko.server, dummy system, full disk", o);
    disk.report("ko.server, dummy system, full disk");
    EXPECT_TRUE(o.failures.empty()) << o.failures.size() << " failures: see the list above";
}

// ---- An unprivileged server on the full disk
//
// Names that only a server without root's rights meets, as a user's shell
// would: its own file of mode 0444 ('fz_mine444', refused as the shell's
// `>` refuses it, and never changed), a file it may write in a folder it
// may not ('fz_shut/fz_open.txt', so written in place), and root's 0666
// file in a sticky folder ('fz_sticky/fz_theirs', which it may write but
// not replace).  After a line a file written in place is as it was,
// written anew by a line that succeeded, or emptied by one that failed
// with an "! " line saying that its old contents are lost: never partial,
// never another's file in its place.
const std::vector<std::string> kUnprivilegedStrings = {"'fz_mine444'", "'fz_shut/fz_open.txt'",
                                                       "'fz_sticky/fz_theirs'"};

class UnprivilegedFiles {
  public:
    static constexpr uid_t kUser = 65534;
    explicit UnprivilegedFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // Before a line (before the disk is filled): the files as they should
    // be, room made for them where one has to be written again.
    void renew(FullDisk &disk) {
        namespace fs = std::filesystem;
        std::error_code ec;
        for (const auto &[name, folder_owner, folder_mode] :
             {std::tuple{"fz_shut", uid_t{0}, 0755}, std::tuple{"fz_sticky", uid_t{0}, 01777}}) {
            const fs::path d = dir_ / name;
            struct stat st {};
            if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                fs::remove_all(d, ec);
                fs::create_directory(d, ec);
            }
            static_cast<void>(::chown(d.c_str(), folder_owner, folder_owner));
            static_cast<void>(::chmod(d.c_str(), static_cast<mode_t>(folder_mode)));
        }
        for (const File &f : files()) {
            const fs::path p = dir_ / f.name;
            struct stat st {};
            const bool same = ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                              st.st_uid == f.owner && (st.st_mode & 07777) == f.mode &&
                              read(p) == f.bytes;
            if (same) continue;
            disk.make_room();
            fs::remove_all(p, ec);
            std::ofstream(p, std::ios::binary) << f.bytes;
            static_cast<void>(::chown(p.c_str(), f.owner, f.owner));
            static_cast<void>(::chmod(p.c_str(), f.mode));
        }
    }

    // After the disk is filled: the server's own folder and the files the
    // disk keeps belong to it, as a user's files do.
    void own() const {
        static_cast<void>(::chown(dir_.c_str(), kUser, kUser));
        static_cast<void>(::chown((dir_ / "fz_dir").c_str(), kUser, kUser));
        for (const auto &[name, bytes] : kept_files())
            static_cast<void>(::lchown((dir_ / name).c_str(), kUser, kUser));
    }

    // After a line: why what it did to these files fails, or empty.
    std::string check(const std::string &path, const std::string &line, const Reply &r) const {
        if (r.end != End::prompt || in_place_writer(path, line)) return {};
        const bool failed = failed_reply(r.text);
        std::string why;
        const auto add = [&](const std::string &w) { why += (why.empty() ? "" : "; ") + w; };
        for (const File &f : files()) {
            const std::filesystem::path p = dir_ / f.name;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != f.owner ||
                (st.st_mode & 07777) != f.mode) {
                add(std::string("replaced ") + f.name + " or changed its owner or mode");
                continue;
            }
            const std::string now = read(p);
            if (now == f.bytes) continue;
            if (!f.in_place) {
                add(std::string("changed the 0444 file ") + f.name);
            } else if (failed && !now.empty()) {
                add(std::string("failed and left ") + f.name + " partial (" +
                    std::to_string(now.size()) + " bytes)");
            } else if (failed && r.text.find("its old contents are lost") == std::string::npos) {
                add(std::string("emptied ") + f.name + " without saying its old contents are lost");
            } else if (!failed && now.empty()) {
                add(std::string("emptied ") + f.name + " and answered a success");
            }
        }
        return why;
    }

  private:
    struct File {
        const char *name;
        uid_t owner;
        mode_t mode;
        bool in_place;
        std::string bytes;
    };
    static const std::vector<File> &files() {
        static const std::vector<File> v = {
            {"fz_mine444", kUser, 0444, false, "rem 'mine, 0444'\n"},
            {"fz_shut/fz_open.txt", kUser, 0666, true, "rem 'open in a shut folder'\n"},
            {"fz_sticky/fz_theirs", 0, 0666, true, "rem 'owned by root, in a sticky folder'\n"},
        };
        return v;
    }
    static std::string read(const std::filesystem::path &p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    std::filesystem::path dir_;
};

// The full-disk case once more with the server run as an unprivileged
// user (through setpriv), for a third of the time: its writers meet the
// files above, links and read-only files too.  The checks of the full-disk
// case hold, and those of the files above.
TEST(SignatureFuzz, AnUnprivilegedKoServerOnAFullDisk) {
    KO_REQUIRE_PRIVATE_NETNS();
    ::unsetenv("KLV3READOUT");
    KO_REQUIRE_PRIVATE_SHM(kShmSize);
    REQUIRE_HIDDEN_SERIAL_PORTS();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv";
    ko_test::TempDir top;
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    FullDisk disk(top.path() / "disk", "1m");
    if (!disk.why().empty()) GTEST_SKIP() << "needs a small tmpfs: " << disk.why();
    const std::filesystem::path wrapper = top.path() / "as-nobody";
    std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                              "--clear-groups '"
                           << KO_SERVER_PATH << "' \"$@\"\n";
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    UnprivilegedFiles unprivileged(disk.dir());
    unprivileged.own();
    Server server(wrapper.string(), server_options(disk.dir()),
                  with_modules({"kelvane3 config 1 2 0 dummy3 nchan 4", "test open 20 20 1 long"}),
                  clear_shm);
    Fuzz fuzz(server, "ko.server, unprivileged, full disk");
    fuzz.seconds(std::max(1L, env_long("KO_CMDFUZZ_SECONDS", 30) / 3));
    std::vector<std::string> strings = kUnprivilegedStrings;
    strings.insert(strings.end(), kLinkStrings.begin(), kLinkStrings.end());
    strings.insert(strings.end(), kDiskStrings.begin(), kDiskStrings.end());
    fuzz.more_strings(strings);
    fuzz.name_files();
    fuzz.long_rows_once();
    fuzz.only_rows([](const Row &row) {
        return !kLeftToTheOthers.count(row.path) &&
               (row.types.find_first_of("sv") != std::string::npos ||
                std::any_of(row.quals.begin(), row.quals.end(),
                            [](const Qual &q) { return q.type == 's'; }));
    });
    SpecialFiles special(disk.dir());
    LinkedFiles linked(disk.dir());
    fuzz.before_each_line([&] {
        special.renew();
        linked.renew();
        unprivileged.renew(disk);
        disk.prepare();
        unprivileged.own();
    });
    fuzz.after_each_line(
        [&](const std::string &path, const std::string &line, const Reply &r, bool restarted) {
            std::string why = disk.check(path, line, r, server.pid(), restarted);
            if (restarted) return why;
            for (const std::string &more : {linked.check(), unprivileged.check(path, line, r)})
                if (!more.empty()) why += (why.empty() ? "" : "; ") + more;
            return why;
        });
    const Outcome o = fuzz.run({});
    report("ko.server, unprivileged, full disk", o);
    disk.report("ko.server, unprivileged, full disk");
    EXPECT_TRUE(o.failures.empty()) << o.failures.size() << " failures: see the list above";
}

// ---- Register fields on the simulated card
//
// A line of a setter row of the table of register fields (register_field_
// rows.h) that answers success must have written the value it gave: after
// it, the simulator's word holds that value in the field, and a value
// outside the field is never answered with success.

// Why the line fails, or empty.
std::string field_row_check(ko_test::Klv3Sim &sim, const std::string &card, const std::string &line,
                            const Reply &r) {
    if (r.end != End::prompt || failed_reply(r.text)) return {};
    for (const ko_test::FieldRow &row : ko_test::register_field_rows()) {
        // A word of a device model (the PHY behind MDIO), or a row whose
        // values depend on features the fuzz's card lacks, is the register
        // field test's alone.
        if (!row.kelvane3 || row.sim_get || row.sim_log || row.sim_setup || row.features0) continue;
        const std::optional<ko_test::FieldWrite> w = ko_test::field_write(row, line);
        if (!w) continue;
        const std::string arg = row.field.arg;
        if (!row.takes(w->value))
            return "answered success for " + arg + " " + std::to_string(w->value) + ", outside " +
                   std::to_string(row.min()) + ".." + std::to_string(row.max());
        std::uint32_t word = 0;
        {
            const std::lock_guard lock(sim_mutex());
            word = sim.regpeek(card, w->chan, row.region, row.offset, 1)[0];
        }
        const std::int64_t got = row.value_in(word);
        if (got != row.expected(w->value))
            return "answered success, but the simulator's word " + std::to_string(word) +
                   " holds " + arg + " " + std::to_string(got) + ", not " +
                   std::to_string(row.expected(w->value));
    }
    return {};
}

// A control line of a row for the fuzz's card (the rows name it "c0").
std::string on_card(const char *line, const std::string &card) {
    std::string s = line;
    const std::size_t at = s.find(" c0");
    if (at != std::string::npos && (at + 3 == s.size() || s[at + 3] == ' '))
        s.replace(at + 1, 2, card);
    return s;
}

// The card's state a row's line starts from: its simulator set-up, and the
// list of words sent emptied.
void prepare_device_row(ko_test::Klv3Sim &sim, const std::string &card,
                        const ko_test::FieldRow &row) {
    const std::lock_guard lock(sim_mutex());
    if (row.sim_setup) sim.ok(on_card(row.sim_setup, card));
    if (row.sim_log_clear) sim.ok(on_card(row.sim_log_clear, card));
}

// For a row whose word a device model keeps (sim_get), that the card was
// sent (sim_log) or that needs the simulator's set-up (sim_setup): why the
// line that gave `v` and answered `r` fails, or empty.  A refusal must have
// sent nothing; a success, the value given.
std::string device_row_check(ko_test::Klv3Sim &sim, const std::string &card,
                             const ko_test::FieldRow &row, std::int64_t v, const Reply &r) {
    if (r.end != End::prompt || (!row.sim_get && !row.sim_log && !row.sim_setup)) return {};
    const bool refused = failed_reply(r.text);
    std::uint32_t word = 0;
    {
        const std::lock_guard lock(sim_mutex());
        if (row.sim_log) {
            const std::vector<std::uint32_t> sent =
                ko_test::listed_words(sim.ok(on_card(row.sim_log, card)));
            if (refused)
                return sent.empty() ? std::string()
                                    : "refused, but sent " + std::to_string(sent.size()) + " words";
            if (sent.empty()) return "answered success, but sent no word";
            word = *row.sent_word(sent);
        } else if (refused) {
            return {};
        } else if (row.sim_get) {
            word = ko_test::answered_word(row, sim.ok(on_card(row.sim_get, card)));
        } else {
            word =
                sim.regpeek(card, row.global ? row.global_chan : 1, row.region, row.offset, 1)[0];
        }
    }
    const std::int64_t got = row.value_in(word);
    if (got == row.expected(v)) return {};
    return "answered success, but the word " + std::to_string(word) + " the card got holds " +
           row.field.arg + " " + std::to_string(got) + ", not " + std::to_string(row.expected(v));
}

// The values a field row's line is given: the field's edges and one past
// them, -1, 0, the middle, the extremes of int and one past them, twice the
// top plus one and 1e300.  `v` is the value as the row judges it (1e300:
// past every edge); `far` marks one the language may refuse as no int even
// where the row clamps.
struct FieldTry {
    std::string text;
    std::int64_t v;
    bool far;
};

std::vector<FieldTry> field_tries(const ko_test::FieldRow &row) {
    constexpr std::int64_t kIntMin = INT32_MIN, kIntMax = INT32_MAX;
    std::vector<FieldTry> out;
    const std::int64_t lo = row.min(), hi = row.max();
    for (const std::int64_t v : {lo, hi, lo - 1, hi + 1, std::int64_t{-1}, std::int64_t{0},
                                 lo + (hi - lo) / 2, kIntMax, kIntMax + 1, kIntMin, 2 * hi + 1})
        out.push_back({std::to_string(v), v, v < kIntMin || v > kIntMax});
    out.push_back({"1e300", std::int64_t{9'000'000'000'000'000'000}, true});
    return out;
}

// The setter rows once more, each line giving one of field_tries (every
// value of a row within as many passes as there are values), each judged
// by field_row_check, or by device_row_check for a row whose word a device
// model keeps, the card was sent, or that needs the simulator's set-up
// (the PHY and I2C models switched on for them).  It runs for
// KO_CMDFUZZ_FIELD_SECONDS when that is set (the general pass then does not
// run), else for KO_CMDFUZZ_SECONDS / 6, at most 20 s.
void fuzz_field_rows(Server &server, ko_test::Klv3Sim &sim, const std::string &card, Outcome &o) {
    const auto seed = static_cast<std::uint32_t>(env_long("KO_CMDFUZZ_SEED", 1));
    const long seconds = std::getenv("KO_CMDFUZZ_FIELD_SECONDS")
                             ? std::max(1L, env_long("KO_CMDFUZZ_FIELD_SECONDS", 30))
                             : std::clamp(env_long("KO_CMDFUZZ_SECONDS", 30) / 6, 1L, 20L);
    std::vector<Failure> more;
    const int port = server.start(more);
    for (auto &f : more) o.failures.push_back(f);
    Session s;
    if (!s.open(port, 30s)) {
        o.failures.push_back({"(register fields)", "no prompt for a session"});
        return;
    }
    std::mt19937 rng(seed);
    std::vector<ko_test::FieldRow> rows;
    for (const auto &r : ko_test::register_field_rows())
        if (r.kelvane3 && !r.features0 && !r.firmware && !r.revision) rows.push_back(r);
    {
        // The PHY behind MDIO and the I2C devices answer, so their rows
        // can be judged by what the models got.
        const std::lock_guard lock(sim_mutex());
        sim.ok("mdio " + card + " on");
        sim.ok("i2c " + card + " on");
    }
    // Each row starts at its own value and takes the next one each pass.
    std::vector<std::vector<FieldTry>> tries;
    std::vector<std::size_t> first;
    for (const ko_test::FieldRow &row : rows) {
        tries.push_back(field_tries(row));
        first.push_back(rng() % tries.back().size());
    }
    std::size_t lines = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (std::size_t pass = 0; Clock::now() < deadline; ++pass) {
        for (std::size_t k = 0; k < rows.size() && Clock::now() < deadline; ++k) {
            const ko_test::FieldRow &row = rows[k];
            const FieldTry &t = tries[k][(first[k] + pass) % tries[k].size()];
            const std::int64_t v = t.v;
            const std::string line = ko_test::field_line(row, t.text);
            // A set-up this card cannot take (a feature it lacks) leaves the
            // row to the register field test.
            if (row.setup) {
                const Reply up = s.run(row.setup, 10s);
                if (up.end != End::prompt || failed_reply(up.text)) continue;
            }
            prepare_device_row(sim, card, row);
            // A register word of the row, read before the line: a refusal
            // (a value past the field, a feature the card lacks) leaves it.
            // Its channel is the one of a line of integers (1e300 is none).
            const std::optional<ko_test::FieldWrite> fw =
                row.sim_get || row.sim_log || row.sim_setup
                    ? std::nullopt
                    : ko_test::field_write(row, ko_test::field_line(row, "0"));
            std::uint32_t before = 0;
            if (fw) {
                const std::lock_guard lock(sim_mutex());
                before = sim.regpeek(card, fw->chan, row.region, row.offset, 1)[0];
            }
            const Reply r = s.run(line, 10s);
            ++lines;
            std::string why = r.end != End::prompt ? std::string("no prompt within 10 s")
                              : row.sim_get || row.sim_log || row.sim_setup
                                  ? device_row_check(sim, card, row, v, r)
                                  : field_row_check(sim, card, line, r);
            const bool inside = row.takes(v);
            // Where the row clamps, a value the language cannot take as an
            // int may be refused all the same.
            const bool clamped = (v < row.min() && row.clamp_lo) || (v > row.max() && row.clamp_hi);
            const bool may_refuse = clamped && t.far;
            if (why.empty() && r.end == End::prompt && inside == failed_reply(r.text) &&
                !(may_refuse && failed_reply(r.text)))
                why = inside ? "refused a value inside its field: " + one_line(r.text)
                             : "answered success for a value past its field";
            // A success the line's words do not show (1e300): the word holds
            // the value as the row expects it.
            if (why.empty() && fw && r.end == End::prompt && !failed_reply(r.text) &&
                !ko_test::field_write(row, line)) {
                const std::lock_guard lock(sim_mutex());
                const std::uint32_t word =
                    sim.regpeek(card, fw->chan, row.region, row.offset, 1)[0];
                if (row.value_in(word) != row.expected(v))
                    why = "answered success, but the word " + std::to_string(word) + " holds " +
                          row.field.arg + " " + std::to_string(row.value_in(word)) + ", not " +
                          std::to_string(row.expected(v));
            }
            // A refusal for what the firmware of this card lacks is no fault.
            if (inside && r.text.find("not supported") != std::string::npos) why.clear();
            if (inside && r.text.find("does not support") != std::string::npos) why.clear();
            for (const char *lacks : {"firmware", "not present", "does not contain"})
                if (inside && r.text.find(lacks) != std::string::npos) why.clear();
            if (fw && r.end == End::prompt && failed_reply(r.text)) {
                const std::lock_guard lock(sim_mutex());
                const std::uint32_t after =
                    sim.regpeek(card, fw->chan, row.region, row.offset, 1)[0];
                if (after != before)
                    why = "refused, but the word changed from " + std::to_string(before) + " to " +
                          std::to_string(after) + ": " + one_line(r.text);
            }
            if (why.empty()) continue;
            std::cout << "FAIL [register fields seed " << seed << "] " << line << "\n     " << why
                      << "\n"
                      << std::flush;
            o.failures.push_back({line, "[register fields] " + why});
            if (r.end != End::prompt) return;
        }
    }
    std::cout << "[register fields] " << lines << " lines over " << rows.size() << " rows\n"
              << std::flush;
    server.stop();
}

TEST(SignatureFuzz, KoServerWithASimulatedCard) {
    std::vector<std::string> aliases{"127.0.0.101"};
    for (int d = 164; d < 168; ++d) aliases.push_back("127.0.0." + std::to_string(d));
    const std::string why = ko_test::enter_private_netns(aliases);
    if (!why.empty())
        GTEST_SKIP() << "needs a private network namespace (unshare -n as root): " << why;
    KO_REQUIRE_PRIVATE_SHM(kShmSize);
    REQUIRE_HIDDEN_SERIAL_PORTS();
    ::unsetenv("KLV3READOUT");
    ko_test::Klv3Sim sim;
    std::istringstream lines(sim.ok("system k gen1 127.0.0.100 1"));
    std::string star, card, name;
    lines >> star >> card >> name;
    sim.board(name, 0x00001005, 4, 0, 0, 0x02000000);
    sim.ok("dma-status " + name + " stream 4 1 0 0 0 6 1048576 4096");
    ko_test::TempDir cwd;
    // The modules of the lines and of the calibration commands are attacked
    // while the card's commands run.
    ModuleAttacker attacker;
    Server server(KO_SERVER_PATH, server_options(cwd.path()),
                  // The system's scope module is made, so that the scope
                  // commands and the calibrations read it under attack.
                  with_modules({"kelvane3 config 1 6 0 baseIP '127.0.0.100' basePort 30123 "
                                "baseMAC '2.0.0.0.16.0'",
                                // Averaged events of channels 0..3 under the
                                // root 'fz_a', which the analysis commands
                                // read and write while they are attacked.
                                "module create 'fz_a_00' 256 12 'x' 'y' '' header double",
                                "module create 'fz_a_01' 256 12 'x' 'y' '' header double",
                                "module create 'fz_a_02' 256 12 'x' 'y' '' header double",
                                "module create 'fz_a_03' 256 12 'x' 'y' '' header double"}),
                  [&] {
                      attacker.hold();
                      clear_shm();
                  });
    Fuzz fuzz(server, "ko.server, simulated card");
    SpecialFiles special(cwd.path());
    fuzz.before_each_line([&] {
        special.renew();
        attacker.release();
    });
    // What a setter row of the register fields wrote is checked after each
    // of its lines.
    fuzz.after_each_line(
        [&](const std::string &, const std::string &line, const Reply &r, bool restarted) {
            return restarted ? std::string() : field_row_check(sim, name, line, r);
        });
    const ModuleCutter cutter(sim, name);
    Outcome o;
    // The register-field pass alone, for the time given.
    if (std::getenv("KO_CMDFUZZ_FIELD_SECONDS")) {
        fuzz_field_rows(server, sim, name, o);
        report("ko.server, simulated card, register fields", o);
        EXPECT_TRUE(o.failures.empty()) << o.failures.size() << " failures: see the list above";
        return;
    }
    o = fuzz.run({"kelvane3 ", "maths ", "module "});
    if (!std::getenv("KO_CMDFUZZ_REPLAY")) fuzz_field_rows(server, sim, name, o);
    report("ko.server, simulated card", o);
    EXPECT_TRUE(o.failures.empty()) << o.failures.size() << " failures: see the list above";
}

TEST(SignatureFuzz, Vyld) {
    KO_REQUIRE_PRIVATE_NETNS();
    KO_REQUIRE_PRIVATE_SHM(kVyldShmSize);
    REQUIRE_HIDDEN_SERIAL_PORTS();
    ko_test::TempDir cwd;
    ModuleShaker shaker;
    ModuleAttacker attacker;
    // The modules, made by a ko.server that then ends.
    auto modules = [&] {
        shaker.hold();
        attacker.hold();
        clear_shm();
        std::vector<Failure> none;
        Server maker(KO_SERVER_PATH, server_options(cwd.path()), kModuleSetup, nullptr);
        maker.start(none);
    };
    xkit::Xvfb x;
    ko_test::ProcessOptions opts = xkit::vyld_options(x, cwd.path());
    const auto extra = server_options(cwd.path()).env;
    opts.env.insert(opts.env.end(), extra.begin(), extra.end());
    // Under a file-size limit: a print, an export or an image past it fails
    // with a reason, never ends the program.
    const ko_test::TempDir bin;
    Server vyld(under_file_size_limit(bin.path(), VYLD_PATH, 64 << 10), opts,
                ModuleShaker::show_lines(), modules);
    Fuzz fuzz(vyld, "vyld");
    SpecialFiles special(cwd.path());
    fuzz.before_each_line([&] {
        special.renew();
        shaker.release();
        attacker.release();
    });
    const Outcome o = fuzz.run({});
    report("vyld", o);
    EXPECT_TRUE(o.failures.empty()) << o.failures.size() << " failures: see the list above";
}

} // namespace
