// The system monitor logger: a thread per path sampling the cards'
// temperatures and supply voltages into a rolling tab-separated log.

#include "klv3/card/kelvane3_sys_monitor.h"

#include "common/user_file.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_i2c.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::set_error;

namespace {

constexpr int kDefaultPeriod = 10;       // seconds
constexpr int kDefaultMaxCount = 345600; // 40 days of 10-second samples
constexpr int kMaxFileNum = 10;          // numbered old files kept
constexpr int kErrNoFile = -14;          // the thread found no log file
constexpr int kErrRollOver = -13;        // the roll-over failed
constexpr int kMonitorWords = 11;        // system-monitor words 0..10

// The logger of one path.  The control calls (main thread) change the
// fields only while no thread runs: they join it first.  While a thread
// runs it owns `ofp`, `count` and `error_code`; `stop` is the one field
// both sides touch, under `m`.
struct Logger {
    int active = 0;
    unsigned flags = 0;
    std::string fname;
    int debug = 0;
    std::FILE *ofp = nullptr;
    int period = kDefaultPeriod;
    std::thread tid;
    int count = 0;
    int max_count = kDefaultMaxCount;
    int max_file_num = kMaxFileNum;
    int error_code = 0;
    timeval start_time{};

    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
};

// Declared before the loggers: it outlives them at exit.
std::recursive_mutex pass_lock;

// A logger still running when the program ends is stopped and joined.
struct Loggers {
    std::array<Logger, KLV3_NUM_PATHS> table;
    Logger &operator[](std::size_t i) { return table[i]; }
    ~Loggers() {
        for (Logger &L : table) {
            {
                std::lock_guard lock(L.m);
                L.stop = true;
            }
            L.cv.notify_all();
            if (L.tid.joinable()) L.tid.join();
        }
    }
};
Loggers loggers;

void sys_log_func(int path);

// The header line: card and time, the ADC board temperatures unless
// disabled, then the monitor columns of the generation.
std::string header(unsigned flags, int gen) {
    std::string h = "Card\tUnix-Time";
    if (!(flags & Klv3SysLog_DisableADCTemp)) h += "\tTadc0\tTadc1\tTadc2\tTadc3";
    const char *zynq_volts = "\tVzynInt\tVzynAux\tVznBRAM\tVznPint\tVznPaux\tVZnDDR";
    switch (gen) {
    case KelvaneGen3:
        h += "\tTfem1\tTvirtex5";
        break;
    case KelvaneGen3Mini:
        h += std::string("\tTzynq\tTzynq") + zynq_volts;
        break;
    default: // Kelvane4 and the Kelvane3 with Virtex-7
        h += std::string("\tTzynq\tTvirtex") + zynq_volts + "\tVv7Int\tVv7Aux\tVv7BRAM";
        break;
    }
    return h + "\n";
}

// Opens the log: truncated (count 0) or appended to (count = the lines
// already there); a new or empty file gets the header.
int sys_log_open(int path, bool truncate) {
    Logger &L = loggers[static_cast<std::size_t>(path)];
    const char *mode = truncate ? "w" : "a+";
    std::string why;
    // A log: written while the monitor runs, so started afresh in place.
    L.ofp = truncate ? ko::fopen_fresh_log(L.fname.c_str(), why)
                     : ko::fopen_log_file(L.fname.c_str(), why, mode);
    if (!L.ofp) {
        set_error("klv3_sys_log_opn: Cannot open file '%s' mode '%s'. Errno=%d: %s\n",
                  L.fname.c_str(), mode, errno, why.c_str());
        return -1;
    }
    L.count = 0;
    if (!truncate) {
        std::rewind(L.ofp);
        for (int ch; (ch = std::fgetc(L.ofp)) != EOF;)
            if (ch == '\n') ++L.count;
        std::fseek(L.ofp, 0, SEEK_END);
        if (std::ftell(L.ofp) > 0) return 0;
    }
    std::fputs(header(L.flags, klv3_get_generation(path, 0)).c_str(), L.ofp);
    std::fflush(L.ofp);
    return 0;
}

int roll_failed(Logger &L) {
    L.error_code = kErrRollOver;
    return -1;
}

// Moves the full log aside and starts a new one.
int sys_log_roll_files(int path) {
    Logger &L = loggers[static_cast<std::size_t>(path)];
    std::fclose(L.ofp);
    L.ofp = nullptr;
    const std::string &name = L.fname;
    std::string target;
    if (L.flags & Klv3SysLog_KeepFiles) {
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) {
            std::fprintf(stderr,
                         "ERROR: klv3_sys_log_roll_files: Cannot stat file '%s', errno=%d\n",
                         name.c_str(), errno);
            return roll_failed(L);
        }
        std::string stamp;
        switch (ko::log_time_stamp(st.st_mtime, stamp)) {
        case ko::LogStamp::ok:
            break;
        case ko::LogStamp::no_local_time:
            std::fprintf(stderr,
                         "ERROR: klv3_sys_log_roll_files: cannot convert modification time to "
                         "file '%s' to local time, errno = %d\n",
                         name.c_str(), errno);
            return roll_failed(L);
        case ko::LogStamp::no_format:
            std::fprintf(
                stderr, "ERROR: klv3_sys_log_roll_files: Cannot convert time to required format\n");
            return roll_failed(L);
        }
        target = name + "." + stamp;
    } else {
        std::remove((name + "." + std::to_string(L.max_file_num)).c_str());
        for (int i = L.max_file_num - 1; i >= 1; --i)
            ko::move_aside((name + "." + std::to_string(i)).c_str(),
                           (name + "." + std::to_string(i + 1)).c_str());
        target = name + ".1";
    }
    // A name already taken is never replaced: a stamped one gets a letter.
    const bool moved = L.flags & Klv3SysLog_KeepFiles
                           ? ko::move_aside_lettered(name.c_str(), target, 4097)
                           : ko::move_aside(name.c_str(), target.c_str());
    if (!moved) {
        std::fprintf(stderr,
                     "ERROR: klv3_sys_log_roll_files: Cannot rename file '%s' to '%s'. "
                     "Errno=%d\n",
                     name.c_str(), target.c_str(), errno);
        return roll_failed(L);
    }
    return sys_log_open(path, true);
}

// A failed read: the line on the standard output and in the log.
bool pass_failed(Logger &L, const char *what, int rc) {
    char line[KLV3_ERROR_MESSAGE_SIZE + 64];
    std::snprintf(line, sizeof line, "klv3_sys_log_func : ERROR reading %s: %s\n", what,
                  klv3::error_text().c_str());
    std::fputs(line, stdout);
    std::fflush(stdout);
    std::fputs(line, L.ofp);
    std::fflush(L.ofp);
    L.error_code = rc;
    return false;
}

// One sampling pass: a line per card.  False when the thread must end.
bool sys_log_pass(int path, int gen) {
    Logger &L = loggers[static_cast<std::size_t>(path)];
    const long now = static_cast<long>(std::time(nullptr));
    // A path that is gone has no cards: card 0's read reports it.
    const int cards = std::max(klv3_get_num_cards(path), 1);
    for (int c = 0; c < cards; ++c) {
        char field[64];
        std::snprintf(field, sizeof field, "%d\t%ld", c, now);
        std::string line = field;
        if (!(L.flags & Klv3SysLog_DisableADCTemp)) {
            float t[4] = {};
            const int rc = klv3_i2c_read_adc_temp(path, c, t);
            if (rc != 0) return pass_failed(L, "ADC temperatures", rc);
            std::snprintf(field, sizeof field, "\t%4.1f\t%4.1f\t%4.1f\t%4.1f", double{t[0]},
                          double{t[1]}, double{t[2]}, double{t[3]});
            line += field;
        }
        std::uint32_t w[kMonitorWords] = {};
        const int rc = klv3_read_xadc(path, c, 0, kMonitorWords, w);
        if (rc != 0) return pass_failed(L, "FPGA temperatures", rc);
        // Thousandths of a degree (words 0, 1; a temperature below zero is
        // a negative word) and of a volt (words 2..10).
        auto value = [&](int i) { return static_cast<std::int32_t>(w[i]) * 0.001; };
        std::snprintf(field, sizeof field, "\t%4.1f\t%4.1f", value(0), value(1));
        line += field;
        if (gen != KelvaneGen3) {
            const int last = gen == KelvaneGen3Mini ? 7 : 10;
            for (int i = 2; i <= last; ++i) {
                std::snprintf(field, sizeof field, "\t%5.3f", value(i));
                line += field;
            }
        }
        line += "\n";
        std::fputs(line.c_str(), L.ofp);
    }
    std::fflush(L.ofp);
    if (++L.count >= L.max_count && sys_log_roll_files(path) != 0) return false;
    return true;
}

void sys_log_func(int path) {
    Logger &L = loggers[static_cast<std::size_t>(path)];
    int gen;
    {
        std::lock_guard pass(klv3::sys_log_pass_lock());
        gen = klv3_get_generation(path, 0);
    }
    ::gettimeofday(&L.start_time, nullptr);
    // Passes at start + k x period; a late pass is followed at once by the
    // next one that is due.
    auto next = std::chrono::steady_clock::now();
    if (!L.ofp) {
        L.error_code = kErrNoFile;
        return;
    }
    for (;;) {
        {
            std::lock_guard pass(klv3::sys_log_pass_lock());
            if (!sys_log_pass(path, gen)) return;
        }
        next += std::chrono::seconds(L.period);
        std::unique_lock lock(L.m);
        if (L.cv.wait_until(lock, next, [&] { return L.stop; })) return;
    }
}

// Starts the thread on the open file; false with the text of `fn`.
bool start_thread(const char *fn, int path) {
    Logger &L = loggers[static_cast<std::size_t>(path)];
    {
        std::lock_guard lock(L.m);
        L.stop = false;
    }
    try {
        L.tid = std::thread(sys_log_func, path);
    } catch (const std::system_error &e) {
        set_error("%s: Cannot create KELVANE3 logging thread, errno=%d\n", fn, e.code().value());
        return false;
    }
    L.active = 1;
    return true;
}

// Stops and joins a thread that was started (running or ended by itself).
void join_thread(Logger &L) {
    {
        std::lock_guard lock(L.m);
        L.stop = true;
    }
    L.cv.notify_all();
    if (L.tid.joinable()) L.tid.join();
    L.active = 0;
}

int stop_or_pause(int path, bool pause) {
    if (!path_ok(path)) {
        set_error("klv3_sys_log_stop_or_pause: invalid path %d", path);
        return -2;
    }
    Logger &L = loggers[static_cast<std::size_t>(path)];
    if (pause && !L.active) return 0;
    if (L.active) join_thread(L);
    if (!pause) {
        std::FILE *f = L.ofp;
        L.ofp = nullptr;
        L.fname.clear();
        if (f && std::fclose(f) != 0) {
            set_error("klv3_sys_log_stop_or_pause: Error occured closing KELVANE3 log file. "
                      "Errno= %d\n",
                      errno);
            return -1;
        }
    }
    const int rc = L.error_code;
    L.error_code = 0;
    return rc;
}

} // namespace

namespace klv3 {

std::recursive_mutex &sys_log_pass_lock() {
    return pass_lock;
}

} // namespace klv3

int klv3_sys_log_start(int path, const char *fname, int period, int max_count, unsigned flags) {
    static constexpr const char *fn = "klv3_sys_log_start";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    if (klv3_sys_log_stop(path) < 0) return -1;
    Logger &L = loggers[static_cast<std::size_t>(path)];
    L.period = period == 0 ? kDefaultPeriod : period;
    L.max_count = max_count == 0 ? kDefaultMaxCount : max_count;
    L.max_file_num = kMaxFileNum;
    L.flags = flags;
    L.error_code = 0;
    L.fname = fname ? fname : "";
    if (L.period < 1) {
        set_error("%s: Expected period > 1, not %d\n", fn, L.period);
        return -1;
    }
    L.debug = path_debug(Klv3Sys[path]);
    if (int rc = sys_log_open(path, (flags & Klv3SysLog_StartNewFile) != 0); rc != 0) return rc;
    if (!start_thread(fn, path)) {
        std::fclose(L.ofp);
        L.ofp = nullptr;
        return -1;
    }
    return 0;
}

int klv3_sys_log_stop(int path) {
    return stop_or_pause(path, false);
}

int klv3_sys_log_pause(int path) {
    return stop_or_pause(path, true);
}

int klv3_sys_log_continue(int path) {
    static constexpr const char *fn = "klv3_sys_log_continue";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    Logger &L = loggers[static_cast<std::size_t>(path)];
    if (L.active) return 0;
    L.error_code = 0;
    if (!L.ofp) {
        set_error("%s: Logger file not available, presumably logger was not started \n", fn);
        return -1;
    }
    if (!start_thread(fn, path)) {
        std::fclose(L.ofp);
        L.ofp = nullptr;
        return -1;
    }
    return 0;
}
