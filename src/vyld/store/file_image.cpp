// Raw and ASCII files as images, and what the file sources share.

#include "vyld/store/file_image.h"

#include "common/user_file.h"

#include "vyld/drawing/drawing.h"
#include "vyld/forms/file_chooser.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/program.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A line of the standard input holding what `parse` accepts; false at its
// end (or a read error): the question is abandoned.
template <class Parse> bool ask_stdin(Parse parse) {
    for (;;) {
        char line[1025] = {};
        const int n = readln(0, line, 1024);
        if (n <= 0) return false;
        // At most 1024 bytes are read into 1025, which leaves room for this terminator.
        line[n] = 0;
        if (parse(line)) return true;
        std::fprintf(stderr, "\nInvalid input. Please try again\n");
    }
}

void set_labels(IMAGE *img) {
    img_set_text(img->x_label, "X");
    img_set_text(img->y_label, "Y");
    img_set_text(img->z_label, "Counts");
}

// The text after the last '/' or '\\'.
const char *base_name(const char *path) {
    // The result points into `path` and lives no longer than it; a path ending in a slash gives an
    // empty name.
    const char *b = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

// Used by raw and ASCII images alike: dropping the windows makes the next request read the file
// again.
int file_update(IMAGE *img) {
    img_invalidate_windows(img);
    return 0;
}

// ---- Raw files.

DLong *file_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    // A raw file has no header and its 4-byte values are used in the byte order they have, so
    // element n is at byte 4n.
    if (img->image_type != IMG_TYPE_RAW_FILE) {
        std::printf("FILE code asked to read image type %d\n", img->image_type);
        return nullptr;
    }
    const std::int64_t off = x + std::int64_t{img->num_x} * y;
    if (off < 0 || off > INT32_MAX) return nullptr;
    DLong *out = nullptr;
    // Any result but 1 means that there is nothing to read: `out` is already the answer.
    if (new_region(img, static_cast<int>(off), num, glob_maxbuff, &out) != 1) return out;
    // Widened before the multiplication, since element 600000000 lies at byte 2400000000, beyond a
    // 32-bit int.
    const off_t at = static_cast<off_t>(img->int_base) * 4;
    std::printf("Seeking address 0x%X\n", static_cast<unsigned>(at));
    if (::lseek(img->img_priv.file.fd, at, SEEK_SET) < 0) {
        std::printf("Error seeking file. Code = %d\n", errno);
        img_invalidate_windows(img);
        return nullptr;
    }
    std::printf("Reading from path %d\n", img->img_priv.file.fd);
    const int want = img->int_size * 4;
    const int got = read_wrapped(img->img_priv.file.fd, img->int_ptr, want);
    // A short read fails as a whole. This is also what happens to a window past the end of a file
    // that the user accepted although it is smaller than the image.
    if (got != want) {
        std::printf("Error reading file.\n");
        if (got < 0)
            std::printf("Error code = %d\n", -got);
        else
            std::printf("Read only %d bytes when expecting %d\n", got, want);
        // Without this the window would count as loaded, and the next request would get its unread
        // contents.
        img_invalidate_windows(img);
        return nullptr;
    }
    return out;
}

int file_discard(IMAGE *img) {
    if (img->img_priv.file.fd >= 0) ::close(img->img_priv.file.fd);
    // Marks the descriptor as closed, so that a second discard cannot close a number that has been
    // reused since.
    img->img_priv.file.fd = -1;
    return 0;
}

// ---- ASCII files.

// A comment: empty, '#', blank, or starting with a letter.
bool comment_line(const char *line) {
    if (line[0] == 0 || line[0] == '\n' || line[0] == '#') return true;
    const char *p = line;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    // Lines such as "nan" or "inf" start with a letter and so count as comments too. The cast is
    // needed because isalpha is undefined for negative char values.
    return *p == 0 || std::isalpha(static_cast<unsigned char>(*p));
}

// Up to 50 numbers from the start of the line, as "%e" reads them.
int read_values(const char *line, std::vector<float> &values) {
    values.clear();
    const char *p = line;
    while (values.size() < 50) {
        char *end = nullptr;
        const float v = std::strtof(p, &end);
        // No progress means that the rest is not a number: "1.5 2 abc" gives two values, and "1,2"
        // gives one because the comma stops it.
        if (end == p) break;
        values.push_back(v);
        p = end;
    }
    return static_cast<int>(values.size());
}

// The next data line of the stream into line; false at the end or an error.
bool next_data_line(std::FILE *f, char (&line)[1024]) {
    // asc_defimg counts lines with the same comment_line test; the two must agree, or line numbers
    // here would not match the image's size.
    while (std::fgets(line, sizeof line, f))
        if (!comment_line(line)) return true;
    return false;
}

// Text lines cannot be sought by number. A one-column file is read on from the line where the last
// request stopped, while a file with several columns is read from the start for each new window.
DFloat *asc_getfloat(IMAGE *img, Coord x, Coord y, Coord num) {
    if (img->image_type != IMG_TYPE_ASCII) {
        std::printf("ASCII FILE code asked to read image type %d\n", img->image_type);
        return nullptr;
    }
    const std::int64_t off = x + std::int64_t{img->num_x} * y;
    if (off < 0 || off > INT32_MAX) return nullptr;
    DFloat *out = nullptr;
    if (new_fltreg(img, static_cast<int>(off), num, glob_maxbuff, &out) != 1) return out;
    auto &st = img->img_priv.file;
    std::FILE *f = st.stream;
    char line[1024];
    std::vector<float> values;
    const int base = img->float_base, size = img->float_size;
    // Every way out on error rewinds the stream and zeroes cur_line together, as the next request
    // relies on their agreement. The format always gets two strings, the given one and the title;
    // "%.0s" swallows the second.
    auto fail = [&](const char *format, const char *a) {
        std::printf(format, a, img->title);
        img_invalidate_windows(img);
        std::rewind(f);
        st.cur_line = 0;
        return nullptr;
    };
    if (st.num_col == 1) {
        // cur_line is the number of data lines already consumed. At 500, a window from 800 skips
        // 300 lines, but one from 300 has to start again at the top.
        if (st.cur_line > base) {
            std::rewind(f);
            st.cur_line = 0;
        }
        while (st.cur_line < base) {
            if (!next_data_line(f, line))
                return fail("Error seeking ascii file %s%.0s\n", img->title);
            ++st.cur_line;
        }
        for (int i = 0; i < size; ++i) {
            if (!next_data_line(f, line))
                return fail("Error reading ascii file %s%.0s\n", img->title);
            if (read_values(line, values) < 1)
                return fail(" Error read line %s from file %s\n", line);
            img->float_ptr[i] = values[0];
            ++st.cur_line;
        }
        return out;
    }
    std::rewind(f);
    st.cur_line = 0;
    int stored = 0;
    for (int l = 0; l < img->num_x && next_data_line(f, line); ++l) {
        if (read_values(line, values) < st.num_col)
            return fail("Cannot read number %s, image %s\n", line);
        for (int c = 0; c < st.num_col; ++c) {
            const std::int64_t o = l + std::int64_t{img->num_x} * c;
            if (o >= base && o < base + size) {
                img->float_ptr[o - base] = values[static_cast<std::size_t>(c)];
                ++stored;
            }
        }
    }
    std::rewind(f);
    // Fewer lines than were counted at opening would leave gaps in the window, so it is refused.
    if (stored < size) return fail("Error reading ascii file %s%.0s\n", img->title);
    return out;
}

DLong *asc_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    const std::int64_t off = x + std::int64_t{img->num_x} * y;
    if (off < 0 || off > INT32_MAX) return nullptr;
    DLong *out = nullptr;
    // Asks for a window of just `num` elements instead of glob_maxbuff, because the loop below
    // fills no more than that.
    if (new_region(img, static_cast<int>(off), num, num, &out) != 1) return out;
    // The integers are made from the image's own float values, which may in turn read the file.
    const DFloat *in = img->getfloat(img, x, y, num);
    if (!in) {
        img_invalidate_windows(img);
        return nullptr;
    }
    // Scaled in double before the conversion: 1.5 with a factor of 100 and an offset of 10 gives
    // 160.
    for (int i = 0; i < num; ++i)
        out[i] = float_to_dlong(static_cast<double>(in[i]) * img->float2i_m + img->float2i_c);
    return out;
}

int asc_discard(IMAGE *img) {
    if (img->image_type != IMG_TYPE_ASCII) {
        std::printf("ASCCI File discard called for image of type %d\n", img->image_type);
        return 1;
    }
    std::FILE *f = img->img_priv.file.stream;
    // Cleared before closing, so that a second discard finds no stream and returns 0.
    img->img_priv.file.stream = nullptr;
    return f && std::fclose(f) != 0 ? 1 : 0;
}

} // namespace

// ---- Shared.

std::uint32_t vy_swab_val(std::uint32_t w) {
    // Reverses the four bytes: 0x11223344 becomes 0x44332211.
    return (w >> 24) | ((w >> 8) & 0xff00) | ((w << 8) & 0xff0000) | (w << 24);
}

// Each word is copied out before it is written back, so src and dst may be the same buffer, as the
// det reader uses it; the memcpy calls also allow unaligned data.
int vy_bswap(const void *src, void *dst, int count) {
    const auto *s = static_cast<const unsigned char *>(src);
    auto *d = static_cast<unsigned char *>(dst);
    for (int i = 0; i < count; ++i) {
        std::uint32_t w;
        std::memcpy(&w, s + 4 * i, 4);
        w = vy_swab_val(w);
        std::memcpy(d + 4 * i, &w, 4);
    }
    return count;
}

int vy_bswap16(const void *src, void *dst, int count) {
    const auto *s = static_cast<const unsigned char *>(src);
    auto *d = static_cast<unsigned char *>(dst);
    for (int i = 0; i < count; ++i) {
        // Both bytes are taken before either is written, which lets the swap work in place.
        const unsigned char a = s[2 * i], b = s[2 * i + 1];
        d[2 * i] = b;
        d[2 * i + 1] = a;
    }
    return count;
}

// Goes on after partial reads and interrupted calls. Gives the number of bytes read, less than n
// only when the file ended, or a negative error number; callers tell a short file from an error by
// the sign.
int read_wrapped(int fd, void *buffer, int n) {
    int done = 0;
    while (done < n) {
        const ssize_t r =
            ::read(fd, static_cast<char *>(buffer) + done, static_cast<std::size_t>(n - done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            std::printf("Error seeking file. Code = %d\n", errno);
            return -errno;
        }
        if (r == 0) break;
        done += static_cast<int>(r);
    }
    return done;
}

// Compares device and inode, not names, so another path or a link to an open file finds its image.
// When the file cannot be examined the result is null, and the caller's own open reports the
// error.
IMAGE *search_for_file(const char *name, int type, int tf) {
    struct stat st {};
    if (::stat(name, &st) != 0) return nullptr;
    for (IMAGE *img : images)
        if (img && img->image_type == type && img->tf == tf && img->file_dev == st.st_dev &&
            img->file_ino == st.st_ino)
            return img;
    return nullptr;
}

// The identity kept here is what search_for_file compares. The callers in the file sources go on
// even when it fails.
int save_file_details(const char *name, IMAGE *img) {
    struct stat st {};
    if (::stat(name, &st) != 0) {
        std::printf("Cannot stat file %s, errno=%d\n", name, errno);
        return -1;
    }
    img->file_dev = st.st_dev;
    img->file_ino = st.st_ino;
    return 0;
}

int delete_file_details(IMAGE *) {
    return 0;
}

int display_file(int inum, int num_d) {
    IMAGE *img = get_image(inum);
    if (!img) {
        std::printf("Nothing to display\n");
        return -1;
    }
    // A single row is shown as a graph whatever was asked; for other images a 1 in the low 16 bits
    // of num_d chooses the graph.
    if (img->num_y == 1 || (num_d & 0xffff) == 1) return show_graph(inum, -1);
    return show_image2d(inum, 1, 1, nullptr);
}

int get_size(int *xs, int *ys) {
    // The two tables run in parallel: entries 0 to 5 are square, 6 to 14 give only the width, and
    // 15 asks on the terminal. A new size needs a place in both, and the limits 6 and 15 below
    // adjusted.
    static const char *const sizes[] = {
        "256x256", "512x512", "1024x1024", "2048x2048", "4096x4096", "8192x8192",
        "256x?",   "512x?",   "514x?",     "1024x?",    "2048x?",    "4096x?",
        "8192x?",  "16384x?", "32768x?",   "Other",     nullptr};
    static const int widths[] = {256, 512,  1024, 2048, 4096, 8192,  256,  512,
                                 514, 1024, 2048, 4096, 8192, 16384, 32768};
    const int k = pick_list(0, _ACmaxY - ACstartY - 26, "SELECT IMAGE SIZE", sizes, 0, nullptr);
    if (k < 0) return 1;
    if (k < 15) {
        *xs = widths[k];
        *ys = k < 6 ? widths[k] : -1;
        return 0;
    }
    std::printf("Enter X size  Y size : ");
    std::fflush(stdout);
    return ask_stdin([&](const char *line) { return std::sscanf(line, "%d %d", xs, ys) == 2; }) ? 0
                                                                                                : 1;
}

// ---- Raw files.

int file_defimg(MainWin *, const char *name, int type, int nx, int ny) {
    if (IMAGE *old = search_for_file(name, IMG_TYPE_RAW_FILE, 0)) {
        std::printf("Already opened file '%s'\n", name);
        return old->inum;
    }
    std::string why;
    // release() hands the bare descriptor over, so each early return below must close it until the
    // image holds it.
    const int fd = ko::open_regular_file(name, why).release();
    if (fd < 0) {
        std::fprintf(stderr, "Error opening file %s\n", name);
        std::fprintf(stderr, "Errno = %d\n", errno);
        return -1;
    }
    std::printf("Path opened = %d\n", fd);
    // The position this leaves does not matter, as file_getint seeks before each read.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::printf("Found size=%d\n", static_cast<int>(size));
    // Must come before the height is worked out, which divides by nx.
    if (nx <= 0) {
        std::fprintf(stderr, "Invalid row width %d for file %s\n", nx, name);
        ::close(fd);
        return -1;
    }
    // A negative height means as many whole rows as the file has: 1000000 bytes at a width of 512
    // give 488 rows, and the 576 bytes left over lead to the question below.
    if (ny < 0) ny = static_cast<int>(size / (std::int64_t{nx} * 4));
    // A file without one whole row makes no image.
    if (ny < 1) {
        std::fprintf(stderr, "File %s holds no whole row of %d values\n", name, nx);
        ::close(fd);
        return -1;
    }
    if (std::int64_t{nx} * ny * 4 != size) {
        const int answer = dialog_box(nullptr, "  YES  ", "  NO  ", nullptr, nullptr,
                                      "File size = %d bytes != image (%d, %d)\n Display Anyway?\n",
                                      static_cast<int>(size), nx, ny);
        // Only answer 0 goes on; any other one abandons the file.
        if (answer != 0) {
            ::close(fd);
            return -1;
        }
    }
    IMAGE *img = img_create();
    if (!img) {
        ::close(fd);
        return -1;
    }
    // From here the image owns the descriptor, and file_discard closes it.
    img->img_priv.file = {fd, nullptr, 0, 1};
    save_file_details(name, img);
    std::printf("Setting size = %dx%d\n", nx, ny);
    img->image_type = IMG_TYPE_RAW_FILE;
    img->data_type = type;
    img->disp_type = ny == 1 ? 3 : 1;
    img->num_x = nx;
    img->num_y = ny;
    img->inc_type = 2;
    img->version = 0;
    img->data_ptr = nullptr;
    set_labels(img);
    img->getintusr = img->getintsys = img->getintonb = file_getint;
    img->getfloat = img_int2flt;
    img->update = file_update;
    img->discard = file_discard;
    std::snprintf(img->title, sizeof img->title, "FILE = %.72s", name);
    img_set_text(img->stitle, base_name(name));
    img->aspect = static_cast<double>(ny) / nx;
    return img->inum;
}

// Asks for the name, then for the size, and gives 1 when either is abandoned. The height may come
// back as -1, which file_defimg replaces by the number of whole rows.
int file_long(MainWin *mwp) {
    char name[FNAME_MAX] = {};
    const int r = get_fname(".dat", name, mwp);
    if (r < 0) return 1;
    int xs = 0, ys = 0;
    if (get_size(&xs, &ys) != 0) return 1;
    const int inum = file_defimg(mwp, name, 1, xs, ys);
    if (inum >= 0 && r > 0) return display_file(inum, r);
    return inum;
}

// ---- ASCII files.

int asc_defimg(const char *name, int reclen) {
    if (IMAGE *old = search_for_file(name, IMG_TYPE_ASCII, 0)) {
        std::printf("Already opened file '%s'\n", name);
        return old->inum;
    }
    std::string why;
    std::FILE *f = ko::fopen_regular_file(name, why);
    if (!f) {
        std::fprintf(stderr, "Error opening file %s\n", name);
        std::fprintf(stderr, "Errno = %d\n", errno);
        return -1;
    }
    std::printf("Opened file %s\n", name);
    IMAGE *img = img_create();
    if (!img) {
        std::fclose(f);
        return -1;
    }
    img->image_type = IMG_TYPE_ASCII;
    img->img_priv.file = {-1, f, 0, 0};
    // Set together with the stream before the file is scanned, so that the failures below can
    // leave the clean-up to img_discard.
    img->discard = asc_discard;
    save_file_details(name, img);
    set_labels(img);
    std::snprintf(img->title, sizeof img->title, "FILE = %.72s", name);
    img_set_text(img->stitle, base_name(img->title));
    auto failed = [&] {
        img_discard(img->inum);
        return -1;
    };

    char line[1024];
    std::vector<float> values;
    int num_lines = 0, num_col = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (comment_line(line)) continue;
        const int n = read_values(line, values);
        if (num_lines == 0) {
            if (n == 0) {
                std::printf("Cannot understand line %s of file %s\n", line, name);
                return failed();
            }
            // The first data line fixes the number of columns; a later line with another count
            // refuses the file.
            num_col = n;
        } else if (n != num_col) {
            std::printf("Incorrect number of cols in line %s, expected %d\n", line, num_col);
            return failed();
        }
        ++num_lines;
    }
    // Refusing a file without data lines also keeps the width, a divisor below, from being zero.
    if (std::ferror(f) || num_lines == 0) {
        std::printf("Error reading/seeking ascii file %s\n", name);
        return failed();
    }
    // The scan left the stream at the end, while cur_line is 0; asc_getfloat needs the two to
    // match.
    std::rewind(f);
    std::printf("Reading file shows that num_lines = %d, num_cols = %d\n", num_lines, num_col);
    img->img_priv.file.num_col = num_col;

    int nx = num_lines, ny = num_col;
    // Several columns make one image row each, so 100 lines of 3 numbers give 100 x 3. For a
    // single column, reclen 0 keeps one long row, a positive value is the row length, and a
    // negative one asks the user.
    if (num_col == 1 && reclen != 0) {
        int r = reclen;
        if (reclen <= 0) {
            std::printf("Calling picklist, 'How to interpret file'\n");
            std::fflush(stdout);
            static const char *const ways[] = {"Treat as one 1d graph", "Others", nullptr};
            const int k = pick_list(0, 0, "How to interpret file", ways, 0, nullptr);
            if (k < 0) return failed();
            if (k == 0) r = num_lines;
            if (k == 1) {
                std::printf("Enter number of pixels per row of image:");
                std::fflush(stdout);
                if (!ask_stdin(
                        [&](const char *l) { return std::sscanf(l, "%d", &r) == 1 && r > 0; }))
                    return failed();
            }
        }
        nx = r;
        // Values after the last whole row are left out: 1000 lines at 300 per row give 3 rows. A
        // row longer than the file gives 0 rows and is refused.
        ny = num_lines / r;
        if (num_lines % r != 0)
            std::printf("Warning: File does not contain integer number of rows\n");
        if (ny < 1) return failed();
    }
    img->num_x = nx;
    img->num_y = ny;
    img->data_type = 3;
    img->disp_type = 3;
    img->inc_type = 2;
    img->data_ptr = nullptr;
    // Floats are the native kind here; the integer readers are built on top of this one.
    img->getfloat = asc_getfloat;
    img->getintusr = img->getintsys = img->getintonb = asc_getint;
    img->update = file_update;
    img->aspect = static_cast<double>(ny) / nx;
    std::printf("asc_defimg:Returning image number %d\n", img->inum);
    std::fflush(stdout);
    return img->inum;
}

int file_ascii(MainWin *mwp) {
    char name[FNAME_MAX] = {};
    const int r = get_fname(".asc", name, mwp);
    if (r < 0) return 1;
    // The -1 has the user asked how to lay out a file of one column; files with more columns bring
    // no question.
    const int i = asc_defimg(name, -1);
    if (i >= 0 && r > 0) return display_file(i, r);
    std::printf("file_ascii: Defined image number %d, i=%d\n", i, i);
    return 0;
}
