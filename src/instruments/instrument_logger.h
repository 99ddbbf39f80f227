#pragma once
// The logger of a Keithley instrument: a thread, owned by the instrument's
// command set, that takes one reading every period and appends it as a
// tab-separated line to a log file; and the rolling of a full log file.
//
// The thread is stopped cooperatively: a stop request wakes its sleep at
// once; a reading in progress is finished and its line written and flushed
// first.  The owner joins it before it touches the settings or the file,
// so the settings need no lock: the main thread changes them only while no
// thread runs, and the thread writes only its own counters.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ko::instruments {

// The default maximum length of a log file before `start-log` with `roll`
// moves it aside.
inline constexpr long KE_LOG_MAX_LENGTH = 1036800;

// Moves `file` aside when it is at least `max_length` bytes long, under its
// name, a dot and its modification time as "%Y%m%d%H%M" (local time), with
// "A", "B", ... "Z", "ZA", ... appended while that name is taken.  0 when
// done or nothing had to be done, -1 after a "! " line.
int ke2700_roll_log_file(int cn, long max_length, const char *file);

// The texts that tell the two instruments' loggers apart.
struct KeLoggerTexts {
    const char *not_running;   // "! ERROR : KE2410 logger not running\n"
    const char *create_failed; // "! ERROR: Cannot create KE2410 logging thread, errno=%d\n"
    const char *close_failed;  // "! ERROR closing KE2410 log file. Errno= %d\n"
};

class KeLogger {
  public:
    // One reading: the fields of the log line after the time (with their
    // leading tab), or false with the message the thread prints to its
    // session before it ends.
    using Reading = std::function<bool(KeLogger &, std::string &fields, std::string &failure)>;

    KeLogger(KeLoggerTexts texts, Reading reading);
    ~KeLogger();
    KeLogger(const KeLogger &) = delete;
    KeLogger &operator=(const KeLogger &) = delete;

    // The settings (changed by the main thread only while no thread runs).
    int instrument = 0;
    int active = 0;
    int samples = 1;
    int channel = 9;
    int debug = 0;
    int cn = -1; // where the thread prints: the server's log (-1) once it runs
    int period = 10;
    int wevq_sys = -1;

    bool has_file() const { return ofp_ != nullptr; }
    // Appends a line and flushes it (a paused logger's file).
    void write_line(const std::string &line);

    // Resets the settings of a new start for session cn.
    void reset(int cn);
    // Steps of `start-log` after the settings: refuse a `max_length` below
    // 0, roll (when asked), open the file in `mode` ("w" or "a"), start the
    // thread.  0 or -1.
    int open_and_start(int cn, const char *file, const char *mode, bool roll, long max_length);
    // `stop-log` (pause false) and `pause-log` (pause true).
    int stop_or_pause(int cn, bool pause);
    // True once the thread has been asked to end: a reading that waits
    // for the instrument gives up.
    bool stopping();
    // `continue-log` once the line is known to be open.
    int resume(int cn);

  private:
    int start_thread(int cn);
    void run();
    // Sleeps until `t` or a stop request: false on a stop request.
    bool sleep_until(std::chrono::system_clock::time_point t);
    void close_file(int cn, bool report);

    KeLoggerTexts texts_;
    Reading reading_;
    std::FILE *ofp_ = nullptr;
    std::thread thread_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false; // guarded by stop_mutex_
    // Written by the thread only.
    int count_ = 0;
    std::chrono::system_clock::time_point start_time_;
};

} // namespace ko::instruments
