#pragma once
// Automatic numbering of written image files: "index.txt" of an output
// directory keeps the last sequence number, the digits and a name prefix;
// "koserver.log" receives a record for every numbered write.  The files
// are the ones ko.server keeps for its runs, in the same format and under
// the same lockf lock on index.txt, so both programs share one numbering
// in a directory.  The directory may be on another machine (FTP, no lock).
//
// GUI thread only (the FTP library's error state is process-wide).

#include <gtk/gtk.h>

#include <string>
#include <vector>

struct MainWin;
struct Vector;

enum FileIndexAction {
    FileIndexQuery = 0,
    FileIndexSet = 1,
    FileIndexNext = 2,
    FileIndexCurrent = 3,
    FileIndexAddComment = 4,
};

inline constexpr int FILE_INDEX_MAX_COMMENTS = 10;
inline constexpr int FILE_INDEX_PREFIX_MAX = 40;
inline constexpr int FILE_INDEX_PATH_MAX = 4096;

struct file_index_options {
    char *dir = nullptr;
    int use_ftp = 0;
    const char *machine = nullptr, *user = nullptr, *passwd = nullptr;
    char *suffix = nullptr;
    // Comment lines for the log; a null entry ends a shorter list.
    char *comments[FILE_INDEX_MAX_COMMENTS] = {};
    int seq = -1; // after reading the last number used; after Next the new one
    // Next and Current: the number whose files were written (-1: any).
    // The request fails, recording nothing, when the index no longer leads
    // to it (another writer took a number meanwhile).
    int record_seq = -1;
    char prefix[FILE_INDEX_PREFIX_MAX + 2] = {};
    int num_digits = 3;
    int new_seq = 0, new_num_digits = 0;
    char new_prefix[FILE_INDEX_PREFIX_MAX + 2] = {};
    int num_images = 0;
    char *ext = nullptr;
    Vector *clist = nullptr;
};
using FileIndexOptions = file_index_options;

// While a write waits for another program's lock of a local index, the
// display goes on through the pass named here (null: it pauses); the
// pass must run no menu or command.  display_while_index_waits runs it.
void set_index_wait_display(void (*pass)());
void display_while_index_waits();

// The text of the last index or FTP failure (at most 100 characters).
extern char vyld_error_message[102];

// Performs the request; fname (4098 characters) receives dir/base name.
// 0, -2 when the FTP connection, login or ASCII mode fails, -1 otherwise,
// with the text in vyld_error_message.
int file_get_index(FileIndexOptions *opts, FileIndexAction action, char *fname);
// dir/base name of number seq with the request's prefix, digits and suffix.
std::string file_index_path(const FileIndexOptions *opts, int seq);
// FTP: whether remote_path names a file of the request's account (false
// also when the server cannot be asked).
bool file_index_remote_exists(const FileIndexOptions *opts, const char *remote_path);
// FTP: deletes the remote files of a write that is not recorded, quietly.
void file_index_remote_delete(const FileIndexOptions *opts, const std::vector<std::string> &paths);
// seq, num_digits and prefix from an index text; 0, or -2 after a message.
int parse_index_string(const char *text, FileIndexOptions *opts);
// Writes the formatted text completely; 0, or 1 after a message.
int fdprintf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends "FTP <what> failed: <text>" to vyld_error_message.
void vyld_ftp_err(const char *what);
// The file name of image num_ext of a write (-1: the only one) from the
// base path: out holds FILE_INDEX_PATH_MAX + 1 characters.  0, or -1 when
// the result would be too long (out is then a copy of in).
int extend_path(const char *in, char *out, int num_ext, const char *ext);

// The numbering controls of the Write Images dialog.
void update_auto_name(int set_buttons);
void change_auto_numbering(GtkToggleButton *button, void *vp);
void setup_auto_numbering(GtkWidget *button, MainWin *mwp);
const char *date_stamp();
