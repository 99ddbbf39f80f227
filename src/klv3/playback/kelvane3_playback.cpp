// Playback memories loaded from k3 multi-stream and k2 files: the word and
// reset coding, the repetition of files shorter than the memory, the join
// smoothing, and the upload and switch-on every loader shares.

#include "klv3/playback/kelvane3_playback.h"

#include "common/user_file.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3/transport/kelvane3_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using klv3::print;
using klv3::set_error;

namespace klv3 {

// Turns the level flags of successive samples into one-off edge codes, with reset_true and gr_true
// remembering what is already open. A sample yields at most one word, and a code replaces its
// analogue value. Samples must therefore arrive in time order, with one coder per column. Rising
// edges are tested before falling ones: if g rises in the sample where r falls, 0xFFFE goes out
// now and 0x0000 follows on the next sample with r still low.
std::uint16_t PlaybackResetCoder::code(long value, bool r, bool g, bool glob_reset) {
    // With glob_reset off the g flag is dropped here, so gr_true stays false and only the plain
    // reset codes 0xFFFF and 0x0000 can come out of the edge tests.
    if (!glob_reset) g = false;
    if (g && !gr_true) {
        gr_true = true;
        // Both flags rising in the same sample share the combined code. If r was already high,
        // only the global start is coded, so the open reset is not started twice.
        if (r && !reset_true) {
            reset_true = true;
            return 0xFFFD;
        }
        return 0xFFFE;
    }
    if (r && !reset_true) {
        reset_true = true;
        return 0xFFFF;
    }
    // Mirror of the rising case: both ending together give 0x0002, the global one alone 0x0001. A
    // plain reset that outlasts it is closed later by 0x0000.
    if (!g && glob_reset && gr_true) {
        gr_true = false;
        if (!r && reset_true) {
            reset_true = false;
            return 0x0002;
        }
        return 0x0001;
    }
    if (!r && reset_true) {
        reset_true = false;
        return 0x0000;
    }
    // No edge in this sample: ordinary data, and also the samples inside a reset, keep their
    // analogue value.
    return playback_clamp(value);
}

// Columns the playback image must have. Firmware with 16 streams, or a Mini with 2, can run with
// half of them, and enb_higher_chan selects the full set. Elsewhere the firmware's number is
// fixed: asking for more gives -1, and a reported 0 passes through for the caller to reject.
int playback_nstreams(int firmware_streams, KelvaneGeneration gen, bool enb_higher_chan) {
    if (firmware_streams == 16) return enb_higher_chan ? 16 : 8;
    if (firmware_streams == 2 && gen == KelvaneGen3Mini) return enb_higher_chan ? 2 : 1;
    return enb_higher_chan ? -1 : firmware_streams;
}

// Fills g with the card range, stream count and row count that the loaders build their image from.
// Card -1 selects all cards of the path. Returns 0, -2 for a bad path, -3 for a bad card, -1 for
// an unusable stream or memory size, or the code of a failed DMA status read.
int playback_geometry(const char *fn, int path, int card, int enb_higher_chan,
                      PlaybackGeometry &g) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (card < -1 || card >= p.num_cards) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    g.first_card = card < 0 ? 0 : card;
    g.last_card = card < 0 ? p.num_cards - 1 : card;
    // The largest memory in the range sizes the image, so that a single image can serve cards of
    // different sizes; playback_upload then sends each card only its own length.
    g.max_nbytes = 0;
    for (int c = g.first_card; c <= g.last_card; ++c) {
        KLV3_DMA_StatusBlock sb{};
        if (int rc = klv3_get_dma_status_block(path, c, &sb); rc != 0) return rc;
        g.max_nbytes = std::max(g.max_nbytes, sb.stream_def[1].data_size);
    }
    const int fw = p.features.num_playback_streams;
    g.nstreams = playback_nstreams(fw, p.features.generation, enb_higher_chan != 0);
    if (g.nstreams < 0) {
        set_error("%s: Requested 16 streams but hardware supports %d", fn, fw);
        return -1;
    }
    // Neither can make an image: a loader would divide by 0 or repeat an
    // empty column for ever.
    if (g.nstreams == 0) {
        set_error("%s: The hardware reports no playback streams", fn);
        return -1;
    }
    // A row is one 16-bit word per stream, and a partial last row is dropped. With 1048576 bytes
    // and 8 streams this gives 1048576 / 16 = 65536 rows.
    g.max_num_t = g.max_nbytes / (2u * static_cast<unsigned>(g.nstreams));
    if (g.max_num_t == 0) {
        set_error("%s: The playback memory of %u bytes holds no row of %d streams", fn,
                  g.max_nbytes, g.nstreams);
        return -1;
    }
    return 0;
}

// Writes the same image to each card in turn. The image must hold at least the largest card's
// data_size, which playback_geometry provides as max_nbytes. The first failure ends the loop,
// leaving the cards before it already written.
int playback_upload(const char *fn, int path, int first, int last, const std::uint32_t *image,
                    int no_retry, bool name_card) {
    for (int c = first; c <= last; ++c) {
        KLV3_DMA_StatusBlock sb{};
        if (int rc = klv3_get_dma_status_block(path, c, &sb); rc != 0) return rc;
        const std::uint32_t n = sb.stream_def[1].data_size;
        if (name_card)
            print("Writing %d bytes=0x%08X to card %d\n", static_cast<int>(n), n, c);
        else
            print("Writing %d bytes=0x%08X\n", static_cast<int>(n), n);
        if (klv3_write_playback_data(path, c, image, n, no_retry) < 0) {
            // Copied before set_error replaces the message, so that the lower-level reason can be
            // quoted inside the new one.
            const std::string before = error_text();
            set_error("%s: %s", fn, before.c_str());
            return -1;
        }
    }
    return 0;
}

// Selects the playback stream set on the cards, then turns playback on for the path. Call it after
// the upload. The run flags belong to the path and not to a card, so the last step acts on the
// whole path even when first and last name a single card.
int playback_switch_on(const char *fn, int path, int first, int last, int nstreams,
                       bool print_masks) {
    const KLV3Path &p = Klv3Sys[path];
    const KelvaneGeneration gen = p.features.generation;
    // These generations need their stream selection written to a card register first; the others
    // go straight to the run flags.
    if (gen == KelvaneGen3V7 || gen == KelvaneGen3Mini || gen == KelvaneGen4) {
        // Must agree with playback_nstreams: 16 streams, or 2 on a Mini, are the counts it returns
        // for the higher channels.
        const bool higher = nstreams == 16 || (gen == KelvaneGen3Mini && nstreams == 2);
        const klv3::card::Bits clear = klv3::card::higher_playback_clear(higher);
        const klv3::card::Word set = klv3::card::higher_playback_set(higher);
        if (print_masks)
            print("nstreams=%d, and=%08X, or=%08X\n", nstreams, ~clear.bits(), set.bits());
        // Read-modify-write, so bits of the register outside the two masks are kept. This comes
        // before the run flag so that the stream selection is in place when playback starts.
        for (int c = first; c <= last; ++c)
            if (klv3::card::rmw_glob4_word(path, c, 4, clear, set) != 0) {
                const std::string before = error_text();
                set_error("%s: Cannot RMW scope control reg %s", fn, before.c_str());
                return -1;
            }
    }
    const int flags = klv3_get_run_flags(path);
    if (flags < 0) {
        const std::string before = error_text();
        set_error("%s: Cannot read run flags: %s", fn, before.c_str());
        return -1;
    }
    // Bit 0 is added to the flags just read, which keeps the other run settings as they were.
    return klv3_set_run_flags(path, flags | 1);
}

// Works out how many streams a k3 file has and how many samples each holds. A positive
// file_streams fixes the first and the size gives the second; with 0 the file is taken to be as
// deep as the playback memory and the size gives the stream count. max_num_t must not be 0 in that
// case, as it becomes a divisor.
int playback_k3_layout(const char *fn, long size, int file_streams, std::size_t max_num_t,
                       int &streams, std::size_t &file_num_t) {
    streams = file_streams;
    if (streams > 0) {
        file_num_t = static_cast<std::size_t>(size) / (2u * static_cast<unsigned>(streams));
        // Multiplying back exposes a remainder: 1600 bytes in 8 streams are 100 samples each,
        // while 1610 bytes also divide to 100 but give back 1600 and are refused. An empty file
        // passes with 0 samples and is refused by klv3_playback_load_k3_internal.
        if (static_cast<std::size_t>(size) != 2u * static_cast<unsigned>(streams) * file_num_t) {
            set_error("%s: File size %ld is not divisible into %d streams as requested", fn, size,
                      streams);
            return -1;
        }
        return 0;
    }
    const std::size_t per_stream = 2 * max_num_t;
    if (static_cast<std::size_t>(size) % per_stream != 0) {
        set_error("%s: File size %ld is not an exact multiple of playback bytes per "
                  "stream = %ld, please use streams qualifier",
                  fn, size, static_cast<long>(per_stream));
        return -1;
    }
    // For example, with 65536 rows a stream takes 131072 bytes, so a file of 1048576 bytes has 8
    // streams.
    streams = static_cast<int>(static_cast<std::size_t>(size) / per_stream);
    file_num_t = max_num_t;
    return 0;
}

// Writes one k2 file into two columns of the image. Each 32-bit word carries a sample for both:
// the low half goes to column 2k and the high half to 2k+1, or the other way round with reverse.
// In a half, bit 15 is the reset flag, bit 14 the global reset flag and the low 14 bits the value.
// words must not be empty, or the padding loop would not end, and do_swap changes it in place.
void playback_k2_columns(std::uint16_t *img, int ns, std::size_t max_t, int k,
                         std::span<std::uint32_t> words, bool do_scale, bool do_swap, bool reverse,
                         bool smooth_join, bool glob_reset) {
    const std::size_t file_num_t = words.size();
    if (do_swap)
        for (auto &w : words) w = __builtin_bswap32(w);
    for (int h = 0; h < 2; ++h) {
        // For k = 1 the columns are 2 and 3; with reverse the low half (h = 0) goes to 2 + 1 - 0 =
        // 3.
        const int column = reverse ? 2 * k + 1 - h : 2 * k + h;
        std::uint16_t *col = img + column;
        auto row = [&](std::size_t t) -> std::uint16_t & { return col[t * std::size_t(ns)]; };
        auto half = [&](std::size_t j) { return static_cast<std::uint16_t>(words[j] >> (16 * h)); };
        // Scaling by 4 stretches the 14-bit range to nearly 16 bits: 16383 becomes 65532.
        auto value = [&](std::uint16_t x) { return long(x & 0x3FFF) * (do_scale ? 4 : 1); };
        // One coder serves the first pass and all repeats, so a reset still open at the end of the
        // file is closed by the first unflagged sample of the next pass instead of being started
        // again.
        PlaybackResetCoder coder;
        long last_analog = 0;
        std::uint16_t last_sample = 0;
        auto put = [&](std::size_t t, std::size_t j) {
            const std::uint16_t x = half(j);
            const std::uint16_t w =
                coder.code(value(x), (x & 0x8000) != 0, (x & 0x4000) != 0, glob_reset != 0);
            // Code words are not levels, so last_analog holds on to the latest real value. It is
            // taken after scaling, in the same units the join search compares.
            if (!playback_code_word(w)) last_analog = w;
            last_sample = x;
            row(t) = w;
        };
        std::size_t t = 0;
        for (; t < max_t && t < file_num_t; ++t) put(t, t);
        while (t < max_t) {
            std::size_t k0 = 0;
            if (smooth_join) {
                // A repeat should resume in the state the last pass ended in: inside a reset at a
                // flagged sample within 499 of the last value, otherwise at an unflagged one
                // within 19.
                const bool in_reset = (last_sample & 0xC000) != 0;
                for (std::size_t j = 0; j < file_num_t; ++j) {
                    const std::uint16_t x = half(j);
                    const bool flag = (x & 0x8000) != 0;
                    const long d = std::labs(value(x) - last_analog);
                    if (in_reset ? (flag && d <= 499) : (!flag && d <= 19)) {
                        // The first match ends the search, but it is used only if at least 1000
                        // samples remain from it; otherwise the repeat starts at 0. With 5000
                        // samples, a match at 4000 is taken and one at 4001 is not. This keeps the
                        // padding from cycling through a very short tail.
                        if (static_cast<long>(j) < static_cast<long>(file_num_t) - 999) k0 = j;
                        break;
                    }
                }
            }
            for (std::size_t j = k0; j < file_num_t && t < max_t; ++j, ++t) put(t, j);
        }
        // The memory is replayed from row 0 after its last row, so that jump gets a ramp whether
        // or not the file was padded.
        klv3_playback_smooth_wrapround(col, ns, max_t, static_cast<int>(max_t), 0);
        // Without the join search the first repeat starts at row file_num_t with an unrelated
        // level, so a ramp is laid over that join as well. The size test also keeps the target row
        // inside the memory.
        if (max_t > file_num_t && !smooth_join)
            klv3_playback_smooth_wrapround(col, ns, max_t, static_cast<int>(file_num_t),
                                           static_cast<int>(file_num_t));
    }
}

namespace {

// The image: max_nbytes bytes (whole words for the upload), cleared.
bool allocate(const char *fn, std::vector<std::uint32_t> &image, std::uint32_t nbytes) {
    try {
        // Rounded up to whole words, so 10 bytes take 3. The zero fill matters: columns that no
        // file supplies are uploaded as 0.
        image.assign((std::size_t{nbytes} + 3) / 4, 0);
    } catch (const std::bad_alloc &) {
        set_error("%s: Can't malloc enough memory %d bytes", fn, static_cast<int>(nbytes));
        return false;
    }
    return true;
}

// Reads n bytes at `offset`, over partial reads.
bool read_at(int fd, void *to, std::size_t n, off_t offset) {
    auto *p = static_cast<char *>(to);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, offset);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            // End of file is not a system error, so errno is cleared; the callers print it and
            // would otherwise show a stale value.
            if (r == 0) errno = 0;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += r;
    }
    return true;
}

// Owns a descriptor and closes it on every way out of the scope. Do not copy it, since each copy
// would close the same descriptor.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

// Views the image as 16-bit playback words without copying. The span is valid only while the
// image's storage is neither resized nor freed, and it can include one or more padding words
// beyond the card's byte count.
std::span<std::uint16_t> words16(std::span<std::uint32_t> image) {
    return {reinterpret_cast<std::uint16_t *>(image.data()), image.size() * 2};
}

} // namespace klv3

using klv3::playback_clamp;
using klv3::playback_code_word;
using klv3::PlaybackResetCoder;

// Hides the level jump at a join in one column by laying an artificial reset over it: a start
// code, a ramp of about 40 rows to the level after the join, and an end code on the row to_offset.
// dstp points at the column's first row, from_offset is one past the last row before the join, and
// to_offset 0 means the wrap to the start of memory. It returns silently when from_offset is 60 or
// less or an offset lies outside the memory.
void klv3_playback_smooth_wrapround(std::uint16_t *dstp, int nstreams,
                                    std::size_t max_playback_num_t, int from_offset,
                                    int to_offset) {
    constexpr long kSteps = 40, kLowest = 20, kLead = 10;
    // Nothing before the ramp to search or to put the reset on.
    if (from_offset <= kSteps + kLowest || to_offset < 0 ||
        static_cast<std::size_t>(from_offset) > max_playback_num_t ||
        static_cast<std::size_t>(to_offset) >= max_playback_num_t)
        return;
    auto row = [&](long r) -> std::uint16_t & { return dstp[r * nstreams]; };
    // The last good value before the join.
    long i = from_offset - kSteps;
    std::uint16_t start = row(i);
    // A code word cannot serve as the ramp's starting level, so the search walks back to an
    // analogue value. Stopping at row 20 keeps the start code, 10 rows earlier, inside the memory.
    while (playback_code_word(start) && i > kLowest) {
        --i;
        if (i == kLowest) break;
        start = row(i);
    }
    // The first good value after it.
    std::uint16_t stop = 0;
    for (auto r = static_cast<std::size_t>(to_offset); r < max_playback_num_t; ++r) {
        stop = row(static_cast<long>(r));
        if (!playback_code_word(stop)) break;
    }
    // Change per row, truncated toward zero. From 1000 to 200 it is -20 and row i + 39 lands on
    // 200; from 1000 to 230 it is -19 and the ramp ends at 240.
    const long m = (static_cast<long>(stop) - static_cast<long>(start)) / kSteps;
    row(i - kLead) = 0xFFFF;
    // The rows between the start code and the ramp keep their data, but words 0 to 3 are raised to
    // 4 because they would be read as end codes.
    for (long r = i - kLead + 1; r < i; ++r)
        if (row(r) < 4) row(r) = 4;
    // For the wrap the ramp runs to the last row of memory, and the end code then goes to row 0.
    const long end = to_offset != 0 ? to_offset : static_cast<long>(max_playback_num_t);
    long v = start;
    for (long r = i; r < end; ++r) {
        v = playback_clamp(v + m);
        row(r) = static_cast<std::uint16_t>(v);
    }
    row(to_offset) = 0x0002;
}

// Copies the streams of one file into their columns of the shared image; columns whose source lies
// in another file, or is negative, are left alone. The file stores each stream as one contiguous
// block, while the image interleaves the streams row by row. path must already be validated,
// because it is used as an index here. Returns 0 or -1.
int klv3_playback_load_k3_internal(int path, int fd, const char *filename, int fnum, int nstreams,
                                   const int *src, int file_streams, int str0dig, int smooth_join,
                                   int /*no_retry*/, int kelvane4_dig, int glob_reset,
                                   std::uint16_t *write_buff, std::size_t file_num_t,
                                   std::size_t max_playback_num_t, off_t file_offset) {
    // Sources are numbered 100 * file + stream: 203 is stream 3 of file 2, whose range is 200 to
    // 299.
    const int lo = 100 * fnum, hi = 100 * fnum + 99;
    for (int s = 0; s < nstreams; ++s)
        if (src[s] >= lo && src[s] <= hi && src[s] % 100 >= file_streams) {
            set_error("klv3_playback_load_k3_internal: Source stream %d=%d must be in file streams "
                      "0..%d",
                      s, src[s], file_streams - 1);
            return -1;
        }
    if (kelvane4_dig && file_streams != 16) {
        set_error("klv3_playback_load_k3_internal: With Kelvane4_dig enabled, need "
                  "file_streams=16, not %d",
                  file_streams);
        return -1;
    }
    // An empty stream would be repeated for ever.
    if (file_num_t == 0) {
        set_error("klv3_playback_load_k3_internal: File '%s' holds no samples per stream",
                  filename);
        return -1;
    }
    if (file_num_t < max_playback_num_t)
        print("Warning: Playback file too small it needs to be padded\n");

    // A file shorter than its layout (a det header claiming more than the
    // file holds) fails as its read would, before the claimed size is
    // allocated.
    if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::uint64_t need = 0;
        // An overflow in streams * samples * 2 + offset counts as too large, so the size
        // comparison never works on a wrapped result.
        if (file_streams < 0 || file_offset < 0 ||
            __builtin_mul_overflow(std::uint64_t(file_streams), std::uint64_t(file_num_t), &need) ||
            __builtin_mul_overflow(need, std::uint64_t{2}, &need) ||
            __builtin_add_overflow(need, std::uint64_t(file_offset), &need) ||
            need > std::uint64_t(st.st_size)) {
            set_error("klv3_playback_load_k3: reading data from file '%s', errno=%d", filename, 0);
            return -1;
        }
    }
    std::vector<std::uint16_t> data;
    try {
        data.resize(static_cast<std::size_t>(file_streams) * file_num_t);
    } catch (const std::bad_alloc &) {
        set_error("klv3_playback_load_k3: Can't malloc enough memory %d bytes",
                  static_cast<int>(2 * data.size()));
        return -1;
    }
    if (!klv3::read_at(fd, data.data(), 2 * data.size(), file_offset)) {
        set_error("klv3_playback_load_k3: reading data from file '%s', errno=%d", filename, errno);
        return -1;
    }
    const std::size_t num_t = std::min(file_num_t, max_playback_num_t);
    // On this generation with two streams the columns are exchanged: stream 0 is written to column
    // 1 and stream 1 to column 0.
    const bool swap = Klv3Sys[path].features.generation == KelvaneGen3 && nstreams == 2;
    const bool digital = str0dig || kelvane4_dig;

    for (int s = 0; s < nstreams; ++s) {
        print("Looking for data for stream %d, found source=%d\n", s, src[s]);
        if (src[s] < 0 || src[s] < lo || src[s] > lo + file_streams - 1) continue;
        const int file_src = src[s] % 100;
        print("... Src stream within file=%d\n", file_src);
        std::uint16_t *col = write_buff + (swap ? 1 - s : s);
        auto row = [&](std::size_t t) -> std::uint16_t & { return col[t * std::size_t(nstreams)]; };
        const std::uint16_t *in = data.data() + std::size_t(file_src) * file_num_t;

        if (!digital) {
            for (std::size_t t = 0; t < num_t; ++t) row(t) = playback_clamp(in[t]);
            const long last_value = playback_clamp(in[num_t - 1]);
            std::size_t k = 0;
            if (smooth_join) {
                // Finds where a repeat can resume at nearly the level the file ended on. The first
                // sample within 4 is used only if at least 1000 samples follow from it, itself
                // included. With 5000 samples, a match at 1200 makes each repeat run from 1200 to
                // 4999, and one at 4500 falls back to 0.
                for (std::size_t i = 0; i < num_t; ++i)
                    if (std::labs(static_cast<long>(in[i]) - last_value) <= 4) {
                        if (static_cast<long>(i) < static_cast<long>(num_t) - 999) k = i;
                        break;
                    }
            }
            for (std::size_t t = num_t; t < max_playback_num_t;)
                for (std::size_t i = k; i < num_t && t < max_playback_num_t; ++i, ++t)
                    row(t) = playback_clamp(in[i]);
            continue;
        }

        // Digital layouts: the flags of this stream in a digital stream.
        const std::uint16_t *dig = nullptr;
        // A mask left at 0 makes its flag false for every sample, so the coder then produces no
        // code for it.
        std::uint32_t reset_mask = 0, gr_mask = 0;
        if (kelvane4_dig) {
            const int card = file_src / 16, within = file_src % 16;
            // In this layout streams 0 to 11 are analogue and 12 to 15 carry the flags, so a flag
            // stream cannot be chosen as a source.
            if (within > 11) {
                set_error("klv3_playback_load_k3: For Kelvane4 digital format expect to resolve "
                          "analogue source stream 0..1, not card %d, stream %d from file stream %d",
                          card, within, src[s]);
                return -1;
            }
            // Each flag stream serves three analogue streams with 5 bits apiece. Stream 7 uses
            // flag stream 12 + 7 / 3 = 14 and, being the second of its three, bit 5 for the reset
            // and bit 6 for the global reset.
            dig = data.data() + std::size_t(16 * card + 12 + within / 3) * file_num_t;
            reset_mask = 1u << (5 * (within % 3));
            gr_mask = 1u << (5 * (within % 3) + 1);
        } else {
            dig = data.data(); // file stream 0
            // Streams 1 to 6 have 3 bits each in stream 0, so stream 3 finds its reset flag in bit
            // 6. Other streams get no reset codes, and gr_mask stays 0 as this layout supplies no
            // global flag here.
            if (file_src >= 1 && file_src <= 6) reset_mask = 1u << (3 * (file_src - 1));
        }
        PlaybackResetCoder coder;
        for (std::size_t t = 0; t < num_t; ++t)
            row(t) = coder.code(in[t], (dig[t] & reset_mask) != 0, (dig[t] & gr_mask) != 0,
                                glob_reset != 0);
        // Digital layouts are padded by holding the last word, not by repeating the file, so
        // smooth_join has no effect on them.
        for (std::size_t t = num_t; t < max_playback_num_t; ++t) row(t) = row(t - 1);
    }
    return 0;
}

// Builds the complete image in memory from up to 10 files and touches the cards only afterwards,
// so a bad file leaves their playback memory as it was. file_list ends with a null pointer, and
// file_streams_list needs an entry for each file. src must have 16 entries even when fewer streams
// are in use.
int klv3_playback_load_k3_multi(int path, int card, const char *const *file_list, const int *src,
                                const int *file_streams_list, int str0dig, int smooth_join,
                                int enb_higher_chan, int no_retry, int kelvane4_dig,
                                int glob_reset) {
    const char *fn = "klv3_playback_load_k3";
    // playback_geometry repeats these two tests, but the path has to be valid before Klv3Sys is
    // indexed just below.
    if (!klv3::path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    if (card < -1 || card >= Klv3Sys[path].num_cards) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    int num_files = 0;
    while (num_files < 10 && file_list && file_list[num_files]) ++num_files;
    for (int f = 0; f < num_files; ++f)
        if (file_streams_list[f] < 0) {
            set_error("%s: File streams[%d] must be >0, not %d", fn, f, file_streams_list[f]);
            return -1;
        }
    print("klv3_playback_load_k3_multi: Determined num_files=%d\n", num_files);

    klv3::PlaybackGeometry g;
    if (int rc = klv3::playback_geometry(fn, path, card, enb_higher_chan, g); rc != 0) return rc;
    // With 2 files the highest source is 199. Negative sources pass and leave their column at 0,
    // so a list of only negative ones uploads a cleared image.
    for (int s = 0; s < g.nstreams && s < 16; ++s)
        if (src[s] >= 100 * num_files) {
            set_error("%s: File Stream[%d]=%d does not fit in any file 0...%d", fn, s, src[s],
                      num_files - 1);
            return -1;
        }
    if (path_debug(Klv3Sys[path]) > 0)
        print("klv3_playback_load_k3: determined nstreams=%d, max_playback_nbytes=%u, "
              "max_playback_num_t=%zd\n",
              g.nstreams, g.max_nbytes, static_cast<ssize_t>(g.max_num_t));
    std::vector<std::uint32_t> image;
    if (!klv3::allocate(fn, image, g.max_nbytes)) return -1;

    for (int f = 0; f < num_files; ++f) {
        const char *name = file_list[f];
        // Scans all 16 entries, not just the streams in use; a file named only by an unused entry
        // is still opened and checked.
        const bool needed =
            std::any_of(src, src + 16, [&](int v) { return v >= 100 * f && v <= 100 * f + 99; });
        if (!needed) {
            print("WARNING File %d:%s appears not to be needed, continuing\n", f, name);
            continue;
        }
        // Only a regular file: a FIFO or a device must never hold the caller.
        std::string why;
        ko::unique_fd fd = ko::open_regular_file(name, why);
        struct stat st {};
        // For these two errors the reason from the open is reported; other failures are described
        // as a size that cannot be determined.
        if (!fd && (errno == EISDIR || errno == EINVAL)) {
            set_error("%s: Can't open file '%s': %s", fn, name, why.c_str());
            return -1;
        }
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            set_error("%s:  Can't determine the size of file num=%d, name='%s'", fn, f, name);
            return -1;
        }
        klv3::Fd file;
        // Ownership moves to file, which closes the descriptor at the end of this pass of the loop
        // or on an early return.
        file.fd = fd.release();
        int streams = 0;
        std::size_t file_num_t = 0;
        if (klv3::playback_k3_layout(fn, static_cast<long>(st.st_size), file_streams_list[f],
                                     g.max_num_t, streams, file_num_t) != 0)
            return -1;
        if (klv3_playback_load_k3_internal(path, file.fd, name, f, g.nstreams, src, streams,
                                           str0dig, smooth_join, no_retry, kelvane4_dig, glob_reset,
                                           klv3::words16(image).data(), file_num_t, g.max_num_t,
                                           0) != 0)
            return -1;
    }
    if (int rc = klv3::playback_upload(fn, path, g.first_card, g.last_card, image.data(), no_retry,
                                       false);
        rc != 0)
        return rc;
    image.clear();
    return klv3::playback_switch_on(fn, path, g.first_card, g.last_card, g.nstreams, false);
}

// Single-file form of the multi-file loader. The list needs its null terminator because the files
// are counted up to it, and with one file the sources must be negative or below 100.
int klv3_playback_load_k3(int path, int card, const char *filename, const int *src,
                          int file_streams, int str0dig, int smooth_join, int enb_higher_chan,
                          int no_retry, int kelvane4_dig, int glob_reset) {
    const char *list[2] = {filename, nullptr};
    const int streams[1] = {file_streams};
    return klv3_playback_load_k3_multi(path, card, list, src, streams, str0dig, smooth_join,
                                       enb_higher_chan, no_retry, kelvane4_dig, glob_reset);
}

// Fills the image from up to eight k2 files, file k supplying columns 2k and 2k+1, or from a test
// pattern. As in the k3 loader, upload and switch-on come only after all files have been read. A
// null name leaves its two columns at 0.
int klv3_playback_load_k2(int path, int card, const char *filename0, const char *filename1,
                          const char *filename2, const char *filename3, const char *filename4,
                          const char *filename5, const char *filename6, const char *filename7,
                          int do_test, int do_scale, int do_swap, int reverse, int smooth_join,
                          int glob_reset, int enb_higher_chan, int no_retry) {
    const char *fn = "klv3_playback_load_k2";
    klv3::PlaybackGeometry g;
    if (int rc = klv3::playback_geometry(fn, path, card, enb_higher_chan, g); rc != 0) return rc;
    std::vector<std::uint32_t> image;
    if (!klv3::allocate(fn, image, g.max_nbytes)) return -1;
    std::uint16_t *img = klv3::words16(image).data();
    const std::size_t max_t = g.max_num_t;
    const int ns = g.nstreams;

    // The test pattern ignores the file names. Column s climbs by 2s + 1 per row and wraps at
    // 65536, so each column has its own slope: column 3 holds 70 in row 10.
    if (do_test) {
        for (std::size_t t = 0; t < max_t; ++t)
            for (int s = 0; s < ns; ++s)
                img[t * std::size_t(ns) + std::size_t(s)] =
                    static_cast<std::uint16_t>((t * std::size_t(2 * s + 1)) % 65536);
    } else {
        const char *names[8] = {filename0, filename1, filename2, filename3,
                                filename4, filename5, filename6, filename7};
        // Two columns per file: with 8 streams only the first four names are looked at, and with a
        // single stream none.
        for (int k = 0; k < 8 && k < ns / 2; ++k) {
            const char *name = names[k];
            if (!name) continue;
            std::string why;
            ko::unique_fd fd = ko::open_regular_file(name, why);
            struct stat st {};
            if (!fd && (errno == EISDIR || errno == EINVAL)) {
                set_error("%s: Can't open file '%s': %s", fn, name, why.c_str());
                return -1;
            }
            if (!fd || ::fstat(fd.get(), &st) != 0) {
                set_error("%s: Can't determine the size of file '%s'", fn, name);
                return -1;
            }
            // Trailing bytes that do not make a whole word are ignored: a file of 4003 bytes gives
            // 1000 words.
            const std::size_t file_num_t = static_cast<std::size_t>(st.st_size) / 4;
            // A file without a whole word would be repeated for ever.
            if (file_num_t == 0) {
                set_error("%s: File '%s' holds no whole 32-bit word", fn, name);
                return -1;
            }
            if (file_num_t < max_t)
                print("Warning: Playback file '%s' too small it needs to be padded\n", name);
            std::vector<std::uint32_t> words;
            try {
                words.resize(file_num_t);
            } catch (const std::bad_alloc &) {
                set_error("%s: Can't malloc enough memory %d bytes", fn,
                          static_cast<int>(4 * file_num_t));
                return -1;
            }
            if (!klv3::read_at(fd.get(), words.data(), 4 * file_num_t, 0)) {
                set_error("%s: reading data from file '%s', errno=%d", fn, name, errno);
                return -1;
            }
            // words is a private copy of this file, so the byte swap done inside cannot affect
            // another one. A file longer than the memory is cut off after max_t words.
            klv3::playback_k2_columns(img, ns, max_t, k, words, do_scale, do_swap, reverse,
                                      smooth_join, glob_reset);
        }
    }
    if (int rc = klv3::playback_upload(fn, path, g.first_card, g.last_card, image.data(), no_retry,
                                       false);
        rc != 0)
        return rc;
    image.clear();
    return klv3::playback_switch_on(fn, path, g.first_card, g.last_card, ns, true);
}
