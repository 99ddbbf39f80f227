// Settings save and restore: one directory of small binary files per
// system set-up.
//
//   chan%d_region%d.dat     channel register regions 0..13 but 6 (words)
//   card%d_global.dat       global registers (15 or 32 words)
//   card%d_term_flags.dat   trigger input and output terminations (2 x int32)
//   dtc_parameters2.dat     16 dead-time records of 72 bytes per card
//   dtc_parameters.dat      older form: records of 40 bytes (read only)
//   chan%d_offset.dat       ADC board offset word (16 bits)
//   chan%d_gain.dat         ADC board gain switch word (16 bits)
//   card%d_clocks.dat       the card's clock set-up (5 x int32)
//   card%d_scope_cpu_set.dat / chan%d_hist_cpu_set.dat   CPU masks (128 bytes)
//   sync_mode.dat           the path's synchronisation word (int32)

#include "klv3/setup/kelvane3_save_restore.h"

#include "common/path_join.h"
#include "common/user_file.h"
#include "klv3/card/kelvane3_adc_board.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_clocks.h"
#include "klv3/card/kelvane3_lut.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/readout/kelvane3_net_opt.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/system/kelvane3_hist_lock.h"
#include "klv3/transport/kelvane3_fields.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace klv3::card {
// This file's key to the whole-word fields: the words a save kept, written back.
class SetupSavedWords {
  public:
    static Word place(const fields::WholeField &f, std::uint32_t v) {
        return place_word(f, v, WholeWordKey());
    }
};
} // namespace klv3::card

using klv3::path_ok;
using klv3::set_error;

namespace {

// Words, records and masks go to disk as they lie in memory, without any byte swapping on either
// side.
static_assert(std::endian::native == std::endian::little,
              "settings files hold little-endian words in the host's order");

constexpr const char *kSave = "klv3_save_settings";
constexpr const char *kRestore = "klv3_restore_settings";
constexpr const char *kRestoreClock = "klv3_restore_settings_and_clock";

constexpr std::size_t kMaxDirName = 1024;
// This sizes the one buffer that save and restore reuse for each region. region_size refuses
// anything larger, which is what keeps the transfers inside it.
constexpr int kMaxRegionWords = 8192;
constexpr int kNumRegions = 14;
constexpr int kSkippedRegion = 6;
constexpr int kRoiRegion = 4;
// A region 0 file of this many words is accepted as well as one of the full size; see
// restore_region0.
constexpr int kOldRegion0Words = 32;
constexpr std::uint32_t kLeadTailByWidth = 0x40000; // channel control bit 18
constexpr int kGen3GlobWords = 15;
constexpr int kGlobWords = 32;
constexpr std::size_t kCpuSetBytes = 128; // 1024 CPUs

// The dead-time record of one channel as stored in the files.
struct DtcRecord {
    std::int32_t flags;
    // Names the 4 bytes that alignment would put before the first double anyway, so that they are
    // zeroed and written with a known value.
    std::uint8_t filler[4];
    double all_event_gradient;
    double all_event_offset;
    double in_window_offset;
    double in_window_gradient;
    double all_event_rate_gradient;
    double all_event_rate_offset;
    double in_window_rate_offset;
    double in_window_rate_gradient;
};
// The struct is the file format. These checks stop the build if a changed member or order would
// make existing files unreadable.
static_assert(sizeof(DtcRecord) == 72);
static_assert(offsetof(DtcRecord, flags) == 0);
static_assert(offsetof(DtcRecord, all_event_gradient) == 8);
static_assert(offsetof(DtcRecord, all_event_offset) == 16);
static_assert(offsetof(DtcRecord, in_window_offset) == 24);
static_assert(offsetof(DtcRecord, in_window_gradient) == 32);
static_assert(offsetof(DtcRecord, all_event_rate_gradient) == 40);
static_assert(offsetof(DtcRecord, all_event_rate_offset) == 48);
static_assert(offsetof(DtcRecord, in_window_rate_offset) == 56);
static_assert(offsetof(DtcRecord, in_window_rate_gradient) == 64);
// The older record is a plain prefix of the new one: flags and filler take 8 bytes and four
// doubles 32, which makes 40. restore_dtc copies that prefix, so new members may only go after it.
constexpr std::size_t kOldDtcRecord = offsetof(DtcRecord, all_event_rate_gradient); // 40
constexpr std::size_t kDtcPerCard = 16;

// Copies member by member, because the file order has a trap: the all-event pair is gradient then
// offset, but the in-window pair is offset then gradient. from_record is the inverse, and a member
// added to one has to be added to the other.
DtcRecord to_record(const ChannelDTC &d) {
    DtcRecord r{};
    r.flags = d.flags;
    r.all_event_gradient = d.processDeadTimeAllEventGradient;
    r.all_event_offset = d.processDeadTimeAllEventOffset;
    r.in_window_offset = d.processDeadTimeInWindowOffset;
    r.in_window_gradient = d.processDeadTimeInWindowGradient;
    r.all_event_rate_gradient = d.processDeadTimeAllEventRateGradient;
    r.all_event_rate_offset = d.processDeadTimeAllEventRateOffset;
    r.in_window_rate_offset = d.processDeadTimeInWindowRateOffset;
    r.in_window_rate_gradient = d.processDeadTimeInWindowRateGradient;
    return r;
}

ChannelDTC from_record(const DtcRecord &r) {
    ChannelDTC d{};
    d.flags = r.flags;
    d.processDeadTimeAllEventGradient = r.all_event_gradient;
    d.processDeadTimeAllEventOffset = r.all_event_offset;
    d.processDeadTimeInWindowOffset = r.in_window_offset;
    d.processDeadTimeInWindowGradient = r.in_window_gradient;
    d.processDeadTimeAllEventRateGradient = r.all_event_rate_gradient;
    d.processDeadTimeAllEventRateOffset = r.all_event_rate_offset;
    d.processDeadTimeInWindowRateOffset = r.in_window_rate_offset;
    d.processDeadTimeInWindowRateGradient = r.in_window_rate_gradient;
    return d;
}

using CpuBytes = std::array<std::uint8_t, kCpuSetBytes>;

// CPU n is bit n % 8 of byte n / 8, so CPU 10 sets bit 2 of byte 1. The loop is held to both the
// file's 1024 CPUs and the host's CPU_SETSIZE; bits beyond the smaller of the two stay 0.
CpuBytes cpu_bytes(const cpu_set_t &set) {
    CpuBytes b{};
    // not a field: a CPU set
    for (std::size_t n = 0; n < kCpuSetBytes * 8 && n < CPU_SETSIZE; ++n)
        if (CPU_ISSET(n, &set)) b[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
    return b;
}

// The inverse of cpu_bytes. The shift binds tighter than the &, so the test picks the single bit n
// % 8 of its byte.
cpu_set_t cpu_set_of(const CpuBytes &b) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t n = 0; n < kCpuSetBytes * 8 && n < CPU_SETSIZE; ++n)
        if (b[n / 8] >> (n % 8) & 1) CPU_SET(n, &set);
    return set;
}

// The directory's file `name` (a printf pattern of one number).
class Dir {
  public:
    explicit Dir(const char *dir) : dir_(dir) {}
    // A name without a number in it, such as sync_mode.dat, may be passed too: printf ignores the
    // surplus argument. The 64 characters hold the file name alone, since the directory is joined
    // afterwards.
    std::string file(const char *name, int n = 0) const {
        char tail[64];
        std::snprintf(tail, sizeof tail, name, n);
        return ko::path_in(dir_, tail);
    }
    std::string file2(const char *name, int a, int b) const {
        char tail[64];
        std::snprintf(tail, sizeof tail, name, a, b);
        return ko::path_in(dir_, tail);
    }

  private:
    std::string dir_;
};

// Writes `bytes` bytes to `file`: 0, or -1 after the failure text.
int write_file(const std::string &file, const void *data, std::size_t bytes) {
    ko::replacement_file out(file.c_str());
    std::FILE *const f = out.stream("wb");
    if (!f) {
        set_error("%s: Cannot open output file %s: %s", kSave, file.c_str(), out.why().c_str());
        return -1;
    }
    // Zero bytes is a proper request that leaves an empty file, and the test keeps fwrite away
    // from the null pointer that comes with it. The write counts as done only after commit
    // succeeds, so its result must be checked like that of fwrite.
    if ((bytes != 0 && std::fwrite(data, 1, bytes, f) != bytes) || !out.commit()) {
        // The file object's own reason is preferred; errno is used only when it has none.
        const std::string why = out.why().empty() ? ko::user_file_detail::reason(errno) : out.why();
        set_error("%s: Error writing output file %s: %s", kSave, file.c_str(), why.c_str());
        return -1;
    }
    return 0;
}

// Reads up to `bytes` bytes of `file`: the count read, or -1 when it is
// not a regular file that can be opened and read (no text set).  A FIFO or
// a device is never opened for waiting.
long read_file(const std::string &file, void *data, std::size_t bytes) {
    std::string why;
    ko::unique_fd fd = ko::open_regular_file(file.c_str(), why);
    if (!fd) return -1;
    auto *p = static_cast<char *>(data);
    std::size_t done = 0;
    // read may deliver less than asked, so the loop goes on until the buffer is full or the file
    // ends, and starts again after a signal. A short file shows as a smaller count. Bytes past the
    // requested size are not looked at, so a longer file reads as a full one.
    while (done < bytes) {
        const ssize_t n = ::read(fd.get(), p + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

// Reads exactly `bytes` bytes of a required file, the texts of `fn`
// (`open_text` and `read_text` name the failure): 0 or -1.
int read_required(const char *fn, const std::string &file, void *data, std::size_t bytes,
                  const char *open_text = "Cannot open input file",
                  const char *read_text = "Error reading input file") {
    // Keeps the two failures apart: a file that cannot be read at all gets the first text, one
    // that is too short the second. The data may be partly filled after a failure.
    const long n = read_file(file, data, bytes);
    if (n < 0) {
        set_error("%s: %s %s", fn, open_text, file.c_str());
        return -1;
    }
    if (static_cast<std::size_t>(n) != bytes) {
        set_error("%s: %s %s", fn, read_text, file.c_str());
        return -1;
    }
    return 0;
}

KelvaneGeneration generation(int path) {
    return Klv3Sys[path].features.generation;
}

// The leaf path of card `card`, or -1 after the text of `fn`.
int card_path(const char *fn, int path, int card) {
    const KLV3Path &p = Klv3Sys[path];
    // A system of one card is its own leaf, so the card number is not looked at in that case. For
    // a node, an entry of -1 counts as a missing card.
    if (p.type != 1) return path;
    const int leaf = card >= 0 && card < KLV3_MAX_CARDS ? p.sub_path[card] : -1;
    if (leaf < 0) {
        set_error("%s: resolved illegal sub path (path=%d)", fn, leaf);
        return -1;
    }
    return leaf;
}

// The common checks of every call: 0, or the negative code after the text.
int check_call(const char *fn, int path, const char *dir_name) {
    // The path is tested first, because the callers use it as an index into Klv3Sys straight
    // afterwards. A null directory gets the same answer as one of more than 1024 characters.
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    if (!dir_name || std::strlen(dir_name) > kMaxDirName) {
        set_error("%s: directory name too long", fn);
        return -1;
    }
    return 0;
}

// If the features cannot be read, the answer is the same as for a card without farm mode, so the
// callers skip the histogram CPU masks and report no error.
bool farm_mode(int path) {
    Kelvane3_features f{};
    return klv3_get_features(path, 0, &f) == 0 && f.farm_mode;
}

// Words of region `region` of a channel whose control word is `chan_cont`
// (0 skips the region), or a negative code after the text of `fn`.
int region_size(const char *fn, int path, int chan, int region, std::uint32_t chan_cont) {
    int size = klv3_bram_size(path, chan, region);
    if (size < 0) {
        const std::string inner = klv3::error_text();
        set_error("%s: Cannot determine BRAM size for region number %d : %s", fn, region,
                  inner.c_str());
        return size;
    }
    // Regions 5 and 10 can hold a table that also depends on width. If the card offers this but
    // control bit 18 is clear, just 1024 words are moved. The caller must therefore pass the
    // control word of the same channel, which it knows only after region 0.
    if (region == 5 || region == 10) {
        int num_t = 0, num_wid = 0;
        if (klv3_has_lead_tail_corr_width(path, chan, region, &num_t, &num_wid) >= 1 &&
            !(chan_cont & kLeadTailByWidth))
            size = 1024;
    }
    // The last guard before the buffer of kMaxRegionWords is filled. It comes after the adjustment
    // above, so it judges the size that is really moved.
    if (size > kMaxRegionWords) {
        set_error("%s: CODING ERROR: BRAM size %d for region %d is > MAX size=%d", fn, size, region,
                  kMaxRegionWords);
        return -1;
    }
    return size;
}

// Turns a channel number of the whole system into the record on its card. A null answer means that
// the channel could not be resolved.
Histogram *histogram_of(const char *fn, int path, int chan) {
    int leaf = -1, idx = -1;
    if (klv3::resolve_chan(fn, path, chan, &leaf, &idx) < 0) return nullptr;
    return &Klv3Sys[leaf].histogram[idx];
}

// The lock is held for the test alone, so the answer describes that moment and the pointer itself
// must not be used on the strength of it.
bool has_roi_table(Histogram &h) {
    klv3::HistogramLock lock(h);
    return h.roi_lut != nullptr;
}

// One channel region moved between the electronics and a buffer: through
// the library's soft LUT when it keeps the region in software, else through
// the register region.  A failure names the step and keeps the inner text.
template <class Word> struct RegionTransfer {
    // Word is const for a restore and plain for a save, so one template serves both directions and
    // a restore cannot write into its buffer. The function pointers fix the two argument orders; a
    // callee with another order needs an adapter.
    const char *fn;
    const char *soft_step; // what failed in the soft LUT
    const char *reg_step;  // what failed in the register region
    int (*soft_lut)(int path, int chan, int region, int nwords, Word *data);
    int (*reg)(int path, int chan, int region, int offset, int size, Word *data);
};

// A region's words as a save read them back from the card, written again
// whole from its file.
int write_saved_region(int path, int chan, int region, int offset, int size,
                       const std::uint32_t *data) {
    // write_chan_table takes the data before the size, while RegionTransfer expects the size
    // first. This adapter swaps the two.
    return klv3::card::write_chan_table(path, chan, region, offset, data, size);
}

constexpr RegionTransfer<std::uint32_t> kSaveRegion{kSave, "read soft LUT", "read",
                                                    klv3_read_soft_lut, klv3_read_reg};
constexpr RegionTransfer<const std::uint32_t> kRestoreRegion{
    kRestore, "write Soft LUT:", "write", klv3_write_soft_lut, write_saved_region};

template <class Word>
int region_failed(const RegionTransfer<Word> &t, bool soft, int chan, int region, int rc) {
    // The inner text is copied before set_error puts the new one in its place. The original code
    // is passed on, so the caller sees the reason and the number of the first failure.
    const std::string inner = klv3::error_text();
    set_error("%s: Cannot %s chan %d region %d:%s", t.fn, soft ? t.soft_step : t.reg_step, chan,
              region, inner.c_str());
    return rc;
}

template <class Word>
int transfer_region(const RegionTransfer<Word> &t, int path, int chan, int region, int size,
                    bool soft, Word *data) {
    // Both routes move the region from its first word; the register route is told so by its offset
    // of 0.
    const int rc = soft ? t.soft_lut(path, chan, region, size, data)
                        : t.reg(path, chan, region, 0, size, data);
    return rc < 0 ? region_failed(t, soft, chan, region, rc) : rc;
}

// ---------------------------------------------------------------------------
// Save steps.

int save_regions(int path, const Dir &dir) {
    const int num_chan = Klv3Sys[path].num_chan;
    std::vector<std::uint32_t> buf(kMaxRegionWords);
    for (int chan = 0; chan < num_chan; ++chan) {
        Histogram *h = histogram_of(kSave, path, chan);
        if (!h) return -1;
        // Stays 0 until region 0 has been read, so region 0 must remain the first one in the loop.
        std::uint32_t chan_cont = 0;
        for (int r = 0; r < kNumRegions; ++r) {
            if (r == kSkippedRegion) continue;
            const int size = region_size(kSave, path, chan, r, chan_cont);
            if (size < 0) return size;
            if (size == 0) continue;
            const std::string file = dir.file2("chan%d_region%d.dat", chan, r);
            // An empty file records that the channel has no region-of-interest table.
            // restore_regions takes it as the order to remove the table, so it must not be left
            // out or filled with zeros.
            if (r == kRoiRegion && !has_roi_table(*h)) {
                if (write_file(file, nullptr, 0) < 0) return -1;
                continue;
            }
            const bool soft = klv3_has_soft_lut(path, chan, r) > 0;
            const int rc = transfer_region(kSaveRegion, path, chan, r, size, soft, buf.data());
            if (rc < 0) return rc;
            // Word 2 of region 0 is the channel control word. Its bit 18 decides the size of
            // regions 5 and 10 later in this same loop.
            if (r == 0 && size > 2) chan_cont = buf[2];
            if (write_file(file, buf.data(), static_cast<std::size_t>(size) * 4) < 0) return -1;
        }
    }
    return 0;
}

// The termination file of a card is written on the generations whose
// terminations are switchable (Kelvane3 Mini and Kelvane4); a Kelvane4 in
// mid-plane sync mode has them on card 0 only.
bool has_term_file(int path, int card) {
    const KelvaneGeneration gen = generation(path);
    if (gen == KelvaneGen3Mini) return true;
    if (gen != KelvaneGen4) return false;
    return card == 0 || (Klv3Sys[path].sync_mode & 0xff) != KLV3_SYNC_MIDPLANE;
}

int save_globals(int path, const Dir &dir) {
    const KelvaneGeneration gen = generation(path);
    for (int card = 0; card < Klv3Sys[path].num_cards; ++card) {
        std::uint32_t words[kGlobWords] = {};
        // Kelvane3 has 15 global words and its own read call; the newer generations have 32. The
        // file is written with this count, and restore_globals works out the same one, so the two
        // must change together.
        const int n = gen == KelvaneGen3 ? kGen3GlobWords : kGlobWords;
        const int rc = gen == KelvaneGen3 ? klv3_read_glob_reg(path, card, 0, n, words)
                                          : klv4_read_glob_reg(path, card, 0, n, words);
        if (rc < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error reading Global registers %s", kSave, inner.c_str());
            return rc;
        }
        if (write_file(dir.file("card%d_global.dat", card), words,
                       static_cast<std::size_t>(n) * 4) < 0)
            return -1;
        if (!has_term_file(path, card)) continue;
        // The order in the file is input first, then output. restore_globals relies on it, because
        // the file carries no labels.
        std::int32_t term[2] = {};
        int t = klv3_get_trig_in_term(path, card, &term[0]);
        if (t < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error reading user input termination : %s", kSave, inner.c_str());
            return t;
        }
        t = klv3_get_trig_out_term(path, card, &term[1]);
        if (t < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error reading user output termination : %s", kSave, inner.c_str());
            return t;
        }
        if (write_file(dir.file("card%d_term_flags.dat", card), term, sizeof term) < 0) return -1;
    }
    return 0;
}

int save_dtc(int path, const Dir &dir) {
    const int num_cards = Klv3Sys[path].num_cards;
    std::vector<DtcRecord> records;
    for (int card = 0; card < num_cards; ++card) {
        const int leaf = card_path(kSave, path, card);
        if (leaf < 0) return -4;
        // Sixteen records are kept per card, however many channels it has, so record card * 16 + c
        // can be found without knowing the channel counts. Two cards give 32 records of 72 bytes,
        // 2304 in all.
        for (std::size_t c = 0; c < kDtcPerCard; ++c)
            records.push_back(to_record(Klv3Sys[leaf].dtc[c]));
    }
    return write_file(dir.file("dtc_parameters2.dat"), records.data(),
                      records.size() * sizeof(DtcRecord));
}

int save_adc_board(int path, const Dir &dir) {
    // Kelvane3 has no such files, and restore_adc_board leaves at the same test.
    if (generation(path) == KelvaneGen3) return 0;
    struct Word {
        int reg;
        const char *what, *file;
    };
    // Register 0 holds the offset word and register 1 the gain switches. The restore has the same
    // table, and the pairing of register and file name must agree in both.
    static constexpr Word kWords[] = {{0, "offset", "chan%d_offset.dat"},
                                      {1, "gain", "chan%d_gain.dat"}};
    for (int chan = 0; chan < Klv3Sys[path].num_chan; ++chan)
        for (const Word &w : kWords) {
            std::uint16_t v = 0;
            const int rc = klv3_read_chan_spi_reg(path, chan, w.reg, 1, &v);
            if (rc < 0) {
                const std::string inner = klv3::error_text();
                set_error("%s: Error reading ADC board SPI %s : %s", kSave, w.what, inner.c_str());
                return rc;
            }
            if (write_file(dir.file(w.file, chan), &v, sizeof v) < 0) return -1;
        }
    return 0;
}

int save_cards(int path, const Dir &dir) {
    for (int card = 0; card < Klv3Sys[path].num_cards; ++card) {
        const int leaf = card_path(kSave, path, card);
        if (leaf < 0) return -4;
        // The clock values come from the record kept in memory and not from the card. Their order
        // in the array is the one in which klv3_restore_settings_and_clock hands them to the clock
        // set-up.
        const ClockSetup &c = Klv3Sys[leaf].clock_setup;
        const std::int32_t clocks[5] = {c.clk_src, c.flags, c.tp_type, c.adc_clk_delay,
                                        c.fpga_clk_delay};
        if (write_file(dir.file("card%d_clocks.dat", card), clocks, sizeof clocks) < 0) return -1;
        const CpuBytes set = cpu_bytes(Klv3Sys[leaf].scope_cpu_set);
        if (write_file(dir.file("card%d_scope_cpu_set.dat", card), set.data(), set.size()) < 0)
            return -1;
    }
    return 0;
}

int save_hist_cpu_sets(int path, const Dir &dir) {
    if (!farm_mode(path)) return 0;
    for (int chan = 0; chan < Klv3Sys[path].num_chan; ++chan) {
        Histogram *h = histogram_of(kSave, path, chan);
        if (!h) return -1;
        // The mask is copied under the lock and written afterwards, so a slow disk does not hold
        // up a thread that needs the channel record.
        cpu_set_t set;
        {
            klv3::HistogramLock lock(*h);
            set = h->cpu_set;
        }
        const CpuBytes b = cpu_bytes(set);
        if (write_file(dir.file("chan%d_hist_cpu_set.dat", chan), b.data(), b.size()) < 0)
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Restore steps.

int restore_sync_mode(int path, const Dir &dir) {
    const std::string file = dir.file("sync_mode.dat");
    std::int32_t mode = 0;
    const long n = read_file(file, &mode, sizeof mode);
    // A missing file is accepted on Kelvane3 and Kelvane3 Mini, which then get the radial veto
    // mode. On other generations it is an error, and so is a file that is too short on any of
    // them.
    if (n < 0) {
        const KelvaneGeneration gen = generation(path);
        if (gen != KelvaneGen3 && gen != KelvaneGen3Mini) {
            set_error("%s: Cannot open input file %s", kRestore, file.c_str());
            return -1;
        }
        mode = KLV3_SYNC_RADIAL_VETO;
    } else if (n != sizeof mode) {
        set_error("%s: Error reading input file %s", kRestore, file.c_str());
        return -1;
    }
    // A card the file names as driving the global reset is one of this
    // system's (a file saved on a larger system names one it lacks).
    const auto word = static_cast<std::uint32_t>(mode);
    // The highest card index there is, limited by both the system and the table. With two cards it
    // is 1, so a word that names card 3 is refused if its global-reset bit is on. With the bit
    // off, the card number is not tested.
    const int last = std::min(Klv3Sys[path].num_cards, KLV3_MAX_CARDS) - 1;
    const auto gr_card = static_cast<int>(klv3::fields::kSyncGrCard.get(word));
    if (klv3::fields::kSyncGrOn.get(word) != 0 && gr_card > last) {
        set_error("%s: %s: global-reset card %d is outside 0..%d", kRestore, file.c_str(), gr_card,
                  last);
        return -1;
    }
    // Set only after the checks, so a refused file leaves the earlier mode in place.
    Klv3Sys[path].sync_mode = mode;
    return 0;
}

// Region 0's cached fields of the channel's Histogram record, under its
// lock so that running histogram threads see whole windows.
void update_histogram_cache(Histogram &h, const std::uint32_t *regs) {
    // The caller must pass at least 27 words, since word 26 is read. A window word has the low
    // limit in its lower half and the high limit in its upper half: 0x03E80064 gives 100 to 1000.
    // Word 2 yields the grade mode from bits 15 and 16.
    klv3::HistogramLock lock(h);
    h.good_thres = static_cast<int>(regs[26]);
    h.good_grade_mode = static_cast<int>(regs[2] >> 15 & 3);
    h.window[0].low = static_cast<int>(regs[24] & 0xffff);
    h.window[0].high = static_cast<int>(regs[24] >> 16);
    h.window[1].low = static_cast<int>(regs[25] & 0xffff);
    h.window[1].high = static_cast<int>(regs[25] >> 16);
}

// Reads region 0 of a channel (the older 32-word layout accepted) and checks
// its revision: 0, or a negative code after the text.
int restore_region0(int path, int chan, int size, int force, const std::string &file,
                    std::uint32_t *buf) {
    // The buffer is shared between channels, so it is cleared first. After a file of 32 words the
    // rest of the region is then zero and holds nothing from the channel before.
    std::memset(buf, 0, static_cast<std::size_t>(size) * 4);
    const long n = read_file(file, buf, static_cast<std::size_t>(size) * 4);
    if (n < 0) {
        set_error("%s: Cannot open input file %s", kRestore, file.c_str());
        return -1;
    }
    // Two lengths pass: the full region or exactly 32 words. A file cut off anywhere else is
    // refused before a word of it reaches the card.
    if (n != static_cast<long>(size) * 4 && n != kOldRegion0Words * 4) {
        set_error("%s: Error reading input file %s", kRestore, file.c_str());
        return -1;
    }
    std::uint32_t revision = 0;
    const int rc = klv3_read_reg(path, chan, 0, 0, 1, &revision);
    if (rc < 0) {
        const std::string inner = klv3::error_text();
        set_error("%s: Cannot read chan %d region %d:%s", kRestore, chan, 0, inner.c_str());
        return rc;
    }
    // Only bits 12-23 must agree, so 0x00123001 and 0x00123FFF count as the same revision while
    // 0x00124001 does not match them. force skips this test, but not the checks of the length or
    // of the register read.
    if (((revision ^ buf[0]) & 0xfff000) != 0 && !force) {
        set_error("%s: Revision mismatch chan %d hardware=%08X, file=%08X", kRestore, chan,
                  revision, buf[0]);
        return -1;
    }
    return 0;
}

// A channel without a region-of-interest file gets no table: the software
// one released, or the hardware default.
int restore_null_roi(int path, int chan, int size, bool soft, const std::string &file,
                     bool missing) {
    std::printf("Making null roi as file '%s' is %s\n", file.c_str(),
                missing ? "missing" : "Zero length");
    std::fflush(stdout);
    // The null data pointer is what asks the soft table call for "no table". Without a soft table,
    // klv3_init_roi puts the hardware region in its default state.
    const int rc = soft ? klv3_write_soft_lut(path, chan, kRoiRegion, size, nullptr)
                        : klv3_init_roi(path, chan);
    return rc < 0 ? region_failed(kRestoreRegion, soft, chan, kRoiRegion, rc) : rc;
}

int restore_regions(int path, const Dir &dir, int force) {
    std::vector<std::uint32_t> buf(kMaxRegionWords);
    for (int chan = 0; chan < Klv3Sys[path].num_chan; ++chan) {
        Histogram *h = histogram_of(kRestore, path, chan);
        if (!h) return -1;
        // As in the save, region 0 has to come first to supply this word. It is taken from the
        // file and not from the card, so regions 5 and 10 get the sizes they had when they were
        // saved.
        std::uint32_t chan_cont = 0;
        for (int r = 0; r < kNumRegions; ++r) {
            if (r == kSkippedRegion) continue;
            const int size = region_size(kRestore, path, chan, r, chan_cont);
            if (size < 0) return size;
            if (size == 0) continue;
            const std::string file = dir.file2("chan%d_region%d.dat", chan, r);
            const bool soft = klv3_has_soft_lut(path, chan, r) > 0;
            const std::size_t bytes = static_cast<std::size_t>(size) * 4;
            if (r == 0) {
                const int rc = restore_region0(path, chan, size, force, file, buf.data());
                if (rc < 0) return rc;
                // Word 26 is the highest one the cache update reads, hence the test. The cached
                // values are changed before the region is written to the card.
                if (size > 26) update_histogram_cache(*h, buf.data());
                chan_cont = buf[2];
            } else {
                const long n = read_file(file, buf.data(), bytes);
                // A missing file and an empty one both mean that the channel has no table. For the
                // other regions, a missing file or a wrong length stops the restore.
                if (r == kRoiRegion && n <= 0) {
                    const int rc = restore_null_roi(path, chan, size, soft, file, n < 0);
                    if (rc < 0) return rc;
                    continue;
                }
                if (n < 0) {
                    set_error("%s: Cannot open input file %s", kRestore, file.c_str());
                    return -1;
                }
                if (static_cast<std::size_t>(n) != bytes) {
                    set_error("%s: Error reading input file %s", kRestore, file.c_str());
                    return -1;
                }
            }
            // The const pointer is needed for the template: Word is deduced from both the transfer
            // and the data, and a plain pointer from buf would give a second, conflicting type.
            const std::uint32_t *data = buf.data();
            const int rc = transfer_region(kRestoreRegion, path, chan, r, size, soft, data);
            // The loop stops at the first failure and undoes nothing, so channels and regions
            // already written keep their restored values.
            if (rc < 0) return rc;
        }
    }
    return 0;
}

int restore_globals(int path, const Dir &dir) {
    const KelvaneGeneration gen = generation(path);
    for (int card = 0; card < Klv3Sys[path].num_cards; ++card) {
        std::uint32_t words[kGlobWords] = {};
        const int n = gen == KelvaneGen3 ? kGen3GlobWords : kGlobWords;
        if (read_required(kRestore, dir.file("card%d_global.dat", card), words,
                          static_cast<std::size_t>(n) * 4) < 0)
            return -1;
        // The words as the save read them back from the card, timing A
        // restored disarmed and not counting.
        namespace fld = klv3::fields;
        using klv3::card::Word;
        // The saved words are turned into Word values here, and the single fields are then changed
        // on those, so the array read from the file stays as it was.
        Word out[kGlobWords];
        for (int i = 0; i < n; ++i)
            out[i] = klv3::card::SetupSavedWords::place(fld::kSavedWord, words[i]);
        out[2] = klv3::card::set_in(out[2], fld::kTimeARun, 0);
        out[2] = klv3::card::set_in(out[2], fld::kTimeACount, 0);
        out[2] = klv3::card::set_in(out[2], fld::kTimeACountAll, 0);
        int rc = 0;
        // Word 0 is read from the card first, because its clock run bit must survive the block
        // write below. Taking the bit from the file could start or stop a clock that was set up
        // separately.
        if (gen == KelvaneGen3) {
            Word clock_control;
            rc = klv3::card::read_glob_word(path, card, 0, clock_control);
            if (rc < 0) {
                const std::string inner = klv3::error_text();
                set_error("%s: Error reading Global clock control registers %s", kRestore,
                          inner.c_str());
                return rc;
            }
            // The card's own clock run bit kept.
            out[0] = klv3::card::set_in(out[0], fld::kK3ClockRun,
                                        fld::kK3ClockRun.get(clock_control.bits()));
            rc = klv3::card::write_glob_words(path, card, 0, out, n);
        } else {
            rc = klv3::card::write_glob4_words(path, card, 0, out, n);
        }
        if (rc < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error writing Global registers %s", kRestore, inner.c_str());
            return rc;
        }
        if (gen == KelvaneGen3) continue;
        const std::string file = dir.file("card%d_term_flags.dat", card);
        std::int32_t term[2] = {};
        const long got = read_file(file, term, sizeof term);
        // Card 0 of a Kelvane4 has a termination file in each sync mode, so its absence is an
        // error. The other Kelvane4 cards have none in mid-plane mode, and for them and the Mini a
        // missing file leaves the terminations as they are.
        if (got < 0) {
            if (gen == KelvaneGen4 && card == 0) {
                set_error("%s: Cannot open input file %s", kRestore, file.c_str());
                return -1;
            }
            continue;
        }
        if (got != sizeof term) {
            set_error("%s: Error reading input file %s", kRestore, file.c_str());
            return -1;
        }
        // The terminations follow the block write of the same card, so they are set on top of the
        // restored global words.
        rc = klv3_set_trig_in_term(path, card, term[0]);
        if (rc < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error writing setting user input termination : %s", kRestore,
                      inner.c_str());
            return rc;
        }
        rc = klv3_set_trig_out_term(path, card, term[1]);
        if (rc < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error writing setting user output termination : %s", kRestore,
                      inner.c_str());
            return rc;
        }
    }
    return 0;
}

int restore_dtc(int path, const Dir &dir) {
    const int num_cards = Klv3Sys[path].num_cards;
    // The leaves are resolved before a file is opened or a record changed, so a missing card
    // leaves the dead-time constants of the whole system untouched.
    std::vector<int> leaves;
    for (int card = 0; card < num_cards; ++card) {
        const int leaf = card_path(kRestore, path, card);
        if (leaf < 0) return -4;
        leaves.push_back(leaf);
    }
    const std::size_t records = static_cast<std::size_t>(num_cards) * kDtcPerCard;
    std::vector<DtcRecord> dtc(records);
    const std::string file2 = dir.file("dtc_parameters2.dat");
    long n = read_file(file2, dtc.data(), records * sizeof(DtcRecord));
    // A new-style file of the wrong length is an error and does not lead to the older file. Only
    // one that cannot be read does.
    if (n >= 0 && static_cast<std::size_t>(n) != records * sizeof(DtcRecord)) {
        set_error("%s: Error reading input file %s", kRestore, file2.c_str());
        return -1;
    }
    if (n < 0) {
        std::vector<std::uint8_t> old(records * kOldDtcRecord);
        if (read_required(kRestore, dir.file("dtc_parameters.dat"), old.data(), old.size()) < 0)
            return -1;
        for (std::size_t i = 0; i < records; ++i) {
            // Old records lie 40 bytes apart, so record 17, which is channel 1 of card 1, starts
            // at byte 680. Each is copied over a zeroed record, which leaves its four rate
            // constants at 0.
            dtc[i] = DtcRecord{};
            std::memcpy(&dtc[i], old.data() + i * kOldDtcRecord, kOldDtcRecord);
        }
    }
    for (int card = 0; card < num_cards; ++card)
        for (std::size_t c = 0; c < kDtcPerCard; ++c)
            Klv3Sys[leaves[static_cast<std::size_t>(card)]].dtc[c] =
                from_record(dtc[static_cast<std::size_t>(card) * kDtcPerCard + c]);
    return 0;
}

int restore_formats(int path) {
    for (int chan = 0; chan < Klv3Sys[path].num_chan; ++chan) {
        // None of the five outputs is taken here; the step stops the restore when a channel's
        // format cannot be read. It runs after the regions and globals, so it sees the restored
        // registers.
        const int rc = klv3_read_format(path, chan, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (rc < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: %s", kRestore, inner.c_str());
            return rc;
        }
    }
    return 0;
}

int restore_adc_board(int path, const Dir &dir) {
    if (generation(path) == KelvaneGen3) return 0;
    struct Word {
        int reg;
        const char *what, *file;
    };
    static constexpr Word kWords[] = {{0, "offset", "chan%d_offset.dat"},
                                      {1, "gain", "chan%d_gain.dat"}};
    for (int chan = 0; chan < Klv3Sys[path].num_chan; ++chan)
        for (const Word &w : kWords) {
            std::uint16_t v = 0;
            // Both files are required for each channel. A missing one stops the restore, although
            // the words of earlier channels have already been written.
            if (read_required(kRestore, dir.file(w.file, chan), &v, sizeof v,
                              "Cannot open intput file", "Error Reading input file") < 0)
                return -1;
            const int rc = klv3_write_chan_spi_reg(path, chan, w.reg, 1, &v);
            if (rc < 0) {
                const std::string inner = klv3::error_text();
                set_error("%s: Error writing ADC board SPI %s : %s", kRestore, w.what,
                          inner.c_str());
                return rc;
            }
        }
    return 0;
}

// A CPU mask file: a missing file is the empty mask.
int read_cpu_set(const std::string &file, cpu_set_t *set) {
    CpuBytes b{};
    const long n = read_file(file, b.data(), b.size());
    if (n >= 0 && static_cast<std::size_t>(n) != b.size()) {
        set_error("%s: Error reading input file %s", kRestore, file.c_str());
        return -1;
    }
    // A read that fails part way may have left some bytes in b, so the mask is cleared again
    // before it is converted.
    if (n < 0) b.fill(0);
    *set = cpu_set_of(b);
    return 0;
}

int restore_cpu_sets(int path, const Dir &dir) {
    for (int card = 0; card < Klv3Sys[path].num_cards; ++card) {
        const int leaf = card_path(kRestore, path, card);
        if (leaf < 0) return -4;
        cpu_set_t set;
        if (read_cpu_set(dir.file("card%d_scope_cpu_set.dat", card), &set) < 0) return -1;
        // The scope mask is just stored in the card's record, while the histogram masks below go
        // through klv3_hist_cpu_set, which can fail.
        Klv3Sys[leaf].scope_cpu_set = set;
    }
    // Matches save_hist_cpu_sets: outside farm mode no histogram masks are written, so none are
    // looked for.
    if (!farm_mode(path)) return 0;
    for (int chan = 0; chan < Klv3Sys[path].num_chan; ++chan) {
        cpu_set_t set;
        if (read_cpu_set(dir.file("chan%d_hist_cpu_set.dat", chan), &set) < 0) return -1;
        const int rc = klv3_hist_cpu_set(path, chan, &set);
        if (rc < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error setting hists thread affinity %s", kRestore, inner.c_str());
            return rc;
        }
    }
    return 0;
}

// The data source that KLV3PLAYBACK names (exact strings only).
int playback_code(const char *value) {
    struct Source {
        const char *lower, *upper;
        int code;
    };
    static constexpr Source kSources[] = {
        {"adc", "ADC", 0}, {"alt", "ALT", 1},         {"mux", "MUX", 2},  {"pb0", "PB0", 4},
        {"pb1", "PB1", 5}, {"pb-chan", "PB-CHAN", 6}, {"grst", "GRST", 7}};
    // A name matches in all lower or all upper case; "Adc" matches neither. Unknown text is not an
    // error: after the message it is treated like pb-chan, code 6.
    for (const Source &s : kSources)
        if (std::strcmp(value, s.lower) == 0 || std::strcmp(value, s.upper) == 0) return s.code;
    std::printf("Cannot understand setting '%s'. Please choose one of adc, alt, mux, pb0, pb1, "
                "pb-chan, grst.\n",
                value);
    std::printf("For playback data usually pb-chan\n");
    return 6;
}

int playback_override(int path) {
    const char *value = std::getenv("KLV3PLAYBACK");
    if (!value) return 0;
    std::printf("%s: Overriding channel control register on basis of environment variable "
                "KLV3PLAYBACK=%s\n",
                kRestore, value);
    const int code = playback_code(value);
    std::fflush(stdout);
    for (int chan = 0; chan < Klv3Sys[path].num_chan; ++chan) {
        // Reads the control word, replaces its source field and writes it back, so the other
        // restored settings of the word are kept.
        klv3::card::Word cont;
        int rc = klv3::card::read_chan_words(path, chan, 0, 2, &cont, 1);
        if (rc < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error reading chan cont: %s", kRestore, inner.c_str());
            return rc;
        }
        cont = klv3::card::set_in(cont, klv3::fields::kChanContSource, code);
        rc = klv3::card::write_chan_word(path, chan, 0, 2, cont);
        if (rc < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error writing chan cont: %s", kRestore, inner.c_str());
            return rc;
        }
    }
    // Codes 4 to 6 are pb0, pb1 and pb-chan, and they set bit 0 of the run flags. The other
    // sources leave the bit as it was and do not clear it.
    if (code >= 4 && code <= 6) Klv3Sys[path].run_flags |= 1;
    return 0;
}

} // namespace

int klv3_save_settings(int path, const char *dir_name) {
    if (const int rc = check_call(kSave, path, dir_name); rc < 0) return rc;
    const Dir dir(dir_name);
    // Each step runs only if the one before it succeeded. After a failure the files already
    // written stay in the directory, so it may then hold a mixture of new and earlier settings.
    int rc = save_regions(path, dir);
    if (rc >= 0) rc = save_globals(path, dir);
    if (rc >= 0) rc = save_dtc(path, dir);
    if (rc >= 0) rc = save_adc_board(path, dir);
    if (rc >= 0) rc = save_cards(path, dir);
    if (rc >= 0) rc = save_hist_cpu_sets(path, dir);
    if (rc >= 0) {
        const std::int32_t mode = Klv3Sys[path].sync_mode;
        rc = write_file(dir.file("sync_mode.dat"), &mode, sizeof mode);
    }
    return rc < 0 ? rc : 0;
}

int klv3_restore_settings(int path, const char *dir_name, int force_mismatch) {
    if (const int rc = check_call(kRestore, path, dir_name); rc < 0) return rc;
    const Dir dir(dir_name);
    const bool dummy = Klv3Sys[path].dummy_system != KelvaneReal;
    // The synchronisation word comes first because its check can refuse a file from a larger
    // system before any card has been written.
    int rc = restore_sync_mode(path, dir);
    // A dummy system has no card behind it, so just the values kept in memory are restored: the
    // synchronisation word and the dead-time constants.
    if (rc >= 0 && !dummy) rc = restore_regions(path, dir, force_mismatch);
    if (rc >= 0 && !dummy) rc = restore_globals(path, dir);
    if (rc >= 0) rc = restore_dtc(path, dir);
    if (rc >= 0 && !dummy) rc = restore_formats(path);
    if (rc >= 0 && !dummy) rc = restore_adc_board(path, dir);
    if (rc >= 0 && !dummy) rc = restore_cpu_sets(path, dir);
    // This has to stay the last step. It changes the channel control word that restore_regions
    // wrote, and an earlier place would let the file overwrite the override.
    if (rc >= 0) rc = playback_override(path);
    return rc < 0 ? rc : 0;
}

int klv3_restore_settings_and_clock(int path, const char *dir_name, int force_mismatch) {
    if (const int rc = check_call(kRestoreClock, path, dir_name); rc < 0) return rc;
    const Dir dir(dir_name);
    const KelvaneGeneration gen = generation(path);
    for (int card = 0; card < Klv3Sys[path].num_cards; ++card) {
        // The leaf itself is not needed here; the call only makes sure that the card exists before
        // its clocks are touched.
        if (card_path(kRestoreClock, path, card) < 0) return -4;
        const std::string file = dir.file("card%d_clocks.dat", card);
        std::int32_t c[5] = {};
        const long n = read_file(file, c, sizeof c);
        // Only Kelvane3 has default values to fall back on, and only when its file cannot be read.
        // A file that is too short is an error on every generation.
        if (n < 0 && gen == KelvaneGen3) {
            std::fprintf(stderr,
                         "File %s is missing, falling back to default clock setup for KELVANE3\n",
                         file.c_str());
            c[0] = 1;
            c[1] = 2;
            c[2] = 0;
            c[3] = -1;
            c[4] = -1;
        } else if (n < 0) {
            set_error("%s: Cannot open input file %s", kRestoreClock, file.c_str());
            return -1;
        } else if (n != sizeof c) {
            set_error("%s: Error reading input file %s", kRestoreClock, file.c_str());
            return -1;
        }
        if (klv3_clocks_setup_int(path, card, c[0], c[1], c[2], c[3], c[4]) < 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Cannot setup clocks : %s", kRestoreClock, inner.c_str());
            return -1;
        }
    }
    // The clocks of all the cards are set up before any register is restored. restore_globals then
    // keeps the clock run bit it finds on a Kelvane3 card, so this order lets the new clock state
    // survive.
    return klv3_restore_settings(path, dir_name, force_mismatch);
}
