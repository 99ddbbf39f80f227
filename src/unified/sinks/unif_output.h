#pragma once
// The output record of one read: where the encoded bytes of a read go (the
// calling session, its data port, a local file, a remote file by FTP or a
// data module).  Formats call `printf` for text and `write` for binary
// data; the read command calls `init` before the format starts and `term`
// after it stops.
//
// Each kind of sink is one constant row of operations (UnifSinkOps, see
// sinks/sink.h); `all_setup_output` binds a record to the row of its kind.
// What a sink keeps between init and term (its file, FTP session or module
// link) lives in the record itself, so every read has its own.

#include <chrono>
#include <cstdarg>
#include <memory>

enum UnifOutputTo : int {
    output_to_client = 0,
    output_to_data = 1,
    output_to_local = 2,
    output_to_remote = 3,
    output_to_module = 4,
};

struct UnifOutput;

// What one sink keeps between its init and its term; each sink derives its
// own.  Released with the record at the latest.
struct UnifSinkState {
    virtual ~UnifSinkState() = default;
};

// The operations of one kind of sink.
struct UnifSinkOps {
    // Opens the sink for a region of x by y by t elements of a unified type;
    // -1 on failure, after which nothing is left open.
    int (*init)(UnifOutput &out, int x, int y, int t, int data_type);
    // Closes the sink (abort != 0: throws the output away where possible).
    // Returns 0, or -1 when the output could not be completed (a failed
    // flush or close, a peer that dropped the data): the read has failed.
    int (*term)(UnifOutput &out, int abort);
    // Formatted text.
    void (*vprintf)(UnifOutput &out, const char *format, va_list ap);
    // `length` bytes; 0 or -1.
    int (*write)(UnifOutput &out, const void *data, int length);
};

struct UnifOutput {
    int to = output_to_client; // UnifOutputTo
    int cn = 0;                // session that receives messages (and data)
    int mod_header = 0;        // module output: 1 headed module, 0 raw bytes
    char filename[256] = {};   // local or remote file name
    char modulename[32] = {};
    char machinename[32] = {};                 // FTP machine; empty: the client's own host
    char username[32] = {};                    // FTP user
    char password[66] = {};                    // FTP password, base64
    int start_x = 0, start_y = 0, start_t = 0; // region origin in a headed module
    int clear_first = 0;                       // zero the headed module first
    int preserve_socket = 0;                   // keep the data connection open
    int do_fsync = 0;                          // fsync a local file before closing
    int fd = -1;                               // the sink's descriptor, -1 if none
    // A local file: the fewest bytes the read writes (-1: not known), so
    // that a file that can only be written in place is refused before it
    // is emptied when they do not fit.
    long long min_size = -1;

    const UnifSinkOps *ops = nullptr;     // the sink's operations, by `to`
    std::unique_ptr<UnifSinkState> state; // the sink's own state while open

    int init(int x, int y, int t, int data_type) { return ops->init(*this, x, y, t, data_type); }
    int term(int abort) { return ops->term(*this, abort); }
    void printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    int write(const void *data, int length) { return ops->write(*this, data, length); }
};

// The password of anonymous FTP logins.  A remote output whose `password`
// is exactly this text uses it as it is; any other password is base64.
inline constexpr char unif_anonymous_password[] = "ko.server@localhost";

// Binds `outp` to the operations of its kind of sink (none for an unknown
// kind) and sets its `fd` to -1.
void all_setup_output(UnifOutput *outp);
