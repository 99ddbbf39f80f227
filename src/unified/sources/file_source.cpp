// Local files as unified data handles: `file open`, `file close`, the file
// slots and the read and destroy operations of file handles.

#include "unified/sources/file_source.h"

#include "common/stdio_file.h"
#include "common/user_file.h"
#include "files/detfile.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Layouts of text files.
enum class TextLayout { one_column, rows, columns };

// One file slot.
struct FileSlot {
    // The kind leaves free only after the checks of an open have passed, so a slot whose open
    // fails half way still counts as free, although it may hold an open file until free_slot
    // clears it.
    FileKind kind = FileKind::free;
    std::string description;
    int nx = 0, ny = 0, nt = 0;
    // det
    det_ptr det;
    // text
    ko::StdioFile fp;
    TextLayout layout = TextLayout::one_column;
    int num_col = 0;
    // Counts from the start of the file and skips comment and blank lines. It must move together
    // with the stream: text_seek trusts it to decide between reading on and rewinding, so code
    // that moves the stream has to update it too.
    std::int64_t cur_line = 0; // data lines the stream has consumed
    // For a det or raw slot this holds another unified type as well, such as UNIF_LONG; only the
    // text readers are limited to the two named here.
    int data_type = 0;         // UNIF_FLOAT or UNIF_DOUBLE
    // raw
    int fd = -1;
};

// The index into this table is the local path handed to unified_open, and the read and destroy
// functions use it to find their slot again. An entry must therefore stay in place as long as a
// handle refers to it.
std::array<FileSlot, FILE_SLOTS> path_desc;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A data line is neither empty (nothing but white space) nor a comment.
bool is_data_line(const std::string &line) {
    // Only a '#' in the first column makes a comment. A line such as " # note" counts as data, and
    // since it does not begin with a number, open_text refuses the file.
    if (!line.empty() && line[0] == '#') return false;
    for (char c : line)
        if (!is_blank(c)) return true;
    return false;
}

// A read error also ends in EOF here and comes back as eof or too_long, depending on whether bytes
// were already collected. That is why open_text asks ferror before it looks at the result.
enum class LineRead { ok, eof, too_long };

// Reads one line with its newline; a line longer than the limit, or a last
// line without newline, is `too_long`.
LineRead read_line(std::FILE *fp, std::string &line) {
    line.clear();
    for (;;) {
        const int c = std::getc(fp);
        if (c == EOF) return line.empty() ? LineRead::eof : LineRead::too_long;
        line.push_back(static_cast<char>(c));
        // The newline is tested before the length, so a line of exactly FILE_TEXT_LINE_MAX bytes,
        // newline included, is still accepted.
        if (c == '\n') return LineRead::ok;
        if (line.size() >= FILE_TEXT_LINE_MAX) return LineRead::too_long;
    }
}

// Numbers on a line: how many parse one after another, and whether the line
// holds at least one and what follows the last is the end of the line or
// white space.  A NUL byte is not the end of the line: a data line without
// a number (" x", or NUL bytes) would give a handle no element wide.
int count_numbers(const std::string &line, bool &trailing_ok) {
    const char *p = line.c_str();
    const char *const line_end = p + line.size();
    int n = 0;
    for (;;) {
        char *end = nullptr;
        std::strtod(p, &end);
        // strtod leaves the end pointer at the start when it finds no number, which is what ends
        // the loop. It skips leading white space itself, so blanks and tabs between columns need
        // no handling.
        if (end == p) break;
        ++n;
        p = end;
    }
    // Only the character right after the last number is looked at. "1 2 cm" gives two numbers and
    // passes, because a space follows the 2; "1 2cm" and "1,2" fail at the 'c' and the ','.
    trailing_ok = n > 0 && (p == line_end || is_blank(*p));
    return n;
}

// The line without its newline, for messages.
std::string shown_line(const std::string &line) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

void print_usage(int cn) {
    sv_printf(cn, "! Must Specify either;-\n");
    sv_printf(cn, "! No size,  => guess all\n");
    sv_printf(cn, "! nx        => calc ny, nt\n");
    sv_printf(cn, "! nx ny     => calc nt\n");
    sv_printf(cn, "! nx ny nt  => Check size\n");
}

// Sizes given on the line must be positive; false after the usage lines.
bool sizes_positive(int cn, int given, int nx, int ny, int nt) {
    // Only the first `given` entries are tested, because the others were not typed by the user;
    // the message shows those as 0 whatever they hold.
    const int v[3] = {nx, ny, nt};
    for (int i = 0; i < given && i < 3; ++i) {
        if (v[i] <= 0) {
            sv_printf(cn, "! ERROR: sizes must be greater than 0 (given %d %d %d)\n", nx,
                      given > 1 ? ny : 0, given > 2 ? nt : 0);
            print_usage(cn);
            return false;
        }
    }
    return true;
}

// Prints the shape that was tried next to the element count it had to equal. For a text file with
// several columns the caller passes columns times lines as the count, so that both sides are in
// elements.
void print_size_failure(int cn, std::int64_t a, std::int64_t b, std::int64_t c,
                        std::int64_t count) {
    sv_printf(cn, "! Cannot determine size. Tried %lldx%lldx%lld = %lld != %lld\n",
              static_cast<long long>(a), static_cast<long long>(b), static_cast<long long>(c),
              static_cast<long long>(a * b * c), static_cast<long long>(count));
    print_usage(cn);
}

FileSlot *slot_of(int path) {
    if (path < 0 || path >= FILE_SLOTS) return nullptr;
    return &path_desc[static_cast<std::size_t>(path)];
}

// Works on a slot in any state, including one left half filled by a failed open. The det file and
// the stream are released by their owners, but `fd` is a plain integer and has to be closed by
// hand before the slot is overwritten with a fresh one, which also makes it free again.
void free_slot(FileSlot &s) {
    s.det.reset();
    s.fp.reset();
    if (s.fd >= 0) ::close(s.fd);
    s = FileSlot{};
}

// ---- Reading text files

// Moves the slot's stream to data line `target`: forward over data lines,
// or from the start when the stream is past it.  False at end of file.
bool text_seek(FileSlot &s, std::int64_t target, std::string &line) {
    // Lines differ in length, so there is no way to jump back to one: a target behind the stream
    // costs a new scan from the top. Reads that move forward through the file continue where the
    // last one stopped.
    if (s.cur_line > target) {
        std::fflush(s.fp.get()); // read the file again, not the stream's buffer
        std::rewind(s.fp.get());
        s.cur_line = 0;
    }
    while (s.cur_line < target) {
        if (read_line(s.fp.get(), line) != LineRead::ok) return false;
        // When the count reaches the target the stream stands just behind the previous data line,
        // possibly in front of comments or blank lines. text_next skips those.
        if (is_data_line(line)) ++s.cur_line;
    }
    return true;
}

// The next data line; false at end of file.
bool text_next(FileSlot &s, std::string &line) {
    for (;;) {
        if (read_line(s.fp.get(), line) != LineRead::ok) return false;
        if (is_data_line(line)) {
            ++s.cur_line;
            return true;
        }
    }
}

// Up to `want` numbers of a line into `out`; the count parsed.
int parse_numbers(const std::string &line, int want, std::vector<double> &out) {
    // The vector is reused from line to line, so it is emptied first. Columns beyond `want` are
    // not parsed; a result below `want` tells the caller that the line no longer has the columns
    // counted at open.
    out.clear();
    const char *p = line.c_str();
    while (static_cast<int>(out.size()) < want) {
        char *end = nullptr;
        const double v = std::strtod(p, &end);
        if (end == p) break;
        out.push_back(v);
        p = end;
    }
    return static_cast<int>(out.size());
}

// `index` counts elements, not bytes, and the buffer must be of the slot's type. Anything but
// UNIF_DOUBLE is stored as float, so the parsed double loses precision there.
void store_value(const FileSlot &s, void *to, std::int64_t index, double v) {
    if (s.data_type == UNIF_DOUBLE)
        static_cast<double *>(to)[index] = v;
    else
        static_cast<float *>(to)[index] = static_cast<float>(v);
}

// The sums are done in 64 bits, so a large origin plus a large size cannot wrap round and pass.
// Empty regions are refused too. With nx = 10, x = 8 and dx = 2 fit (10 <= 10), while dx = 3 does
// not.
bool region_inside(const FileSlot &s, int x, int y, int t, int dx, int dy, int dt) {
    auto fits = [](std::int64_t o, std::int64_t d, std::int64_t n) {
        return o >= 0 && d > 0 && o + d <= n;
    };
    return fits(x, dx, s.nx) && fits(y, dy, s.ny) && fits(t, dt, s.nt);
}

// The values are printed as unsigned, so a negative argument shows up as a huge number: x = -1
// appears as 4294967295.
void programming_error(int line, int x, int y, int t, int dx, int dy, int dt, const FileSlot &s) {
    std::fprintf(stderr, "file: ascii_read: Programming error at line %d.\n", line);
    std::fprintf(stderr, " x %u y %u t %u dx %u dy %u dt %u num_x %u num_y %u num_tf %u\n",
                 static_cast<unsigned>(x), static_cast<unsigned>(y), static_cast<unsigned>(t),
                 static_cast<unsigned>(dx), static_cast<unsigned>(dy), static_cast<unsigned>(dt),
                 static_cast<unsigned>(s.nx), static_cast<unsigned>(s.ny),
                 static_cast<unsigned>(s.nt));
}

// A failed read leaves the stream at an unknown line: start again from the
// top, so the next read finds its lines.  The stream's buffer goes too (the
// file may have changed under the handle).
int text_failed(FileSlot &s) {
    std::clearerr(s.fp.get());
    std::fflush(s.fp.get());
    std::rewind(s.fp.get());
    s.cur_line = 0;
    return -1;
}

FileSlot *text_slot(int path) {
    FileSlot *s = slot_of(path);
    if (!s || s->kind != FileKind::ascii) {
        std::fprintf(stderr, "Invalid local path passed to  ascii_read %d\n", path);
        return nullptr;
    }
    return s;
}

// Common body of the three text readers. The region is written densely to `to`, x fastest, then y,
// then t. Values are stored as they are parsed, so after a -1 the buffer may be partly filled.
int text_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt, TextLayout layout) {
    FileSlot *s = text_slot(path);
    if (!s) return -1;
    // The layout is fixed at open and unif_file_open picks the matching reader, so a mismatch
    // means that a handle was paired with the wrong function or slot.
    if (s->layout != layout || !region_inside(*s, x, y, t, dx, dy, dt)) {
        programming_error(__LINE__, x, y, t, dx, dy, dt, *s);
        return -1;
    }
    std::string line;
    std::vector<double> values;
    auto eof = [&] {
        std::fprintf(stderr, "Read error or unexpected EOF\n");
        return text_failed(*s);
    };
    std::int64_t out = 0;
    switch (layout) {
    case TextLayout::one_column:
        for (std::int64_t f = t; f < std::int64_t{t} + dt; ++f) {
            for (std::int64_t r = y; r < std::int64_t{y} + dy; ++r) {
                if (!text_seek(*s, x + (r + f * s->ny) * s->nx, line)) return eof();
                for (int i = 0; i < dx; ++i) {
                    if (!text_next(*s, line)) return eof();
                    if (parse_numbers(line, 1, values) != 1) {
                        std::fprintf(stderr, "! Read error: Cannot read one number from'%s'\n",
                                     shown_line(line).c_str());
                        return text_failed(*s);
                    }
                    store_value(*s, to, out++, values[0]);
                }
            }
        }
        break;
    case TextLayout::rows: {
        // In this layout nx equals num_col, and region_inside has already limited x + dx to it.
        // The columns before x must still be parsed, because their width in the text is unknown;
        // the loop below then stores from x on.
        const int want = std::min(s->num_col, x + dx);
        for (std::int64_t f = t; f < std::int64_t{t} + dt; ++f) {
            for (std::int64_t r = y; r < std::int64_t{y} + dy; ++r) {
                if (!text_seek(*s, r + f * s->ny, line) || !text_next(*s, line)) return eof();
                if (parse_numbers(line, want, values) != want) {
                    std::fprintf(stderr, "! Read error: Cannot read %d numbers from'%s'\n",
                                 s->num_col, shown_line(line).c_str());
                    return text_failed(*s);
                }
                for (int i = x; i < want; ++i) store_value(*s, to, out++, values[i]);
            }
        }
        break;
    }
    case TextLayout::columns: {
        // Here the axes are swapped: a data line is one x position and its columns are the y
        // positions. There is a single frame, so t plays no part once region_inside has accepted
        // it.
        const int want = std::min(s->num_col, y + dy);
        for (int i = 0; i < dx; ++i) {
            if (!text_seek(*s, x + i, line) || !text_next(*s, line)) return eof();
            if (parse_numbers(line, want, values) != want) {
                std::fprintf(stderr, "! Read error: Cannot read %d numbers from'%s'\n", s->num_col,
                             shown_line(line).c_str());
                return text_failed(*s);
            }
            // The file delivers the region column-wise while the buffer is row by row, so the
            // index is computed instead of counted up. With dx = 3 and y = 1, column 2 of the
            // second line read (i = 1) goes to (2 - 1) * 3 + 1 = 4.
            for (int col = y; col < want; ++col)
                store_value(*s, to, std::int64_t{col - y} * dx + i, values[col]);
        }
        break;
    }
    }
    return 0;
}

int ascii1_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    return text_read(path, to, x, y, t, dx, dy, dt, TextLayout::one_column);
}
int ascii2_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    return text_read(path, to, x, y, t, dx, dy, dt, TextLayout::rows);
}
int ascii3_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    return text_read(path, to, x, y, t, dx, dy, dt, TextLayout::columns);
}

// ---- Reading raw and det files

// Reads `words` 32-bit words at word offset `word` of the file.
bool raw_words(const FileSlot &s, int path, std::int64_t word, std::int64_t words, void *to) {
    const std::int64_t bytes = words * 4;
    std::int64_t done = 0;
    auto *p = static_cast<char *>(to);
    while (done < bytes) {
        // pread takes its own offset and leaves the descriptor's position alone, so reads on the
        // same slot do not depend on each other. It may return fewer bytes than asked, hence the
        // loop; 0 means the file ends before the region does.
        const ssize_t n = ::pread(s.fd, p + done, static_cast<std::size_t>(bytes - done),
                                  static_cast<off_t>(word * 4 + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "! Cannot lseek to word %lld on path %d\n",
                         static_cast<long long>(word), path);
            return false;
        }
        if (n == 0) break;
        done += n;
    }
    if (done != bytes) {
        std::fprintf(stderr, "! Read error, returned %lld out of %lld\n",
                     static_cast<long long>(done), static_cast<long long>(words));
        return false;
    }
    return true;
}

// Picks the largest contiguous piece the region allows: single rows, whole frames' worth of rows,
// or everything in one call. The words are copied as they are in the file, with no byte swapping
// or conversion.
int raw_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    FileSlot *s = slot_of(path);
    if (!s || (s->kind != FileKind::raw_long && s->kind != FileKind::raw_float)) {
        std::fprintf(stderr, "Invalid local path passed to raw_read %d\n", path);
        return -1;
    }
    if (!region_inside(*s, x, y, t, dx, dy, dt)) {
        std::fprintf(stderr, "file: raw_read: Programming error at line %d.\n", __LINE__);
        std::fprintf(stderr,
                     "  path %d x %u y %u t %u dx %u dy %u dt %u num_x %u num_y %u num_tf %u\n",
                     path, static_cast<unsigned>(x), static_cast<unsigned>(y),
                     static_cast<unsigned>(t), static_cast<unsigned>(dx), static_cast<unsigned>(dy),
                     static_cast<unsigned>(dt), static_cast<unsigned>(s->nx),
                     static_cast<unsigned>(s->ny), static_cast<unsigned>(s->nt));
        return -1;
    }
    const std::int64_t nx = s->nx, ny = s->ny;
    auto *out = static_cast<char *>(to);
    // A region narrower than the file has gaps after each row, so every row is read by itself. For
    // nx = 4 and ny = 3, the row at x = 1, y = 2, t = 1 starts at word (1 * 3 + 2) * 4 + 1 = 21.
    if (dx < nx) {
        for (std::int64_t f = 0; f < dt; ++f)
            for (std::int64_t r = 0; r < dy; ++r) {
                if (!raw_words(*s, path, ((t + f) * ny + y + r) * nx + x, dx, out)) return -1;
                out += std::int64_t{dx} * 4;
            }
    } else if (dy < ny) {
        for (std::int64_t f = 0; f < dt; ++f) {
            // Full rows reach this branch, and region_inside then forces x to be 0, which is why x
            // is missing from the offset. In the last branch y is 0 for the same reason, and the
            // frames join without a gap.
            if (!raw_words(*s, path, ((t + f) * ny + y) * nx, std::int64_t{dx} * dy, out))
                return -1;
            out += std::int64_t{dx} * dy * 4;
        }
    } else if (!raw_words(*s, path, std::int64_t{t} * ny * nx, std::int64_t{dx} * dy * dt, out)) {
        return -1;
    }
    return 0;
}

int detfile_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    FileSlot *s = slot_of(path);
    if (!s || s->kind != FileKind::det || !s->det) {
        std::fprintf(stderr, "Invalid local path passed to detfile read %d\n", path);
        return -1;
    }
    // Big-endian files arrive in this machine's order, unconverted.
    return det_read3d(s->det.get(), x, y, t, dx, dy, dt, to, s->det->data_type & ~DET_MOTOROLA_BIT);
}

// The unified type of a det data type; 0 for none.
int unif_type_of_det(int det_type) {
    // Both byte orders map to the same unified type, because the order is dealt with when the file
    // is read. Signed and unsigned 16-bit data both become UNIF_SHORT, so the handle's type does
    // not tell them apart.
    switch (det_type) {
    case INTEL_IEEEFLOAT:
    case MOTOROLA_IEEEFLOAT:
        return UNIF_FLOAT;
    case INTEL_INT32:
    case MOTOROLA_INT32:
        return UNIF_LONG;
    case INTEL_IEEEDOUBLE:
    case MOTOROLA_IEEEDOUBLE:
        return UNIF_DOUBLE;
    case INTEL_UINT16:
    case INTEL_INT16:
    case MOTOROLA_UINT16:
    case MOTOROLA_INT16:
        return UNIF_SHORT;
    default:
        return 0;
    }
}

// Tells by its read function whether a handle belongs to this table. A new reader must be added
// here, or unif_file_close_handle will refuse the handles that use it.
bool is_file_read(unif_read_fn fn) {
    return fn == detfile_read || fn == raw_read || fn == ascii1_read || fn == ascii2_read ||
           fn == ascii3_read;
}

// ---- Opening

// Opens a det file into slot `s`; false after an error line.
bool open_det(int cn, FileSlot &s, const char *name) {
    s.det.reset(det_open(name, "r"));
    if (!s.det) {
        sv_printf(cn, "! Cannot open detfile '%s'\n", name);
        return false;
    }
    s.data_type = unif_type_of_det(s.det->data_type);
    if (s.data_type == 0) {
        sv_printf(cn, "! ERROR: Unsupport detfile data type 0x%02X\n",
                  static_cast<unsigned>(s.det->data_type));
        return false;
    }
    // The header's shape must describe data that the file holds.
    const std::int64_t bytes = det_data_bytes(s.det.get());
    struct stat st {};
    // The order of the tests matters: `st` is filled by fstat before its size is compared. If
    // fstat fails, the zeroed `st` makes the message report 0 bytes. Extra bytes behind the
    // described data are accepted.
    if (bytes <= 0 || s.det->num_t <= 0 || ::fstat(::fileno(s.det->fp), &st) != 0 ||
        bytes > st.st_size - DET_HEADER_SIZE) {
        sv_printf(cn,
                  "! ERROR: detfile '%s' header size %dx%dx%d does not match the %lld bytes of "
                  "data in the file\n",
                  name, s.det->width, s.det->height, s.det->num_t,
                  static_cast<long long>(st.st_size > DET_HEADER_SIZE ? st.st_size - DET_HEADER_SIZE
                                                                      : 0));
        return false;
    }
    s.kind = FileKind::det;
    s.nx = s.det->width;
    s.ny = s.det->height;
    s.nt = s.det->num_t;
    s.description = std::string("DET FILE '") + name + "'";
    return true;
}

// The shape of a one-column text file or raw file; false after the lines.
bool shape_of_count(int cn, std::int64_t count, int given, int nx, int ny, int nt, FileSlot &s) {
    // The sizes are tested here first, so that a zero or negative one gets its own message instead
    // of the general one about a shape that does not fit.
    if (!sizes_positive(cn, given, nx, ny, nt)) return false;
    FileShape sh;
    if (!file_shape_of_count(count, given, nx, ny, nt, sh)) {
        print_size_failure(cn, sh.nx, sh.ny, sh.nt, count);
        return false;
    }
    s.nx = sh.nx;
    s.ny = sh.ny;
    s.nt = sh.nt;
    return true;
}

// Opens a text file into slot `s`: checks every line and finds the shape.
bool open_text(int cn, FileSlot &s, const char *name, bool vy, int given, int nx, int ny, int nt) {
    std::string why;
    s.fp.reset(ko::fopen_regular_file(name, why));
    if (!s.fp) {
        sv_printf(cn, "! Cannot open ascii file '%s'\n", name);
        return false;
    }
    std::string line;
    std::int64_t lines = 0, line_no = 0;
    int num_col = 0;
    for (;;) {
        const LineRead r = read_line(s.fp.get(), line);
        // This has to come before the test for eof, because a failed read also looks like the end
        // of the file and would otherwise give a handle on only part of the data.
        if (std::ferror(s.fp.get())) {
            sv_printf(cn, "! Cannot read ascii file '%s': %s\n", name, std::strerror(errno));
            return false;
        }
        if (r == LineRead::eof) break;
        if (r == LineRead::too_long) {
            sv_printf(cn, "! Input line too long for ascii read. Sorry!\n");
            return false;
        }
        ++line_no;
        if (!is_data_line(line)) continue;
        bool trailing_ok = false;
        const int n = count_numbers(line, trailing_ok);
        if (!trailing_ok) {
            sv_printf(cn, "! Non-numeric data in line %lld \n! '%s'\n",
                      static_cast<long long>(line_no), shown_line(line).c_str());
            return false;
        }
        if (lines == 0) {
            num_col = n;
        } else if (n != num_col) {
            sv_printf(cn, "! WRONG number of cols. Expected %d found %d in line %lld\n! '%s'\n",
                      num_col, n, static_cast<long long>(line_no), shown_line(line).c_str());
            return false;
        }
        // Line counts become nx or ny, which are int, and the casts below rely on this limit.
        if (++lines > std::numeric_limits<int>::max()) {
            sv_printf(cn, "! ERROR: ascii file '%s' has too many lines\n", name);
            return false;
        }
    }
    if (lines == 0) {
        sv_printf(cn, "! Read error or unexpected EOF. Found no data lines\n");
        return false;
    }
    // The check has consumed the whole stream, so it goes back to the top to agree with cur_line =
    // 0; the first read seeks from there.
    std::rewind(s.fp.get());
    s.num_col = num_col;
    s.cur_line = 0;
    // The shape follows from the file alone in this layout, and sizes given by the user are not
    // looked at. A file of 100 data lines with 3 columns becomes 100x3x1.
    if (vy) {
        s.layout = TextLayout::columns;
        s.nx = static_cast<int>(lines);
        s.ny = num_col;
        s.nt = 1;
    } else if (num_col == 1) {
        s.layout = TextLayout::one_column;
        if (!shape_of_count(cn, lines, given, nx, ny, nt, s)) return false;
    } else {
        s.layout = TextLayout::rows;
        if (given >= 1 && nx != num_col) {
            sv_printf(cn, "! ERROR: nx (%d) must match number of cols (%d)\n", nx, num_col);
            return false;
        }
        if (!sizes_positive(cn, given, nx, ny, nt)) return false;
        std::int64_t rows = lines, frames = 1;
        if (given == 2) {
            rows = ny;
            // The division rounds down and the product test below catches a remainder: 12 lines
            // with ny = 4 give 3 frames, while 13 lines also give 3, and 4 * 3 = 12 does not
            // match. sizes_positive has run before, so ny is not 0.
            frames = lines / ny;
        } else if (given >= 3) {
            rows = ny;
            frames = nt;
        }
        if (rows * frames != lines) {
            print_size_failure(cn, num_col, rows, frames, std::int64_t{num_col} * lines);
            return false;
        }
        s.nx = num_col;
        s.ny = static_cast<int>(rows);
        s.nt = static_cast<int>(frames);
    }
    s.kind = FileKind::ascii;
    s.description = std::string("ASCII FILE '") + name + "'";
    return true;
}

// Opens a raw file of 32-bit words into slot `s`.
bool open_raw(int cn, FileSlot &s, const char *name, bool is_float, int given, int nx, int ny,
              int nt) {
    std::string why;
    // The slot takes over the descriptor here, so the failures further down can simply return:
    // unif_file_open closes it through free_slot.
    s.fd = ko::open_regular_file(name, why).release();
    if (s.fd < 0) {
        sv_printf(cn, "! Cannot open raw file '%s': %s\n", name, why.c_str());
        return false;
    }
    struct stat st {};
    if (::fstat(s.fd, &st) != 0 || st.st_size > std::numeric_limits<std::int32_t>::max()) {
        sv_printf(cn, "! Cannot lseek file '%s'\n", name);
        return false;
    }
    // A trailing partial word is ignored.
    if (!shape_of_count(cn, st.st_size / 4, given, nx, ny, nt, s)) return false;
    s.kind = is_float ? FileKind::raw_float : FileKind::raw_long;
    s.data_type = is_float ? UNIF_FLOAT : UNIF_LONG;
    s.description = std::string("RAW FILE '") + name + "'";
    return true;
}

// Closes a slot's file by its kind; false (after a line on `err`) for a
// slot that holds no file.
bool close_slot(FileSlot &s, int cn) {
    switch (s.kind) {
    case FileKind::det:
    case FileKind::ascii:
    case FileKind::raw_long:
    case FileKind::raw_float:
        free_slot(s);
        return true;
    case FileKind::free:
        break;
    }
    if (cn >= 0)
        sv_printf(cn, "! Cannot close file type %d\n", static_cast<int>(s.kind));
    else
        std::fprintf(stderr, "! Cannot close file type %d\n", static_cast<int>(s.kind));
    return false;
}

} // namespace

// Completes the sizes that were not given and accepts the result only if it accounts for exactly
// `count` elements. `out` is set on failure too, limited to the int range, because the caller
// prints it as the shape that was tried.
bool file_shape_of_count(std::int64_t count, int given, int nx, int ny, int nt, FileShape &out) {
    std::int64_t a = count, b = 1, c = 1;
    switch (given) {
    case 0:
        // With no sizes given, a large square count is taken as a square image: 65536 becomes
        // 256x256x1. Counts up to 65535, and larger ones that are not square, become one row, so
        // 10000 gives 10000x1x1 and not 100x100.
        if (count > 65535) {
            const auto s = static_cast<std::int64_t>(std::llround(std::sqrt(double(count))));
            if (s * s == count) {
                a = s;
                b = s;
            }
        }
        break;
    case 1:
        a = nx;
        // The quotient is only a proposal. For nx = 100 a count of 1000 gives ny = 10 and passes;
        // 1050 also gives 10, but 1050 % 1000 is not 0, so the final test refuses it.
        b = nx > 0 ? count / nx : 0;
        break;
    case 2:
        a = nx;
        b = ny;
        c = nx > 0 && ny > 0 ? count / (std::int64_t{nx} * ny) : 0;
        break;
    default:
        a = nx;
        b = ny;
        c = nt;
        break;
    }
    auto clamp = [](std::int64_t v) {
        return static_cast<int>(std::min<std::int64_t>(v, std::numeric_limits<int>::max()));
    };
    out = {clamp(a), clamp(b), clamp(c)};
    // Each factor is below 2^31, so the product of the first two cannot
    // overflow; the third is checked by division.
    if (a <= 0 || b <= 0 || c <= 0 || a > std::numeric_limits<int>::max() ||
        b > std::numeric_limits<int>::max() || c > std::numeric_limits<int>::max())
        return false;
    const std::int64_t ab = a * b;
    return ab <= count && count % ab == 0 && count / ab == c;
}

// Takes the first free slot, lets the opener for the format fill it and registers it as a unified
// handle. Returns the handle, or -1 after a message, with the slot free again. The sizes in the
// request do not apply to det files, whose header has its own.
int unif_file_open(int cn, const FileOpenRequest &r) {
    int path = -1;
    for (int i = 0; i < FILE_SLOTS && path < 0; ++i)
        if (path_desc[static_cast<std::size_t>(i)].kind == FileKind::free) path = i;
    if (path < 0) {
        sv_printf(cn, "! Sorry, no more FILE paths available\n");
        return -1;
    }
    const char *name = r.name ? r.name : "";
    const int given = std::clamp(r.given, 0, 3), nx = r.nx, ny = r.ny, nt = r.nt;
    FileSlot &s = path_desc[static_cast<std::size_t>(path)];
    bool ok = false;
    unif_read_fn read = nullptr;
    if (r.format == FileFormat::det) {
        ok = open_det(cn, s, name);
        read = detfile_read;
    } else if (r.format == FileFormat::ascii || r.format == FileFormat::ascii_vy) {
        // Must be set before the handle is made and, unlike for the other formats, comes from the
        // request: text does not say which precision is wanted. open_text leaves it untouched.
        s.data_type = r.doubles ? UNIF_DOUBLE : UNIF_FLOAT;
        ok = open_text(cn, s, name, r.format == FileFormat::ascii_vy, given, nx, ny, nt);
        if (ok)
            read = s.layout == TextLayout::one_column ? ascii1_read
                   : s.layout == TextLayout::rows     ? ascii2_read
                                                      : ascii3_read;
    } else {
        ok = open_raw(cn, s, name, r.format == FileFormat::raw_float, given, nx, ny, nt);
        read = raw_read;
    }
    if (!ok) {
        free_slot(s);
        return -1;
    }
    if (s.kind != FileKind::det) sv_printf(cn, "# Setting size = %dx%dx%d\n", s.nx, s.ny, s.nt);
    const int handle =
        unified_open(cn, path, static_cast<unsigned>(s.nx), static_cast<unsigned>(s.ny),
                     static_cast<unsigned>(s.nt), s.data_type, s.description.c_str(), read,
                     unif_file_close, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (handle < 0) {
        sv_printf(cn, "! Unified open returned error\n");
        free_slot(s);
        return -1;
    }
    return handle;
}

// Closes a file on behalf of a session. Path and record are fetched first, since they are needed
// after or just before the handle is given up.
int unif_file_close_handle(int cn, int handle) {
    const int path = unif_handle2path(handle);
    const _unif_open_tbl *rec = unif_get_handle(handle);
    if (path < 0 || path >= FILE_SLOTS || !rec) {
        sv_printf(cn, "! FILE close passed invalid local path\n");
        return -1;
    }
    // A path number alone proves nothing, because handles of other sources may use the same small
    // numbers for their own tables. Without this test, closing such a handle could close an
    // unrelated file slot.
    if (rec->destroy != unif_file_close || !is_file_read(rec->read)) {
        sv_printf(cn, "! Handle %d is not a file handle\n", handle);
        return -1;
    }
    // The handle goes first: a read in progress on a worker thread ends
    // before the file is closed under it.
    unified_close(handle);
    if (!close_slot(path_desc[static_cast<std::size_t>(path)], cn)) return -1;
    return 0;
}

// The destroy function registered with every file handle. It is given no session to write to, so
// it passes -1 to close_slot, which sends its message to stderr.
void unif_file_close(int path, int) {
    FileSlot *s = slot_of(path);
    if (!s) {
        std::fprintf(stderr, "! FILE close passed invalid local path\n");
        return;
    }
    close_slot(*s, -1);
}

int file_slots_in_use() {
    int n = 0;
    for (const FileSlot &s : path_desc)
        if (s.kind != FileKind::free) ++n;
    return n;
}
