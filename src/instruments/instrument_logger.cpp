// The Keithley logger threads and the rolling of their log files.

#include "instruments/instrument_logger.h"

#include "common/user_file.h"
#include "lang/arg_check.h"
#include "session_api/session_api.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ko::instruments {

namespace {
// Readings are written to a log file by a worker thread while the calling session starts, pauses,
// resumes and stops it. A start may first move a full file aside, then opens the log and launches
// the thread; from then on the thread takes a reading, writes and flushes its line, and sleeps
// until the next one is due. Both sides share the stop flag under its mutex, and the condition
// variable cuts the sleep short. The file pointer and settings have no lock, so the thread must be
// joined before they are touched.
constexpr std::size_t MAX_ROLLED_NAME = 4094;
}

int ke2700_roll_log_file(int cn, long max_length, const char *file) {
    struct stat st {};
    if (::stat(file, &st) != 0) {
        // A log that does not exist yet has nothing to roll, so this counts as success.
        if (errno == ENOENT) return 0;
        sv_printf(cn, "! ERROR Cannot stat file '%s', errno=%d\n", file, errno);
        return -1;
    }
    // The limit itself already rolls: with 1036800, a file of 1036799 bytes stays and one of
    // 1036800 is moved. A limit of 0 rolls even an empty file.
    if (st.st_size < max_length) return 0;
    std::string stamp;
    switch (ko::log_time_stamp(st.st_mtime, stamp)) {
    case ko::LogStamp::ok:
        break;
    case ko::LogStamp::no_local_time:
        sv_printf(cn,
                  "! ERROR: cannot convert modification time to file '%s' to local time, errno "
                  "= %d\n",
                  file, errno);
        return -1;
    case ko::LogStamp::no_format:
        sv_printf(cn, "! ERROR: Cannot convert time to required format\n");
        return -1;
    }
    // An existing file is never replaced.
    std::string candidate = std::string(file) + "." + stamp;
    if (!ko::move_aside_lettered(file, candidate, MAX_ROLLED_NAME)) {
        sv_printf(cn, "! ERROR: Cannot rename file '%s' to '%s'. Errno=%d\n", file,
                  candidate.c_str(), errno);
        return -1;
    }
    sv_printf(cn, "# Note renaming log file %s to %s\n", file, candidate.c_str());
    return 0;
}

KeLogger::KeLogger(KeLoggerTexts texts, Reading reading)
    : texts_(texts), reading_(std::move(reading)) {}

// Destroying a joinable std::thread would terminate the program, so the thread is stopped and
// joined first. The file is closed last because the thread may still be writing its final line.
KeLogger::~KeLogger() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(stop_mutex_);
            stop_ = true;
        }
        stop_cv_.notify_all();
        thread_.join();
    }
    if (ofp_) std::fclose(ofp_);
}

void KeLogger::write_line(const std::string &line) {
    if (!ofp_) return;
    std::fputs(line.c_str(), ofp_);
    std::fflush(ofp_);
}

// The debug flag, the active flag and any open file are left as they are.
void KeLogger::reset(int session) {
    period = 10;
    samples = 1;
    channel = 9;
    instrument = 0;
    cn = session;
    wevq_sys = -1;
}

void KeLogger::close_file(int session, bool report) {
    if (!ofp_) return;
    std::FILE *f = ofp_;
    ofp_ = nullptr; // forgotten in every case
    if (std::fclose(f) != 0 && report) sv_printf(session, texts_.close_failed, errno);
}

int KeLogger::open_and_start(int session, const char *file, const char *mode, bool roll,
                             long max_length) {
    // A length below 0 would roll every file as 0 does: refused, not
    // taken for 0.
    if (!arg_in_range(session, "max-len", max_length, 0, INT_MAX)) return -1;
    if (roll && ke2700_roll_log_file(session, max_length, file) != 0)
        sv_printf(session, "# Problem rolling file, trying to continue in append mode\n");
    // A paused logger's file is closed before the new one opens.
    close_file(session, false);
    // Appended to, or written afresh; never waits for a FIFO's reader.
    // A log: written while the logger runs, so started afresh in place.
    std::string why;
    ofp_ = mode && mode[0] == 'a' ? ko::fopen_log_file(file, why) : ko::fopen_fresh_log(file, why);
    if (!ofp_) {
        sv_printf(session, "! ERROR: Cannot open file '%s' mode '%s'. Errno=%d: %s\n", file, mode,
                  errno, why.c_str());
        return -1;
    }
    // Any earlier thread must have been joined by now, since assigning to a joinable std::thread
    // terminates the program.
    if (start_thread(session) != 0) {
        close_file(session, false);
        return -1;
    }
    active = 1;
    return 0;
}

int KeLogger::start_thread(int session) {
    {
        std::lock_guard lock(stop_mutex_);
        // A stop leaves the flag set; without this the new thread would end after one reading.
        stop_ = false;
    }
    // The thread's lines (a failed reading, its warnings) arrive after the
    // prompt of the command that started it, in the middle of whatever that
    // session does next: they go to the server's log instead.
    cn = -1;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
        sv_printf(session, texts_.create_failed, e.code().value());
        return -1;
    }
    return 0;
}

// A pause keeps the file open so that resume can go on with it, while a stop closes it.
int KeLogger::stop_or_pause(int session, bool pause) {
    if (!active) {
        if (pause) {
            sv_printf(session, "# WARNING : Logger was not running so cannot pause\n");
            return 0;
        }
        sv_printf(session, "%s", texts_.not_running);
        // A paused logger is no longer active, so a file that a pause left open is closed here.
        close_file(session, false);
        return -1;
    }
    // A thread that ended by itself after a failed reading is still joinable and has to be joined
    // too.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(stop_mutex_);
            stop_ = true;
        }
        stop_cv_.notify_all();
        thread_.join();
    }
    active = 0;
    if (pause) return 0;
    std::FILE *f = ofp_;
    ofp_ = nullptr;
    if (f && std::fclose(f) != 0) {
        sv_printf(session, texts_.close_failed, errno);
        return -1;
    }
    return 0;
}

int KeLogger::resume(int session) {
    if (active) {
        sv_printf(session, "# Warning: Logger already running\n");
        return 0;
    }
    if (!ofp_) {
        sv_printf(session,
                  "# Warning: Logger file not availabel, presumably logger was not started \n");
        return 0;
    }
    if (start_thread(session) != 0) {
        close_file(session, false);
        return -1;
    }
    active = 1;
    return 0;
}

bool KeLogger::stopping() {
    std::lock_guard lock(stop_mutex_);
    return stop_;
}

bool KeLogger::sleep_until(std::chrono::system_clock::time_point t) {
    std::unique_lock lock(stop_mutex_);
    // The predicate is tested before sleeping, so a stop requested earlier is not missed.
    return !stop_cv_.wait_until(lock, t, [this] { return stop_; });
}

void KeLogger::run() {
    using namespace std::chrono;
    // Every start or resume begins a new schedule, so time spent paused causes no burst of
    // catch-up readings.
    start_time_ = system_clock::now();
    count_ = 0;
    for (;;) {
        std::string fields, failure;
        if (!reading_(*this, fields, failure)) {
            // A reading cut short by a stop is no failure.
            if (!stopping()) sv_printf(cn, "%s", failure.c_str());
            return;
        }
        ++count_;
        const auto now = system_clock::now();
        // Due times count from the start, so delays do not add up. With a period of 10, the second
        // reading is due at 10 s; if the first took 25 s, the next ones follow without sleep until
        // the schedule is caught up.
        const auto next = start_time_ + seconds(static_cast<long long>(period) * count_);
        const long long stamp = duration_cast<seconds>(now.time_since_epoch()).count();
        std::fprintf(ofp_, "%lld%s\n", stamp, fields.c_str());
        std::fflush(ofp_);
        {
            std::lock_guard lock(stop_mutex_);
            // A thread behind schedule skips the sleep, so the stop request must also be looked at
            // here.
            if (stop_) return;
        }
        if (now < next && !sleep_until(next)) return;
    }
}

} // namespace ko::instruments
