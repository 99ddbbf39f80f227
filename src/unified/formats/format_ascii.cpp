// Text output formats: rows (one line per image row) and columns (one line
// per position along the first axis, optionally printed as an angle).
// Integers follow the session's radix (2, 10 or 16).

#include "session_api/session_api.h"
#include "unified/formats/unif_format.h"
#include "unified/handles/unif_elements.h"
#include "unified/handles/unif_types.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Text is handed to the sink in pieces of about this size.
constexpr std::size_t kFlushAt = 64 * 1024;

using ko::unified::load;

// Sixteen characters are enough for the ten digits of 4294967295, so the error code of to_chars is
// not looked at.
void append_unsigned(std::string &out, std::uint32_t v) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The longest result is -2147483648 with eleven characters, so the buffer cannot run out here
// either.
void append_signed(std::string &out, std::int32_t v) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// snprintf returns the length the full text would have had, which may exceed the buffer. The count
// is capped at 63 so that a longer text is cut instead of being read past the end; a negative
// result appends nothing.
void append_g(std::string &out, const char *format, double v) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, format, v);
    if (n > 0) out.append(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

// Digits of v in radix 2 or 16: without leading zeros from the highest
// non-zero digit (zero gives one digit), with them all `bits` bits.
void append_digits(std::string &out, std::uint32_t v, int bits, int radix, bool leading_zeros) {
    // Any radix other than 2 is handled as 16, so callers must deal with radix 10 before coming
    // here.
    const int per_digit = radix == 2 ? 1 : 4;
    const std::uint32_t mask = radix == 2 ? 1u : 0xfu;
    int digits = bits / per_digit;
    // With bits 16, radix 16 and v 0x2F, digits starts at 4 and drops to 2, giving 2F; with
    // leading_zeros the result is 002F.
    if (!leading_zeros) {
        while (digits > 1 && ((v >> ((digits - 1) * per_digit)) & mask) == 0) --digits;
    }
    for (int d = digits - 1; d >= 0; --d)
        out.push_back("0123456789ABCDEF"[(v >> (d * per_digit)) & mask]);
}

// The session's radix, or 0 after the internal-error message for one that
// cannot be printed.  A session that has gone answers -1: its text goes
// nowhere, so radix 10 does.
int output_radix(const UnifFormat *f) {
    int radix = sv_get_radix(f->output->cn);
    if (radix < 0) return 10;
    if (radix != 2 && radix != 10 && radix != 16) {
        std::fprintf(stderr, "unifascii: write: Internal error. Radix may only be 2, 10 or 16.\n");
        return 0;
    }
    return radix;
}

// Everything but byte and short counts as 32 bits, so this is only right for the integer types of
// up to 32 bits that the callers pass.
int bits_of(int data_type) {
    return data_type == UNIF_BYTE ? 8 : data_type == UNIF_SHORT ? 16 : 32;
}

// Bytes and shorts are widened without sign: a short holding 0xFFFF comes back as 65535.
std::uint32_t integer_at(const unsigned char *p, int data_type) {
    switch (data_type) {
    case UNIF_BYTE:
        return *p;
    case UNIF_SHORT:
        return load<std::uint16_t>(p);
    default:
        return load<std::uint32_t>(p);
    }
}

// The two words printed for int48 (16-bit then 32-bit) and int64 (first
// then second 32-bit word, in memory order).
struct Words {
    std::uint32_t first, second;
    int first_bits;
};
Words words_at(const unsigned char *p, int data_type) {
    // An int48 element is six bytes, the 16-bit word at offset 0 and the 32-bit word directly
    // behind it at offset 2.
    if (data_type == UNIF_INT48) return {load<std::uint16_t>(p), load<std::uint32_t>(p + 2), 16};
    return {load<std::uint32_t>(p), load<std::uint32_t>(p + 4), 32};
}

// One value of the row format: each followed by its separator.
void append_row_value(std::string &out, const unsigned char *p, int data_type, int radix) {
    switch (data_type) {
    case UNIF_BYTE:
    case UNIF_SHORT:
    case UNIF_LONG: {
        std::uint32_t v = integer_at(p, data_type);
        if (radix == 10) {
            append_unsigned(out, v);
        } else {
            append_digits(out, v, bits_of(data_type), radix, false);
        }
        out.push_back('\t');
        break;
    }
    case UNIF_FLOAT:
        append_g(out, "%.8g ", load<float>(p));
        break;
    case UNIF_DOUBLE:
        append_g(out, "%.8g ", load<double>(p));
        break;
    case UNIF_INT48:
    case UNIF_INT64: {
        // The two words stay separate numbers and are never joined into one 64-bit value. With
        // first 1 and second 0x2A, radix 10 gives 1:42 and a blank, while radix 16 gives 1, a TAB,
        // 0000002A and a TAB. The second word keeps its leading zeros so that its digits line up
        // below those of the first.
        Words w = words_at(p, data_type);
        if (radix == 10) {
            append_unsigned(out, w.first);
            out.push_back(':');
            append_unsigned(out, w.second);
            out.push_back(' ');
        } else {
            append_digits(out, w.first, w.first_bits, radix, false);
            out.push_back('\t');
            append_digits(out, w.second, 32, radix, true);
            out.push_back('\t');
        }
        break;
    }
    default:
        break;
    }
}

// One value of the column format: each preceded by a TAB.
void append_col_value(std::string &out, const unsigned char *p, int data_type, int radix) {
    switch (data_type) {
    case UNIF_BYTE:
    case UNIF_SHORT:
    case UNIF_LONG: {
        std::uint32_t v = integer_at(p, data_type);
        out.push_back('\t');
        if (radix == 10) {
            // The cast matters only for 32-bit elements: 0xFFFFFFFF prints as -1 here but as
            // 4294967295 in the row format. Bytes and shorts were widened without sign and stay
            // positive.
            append_signed(out, static_cast<std::int32_t>(v));
        } else {
            append_digits(out, v, bits_of(data_type), radix, false);
        }
        break;
    }
    case UNIF_FLOAT:
        append_g(out, "\t%.8g", load<float>(p));
        break;
    case UNIF_DOUBLE:
        append_g(out, "\t%.8g", load<double>(p));
        break;
    case UNIF_INT48:
    case UNIF_INT64: {
        Words w = words_at(p, data_type);
        out.push_back('\t');
        if (radix == 10) {
            append_unsigned(out, w.first);
            out.push_back(':');
            append_unsigned(out, w.second);
        } else {
            // Unlike the row format, a colon joins the words in every radix, so a TAB always marks
            // the start of a new value.
            append_digits(out, w.first, w.first_bits, radix, false);
            out.push_back(':');
            append_digits(out, w.second, 32, radix, true);
        }
        break;
    }
    default:
        break;
    }
}

// The text goes out as an argument of %s, never as the format itself, and is emptied so that the
// caller can go on appending to the same string.
void flush(UnifFormat *f, std::string &text) {
    if (text.empty()) return;
    f->output->printf("%s", text.c_str());
    text.clear();
}

// Shared start of both text formats. The type is checked before it indexes bytesizeof, and a
// refused type leaves the handle's fields untouched. The size stored here is the step with which
// the write functions walk through the data.
int text_start(UnifFormat *f, int data_type, UnifOutput *output) {
    if (!unif_type_valid(data_type)) {
        sv_printf(output->cn, "! ASCII output cannot print data of type %d.\n", data_type);
        return -1;
    }
    f->output = output;
    f->data_type = data_type;
    f->size = bytesizeof[static_cast<std::size_t>(data_type)];
    return 0;
}

int ascii_start(UnifFormat *f, int, int, int, int, int, int, int data_type, UnifOutput *output,
                int) {
    return text_start(f, data_type, output);
}

// Elements lie with x running fastest, then y, then t, so a single pointer moving on by one
// element covers the block. A newline follows every dx values and no position is kept between
// calls, so a block has to contain whole rows for the lines to come out whole. Nothing marks the
// change from one t to the next.
int ascii_write(UnifFormat *f, const void *data, int dx, int dy, int dt) {
    int radix = output_radix(f);
    if (radix == 0) return -1;
    const auto *p = static_cast<const unsigned char *>(data);
    const std::size_t size = static_cast<std::size_t>(f->size);
    std::string text;
    for (int t = 0; t < dt; ++t) {
        for (int y = 0; y < dy; ++y) {
            for (int x = 0; x < dx; ++x, p += size) append_row_value(text, p, f->data_type, radix);
            text.push_back('\n');
            // The size is tested only at the end of a row, so a piece can exceed kFlushAt by up to
            // one row of text.
            if (text.size() >= kFlushAt) flush(f, text);
        }
    }
    flush(f, text);
    return 0;
}

// Each write call flushes its own text before returning, so nothing is left to send or release.
int ascii_stop(UnifFormat *, int) {
    return 0;
}

// Stores the extents of the whole region, against which the write function compares its running
// offsets to see when a line is complete. The offsets start at zero, so this must run before the
// first block of every read.
int ascii_col_start(UnifFormat *f, int, int, int, int dx, int dy, int dt, int data_type,
                    UnifOutput *output, int) {
    if (text_start(f, data_type, output) != 0) return -1;
    f->nx = dx;
    f->ny = dy;
    f->nt = dt;
    auto &a = f->specific.asc;
    a.cx = a.cy = a.ct = 0;
    // Picks the first axis longer than 1, and t when neither x nor y is. A region of 1 x 5 x 3
    // gives fc_y: five lines, each with its y position and three values.
    a.first_col = dx > 1 ? UnifFirstCol::fc_x : dy > 1 ? UnifFirstCol::fc_y : UnifFirstCol::fc_t;
    return 0;
}

// The angle is computed from the index each time instead of being summed up, so rounding errors do
// not build up along the column. With start 10 and step 0.5, index 4 prints 12.
void append_position(std::string &out, const UnifAscColumns &a, int index) {
    if (a.use_ang) {
        append_g(out, "%g", a.start_ang + index * a.step_ang);
    } else {
        append_signed(out, index);
    }
}

// Walks the block x outermost, then y, then t; the running offsets keep
// lines whole when the read command splits a column over several blocks.
int ascii_col_write(UnifFormat *f, const void *data, int dx, int dy, int dt) {
    int radix = output_radix(f);
    if (radix == 0) return -1;
    const auto *base = static_cast<const unsigned char *>(data);
    const std::size_t size = static_cast<std::size_t>(f->size);
    auto &a = f->specific.asc;
    const bool fc_x = a.first_col == UnifFirstCol::fc_x;
    const bool fc_y = a.first_col == UnifFirstCol::fc_y;
    const bool fc_t = a.first_col == UnifFirstCol::fc_t;
    std::string text;
    for (int x = 0; x < dx; ++x) {
        // Only the block that opens a line prints its position; nonzero cy or ct means an earlier
        // block has already begun this line.
        if (fc_x && a.cy == 0 && a.ct == 0) append_position(text, a, a.cx + x);
        for (int y = 0; y < dy; ++y) {
            if (fc_y && a.ct == 0) append_position(text, a, a.cy + y);
            for (int t = 0; t < dt; ++t) {
                if (fc_t) append_position(text, a, a.ct + t);
                // The block has the same layout as in the row format, but is read across it. With
                // dx 4 and dy 3, the element at x 1, y 2, t 1 has index (1 * 3 + 2) * 4 + 1 = 21.
                // The arithmetic is done in size_t so that large blocks do not overflow int.
                std::size_t index = (static_cast<std::size_t>(t) * static_cast<std::size_t>(dy) +
                                     static_cast<std::size_t>(y)) *
                                        static_cast<std::size_t>(dx) +
                                    static_cast<std::size_t>(x);
                append_col_value(text, base + index * size, f->data_type, radix);
                if (fc_t) text.push_back('\n');
            }
            // Example with nt 5 and blocks of one x and one y: dt 3 leaves ct at 3 and the line
            // open; the next block with dt 2 prints no position, brings ct to 5, resets it to 0
            // and ends the line.
            a.ct += dt;
            if (a.ct >= f->nt) {
                a.ct = 0;
                if (fc_y) text.push_back('\n');
            }
            if (text.size() >= kFlushAt) flush(f, text);
        }
        // cy may advance only once the t axis is complete; otherwise the rest of an unfinished
        // line would be counted as a new y.
        if (a.ct == 0) {
            a.cy += dy;
            if (a.cy >= f->ny) {
                a.cy = 0;
                if (fc_x) text.push_back('\n');
            }
        }
    }
    // cx moves on only when both inner axes have wrapped to zero, so blocks that continue the same
    // x keep its position.
    if (a.cy == 0 && a.ct == 0) a.cx += dx;
    flush(f, text);
    return 0;
}

constexpr UnifFormatOps kAscii{.type = UnifFormatType::Ascii,
                               .startfn = ascii_start,
                               .stopfn = ascii_stop,
                               .writefn = ascii_write,
                               .needs_conversion = 0,
                               .data_type_required = UNIF_NONE,
                               .swapping = UnifSwapping::none,
                               .max_dimension = 3,
                               .transpose_read = 0};
// Differs from the row format in its start and write functions and in transpose_read; the stop
// function is shared.
constexpr UnifFormatOps kAsciiCol{.type = UnifFormatType::Ascii_col,
                                  .startfn = ascii_col_start,
                                  .stopfn = ascii_stop,
                                  .writefn = ascii_col_write,
                                  .needs_conversion = 0,
                                  .data_type_required = UNIF_NONE,
                                  .swapping = UnifSwapping::none,
                                  .max_dimension = 3,
                                  .transpose_read = 1};

} // namespace

// Assigns only the UnifFormatOps part of the handle. Output, type and size stay as they are until
// the start function sets them.
void ascii_setup_format(UnifFormat *f) {
    static_cast<UnifFormatOps &>(*f) = kAscii;
}

// Leaves use_ang, start_ang and step_ang as the read command set them.
void ascii_col_setup_format(UnifFormat *f) {
    static_cast<UnifFormatOps &>(*f) = kAsciiCol;
}
