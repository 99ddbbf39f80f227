// Raw long and ASCII image files, locally or by FTP.

#include "common/exact_number.h"
#include "common/user_file.h"
#include "files/file_io.h"
#include "files/ftp.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/store/mod_image.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

int password_ok = 0;

namespace {

constexpr int kBlock = 32768;
constexpr std::size_t kRemotePathMax = 199;

// The output of one writer: a local file or an FTP data connection.  A
// local file takes the old one's place only in commit(); close() gives it up.
struct output {
    int fd = -1;
    FTP *ftp = nullptr;
    ko::replacement_file file;
    void close() {
        if (ftp) {
            ftpCloseData(ftp);
            ftpClose(ftp);
            ftp = nullptr;
        } else {
            file.discard();
        }
        fd = -1;
    }
    // The output is whole: false (errno set) when a local file cannot be
    // completed.
    bool commit() {
        if (ftp) {
            close();
            return true;
        }
        fd = -1;
        return file.commit();
    }
    // A local file of `outname`: false after the error line.
    bool open_local() {
        file = ko::replacement_file(outname);
        fd = file.fd();
        if (fd >= 0) return true;
        std::printf("Can't open file %s. Error code %d: %s\n", outname, errno, file.why().c_str());
        return false;
    }
};

// Opens the FTP store of outname in the given type; false after ftperror.
bool open_ftp(output &out, bool binary) {
    if (std::strlen(outname) > kRemotePathMax) {
        std::printf("Remote path '%s' is longer than %zu characters\n", outname, kRemotePathMax);
        return false;
    }
    out.ftp = ftpOpen(ftp_host);
    if (!out.ftp) {
        ftperror(nullptr);
        return false;
    }
    bool ok = ftpAuth(out.ftp, ftp_user, ftp_passwd) == 0;
    if (ok) {
        password_ok = 1;
        ok = (binary ? ftpSetBinary(out.ftp) : ftpSetAscii(out.ftp)) == 0 &&
             ftpOpenData(out.ftp, outname, "w") == 0;
    }
    if (!ok) {
        ftperror(out.ftp);
        out.ftp = nullptr;
        return false;
    }
    out.fd = out.ftp->dsock;
    return true;
}

// The values of a float or double image as doubles: a double image keeps
// every digit.
bool read_values(IMAGE *img, int x, int y, int n, double *out) {
    if (img->data_type == 4 || (img->data_type == 1 && img->getdouble))
        return img_read_doubles(img, x, y, n, out);
    const DFloat *d = img->getfloat(img, x, y, n);
    if (!d) return false;
    std::copy(d, d + n, out);
    return true;
}

// A value as the text that reads back as the same float (a float image) or
// double; values that are not finite as "nan", "inf" or "-inf".
std::string value_text(const IMAGE *img, double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return ko::exact_text(v, img->data_type == 2 || img->data_type == 3);
}

} // namespace

int ftperror(FTP *ftp) {
    std::printf("FTP error: %s, errno=0x%08X\n", ftpErrorMessage(ftpGetError()),
                static_cast<unsigned>(errno));
    ftpSetError(0);
    if (ftp) ftpClose(ftp);
    return -1;
}

int output_long(int inum, int x1, int y1, int x2, int y2, int use_ftp) {
    output out;
    if (use_ftp) {
        if (!open_ftp(out, true)) return -1;
    } else {
        if (!out.open_local()) return -1;
    }
    IMAGE *img = get_image(inum);
    if (!refresh_for_write(img)) {
        out.close();
        return -1;
    }
    const image_in_use pin(img);
    const write_region r = order_region(img, x1, y1, x2, y2);
    // The 32-bit words of a run: an unsigned module's words as they are
    // (its integer read would stop them at the signed range).  Other
    // images of 32-bit integers, fixed-point modules among them, are
    // written as their integer read gives them.
    WordBuffers kept;
    auto run_of = [&](Coord x, Coord y, int n) { return img_read_words(img, x, y, n, kept); };
    auto put = [&](const DLong *data, std::int64_t count, const char *message) {
        const std::string_view bytes{reinterpret_cast<const char *>(data),
                                     static_cast<std::size_t>(count) * sizeof(DLong)};
        // A local FIFO or device is written within its stall bound.
        if (data && (out.ftp ? ko::files::write_all(out.fd, bytes)
                             : out.file.write(bytes.data(), bytes.size())))
            return true;
        std::fprintf(stderr, message, errno);
        out.close();
        return false;
    };
    if (r.width() == img->num_x) {
        // Whole rows: one run, moved in blocks.
        std::int64_t off = std::int64_t{r.y1} * img->num_x;
        std::int64_t left = std::int64_t{r.width()} * r.height();
        while (left > 0) {
            const int n = left > kBlock ? kBlock : static_cast<int>(left);
            const DLong *d = run_of(static_cast<Coord>(off % img->num_x),
                                    static_cast<Coord>(off / img->num_x), n);
            if (!put(d, n,
                     left > kBlock ? "ERROR writing file, errno =%d\n"
                                   : "ERROR writing file. Errno = %d\n"))
                return -1;
            off += n;
            left -= n;
        }
    } else {
        for (int y = r.y1; y <= r.y2; ++y)
            if (!put(run_of(r.x1, y, r.width()), r.width(), "ERROR writing file, errno =%d\n"))
                return -1;
    }
    if (!out.commit()) {
        std::printf("ERROR writing file %s: %s\n", outname, out.file.why().c_str());
        return -1;
    }
    std::printf("Finished writing data\n");
    return 0;
}

int output_ascii(int inum, int x1, int y1, int x2, int y2, int use_ftp, int options) {
    output out;
    std::FILE *f = nullptr;
    if (use_ftp) {
        if (!open_ftp(out, false)) return -1;
        const int copy = ::dup(out.fd);
        f = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
        if (!f) {
            if (copy >= 0) ::close(copy);
            std::printf("Can't open file %s. Error code %d.\n", outname, errno);
            out.close();
            return 1;
        }
    } else {
        if (!out.open_local()) return 1;
        f = out.file.stream();
        if (!f) {
            std::printf("Can't open file %s. Error code %d: %s\n", outname, errno,
                        out.file.why().c_str());
            return 1;
        }
    }
    // Gives the output up; a local stream belongs to out.file.
    auto finish = [&] {
        if (out.ftp) std::fclose(f);
        out.close();
    };
    IMAGE *img = get_image(inum);
    if (!refresh_for_write(img)) {
        finish();
        return -1;
    }
    const image_in_use pin(img);
    const write_region r = order_region(img, x1, y1, x2, y2);
    // Integers a signed word cannot hold (an unsigned module's) are read
    // as doubles.
    const bool ints = img->data_type == 1 && !img->getdouble;
    const bool excel = options == 1;
    const int maxcol = excel ? 16384 : 10;
    if (excel) std::fprintf(f, "# %s\n", img->title);
    if (options == 2) {
        std::fprintf(f, "# Title  : %s\n", img->title);
        std::fprintf(f, "# X_label: %s\n", img->x_label);
        std::fprintf(f, "# Y_label: %s\n", img->y_label);
        std::fprintf(f, "# Size   : %d, %d\n", img->num_x, img->num_y);
    }
    std::vector<double> values; // one row of a float or double image
    if (r.height() > 1 && r.height() <= maxcol) {
        // Column layout: one line per x with the values of every row.
        const char sep = excel ? '\t' : ' ';
        for (int x = r.x1; x <= r.x2; ++x) {
            if (excel) std::fprintf(f, "%d\t", x);
            for (int y = r.y1; y <= r.y2; ++y) {
                const char end = y == r.y2 ? '\n' : sep;
                if (ints) {
                    const DLong *d = img->getintusr(img, x, y, 1);
                    if (!d) {
                        std::printf("Error getting data\n");
                        finish();
                        return 1;
                    }
                    std::fprintf(f, "%d%c", *d, end);
                } else {
                    double d = 0;
                    if (!read_values(img, x, y, 1, &d)) {
                        std::printf("Error getting data\n");
                        finish();
                        return 1;
                    }
                    std::fprintf(f, "%s%c", value_text(img, d).c_str(), end);
                }
            }
        }
    } else {
        // Row layout: one line per value.
        for (int y = r.y1; y <= r.y2; ++y) {
            const DLong *di = ints ? img->getintusr(img, r.x1, y, r.width()) : nullptr;
            if (!ints) values.resize(static_cast<std::size_t>(r.width()));
            if (!di && (ints || !read_values(img, r.x1, y, r.width(), values.data()))) {
                // The write failed: the old file stays, nothing partial.
                std::printf("Error getting data\n");
                finish();
                return 1;
            }
            for (int i = 0; i < r.width(); ++i) {
                if (excel) std::fprintf(f, "%d\t", i);
                if (ints)
                    std::fprintf(f, "%d\n", di[i]);
                else
                    std::fprintf(f, "%s\n",
                                 value_text(img, values[static_cast<std::size_t>(i)]).c_str());
            }
        }
    }
    std::fflush(f);
    if (std::ferror(f)) {
        const int err = errno;
        std::fprintf(stderr, "ERROR writing file %s, errno =%d: %s\n", outname, err,
                     ko::user_file_detail::reason(err));
        finish();
        return 1;
    }
    if (out.ftp) std::fclose(f);
    if (!out.commit()) {
        std::fprintf(stderr, "ERROR writing file %s, errno =%d: %s\n", outname, errno,
                     out.file.why().c_str());
        return 1;
    }
    std::printf("Finished writing data\n");
    return 0;
}
