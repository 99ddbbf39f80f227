#pragma once
// The run index of a data directory.  "index.txt" keeps the last index
// handed out, the number of digits and a file-name prefix; "koserver.log"
// receives an entry for every index handed out.  Acquisition scripts number
// their data files with it (`file get-next-index`, `module save next-file`).
//
// Local directories are serialised between processes by an exclusive lockf
// lock on index.txt, held from reading the index until the log entry is
// written, so two servers sharing a directory never hand out one number
// twice.  Directories reached by FTP have no lock.

#include "common/line_report.h"

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What index.txt holds.
struct RunIndexState {
    int last = -1;      // last index handed out, -1 for none
    int digits = 3;     // digits of the index in file names
    std::string prefix; // file-name prefix, may be empty
};

// Only this many bytes of an index file are read.
inline constexpr std::size_t RUN_INDEX_READ_MAX = 100;
// Largest digit count an index file may hold.
inline constexpr int RUN_INDEX_MAX_DIGITS = 64;

enum class RunIndexParse { ok, bad_number, bad_digits };

// Parses the text of an index file: the last index (integer literal with
// automatic base: decimal, 0x hexadecimal, leading-0 octal), then optionally
// the digit count, then optionally the prefix (one word).  Empty text (or
// only blanks) is the state of an empty directory.  A number that is not
// there, does not fit, lies below -1, or a digit count outside
// 0..RUN_INDEX_MAX_DIGITS, or a NUL byte, is refused; `st` then keeps what
// it held.  With `number_only` only the index is read (the FTP form).
RunIndexParse run_index_parse(std::string_view text, RunIndexState &st, bool number_only = false);

// The local form of index.txt: "%d %d\n", or "%d %d\n%s\n" with a prefix
// or, with `prefix_line`, always (the display program's form: its prefix
// line is written even when empty).
std::string run_index_text(const RunIndexState &st, bool prefix_line = false);

// The wait for the lock of a local index.txt that another program holds:
// the lock is tried every 20 ms until it is free, for at most `seconds`
// (a program that keeps it longer is not waited for), and the wait ends at
// once when `stopped` says so (^C, the client gone).  `no_lock`: the file
// system refused the lock for another reason (errno kept), and the caller
// may go on without it.
inline constexpr int RUN_INDEX_LOCK_SECONDS = 5;
enum class RunIndexLock { held, no_lock, busy, stopped };
RunIndexLock run_index_lock(int fd, const std::function<bool()> &stopped,
                            int seconds = RUN_INDEX_LOCK_SECONDS);
// The error line of a wait that was busy or stopped, naming the index file.
std::string run_index_lock_failure(RunIndexLock why, const std::string &index_path,
                                   int seconds = RUN_INDEX_LOCK_SECONDS);

// Longest prefix that keeps the local index text within the bytes read back.
std::size_t run_index_prefix_room(const RunIndexState &st);

// The file name of an index: prefix, index padded with zeros to `digits`,
// and "_" suffix when a suffix is given.
std::string run_index_base_name(const RunIndexState &st, int index,
                                const std::optional<std::string> &suffix);

// Longest directory + prefix + suffix for a full file name.
inline constexpr std::size_t RUN_INDEX_MAX_NAME = 1012;

struct RunIndexResult;

// One request of `get-next-index`.
struct RunIndexRequest {
    std::string dir;
    // FTP: all three set; the password in base64.
    std::string machine, user, password;
    std::vector<std::string> comments; // logged one per line
    bool query = false;                // report the current index only
    std::optional<int> set;            // make this the next index handed out
    std::optional<std::string> file_suffix;
    bool append = false; // add to the current entry, return the current index
    std::optional<std::string> set_prefix;
    int set_digits = 0;          // above 0: new digit count
    std::string script_name;     // non-empty: log "script-name=" with it
    std::string save_script_dir; // non-empty: copy the script there
    std::time_t now = 0;         // time of the entry; 0: the current time
    bool prefix_line = false;    // the index keeps its prefix line even when empty
    // Set: writes the file of the index (res.state and res.index as they
    // will be recorded) before anything is recorded, under the lock.  Only
    // when it gives true are the index advanced and the entry logged; else
    // the request fails (-2) with the index and the log as they were, and
    // an index file or log that the request made is removed again.
    std::function<bool(const RunIndexResult &res)> write;
    // Set: called between the tries of the wait for another program's lock
    // of the index (run_index_lock), so that a program's live display goes
    // on meanwhile.  It must not run the caller's commands.
    std::function<void()> while_waiting;
    bool ftp() const { return !machine.empty(); }
};

struct RunIndexResult {
    RunIndexState state; // as stored (prefix and digits in force)
    int index = -1;      // the index of the request (new, current or stored)
    bool named = false;  // `index` names a file (not a query or a local set)
    bool ok = false;     // the request succeeded (its result may be -1: no index yet)
};

// Performs one request; its error and warning lines go to `rep`, and a
// wait for the lock of a local index ends when `rep` says stop.  Returns what the
// command returns: the new index; the current index with `query` or
// `append`; 0 after a local `set`; -2 on failure; -1 for `append` combined
// with a set option.  `module save next-file`/`current-file` use this with
// `append` false/true and `write`, and take the file name from
// run_index_full_name.
int run_index_request(const ko::LineReport &rep, const RunIndexRequest &req, RunIndexResult &res);

// "dir/" + run_index_base_name; nullopt when directory, prefix and suffix
// together are longer than RUN_INDEX_MAX_NAME.
std::optional<std::string> run_index_full_name(const std::string &dir, const RunIndexResult &res,
                                               const std::optional<std::string> &suffix);

// The lines of one log entry, each ended by `eol`: with `new_index` the
// line of 79 "=" and "Index %d Created on ..." at `tm`; then the script
// name, the comments and the "File:" line.
std::string run_index_log_entry(bool new_index, int index, const std::tm &tm,
                                const RunIndexRequest &req, const RunIndexState &st,
                                const char *eol);

// "Sunday" .. "Saturday".
const char *run_index_weekday(int wday);
