// Det file library: header parsing and composition, region reads and
// writes with byte-order swapping and element conversion.

#include "files/detfile.h"

#include "common/user_file.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <sys/types.h>

// Reads and writes image files made of a fixed-size text header followed by raw elements, row by
// row and frame by frame. Opening for reading parses the header into a DETFILE at once. For
// writing, the caller sets sizes and type first, and the header goes out before the first data or,
// without data, at close. Region calls check the area, seek to it, and swap or convert between the
// file's type and the caller's. They share filepos, the known stream position, where -1 means
// unknown and forces a seek.
static_assert(std::endian::native == std::endian::little,
              "det files name little-endian data as the host's own order");

namespace {

constexpr std::array<const char *, DET_NUM_TYPE_NAMES> kTypeNames{
    "(none)",          "INTEL_IEEEFLOAT",    "INTEL_INT32",    "INTEL_IEEEDOUBLE",
    "INTEL_UINT16",    "INTEL_INT16",        "(unknown)",      "(unknown)",
    "(unknown)",       "(unknown)",          "(unknown)",      "(unknown)",
    "(unknown)",       "(unknown)",          "(unknown)",      "(unknown)",
    "(unknown)",       "MOTOROLA_IEEEFLOAT", "MOTOROLA_INT32", "MOTOROLA_IEEEDOUBLE",
    "MOTOROLA_UINT16", "MOTOROLA_INT16"};

// Indexed by the same codes as kTypeNames, so the two tables must change together. Codes without a
// real type count as 1 byte.
constexpr std::array<int, DET_NUM_TYPE_NAMES> kTypeSizes{1, 4, 4, 8, 2, 2, 1, 1, 1, 1, 1,
                                                         1, 1, 1, 1, 1, 1, 4, 4, 8, 2, 2};

constexpr std::string_view kNote = "Note: Raw data starts at offset 2048 in the file.";

// Base types of the low four bits.
enum Base { B_FLOAT = 1, B_INT32 = 2, B_DOUBLE = 3, B_UINT16 = 4, B_INT16 = 5 };

// Drops the byte-order bit, so 18 (MOTOROLA_INT32) and 2 (INTEL_INT32) both give B_INT32.
int base_of(int type) {
    return type & DET_BASE_MASK;
}
bool big_endian(int type) {
    return (type & DET_MOTOROLA_BIT) != 0;
}
bool known_base(int base) {
    return base >= B_FLOAT && base <= B_INT16;
}
bool is_16bit(int base) {
    return base == B_UINT16 || base == B_INT16;
}
// True when elements of `from` must be converted to be elements of `to`.
bool needs_conversion(int from, int to) {
    // The two 16-bit types pass their bits through unchanged, so an unsigned 65535 arrives as -1
    // in a signed buffer. A type outside the five bases is not converted either.
    int a = base_of(from), b = base_of(to);
    if (a == b || (is_16bit(a) && is_16bit(b))) return false;
    return known_base(a) && known_base(b);
}

// Swaps in place by giving the same buffer as source and destination. Other sizes are left alone,
// since single bytes have no order.
void swap_by_size(void *buf, std::size_t n, int size) {
    switch (size) {
    case 2:
        det_bswap2(buf, buf, n);
        break;
    case 4:
        det_bswap(buf, buf, n);
        break;
    case 8:
        det_bswap8(buf, buf, n);
        break;
    default:
        break;
    }
}

// Truncation toward zero to a 32-bit integer; values outside its range
// saturate and NaN gives 0, so no input leads to undefined behaviour.
std::int32_t trunc_to_int32(double v) {
    // NaN must go first: it compares false with both limits and would reach the cast.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// One element of a base type, as a double (float sources) or an integer.
struct Value {
    // Tells which of d and i holds the element; the other is 0. The 64-bit i takes unsigned 16-bit
    // and signed 32-bit values without loss.
    bool floating;
    double d;
    std::int64_t i;
};

// Expects host byte order; memcpy lets p be unaligned. The default case means B_INT16, because
// conversion is started only after needs_conversion has found both bases known.
Value load(const unsigned char *p, int base) {
    switch (base) {
    case B_FLOAT: {
        float f;
        std::memcpy(&f, p, 4);
        return {true, f, 0};
    }
    case B_DOUBLE: {
        double d;
        std::memcpy(&d, p, 8);
        return {true, d, 0};
    }
    case B_INT32: {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return {false, 0, v};
    }
    case B_UINT16: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return {false, 0, v};
    }
    default: {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return {false, 0, v};
    }
    }
}

void store(unsigned char *p, int base, const Value &v) {
    switch (base) {
    case B_FLOAT: {
        float f = v.floating ? static_cast<float>(v.d) : static_cast<float>(v.i);
        std::memcpy(p, &f, 4);
        break;
    }
    case B_DOUBLE: {
        double d = v.floating ? v.d : static_cast<double>(v.i);
        std::memcpy(p, &d, 8);
        break;
    }
    default: {
        std::int32_t i = v.floating ? trunc_to_int32(v.d) : static_cast<std::int32_t>(v.i);
        if (base == B_INT32) {
            std::memcpy(p, &i, 4);
        } else {
            // 16-bit targets keep the low half of the 32-bit value and so wrap where 32-bit ones
            // saturate: 70000.0 is stored as 4464.
            auto low = static_cast<std::uint16_t>(static_cast<std::uint32_t>(i) & 0xffffu);
            std::memcpy(p, &low, 2);
        }
        break;
    }
    }
}

// Converts n host-order elements in place; widening runs from the last
// element to the first so that it works in one buffer.
void convert_in_place(unsigned char *buf, std::size_t n, int from_type, int to_type) {
    // The buffer must have room for n elements of the wider type. Byte order is not looked at, so
    // callers swap before and after as needed.
    int fb = base_of(from_type), tb = base_of(to_type);
    std::size_t fs = static_cast<std::size_t>(det_size_of(fb));
    std::size_t ts = static_cast<std::size_t>(det_size_of(tb));
    if (ts > fs) {
        // From INT16 to double, element 2 is read at byte 4 and written at byte 16, beyond
        // everything still to be read. Going upward, element 0 would overwrite elements 1 to 3.
        for (std::size_t k = n; k-- > 0;) store(buf + k * ts, tb, load(buf + k * fs, fb));
    } else {
        // The target is no wider than the source here, so each element lands at or before the
        // place it was read from and later ones stay intact.
        for (std::size_t k = 0; k < n; ++k) store(buf + k * ts, tb, load(buf + k * fs, fb));
    }
}

// base-10 integer as the header's numbers are read: leading blanks, an
// optional sign, digits, trailing text ignored; no digits gives 0.  Values
// outside int give nullopt.
std::optional<int> parse_int(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        v = v * 10 + (s[i] - '0');
        // Stops before v can overflow, however many digits follow. One past INT_MAX is let through
        // for the sake of -2147483648; the check after the sign refuses it when positive.
        if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (neg) v = -v;
    if (v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
}

double parse_double(const std::string &s) {
    return std::strtod(s.c_str(), nullptr);
}

// Matches a name in all upper or all lower case; mixed case, or text after the name, gives
// DET_NONE. The code returned is the index in kTypeNames and so carries the byte order too.
int parse_type(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    s.remove_prefix(i);
    for (int code = 1; code < DET_NUM_TYPE_NAMES; ++code) {
        std::string_view name = kTypeNames[static_cast<std::size_t>(code)];
        if (name.front() == '(') continue;
        if (s == name) return code;
        std::string lower(name);
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (s == lower) return code;
    }
    return DET_NONE;
}

bool key_is(std::string_view label, std::string_view lower, std::string_view upper) {
    return label == lower || label == upper;
}

enum class LineResult { more, end, bad };

// Files one header line into its field. A repeated key overwrites the earlier value, except for
// comments, which add up to their limit. A key in mixed case, such as Numx, is not recognised and
// goes to the unknown tags.
LineResult parse_line(DETFILE &d, std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != '=' && !std::isspace(static_cast<unsigned char>(line[j])))
        ++j;
    // The label ends at a blank or '=', so "NUMX = 5" gives the label NUMX and the value " 5",
    // whose blank parse_int skips. An overlong label is cut, not refused.
    std::string_view label = line.substr(i, std::min<std::size_t>(j - i, DET_MAX_LABEL));
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        // Just a line without '=' can end the header; "END=1" is filed as an unknown tag.
        if (label == "END" || label == "end") return LineResult::end;
        // The empty optional lets det_build_header and det_dump_header tell a bare label from one
        // with an empty value. Entries past the limit are dropped without an error.
        if (d.unknown.size() < DET_MAX_UNKNOWN) d.unknown.push_back({std::string(label), {}});
        return LineResult::more;
    }
    std::string value(line.substr(eq + 1, DET_MAX_VALUE));
    if (key_is(label, "numx", "NUMX") || key_is(label, "numy", "NUMY") ||
        key_is(label, "numt", "NUMT")) {
        // A size that does not fit an int makes the whole header bad, whereas a value without
        // digits is taken as 0.
        auto v = parse_int(value);
        if (!v) {
            std::fprintf(stderr, "detfile: %.*s=%s is out of range.\n",
                         static_cast<int>(label.size()), label.data(), value.c_str());
            return LineResult::bad;
        }
        (label[3] == 'x' || label[3] == 'X'   ? d.width
         : label[3] == 'y' || label[3] == 'Y' ? d.height
                                              : d.num_t) = *v;
    } else if (key_is(label, "aspect", "ASPECT")) {
        d.aspect = parse_double(value);
    } else if (key_is(label, "datatype", "DATATYPE")) {
        d.data_type = parse_type(value);
    } else if (key_is(label, "date", "DATE")) {
        d.date = value;
    } else if (key_is(label, "time", "TIME")) {
        d.time = value;
    } else if (key_is(label, "x_lab", "X_LAB")) {
        d.x_lab = value;
    } else if (key_is(label, "y_lab", "Y_LAB")) {
        d.y_lab = value;
    } else if (key_is(label, "z_lab", "Z_LAB")) {
        d.z_lab = value;
    } else if (key_is(label, "title", "TITLE")) {
        d.title = value;
    } else if (key_is(label, "comment", "COMMENT")) {
        if (d.comment.size() < DET_MAX_COMMENTS) d.comment.push_back(value);
    } else if (d.unknown.size() < DET_MAX_UNKNOWN) {
        d.unknown.push_back({std::string(label), value});
    }
    return LineResult::more;
}

// Walks the header as lines ended by CR, LF or CRLF, after checking that a line end follows the
// magic. Success depends on finding an end line, and whatever comes after that line is not parsed.
bool read_header(DETFILE &d) {
    const char *h = d.header.data();
    constexpr std::size_t N = DET_HEADER_SIZE;
    if (std::memcmp(h, DET_MAGIC.data(), DET_MAGIC.size()) != 0) {
        std::fprintf(stderr, "detfile: Not a QMDGIFF format file (magic incorrect).\n");
        return false;
    }
    std::size_t pos = DET_MAGIC.size();
    if (h[pos] == '\r') {
        ++pos;
        if (h[pos] == '\n') ++pos;
    } else if (h[pos] == '\n') {
        ++pos;
    } else {
        std::fprintf(stderr, "detfile: Extra rubbish after QMDGIFF magic identifier.\n");
        return false;
    }
    while (pos < N) {
        std::size_t end = pos;
        while (end < N && h[end] != '\r' && h[end] != '\n' && h[end] != '\0') ++end;
        if (end == N) break;              // line runs past the header
        if (h[end] == '\0') return false; // text ends before END
        std::string_view line(h + pos, end - pos);
        pos = end + 1;
        // Takes CRLF as one line end. Otherwise the LF would count as an empty line and be stored
        // as an unknown tag with an empty label.
        if (h[end] == '\r' && pos < N && h[pos] == '\n') ++pos;
        switch (parse_line(d, line)) {
        case LineResult::end:
            return true;
        case LineResult::bad:
            return false;
        case LineResult::more:
            break;
        }
    }
    std::fprintf(stderr, "detfile: no 'end' found in header.\n");
    return false;
}

// Sizes taken from a header must describe an addressable file: no negative
// size, and the byte count must fit a 64-bit file offset.
bool sane_sizes(const DETFILE &d) {
    // Zero sizes pass; region_ok then accepts no region. With the product checked here, data_pos
    // cannot overflow for a position inside the image.
    if (d.width < 0 || d.height < 0 || d.num_t < 0 || det_data_bytes(&d) < 0) {
        std::fprintf(stderr, "detfile: invalid image size (%d,%d,%d) in header.\n", d.width,
                     d.height, d.num_t);
        return false;
    }
    return true;
}

// Skips fseeko when the stream is already there, so data taken in order works even on a stream
// that cannot seek, such as a pipe. After a failed seek the position is unknown, and -1 makes the
// next call seek again.
bool seek_to(DETFILE &d, std::int64_t pos) {
    if (d.filepos == pos) return true;
    if (fseeko(d.fp, static_cast<off_t>(pos), SEEK_SET) != 0) {
        d.filepos = -1;
        return false;
    }
    d.filepos = static_cast<long>(pos);
    return true;
}

// The region check of reads and writes, in 64 bits so that no sum wraps.
bool region_ok(const DETFILE &d, int x, int y, int t, int width, int height, int num_t) {
    std::int64_t X = x, Y = y, T = t, W = width, H = height, NT = num_t;
    // num_t may be 0, which the callers treat as nothing to do, but width and height must be at
    // least 1. The start must lie inside the image even for an empty request.
    bool ok = X >= 0 && Y >= 0 && T >= 0 && W >= 1 && H >= 1 && NT >= 0 && X < d.width &&
              Y < d.height && T < d.num_t && X + W <= d.width && Y + H <= d.height &&
              T + NT <= d.num_t;
    if (!ok) {
        std::fprintf(
            stderr,
            "detfile: image size (%d,%d, %d), requested area (%d,%d,%d)-(%lld,%lld,%lld).\n",
            d.width, d.height, d.num_t, x, y, t, static_cast<long long>(X + W - 1),
            static_cast<long long>(Y + H - 1), static_cast<long long>(T + NT - 1));
    }
    return ok;
}

// x runs fastest, then y, then t. In a 10 by 4 image of INT16, element (3, 2, 1) has index (1 * 4
// + 2) * 10 + 3 = 63 and lies 126 bytes after the header. The 64-bit parameters keep the products
// from wrapping at int size.
std::int64_t data_pos(const DETFILE &d, std::int64_t x, std::int64_t y, std::int64_t t) {
    return DET_HEADER_SIZE + ((t * d.height + y) * d.width + x) * det_size_of(d.data_type);
}

// Composes the header text, starting with the magic line. line and bare append without a check, so
// the room must be tested first, as number and text do.
class HeaderText {
  public:
    HeaderText() {
        text_.reserve(DET_HEADER_SIZE);
        text_.append(DET_MAGIC).append("\r\n");
    }
    std::size_t size() const { return text_.size(); }
    const std::string &str() const { return text_; }
    void line(std::string_view key, std::string_view value) {
        text_.append(key).append("=").append(value).append("\r\n");
    }
    void bare(std::string_view label) { text_.append(label).append("\r\n"); }
    bool fits(std::string_view key, std::string_view value) const {
        // The 8 is '=' and CRLF for this line plus the five bytes of the END line that must still
        // follow.
        return text_.size() + key.size() + value.size() + 8 <= DET_HEADER_SIZE;
    }
    // An entry that does not fit is reported and left out, and the build goes on; a shorter one
    // after it may still fit.
    void number(const char *key, int v) {
        std::string s = std::to_string(v);
        if (fits(key, s)) {
            line(key, s);
        } else {
            std::fprintf(stderr, "detfile: %s=%d not written (header too long).\n", key, v);
        }
    }
    void text(std::string_view key, std::string_view value) {
        if (fits(key, value)) {
            line(key, value);
        } else {
            std::fprintf(stderr, "detfile: \"%.*s=%.*s\" not written (header too long).\n",
                         static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
                         value.data());
        }
    }
    void optional_text(std::string_view key, const std::optional<std::string> &value) {
        if (value) text(key, *value);
    }

  private:
    std::string text_;
};

} // namespace

int det_size_of(int data_type) {
    // Local types come straight from callers, so the range is tested before indexing.
    if (data_type < 0 || data_type >= DET_NUM_TYPE_NAMES) return 1;
    return kTypeSizes[static_cast<std::size_t>(data_type)];
}

const char *det_type_name(int data_type) {
    if (data_type < 0 || data_type >= DET_NUM_TYPE_NAMES) return "(unknown)";
    return kTypeNames[static_cast<std::size_t>(data_type)];
}

// Gives -1 for null, negative or overflowing sizes, while 0 is the valid answer for an empty
// image.
std::int64_t det_data_bytes(const DETFILE *det) {
    if (!det || det->width < 0 || det->height < 0 || det->num_t < 0) return -1;
    std::int64_t bytes = 0;
    // Multiplies step by step, since a wrapped product could look like a small valid size. The
    // last condition leaves room for the header, so that header plus data still fits a signed
    // 64-bit position.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(det->width), det->height, &bytes) ||
        __builtin_mul_overflow(bytes, static_cast<std::int64_t>(det->num_t), &bytes) ||
        __builtin_mul_overflow(bytes, static_cast<std::int64_t>(det_size_of(det->data_type)),
                               &bytes) ||
        bytes > INT64_MAX - DET_HEADER_SIZE)
        return -1;
    return bytes;
}

namespace {

// Reverses the bytes of each of `n` elements of type T from `src` into `dst`.
template <class T> void swap_elements(void *dst, const void *src, std::size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    for (std::size_t k = 0; k < n; ++k) {
        T v;
        // Going through a local copy lets dst equal src, as in swap_by_size, and neither has to be
        // aligned.
        std::memcpy(&v, s + sizeof(T) * k, sizeof(T));
        if constexpr (sizeof(T) == 2)
            v = __builtin_bswap16(v);
        else if constexpr (sizeof(T) == 4)
            v = __builtin_bswap32(v);
        else
            v = __builtin_bswap64(v);
        std::memcpy(d + sizeof(T) * k, &v, sizeof(T));
    }
}

} // namespace

void det_bswap(void *dst, const void *src, std::size_t n) {
    swap_elements<std::uint32_t>(dst, src, n);
}

void det_bswap2(void *dst, const void *src, std::size_t n) {
    swap_elements<std::uint16_t>(dst, src, n);
}

void det_bswap8(void *dst, const void *src, std::size_t n) {
    swap_elements<std::uint64_t>(dst, src, n);
}

// Wraps a stream the caller has opened and leaves it open on failure. Reading takes the header at
// once, so the stream must stand at its start. A null stream is refused for reading, but for
// writing it gives a DETFILE that can build a header and takes no data.
DETFILE *det_fpopen(FILE *stream, const char *mode) {
    std::string_view m = mode ? mode : "";
    if (m != "r" && m != "rb" && m != "w" && m != "wb") {
        std::fprintf(stderr, "detfile: Invalid mode \"%s\" (must be r, w, r+).\n",
                     mode ? mode : "");
        return nullptr;
    }
    auto det = std::make_unique<DETFILE>();
    det->mode = m[0];
    det->fp = stream;
    if (det->mode == 'r') {
        if (!stream) {
            std::fprintf(stderr, " Cannot read from NULL file \n");
            return nullptr;
        }
        if (std::fread(det->header.data(), 1, det->header.size(), stream) != det->header.size())
            return nullptr;
        if (!read_header(*det) || !sane_sizes(*det)) return nullptr;
        // The stream now stands at the first element, so a read from (0, 0, 0) needs no seek.
        det->filepos = DET_HEADER_SIZE;
        det->header_state = DetHeaderState::hs_read;
    }
    return det.release();
}

DETFILE *det_open(const char *filename, const char *mode) {
    // Just the first letter counts, so "r+" opens for reading; klv3_det_open accepts single
    // letters only.
    if (!mode || (mode[0] != 'r' && mode[0] != 'w')) {
        std::fprintf(stderr, "Detfile now only supports modes r or w\n");
        return nullptr;
    }
    bool reading = mode[0] == 'r';
    if (!filename) return det_fpopen(nullptr, reading ? "r" : "w");
    // Read: a regular file only, refused without waiting otherwise; written
    // afresh as every output file is.
    std::string why;
    if (reading) {
        FILE *fp = ko::fopen_regular_file(filename, why, "rb");
        if (!fp) return nullptr;
        DETFILE *det = det_fpopen(fp, "rb");
        // det_fpopen does not close the stream when it fails, so that is done here.
        if (!det) std::fclose(fp);
        return det;
    }
    auto out = std::make_unique<ko::replacement_file>(filename);
    FILE *fp = out->stream("wb");
    if (!fp) return nullptr;
    DETFILE *det = det_fpopen(fp, "wb");
    // From here the DETFILE owns the output file, and det_close commits it. If det_fpopen failed,
    // `out` is destroyed uncommitted.
    if (det) det->replacing = std::move(out);
    return det;
}

DETFILE *klv3_det_open(const char *filename, const char *mode) {
    if (!mode || std::strlen(mode) != 1) {
        std::fprintf(stderr, "Detfile now only supports modes r or w\n");
        return nullptr;
    }
    return det_open(filename, mode);
}

void klv3_det_close(DETFILE *det) {
    det_close(det);
}

// Frees the DETFILE but neither closes the stream nor commits, so a file opened for writing with
// det_open must be ended with det_close.
int det_fpclose(DETFILE *det) {
    if (!det) return -1;
    std::unique_ptr<DETFILE> owner(det);
    int rc = 0;
    // Writes the header if no earlier call has done so, as for a file that got sizes and type but
    // no elements. When one of these fields is still 0, the header is skipped without an error.
    if (det->mode == 'w' && det->fp && det->width && det->height && det->data_type &&
        det->header_state != DetHeaderState::written) {
        if (det_write_header(det) != 0) rc = -1;
    }
    return rc;
}

int det_close(DETFILE *det) {
    if (!det) return -1;
    // The stream and the replacement are taken out first because det_fpclose frees det. That call
    // may still write the header, so it has to run before the commit or fclose.
    FILE *fp = det->fp;
    std::unique_ptr<ko::replacement_file> replacing = std::move(det->replacing);
    int rc = det_fpclose(det);
    if (replacing) {
        // Complete only when every write and the header reached the file.
        if (rc != 0 || std::ferror(fp) || !replacing->commit()) rc = -1;
        return rc;
    }
    // fclose flushes what is buffered, so a full disk may first show here and must count as a
    // failure. Output opened by det_open has returned above, since its stream belongs to
    // `replacing`.
    if (fp && std::fclose(fp) != 0) rc = -1;
    return rc;
}

// Lays the fields out as text in det->header without touching the stream. Sizes and type go first
// and unknown tags last, so when room runs short the early entries have taken theirs.
int det_build_header(DETFILE *det) {
    if (!det) return -1;
    if (det->mode == 'r') {
        std::fprintf(stderr, "detfile: Tried to write to a file opened for reading.\n");
        return -1;
    }
    // Clearing leaves zero bytes after the text instead of remains of a longer earlier header. If
    // the field check below fails, just the magic line is left.
    det->header.fill('\0');
    HeaderText h;
    std::memcpy(det->header.data(), h.str().data(), h.size());
    if (det->width <= 0 || det->height <= 0 || det->data_type == DET_NONE || det->num_t <= 0) {
        std::fprintf(stderr, "detfile: width, height, data_type fields must be set.\n");
        return -1;
    }
    h.number("NUMX", det->width);
    h.number("NUMY", det->height);
    h.number("NUMT", det->num_t);
    h.text("DATATYPE", det_type_name(det->data_type));
    char aspect[64];
    // %g keeps six significant digits: 1.23456789 is written as 1.23457.
    std::snprintf(aspect, sizeof aspect, "%g", det->aspect);
    if (h.fits("ASPECT", aspect)) {
        h.line("ASPECT", aspect);
    } else {
        std::fprintf(stderr, "detfile: %s=%g not written (header too long).\n", "ASPECT",
                     det->aspect);
    }
    h.optional_text("TITLE", det->title);
    h.optional_text("DATE", det->date);
    h.optional_text("TIME", det->time);
    h.optional_text("X_LAB", det->x_lab);
    h.optional_text("Y_LAB", det->y_lab);
    h.optional_text("Z_LAB", det->z_lab);
    for (const auto &c : det->comment) h.text("COMMENT", c);
    for (const auto &u : det->unknown) {
        if (u.value) {
            // The 7 is CRLF plus the five bytes of the END line; with no '=' it is one less than
            // in fits.
            h.text(u.label, *u.value);
        } else if (h.size() + u.label.size() + 7 <= DET_HEADER_SIZE) {
            h.bare(u.label);
        } else {
            std::fprintf(stderr, "detfile: %s not written (header too long).\n", u.label.c_str());
        }
    }
    // END with its CRLF takes 5 bytes, so 2043 is the largest size that still ends within 2048.
    // read_header refuses a header without it.
    if (h.size() < 2044) {
        h.bare("END");
    } else {
        std::fprintf(stderr, "detfile: ** warning ** 'END' record could not be written.\n");
    }
    // The note stands after END, where read_header has already stopped, so it serves human readers
    // only. It takes 51 bytes with its CRLF and ends at 2018 at the latest.
    if (h.size() <= 1967) h.bare(kNote);
    std::memcpy(det->header.data(), h.str().data(),
                std::min<std::size_t>(h.size(), DET_HEADER_SIZE));
    det->header_state = DetHeaderState::built;
    return 0;
}

int det_write_header(DETFILE *det) {
    if (!det) return -1;
    if (det->mode == 'r') {
        std::fprintf(stderr, "detfile: Tried to write to a file opened for reading.\n");
        return -1;
    }
    // A header already built is used as it is, so fields changed since then are missing unless
    // det_build_header is called again. One already written is built anew.
    if (det->header_state != DetHeaderState::built && det_build_header(det) != 0) return -1;
    // Without a stream the build alone counts as success, and the state stays built, not written.
    if (!det->fp) {
        std::fprintf(stderr, "detfile: Tried to write header for a dummy (fp == NULL) detfile\n");
        return 0;
    }
    if (det->filepos != 0) {
        // The format needs the header at offset 0: go back there.
        std::fprintf(stderr, "detfile: Tried to seek back, cannot in this version\n");
        if (fseeko(det->fp, 0, SEEK_SET) != 0) {
            det->filepos = -1;
            return -1;
        }
        det->filepos = 0;
    }
    if (std::fwrite(det->header.data(), det->header.size(), 1, det->fp) != 1) {
        det->filepos = -1;
        return -1;
    }
    // Data follows the header directly, so writing from (0, 0, 0) needs no seek. With the state
    // set to written, det_write3d and det_fpclose do not write the header again.
    det->filepos = DET_HEADER_SIZE;
    det->header_state = DetHeaderState::written;
    return 0;
}

// Sets the two fields only, so it must run before the header is built for them to reach the file.
// The day and month names and the time format follow the process locale.
int det_set_date_time(DETFILE *det) {
    if (!det) return -1;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, "%a %d %b %Y", &tm);
    det->date = std::string(buf, n);
    n = std::strftime(buf, sizeof buf, "%X", &tm);
    det->time = std::string(buf, n);
    return 0;
}

// Fills `data` with the region's rows packed end to end, so it must hold width * height * num_t
// elements of local_type. A failed read may leave it partly overwritten.
int det_read3d(DETFILE *det, int x, int y, int t, int width, int height, int num_t, void *data,
               int local_type) {
    if (!det || !data) return -1;
    if (det->mode != 'r' || !det->fp) {
        std::fprintf(stderr, "detfile: Tried to read from a file opened for writing.\n");
        return -1;
    }
    if (det_data_bytes(det) < 0 || !region_ok(*det, x, y, t, width, height, num_t)) return -1;
    int fsize = det_size_of(det->data_type), lsize = det_size_of(local_type);
    // The file's bytes are read straight into the caller's buffer and converted there, so local
    // elements must be at least as large. A double file cannot be read as float, for example.
    if (lsize < fsize) {
        std::fprintf(stderr,
                     "det_read3d: Cannot scale down data size on read; File type=%d=%s, size=%d, "
                     "Local_type=%d=%s, size=%d\n",
                     det->data_type, det_type_name(det->data_type), fsize, local_type,
                     det_type_name(local_type), lsize);
        return -1;
    }
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                              static_cast<std::size_t>(num_t);
    if (count == 0) return 0;
    auto *buf = static_cast<unsigned char *>(data);
    // Whole rows of one frame, or whole frames, form one run in the file and take a single read.
    // With partial height and several frames there are gaps between the frames.
    if (width == det->width && (num_t == 1 || height == det->height)) {
        std::int64_t pos = data_pos(*det, x, y, t);
        std::size_t bytes = count * static_cast<std::size_t>(fsize);
        if (!seek_to(*det, pos)) {
            std::fprintf(stderr, "fseek(..,%lld,%d) returns error in det_read (full lines)\n",
                         static_cast<long long>(pos), 0);
            return -1;
        }
        // Asking for one item of `bytes` bytes makes a short read count as 0 items, and so as a
        // failure.
        std::size_t got = std::fread(buf, bytes, 1, det->fp);
        if (got != 1) {
            std::fprintf(stderr,
                         "fread(.., %ld, 1, ..) returns error (%d) in det_read (full lines)\n",
                         static_cast<long>(bytes), static_cast<int>(got));
            std::fprintf(stderr, "Current position = %ld\n", static_cast<long>(ftello(det->fp)));
            det->filepos = -1;
            return -1;
        }
        det->filepos = static_cast<long>(pos + static_cast<std::int64_t>(bytes));
    } else {
        // Rows are packed at the file's element size, even when local elements are larger; the
        // conversion below spreads them out.
        std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(fsize);
        for (int tt = 0; tt < num_t; ++tt) {
            for (int yy = 0; yy < height; ++yy) {
                std::int64_t pos = data_pos(*det, x, std::int64_t{y} + yy, std::int64_t{t} + tt);
                if (!seek_to(*det, pos)) {
                    std::fprintf(stderr,
                                 "fseek(..,%ld,%d) returns error in det_read (partial lines)\n",
                                 static_cast<long>(pos), 0);
                    return -1;
                }
                if (std::fread(buf, row, 1, det->fp) != 1) {
                    std::fprintf(stderr,
                                 "fread(.., %d, 1, ..) returns error in det_read (partial lines)\n",
                                 static_cast<int>(row));
                    det->filepos = -1;
                    return -1;
                }
                det->filepos = static_cast<long>(pos + static_cast<std::int64_t>(row));
                buf += row;
            }
        }
    }
    buf = static_cast<unsigned char *>(data);
    if (needs_conversion(det->data_type, local_type)) {
        // Convert in host order, then give the caller its own order.
        if (big_endian(det->data_type)) swap_by_size(buf, count, fsize);
        convert_in_place(buf, count, det->data_type, local_type);
        if (big_endian(local_type)) swap_by_size(buf, count, lsize);
    } else if (big_endian(det->data_type) != big_endian(local_type)) {
        // The elements are of the same kind on both sides, so one swap is enough.
        swap_by_size(buf, count, fsize);
    }
    return 0;
}

// The 2D calls work on frame 0, so in a file with several frames they reach just the first.
int det_read(DETFILE *det, int x, int y, int width, int height, void *data, int local_type) {
    return det_read3d(det, x, y, 0, width, height, 1, data, local_type);
}

int det_write3d(DETFILE *det, int x, int y, int t, int width, int height, int num_t,
                const void *data, int local_type) {
    if (!det || !data) return -1;
    if (det->mode == 'r' || det->data_type == DET_NONE || det->width <= 0 || det->height <= 0 ||
        det->num_t <= 0 || det_data_bytes(det) < 0) {
        std::fprintf(stderr, "detfile: width/height/data_type fields must be set, and file must "
                             "be writable.\n");
        return -1;
    }
    if (!region_ok(*det, x, y, t, width, height, num_t)) return -1;
    if (!det->fp) return -1;
    // The header goes out before the first data, so sizes and type must be final by then. Later
    // changes would shift the positions data_pos gives without reaching the header in the file.
    if (det->header_state != DetHeaderState::written && det_write_header(det) != 0) return -1;
    const int fsize = det_size_of(det->data_type), lsize = det_size_of(local_type);
    const bool convert = needs_conversion(local_type, det->data_type);
    const bool swap = big_endian(local_type) != big_endian(det->data_type);
    // Without conversion the bytes are copied one for one, so the sizes must match. This refuses
    // float data for a file type of unknown layout, which counts as 1 byte.
    if (!convert && fsize != lsize) {
        std::fprintf(stderr, "detfile: Cannot convert local type %d=%s to file type %d=%s.\n",
                     local_type, det_type_name(local_type), det->data_type,
                     det_type_name(det->data_type));
        return -1;
    }
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                              static_cast<std::size_t>(num_t);
    if (count == 0) return 0;
    const auto *src = static_cast<const unsigned char *>(data);
    const std::size_t w = static_cast<std::size_t>(width);

    // The same one-run test as in det_read3d. As the elements need no change, they are written
    // directly from the caller's memory.
    if (!convert && !swap && width == det->width && (num_t == 1 || height == det->height)) {
        std::size_t bytes = count * static_cast<std::size_t>(fsize);
        std::int64_t pos = data_pos(*det, x, y, t);
        if (!seek_to(*det, pos) || std::fwrite(src, bytes, 1, det->fp) != 1) {
            det->filepos = -1;
            return -1;
        }
        det->filepos = static_cast<long>(pos + static_cast<std::int64_t>(bytes));
        return 0;
    }
    // One row of scratch space, since `data` must not be changed. It is sized for the wider type
    // because conversion runs in place: 100 INT16 values bound for double load 200 bytes and grow
    // to 800. The buffer is kept for later calls.
    std::size_t need = w * static_cast<std::size_t>(std::max(fsize, lsize));
    if (det->priv.size() < need) det->priv.resize(need);
    for (int tt = 0; tt < num_t; ++tt) {
        for (int yy = 0; yy < height; ++yy) {
            const unsigned char *row = src;
            if (convert || swap) {
                unsigned char *p = det->priv.data();
                std::memcpy(p, src, w * static_cast<std::size_t>(lsize));
                if (convert) {
                    // Conversion works on host order, so the row is swapped at the local size
                    // before it and at the file size after it.
                    if (big_endian(local_type)) swap_by_size(p, w, lsize);
                    convert_in_place(p, w, local_type, det->data_type);
                    if (big_endian(det->data_type)) swap_by_size(p, w, fsize);
                } else {
                    swap_by_size(p, w, fsize);
                }
                row = p;
            }
            std::size_t bytes = w * static_cast<std::size_t>(fsize);
            std::int64_t pos = data_pos(*det, x, std::int64_t{y} + yy, std::int64_t{t} + tt);
            if (!seek_to(*det, pos) || std::fwrite(row, bytes, 1, det->fp) != 1) {
                // Earlier rows may already be in the file, and how much of this one got there is
                // unknown.
                det->filepos = -1;
                return -1;
            }
            det->filepos = static_cast<long>(pos + static_cast<std::int64_t>(bytes));
            // The source steps by the local element size, while data_pos counts in the file's.
            src += w * static_cast<std::size_t>(lsize);
        }
    }
    return 0;
}

int det_write(DETFILE *det, int x, int y, int width, int height, const void *data, int local_type) {
    return det_write3d(det, x, y, 0, width, height, 1, data, local_type);
}

void det_dump_header(const DETFILE *det, FILE *stream) {
    if (!det || !stream) return;
    auto str = [](const std::optional<std::string> &s) { return s ? s->c_str() : "(none)"; };
    // The number shown as path is the stream's file descriptor, or -1 when there is no stream.
    std::fprintf(stream,
                 "DET file header contents:\n  path = %d  mode = %c  filepos = %ld header state= "
                 "%d\n  width = %d  height = %d  num_t = %d type = %s\n  title = %s\n  date = "
                 "%s\n  time = %s\n",
                 det->fp ? fileno(det->fp) : -1, det->mode, det->filepos,
                 static_cast<int>(det->header_state), det->width, det->height, det->num_t,
                 det_type_name(det->data_type), str(det->title), str(det->date), str(det->time));
    std::fprintf(stream, "  comments:\n");
    if (det->comment.empty()) std::fprintf(stream, "    (none)\n");
    for (const auto &c : det->comment) std::fprintf(stream, "    %s\n", c.c_str());
    std::fprintf(stream, "  unknown tags:\n");
    if (det->unknown.empty()) std::fprintf(stream, "    (none)\n");
    for (const auto &u : det->unknown) {
        if (u.value) {
            std::fprintf(stream, "    %s=%s\n", u.label.c_str(), u.value->c_str());
        } else {
            std::fprintf(stream, "    %s\n", u.label.c_str());
        }
    }
}
