#pragma once
// The output record of one read: where the encoded bytes of a read go (the
// calling session, its data port, a local file, a remote file by FTP or a
// data module).  Formats call `printf` for text and `write` for binary
// data; the read command calls `init` before the format starts and `term`
// after it stops.

enum UnifOutputTo : int {
    output_to_client = 0,
    output_to_data = 1,
    output_to_local = 2,
    output_to_remote = 3,
    output_to_module = 4,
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
    int (*init)(int x, int y, int t, int data_type) = nullptr; // -1 on failure
    // Closes the sink (abort != 0: throws the output away where possible).
    // Returns 0, or -1 when the output could not be completed (a failed
    // flush or close, a peer that dropped the data): the read has failed.
    int (*term)(int abort) = nullptr;
    void (*printf)(const char *format, ...) __attribute__((format(printf, 1, 2))) = nullptr;
    int (*write)(const void *data, int length) = nullptr; // 0 or -1
    int preserve_socket = 0;                              // keep the data connection open
    int do_fsync = 0;                                     // fsync a local file before closing
    int fd = -1;                                          // the sink's descriptor, -1 if none
};

// The password of anonymous FTP logins.  A remote output whose `password`
// is exactly this text uses it as it is; any other password is base64.
inline constexpr char unif_anonymous_password[] = "ko.server@localhost";

// Makes `outp` the current output and fills its operations by `to`.
void all_setup_output(UnifOutput *outp);
