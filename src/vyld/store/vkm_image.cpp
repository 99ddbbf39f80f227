// VKM header files and their data files as images.

#include "vyld/store/vkm_image.h"

#include "common/user_file.h"

#include "vyld/forms/file_chooser.h"
#include "vyld/frame/program.h"
#include "vyld/store/file_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// Reads a VKM header, opens the data files it lists and presents each time frame as an image whose
// values are read on demand. vkm_open derives the header's name from the given one,
// read_vkm_header fills the table of data files through header_lines, and vkm_defimg creates one
// image per frame. The frames of a file made in one call share a descriptor, counted in fd_users,
// and vkmfile_discard gives up one use at a time. vkmfile_getfloat later seeks to the frame and
// fills the image's window.
constexpr std::size_t kMaxLine = 99;

// How many frame images use each data file's descriptor; the last closes it.
std::map<int, int> fd_users;

// Drops one use and closes the descriptor with the last: three frames need three calls. A
// descriptor not in the map is ignored, which covers the -1 left by vkmfile_discard.
void release_fd(int fd) {
    auto it = fd_users.find(fd);
    if (it == fd_users.end()) return;
    if (--it->second <= 0) {
        fd_users.erase(it);
        ::close(fd);
    }
}

// The text after the last '/' or '\\'.
const char *base_name(const char *path) {
    // A path without a separator is returned whole, and one ending in a separator gives an empty
    // name. The result points into the path, so it lives only as long as that does.
    const char *b = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

// The lines of a header file, read in pieces of at most 100 bytes.  A line
// ends with CR LF, LF CR, CR or LF, and the first line also with CR CR LF.
class header_lines {
  public:
    // The descriptor is only borrowed; the caller closes it.
    explicit header_lines(int fd) : fd_(fd) {}
    // 1 with a line, 0 at the end, -1 for a line longer than 99 characters,
    // -2 for a read error.
    int next(std::string &line) {
        // Each round either returns or reads one more piece. Text left after a line end stays in
        // buf_ for the next call.
        for (;;) {
            const std::size_t end = buf_.find_first_of("\r\n");
            if (end != std::string::npos) {
                if (end > kMaxLine) return -1;
                // Enough text to see the whole line end.
                if (buf_.size() < end + 3 && !eof_) {
                    if (!fill()) return -2;
                    continue;
                }
                line = buf_.substr(0, end);
                std::size_t n = 1;
                const char c = buf_[end];
                // At the end of the file there may be no byte after the line end; 0 then matches
                // neither pair, so a single byte is removed.
                const char d = end + 1 < buf_.size() ? buf_[end + 1] : 0;
                if (first_ && buf_.compare(end, 3, "\r\r\n") == 0)
                    n = 3;
                else if ((c == '\r' && d == '\n') || (c == '\n' && d == '\r'))
                    n = 2;
                // For "AB", CR, LF, "CD" the end is at 2 and n is 2, which leaves "CD". Two LF in
                // a row count as two line ends, so an empty line is returned between them.
                buf_.erase(0, end + n);
                first_ = false;
                return 1;
            }
            if (buf_.size() > kMaxLine) return -1;
            if (eof_) {
                if (buf_.empty()) return 0;
                // A last line without a line end is still delivered; the call after it finds the
                // buffer empty and returns 0.
                line.swap(buf_);
                buf_.clear();
                first_ = false;
                return 1;
            }
            if (!fill()) return -2;
        }
    }

  private:
    // Appends one piece to buf_. An interrupted read is repeated, and reading nothing sets eof_
    // but still counts as success, so next() can deliver what is left.
    bool fill() {
        char piece[100];
        for (;;) {
            const ssize_t r = ::read(fd_, piece, sizeof piece);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r == 0) eof_ = true;
            buf_.append(piece, static_cast<std::size_t>(r));
            return true;
        }
    }
    int fd_;
    std::string buf_;
    bool eof_ = false;
    bool first_ = true;
};

// Ten integers separated by blanks.
bool read_indicators(const std::string &line, vkm_image &d) {
    // The values are gathered here first, so d stays untouched if any of the ten is missing or
    // does not fit 32 bits. Text after the tenth number is ignored.
    int v[10];
    const char *p = line.c_str();
    for (int &x : v) {
        char *end = nullptr;
        // strtol reports overflow through errno but does not clear it on success, so an old ERANGE
        // would otherwise refuse a good number.
        errno = 0;
        const long n = std::strtol(p, &end, 10);
        if (end == p || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
        x = static_cast<int>(n);
        p = end;
    }
    d.num_x = v[0];
    d.num_y = v[1];
    d.num_t = v[2];
    d.endian = v[3];
    d.ind5 = v[4];
    d.ind6 = v[5];
    d.ind7 = v[6];
    d.ind8 = v[7];
    d.ind9 = v[8];
    d.more = v[9];
    return true;
}

// Cuts the text to room - 1 characters and always terminates it: a room of 81 keeps 80. The room
// must be at least 1, or the subtraction wraps round.
void copy_text(char *dst, std::size_t room, const std::string &src) {
    const std::size_t n = std::min(src.size(), room - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

DFloat *vkmfile_getfloat(IMAGE *img, Coord x, Coord y, Coord num) {
    if (img->image_type != IMG_TYPE_VKM) {
        std::printf("FILE_VKM code asked to read image type %d\n", img->image_type);
        return nullptr;
    }
    // The offset counts values within one frame: with num_x = 512, the point (3,2) is 1027. It is
    // formed in 64 bits and checked, because new_fltreg is given an int.
    const std::int64_t off = x + std::int64_t{img->num_x} * y;
    if (off < 0 || off > INT32_MAX) return nullptr;
    DFloat *out = nullptr;
    // Only a result of 1 calls for reading the file; with another result, out is returned as it
    // was set.
    if (new_fltreg(img, static_cast<int>(off), num, glob_maxbuff, &out) != 1) return out;
    const auto &v = img->img_priv.vkm_file;
    // The file position is the values of all earlier frames plus the window's start, at four bytes
    // each. For 4 by 3 frames, tf = 2 and float_base = 5 this is (24 + 5) * 4 = 116. The 64-bit
    // factor comes first so the product does not overflow an int.
    const off_t at =
        static_cast<off_t>((std::int64_t{img->num_x} * img->num_y * img->tf + img->float_base) * 4);
    if (::lseek(v.fd, at, SEEK_SET) < 0) {
        std::printf("Error seeking VKM file. Code = %d\n", errno);
        img_invalidate_windows(img);
        return nullptr;
    }
    const int want = img->float_size * 4;
    const int got = read_wrapped(v.fd, img->float_ptr, want);
    if (got != want) {
        std::printf("Error reading file.\n");
        if (got < 0)
            std::printf("Error code = %d\n", -got);
        else
            std::printf("Read only %d bytes when expecting %d\n", got, want);
        // The buffer may be partly filled, so the windows are invalidated to keep a later call
        // from taking it for data.
        img_invalidate_windows(img);
        return nullptr;
    }
    // The whole window is swapped in place just after it is read. Later requests served from the
    // window must not swap it again.
    if (v.byte_swap) vy_bswap(img->float_ptr, img->float_ptr, img->float_size);
    return out;
}

int vkmfile_update(IMAGE *) {
    return 0;
}

// Gives up this frame's use of the shared descriptor. Setting it to -1 makes a repeated discard
// harmless to the other frames.
int vkmfile_discard(IMAGE *img) {
    release_fd(img->img_priv.vkm_file.fd);
    img->img_priv.vkm_file.fd = -1;
    return 0;
}

void set_vkm_labels(IMAGE *img, const char *file) {
    // The sixth character of the file name chooses the labels: abc002.xyz gives '2'. A shorter
    // name falls to the general labels. These depend on disp_type, so it must be set before this
    // call.
    const char kind = std::strlen(file) > 5 ? file[5] : 0;
    if (kind == '2') {
        img_set_text(img->x_label, "Time Frame");
        img_set_text(img->y_label, "Calib. Chan");
        img_set_text(img->z_label, "Scaler Value");
    } else if (kind == '4') {
        img_set_text(img->x_label, "Time Frame");
        img_set_text(img->y_label, "Dead/Live");
        img_set_text(img->z_label, "Time Duration");
    } else {
        img_set_text(img->x_label, "X");
        img_set_text(img->y_label, img->disp_type == 3 ? "T" : "Y");
        img_set_text(img->z_label, "Counts");
    }
}

} // namespace

int read_vkm_header(const char *fname, VKM_HEADER *h, int, int) {
    std::string why;
    const int fd = ko::open_regular_file(fname, why).release();
    if (fd < 0) {
        std::fprintf(stderr, "Cannot open VKM header file %s\n", fname);
        return -1;
    }
    h->num_dfile = 0;
    // -1 means that no data file of that kind was listed. The other values are indices into dfile.
    h->saxs_dfile = h->cal_dfile = h->waxs_dfile = h->time_dfile = -1;
    header_lines lines(fd);
    std::string line;
    int lineno = 0, r = 0;
    while ((r = lines.next(line)) == 1) {
        ++lineno;
        std::printf("Processing VKM header file line '%s'\n", line.c_str());
        if (lineno == 1) {
            copy_text(h->text1, 81, line);
            continue;
        }
        if (lineno == 2) {
            copy_text(h->text2, 81, line);
            continue;
        }
        const int k = (lineno - 3) / 2;
        if ((lineno - 3) % 2 == 0) {
            if (k >= VKM_MAX_DFILES) {
                std::fprintf(stderr, "Too many data files in VKM header file %s\n", fname);
                ::close(fd);
                return -1;
            }
            if (!read_indicators(line, h->dfile[k])) {
                std::fprintf(stderr, "Cannot process VKM indicator line '%s'\n from file '%s'\n",
                             line.c_str(), fname);
                ::close(fd);
                return -1;
            }
            continue;
        }
        copy_text(h->dfile[k].name, VKM_NAME_LEN, line);
        // An entry counts only once its name has been read, so indicators without a name at the
        // end of the file are left out.
        h->num_dfile = k + 1;
        if (h->dfile[k].more == 0) break;
    }
    ::close(fd);
    if (r == -2) {
        std::fprintf(stderr, "Error reading VKM header file %s, errno=%d\n", fname, errno);
        return -1;
    }
    // The order matches the digits 1 to 4 tested below. A name such as abc003.xyz sets waxs_dfile,
    // and if two names have the same digit the later one stands.
    int *const special[] = {&h->saxs_dfile, &h->cal_dfile, &h->waxs_dfile, &h->time_dfile};
    for (int i = 0; i < h->num_dfile; ++i) {
        const char *n = h->dfile[i].name;
        if (std::strlen(n) < 6 || n[3] != '0' || n[4] != '0' || n[5] < '1' || n[5] > '4') continue;
        *special[n[5] - '1'] = i;
    }
    std::fflush(stdout);
    return 0;
}

int vkm_defimg(const char *full_name, int num_x, int num_y, int num_t, int intel_order) {
    std::string why;
    const int fd = ko::open_regular_file(full_name, why).release();
    if (fd < 0) {
        std::fprintf(stderr, "Error opening file %s\n", full_name);
        std::fprintf(stderr, "Errno = %d\n", errno);
        return -1;
    }
    // One frame must not hold more values than an int can count, since window offsets and sizes
    // are ints. The number of frames is outside this limit, because file positions are worked out
    // in 64 bits.
    if (num_x < 1 || num_y < 1 || num_t < 1 || std::int64_t{num_x} * num_y > INT32_MAX) {
        std::fprintf(stderr, "Invalid shape (%d, %d, %d) for VKM data file %s\n", num_x, num_y,
                     num_t, full_name);
        ::close(fd);
        return -1;
    }
    // Creates an entry with a count of zero. If it is still zero at the end, because every frame
    // was already open or the first could not be created, done() closes the descriptor.
    fd_users[fd] += 0;
    const std::string path = full_name;
    const std::string file = base_name(full_name);
    const bool several = num_t > 1;
    bool reported = false;
    int first = -1;
    IMAGE *prev = nullptr;
    auto done = [&](int result) {
        if (fd_users[fd] == 0) {
            fd_users.erase(fd);
            ::close(fd);
        }
        std::fflush(stdout);
        return result;
    };
    for (int t = 0; t < num_t; ++t) {
        IMAGE *img = search_for_file(full_name, IMG_TYPE_VKM, t);
        if (img) {
            if (!reported) std::printf("Already opened file '%s' frame %d\n", full_name, t);
            reported = true;
        } else {
            img = img_create();
            if (!img) return done(-1);
            // Data in Intel order is used as read; otherwise byte_swap is set and vkmfile_getfloat
            // swaps each window. The use is counted per new frame, to match the release on
            // discard.
            img->img_priv.vkm_file = {fd, intel_order == 0 ? 1 : 0};
            ++fd_users[fd];
            save_file_details(full_name, img);
            img->image_type = IMG_TYPE_VKM;
            img->data_type = 3;
            img->num_x = num_x;
            img->num_y = num_y;
            img->tf = t;
            img->inc_type = 2;
            img->version = 0;
            img->data_ptr = nullptr;
            // A series of frames, or a square one, gets display type 1 with its true proportions:
            // 512 by 256 gives an aspect of 0.5. A single frame of another shape gets type 3.
            if (several || num_x == num_y) {
                img->disp_type = 1;
                img->aspect = static_cast<double>(num_y) / num_x;
            } else {
                img->disp_type = 3;
                img->aspect = -1.0;
            }
            set_vkm_labels(img, file.c_str());
            img->getfloat = vkmfile_getfloat;
            img->getintusr = img->getintsys = img->getintonb = img_float2int;
            img->update = vkmfile_update;
            img->discard = vkmfile_discard;
            const std::string shown = path.size() > 80 ? file : path;
            std::string title, stitle;
            if (several) {
                title = shown + " : TF=" + std::to_string(t);
                stitle = file + ":" + std::to_string(t);
            } else {
                title = path.size() > 80 ? "TF" : path;
                stitle = file;
            }
            img_set_text(img->title, title.c_str(), title.size() + 1);
            img_set_text(img->stitle, stitle.c_str(), stitle.size() + 1);
        }
        // Frames already open are linked in again along with the new ones, so the chain runs from
        // frame 0 to the last whichever call created them. The frame just handled ends the chain
        // with -1 until the next one is attached.
        if (first < 0) first = img->inum;
        img->inum_tf0 = first;
        img->next_inum = -1;
        if (prev) prev->next_inum = img->inum;
        prev = img;
    }
    return done(first);
}

int vkm_open(const char *name, MainWin *, int display) {
    const char *file = base_name(name);
    if (std::strlen(file) != 10) {
        std::fprintf(stderr, "name '%s' does not appear to be as Valid VKM file name\n", name);
        return -1;
    }
    for (int i = 3; i < 6; ++i) {
        if (file[i] < '0' || file[i] > '9') {
            std::fprintf(stderr, "name '%s' does not appear to be as Valid VKm file name\n", name);
            return -1;
        }
    }
    // The place of the three digits is counted in the full path, so they can be exchanged without
    // touching the folder. /d/abc123.xyz gives 6 and the header path /d/abc000.xyz.
    const std::size_t digits_at = static_cast<std::size_t>(file - name) + 3;
    const std::string kept(file + 3, 3);
    std::string header_path = name;
    header_path.replace(digits_at, 3, "000");
    std::unique_ptr<VKM_HEADER> header(new (std::nothrow) VKM_HEADER{});
    if (!header) {
        std::fprintf(stderr, "Cannot malloc space for VKM HEADER .. Sorry\n");
        return -1;
    }
    if (read_vkm_header(header_path.c_str(), header.get(), 0, 0) != 0) {
        std::fprintf(stderr, "Cannot read VKM header file '%s'\n", header_path.c_str());
        return -1;
    }
    std::printf("Opening images for VKM header '%s'\n", header_path.c_str());
    const int code = display & 0xffff;
    for (int i = 0; i < header->num_dfile; ++i) {
        const vkm_image &d = header->dfile[i];
        if (std::strlen(d.name) < 6) continue;
        // A name given with 000 opens all the listed data files; other digits open only the
        // entries that carry the same three.
        if (kept != "000" && kept.compare(0, 3, d.name + 3, 3) != 0) continue;
        std::string path = header_path;
        // Only the three digits are taken from the listed name. The folder and the rest come from
        // the header's path, so the data files are looked for beside the header.
        path.replace(digits_at, 3, d.name + 3, 3);
        const int inum = vkm_defimg(path.c_str(), d.num_x, d.num_y, d.num_t, d.endian == 1);
        // A file that cannot be opened is passed over and the rest are still tried. A code of zero
        // opens the images without showing them.
        if (inum < 0 || code <= 0) continue;
        const IMAGE *img = get_image(inum);
        // inum is the first frame, so a series is shown from frame 0. Images of fewer than five
        // rows are drawn as curves whatever the code.
        if (img->num_y < 5 || code == 1)
            show_graph(inum, -1);
        else
            show_image2d(inum, 1, 1, nullptr);
    }
    std::fflush(stdout);
    return 0;
}

int vkm_open_command(MainWin *mwp) {
    char name[FNAME_MAX] = {};
    const int r = get_fname(nullptr, name, mwp);
    if (r < 0) return -1;
    // The chooser's result goes on as the display code, of which vkm_open uses the lower 16 bits.
    return vkm_open(name, mwp, r);
}
