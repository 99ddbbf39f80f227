// The 64-bit event receive thread of one channel of a farm-mode card.

#include "klv3/readout/kelvane3_hist_hgt64.h"

#include "common/user_file.h"
#include "datamod/access.h"
#include "datamod/mod_header.h"

#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_pump.h"
#include "klv3/readout/kelvane3_thread.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::set_error;

// The datagram is read in place as little-endian words.
static_assert(std::endian::native == std::endian::little);

namespace {

namespace ss = klv3::soft_scaler;
namespace st = klv3::tf_status;

constexpr std::size_t kMaxBytes = 8800; // the largest datagram a card sends
constexpr std::size_t kMaxWords = kMaxBytes / 8;
// Padding is judged twice in take(): a count that would leave no header is dropped before the
// lock, while one above this limit is dropped only after list mode and the debug message have had
// the datagram.
constexpr std::uint64_t kMaxPad = 16;
// The same count as a signed value, so that scaler_entry() compares it with the signed nx without
// a sign conversion.
constexpr std::int64_t soft_scaler_words = klv3::soft_scaler::kWords;

constexpr std::uint64_t bit(int n) {
    return std::uint64_t{1} << n;
}
// bits must stay below 64, since a 64-bit shift by 64 is undefined in C++. field(w, 33, 7), for
// example, moves bit 33 down to bit 0 and masks with 127.
constexpr std::uint64_t field(std::uint64_t w, int lo, int bits) {
    return (w >> lo) & ((std::uint64_t{1} << bits) - 1);
}

using klv3::relaxed_load;
using klv3::relaxed_store;
// Counters of module memory: this thread is their only writer, other
// threads and processes read them while they grow.
void bump(std::uint32_t &c, std::uint32_t by = 1) {
    // A separate load and store instead of fetch_add: this avoids an atomic read-modify-write per
    // event, but a second writer of the same counter would lose counts. The sum wraps modulo 2^32.
    std::atomic_ref<std::uint32_t> a(c);
    a.store(a.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
void zero(std::uint32_t *p, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        std::atomic_ref<std::uint32_t>(p[i]).store(0, std::memory_order_relaxed);
}
void put(std::uint32_t &c, std::uint32_t v) {
    std::atomic_ref<std::uint32_t>(c).store(v, std::memory_order_relaxed);
}

// One 3D module of 32-bit words seen as its geometry and data, taken once
// per datagram; elements outside it are null.
struct Module3d {
    std::uint32_t *data = nullptr;
    std::int64_t nx = 0, ny = 0, nt = 0;

    // The shape comes from a checked copy of the header: another process may
    // truncate or rewrite the module at any time (the writes themselves go
    // under the thread's guards).  A module that is cut short is not used.
    Module3d(void *m, const char *name) {
        ko::datamod::ModuleShape shape;
        // read_shape() gives an empty string on success. On an early return here data stays null
        // and the sizes stay 0, so at() answers null for every element and the callers need no
        // separate test for a missing module.
        if (m == nullptr || !ko::datamod::read_shape(m, name, shape).empty() ||
            shape.data_type != DATA_LONG)
            return;
        nx = shape.nx;
        ny = shape.ny;
        nt = shape.nt;
        data = reinterpret_cast<std::uint32_t *>(static_cast<std::byte *>(m) +
                                                 shape.offset_of(0, 0, 0));
    }
    // x runs fastest, then y, then t: with nx = 4 and ny = 3, element (1, 2, 5) is word (5 * 3 +
    // 2) * 4 + 1 = 69. The null result for an index outside is relied on by the callers, which
    // pass slots and channel numbers unchecked, a negative channel included.
    std::uint32_t *at(std::int64_t x, std::int64_t y, std::int64_t t) const {
        if (data == nullptr || x < 0 || x >= nx || y < 0 || y >= ny || t < 0 || t >= nt)
            return nullptr;
        return data + (t * ny + y) * nx + x;
    }
};

// The fields of the channel record and paths that one datagram uses,
// copied under the record's mutex.
struct Settings {
    int chan_of_card, chan_of_system;
    std::uint32_t *buffer;
    // Counted in 32-bit words, like the indices compared with it, and 0 when buffer is null; the
    // test index < bufsiz therefore also keeps a null buffer from being written.
    std::uint64_t bufsiz;
    std::uint32_t *calib_buffer;
    std::uint64_t calib_bufsiz;
    int nbits_eng, nbits_aux1, nbits_aux2;
    std::int64_t nbins_eng, nbins_aux1, nbins_aux2;
    int aux1_mode, aux2_mode;
    const std::uint16_t *roi_lut;
    const std::uint8_t *pileup_time_lut;
    int good_thres;
    window_limits window[2];
    std::uint32_t format_reg;
    int num_sub_frames, ts_divide;
    Klv3NewFrameCallback early, late;
    void *user_ptr;
    // of the top path
    int debug, output_format, run_flags;
    std::int64_t scaler_num_tf, total_scaler_num_tf, sub_frames;
    // of the card's own path
    int ack_eof;
};

// Event word fields shared by both modes.
struct Event {
    // From 0 to 4095; 4095 also stands for a word whose bit 12 is clear.
    std::uint64_t energy_index; // I
    std::uint64_t bin;          // e
    bool pileup;
};

} // namespace

namespace klv3 {

// Receives one channel's datagrams and adds them to the histogram and software scaler memory.
// start() resolves the paths once and must succeed before the first take(), because
// copy_settings() indexes Klv3Sys with path_, which is -1 until then. Each take() copies the
// settings, writes list mode if it is on, and then handles either an end-of-frame marker or a run
// of events, calling new_frame() first when the frame changes. The state kept between datagrams is
// the current frame in the record and the flags and message counts here.
class Hgt64 {
  public:
    explicit Hgt64(Histogram &h) : h_(h) {}
    // Resolves the record's paths; false with the error text.
    bool start();
    void *run(const ThreadStop &stop);
    // The datagram already in the receive area, of its own length `bytes`.
    void take(std::size_t bytes);
    // A datagram too long for the area is not copied, but its length is still passed on, so that
    // take(bytes) counts it as dropped without reading the area.
    void take(const void *datagram, std::size_t bytes) {
        if (bytes <= kMaxBytes) std::memcpy(w_, datagram, bytes);
        take(bytes);
    }

  private:
    void copy_settings();
    void write_list_mode(std::size_t n);
    void end_of_frame(std::uint64_t header, std::int64_t slot, std::int64_t x, std::size_t n);
    void new_frame(std::uint64_t header, std::int64_t slot, std::int64_t x, std::int64_t L);
    void whole_frame(std::size_t n, std::int64_t slot, std::uint32_t *entry);
    void sub_frames(std::size_t n, std::int64_t slot);
    Event event(std::uint64_t w, std::uint64_t nbins_mask) const;
    std::uint64_t aux_bits(std::uint64_t w, bool pileup, std::uint64_t aux1_mask, int shift,
                           std::size_t i) const;
    // An entry is handed out only when the module's rows hold at least kWords words, since at()
    // checks just the entry's first word and the callers then index further into it.
    std::uint32_t *scaler_entry(std::int64_t slot) const {
        return scalers_.nx >= soft_scaler_words ? scalers_.at(0, s_.chan_of_system, slot) : nullptr;
    }
    void drop();
    void *fail(bool blocking, int err);
    void *fail_module(const std::string &why);
    std::string cover_modules();

    Histogram &h_;
    ko::datamod::GuardSet guards_;
    int path_ = -1, leaf_ = -1, first_leaf_ = -1;
    Settings s_{};
    Module3d scalers_{nullptr, ""}, status_{nullptr, ""};
    // Set by end_of_frame() and cleared after the next event datagram. It makes that datagram
    // start a new frame even if its slot equals cur_tf, and keeps new_frame() from repeating the
    // callbacks that end_of_frame() has already made.
    bool last_was_eof_ = false;
    int wrong_chan_count_ = 0, zero_size_count_ = 0;
    bool status_errors_reported_ = false, circ_status_errors_reported_ = false;
    bool status_writer_ = false;
    // One count word for the list-mode record, then the datagram.
    std::uint64_t area_[1 + kMaxWords + 1];
    // The datagram is received one word into area_, so write_list_mode() can put the count in
    // front and write both in one piece without moving the data.
    std::uint64_t *const w_ = area_ + 1;
    std::uint32_t ack_[6] = {0, 0xC0000000u, 0, 0, 0, 0};
};

void *Hgt64::fail(bool blocking, int err) {
    // The guards are finished before anything else on this way out, and the error text is set
    // before klv3_histogram_keep_thread_error(), which is passed the record but no text. busy is
    // cleared last.
    guards_.finish();
    if (blocking)
        set_error("klv3_histogram:read_and_histogram: read socket error (UDP).");
    else
        set_error("klv3_histogram:read_and_histogram: read socket error (UDP). errno=%d", err);
    print("thread on channel %d terminating\n", h_.chan_of_system);
    klv3_histogram_keep_thread_error(h_);
    relaxed_store(h_.busy, char{0});
    return nullptr;
}

// Stops at INT_MAX instead of overflowing. take() calls it both before and after locking the
// record's mutex, hence the relaxed accesses.
void Hgt64::drop() {
    const int n = relaxed_load(h_.dropped_frames);
    if (n < INT_MAX) relaxed_store(h_.dropped_frames, n + 1);
}

bool Hgt64::start() {
    path_ = h_.path;
    // The range test comes first because path_debug() needs an element of Klv3Sys; the full check
    // with its error text follows.
    if (path_in_range(path_) && path_debug(Klv3Sys[path_]))
        print("Starting Histogram Thread for top path %d, channel=%d\n", path_, h_.chan_of_system);
    if (!path_ok(path_)) {
        set_error("klv3_read_and_histogram_hgt64: invalid path %d", path_);
        return false;
    }
    const KLV3Path &top = Klv3Sys[path_];
    leaf_ = first_leaf_ = path_;
    // A path of type 1 groups cards: the card number picks the sub path this channel belongs to,
    // and sub path 0 supplies the histogram geometry for channels without a system number. For
    // other types both are the path itself.
    if (top.type == 1) {
        leaf_ = h_.card >= 0 && h_.card < KLV3_MAX_CARDS ? top.sub_path[h_.card] : -1;
        first_leaf_ = top.sub_path[0];
        if (!path_in_range(leaf_) || !path_in_range(first_leaf_)) {
            set_error("klv3_read_and_histogram_hgt64: resolved illegal sub path (path=%d)",
                      path_in_range(leaf_) ? first_leaf_ : leaf_);
            return false;
        }
    }
    {
        pthread_mutex_lock(&h_.tf_mutex);
        h_.cur_tf = 0;
        pthread_mutex_unlock(&h_.tf_mutex);
    }
    if (path_debug(top)) {
        print(".... thisPath=%d, chan of card=%d\n", leaf_, h_.chan_of_card);
        print(".... buffer size=%d\n", static_cast<int>(h_.bufsiz));
    }
    // One channel per card writes the frame time into the scalers, and only when the card's
    // ack_eof feature is 2.
    status_writer_ = Klv3Sys[leaf_].features.ack_eof == 2 && h_.chan_of_card == 0;
    return true;
}

void *Hgt64::fail_module(const std::string &why) {
    guards_.finish();
    set_error("klv3_histogram:read_and_histogram: %s", why.c_str());
    print("thread on channel %d terminating: %s\n", h_.chan_of_system, why.c_str());
    klv3_histogram_keep_thread_error(h_);
    relaxed_store(h_.busy, char{0});
    return nullptr;
}

// Guards every module the next datagram may write: empty, or the reason.
std::string Hgt64::cover_modules() {
    // The pointers are read again for each datagram, so a module attached or replaced since the
    // last one is covered before take() writes to it.
    const KLV3Path &top = Klv3Sys[path_];
    for (const void *p :
         {static_cast<const void *>(h_.buffer), static_cast<const void *>(h_.calib_buffer),
          static_cast<const void *>(top.scalers_mod), static_cast<const void *>(top.tf_status_mod)})
        if (std::string why = guards_.cover(p); !why.empty()) return why;
    return {};
}

void *Hgt64::run(const ThreadStop &stop) {
    if (!start()) return nullptr;
    return klv3::pump_datagrams(
        h_, stop, guards_, h_.udpsock.socket, w_, kMaxBytes,
        [this](std::size_t n) -> std::string {
            // Covering comes before take(), which does the writing; when it fails the reason is
            // returned and the datagram is left uncounted.
            if (std::string why = cover_modules(); !why.empty()) return why;
            take(n);
            return {};
        },
        [this](bool blocking, int err) { return fail(blocking, err); },
        [this](const std::string &why) { return fail_module(why); });
}

void Hgt64::copy_settings() {
    const Histogram *geo = &h_;
    // A channel with a negative system number borrows the bin counts of the first card's channel
    // 0, so that take() can still work out a frame size and a slot for it.
    if (h_.chan_of_system < 0) geo = &Klv3Sys[first_leaf_].histogram[0];
    const KLV3Path &top = Klv3Sys[path_];
    s_.chan_of_card = h_.chan_of_card;
    s_.chan_of_system = h_.chan_of_system;
    s_.buffer = h_.buffer;
    s_.bufsiz = h_.buffer ? h_.bufsiz : 0;
    s_.calib_buffer = h_.calib_buffer;
    s_.calib_bufsiz = h_.calib_buffer ? h_.calib_bufsiz : 0;
    s_.nbits_eng = h_.nbits_eng;
    s_.nbits_aux1 = h_.nbits_aux1;
    s_.nbits_aux2 = h_.nbits_aux2;
    s_.nbins_eng = geo->nbins_eng;
    s_.nbins_aux1 = geo->nbins_aux1;
    s_.nbins_aux2 = geo->nbins_aux2;
    s_.aux1_mode = h_.aux1_mode;
    s_.aux2_mode = h_.aux2_mode;
    s_.roi_lut = h_.roi_lut;
    s_.pileup_time_lut = h_.pileup_time_lut;
    s_.good_thres = h_.good_thres;
    s_.window[0] = h_.window[0];
    s_.window[1] = h_.window[1];
    s_.format_reg = h_.format_reg;
    // The lower bounds of 1 here and below keep the divisor in sub_frames() from being zero and
    // the products of slot and sub-frame count meaningful when a field is unset.
    s_.num_sub_frames = std::max(h_.num_sub_frames, 1);
    s_.ts_divide = std::max(h_.ts_divide, 1);
    s_.early = h_.new_frame_early;
    s_.late = h_.new_frame_late;
    s_.user_ptr = h_.user_ptr;
    s_.debug = path_debug(top);
    s_.output_format = top.features.output_format;
    s_.run_flags = top.run_flags;
    s_.scaler_num_tf = relaxed_load(top.scaler_num_tf);
    s_.total_scaler_num_tf = top.total_scaler_num_tf;
    s_.sub_frames = std::max(top.scaler_num_sub_frames, 1);
    s_.ack_eof = Klv3Sys[leaf_].features.ack_eof;
    // Rebuilt from the module headers for every datagram, so no shape or data pointer outlives the
    // datagram it was read for.
    scalers_ = Module3d(top.scalers_mod, "scalers");
    status_ = Module3d(top.tf_status_mod, "time-frame status");
}

void Hgt64::write_list_mode(std::size_t n) {
    // The record is the count followed by n words, without padding or trailer. A datagram of 64
    // bytes with no padding has n = 7, and 8 words are written.
    area_[0] = n;
    // A FIFO or socket whose reader is slow is waited for, but no longer
    // than the stall bound while it takes nothing; a reader stalled or gone,
    // a full disk or the file-size limit ends list mode on the channel, and
    // its file is closed (called under the record's mutex).
    const int fd = h_.list_mode_fd;
    if (ko::user_file_detail::write_special(fd, area_, (n + 1) * 8)) return;
    // errno is saved before print(), which may change it.
    const int err = errno;
    print("UDP Chan=%d: Error writing to file fd=%d, errno=%d: %s\n", s_.chan_of_system, fd, err,
          ko::user_file_detail::reason(err));
    // With -1 here take() skips list mode from the next datagram on; histogramming is not
    // affected.
    h_.list_mode_fd = -1;
    ::close(fd);
}

void Hgt64::take(std::size_t bytes) {
    // A datagram without room for header and trailer, or cut short by the
    // buffer, is no datagram: nothing of it is read.
    if (bytes < 16 || bytes > kMaxBytes) {
        drop();
        return;
    }
    // Of 40 bytes, words 0 to 3 come before the trailer at word 4. If the trailer has bit 61 set
    // and word 3 gives a padding count of 1, n becomes 3: the header, one event and the closing
    // tick word.
    const std::size_t before = (bytes - 8) / 8; // words before the trailer
    const std::uint64_t trailer = w_[before];
    std::uint64_t pad = 0;
    if (trailer & bit(61)) {
        pad = w_[before - 1] & 0xFFFFFFFFu;
        // Padding that would leave no header.
        if (pad >= before) {
            drop();
            return;
        }
    }
    const std::size_t n = before - static_cast<std::size_t>(pad);

    // Held until the datagram is done, so every return below must unlock it. The frame callbacks
    // run with it held as well. The other locks are taken inside it in the order tfstat_mutex,
    // then tf_mutex; taking them the other way round elsewhere could deadlock.
    pthread_mutex_lock(&h_.mutex);
    // A request to reset the drop count is carried out here, by the thread that does the counting,
    // so the reset cannot fall between the load and the store in drop().
    if (relaxed_load(h_.reset_frame)) {
        relaxed_store(h_.dropped_frames, 0);
        relaxed_store(h_.reset_frame, char{0});
    }
    copy_settings();
    if (h_.list_mode_fd >= 0) write_list_mode(n);

    const std::uint64_t header = w_[0];
    const std::int64_t h = static_cast<std::int64_t>(field(header, 0, 24));
    const bool circular = (s_.run_flags & 0x100) != 0;
    // Words of one frame's histogram, used for the number of slots, for clearing and for the
    // callbacks' data pointer.
    const std::int64_t F = s_.nbins_eng * s_.nbins_aux1 * s_.nbins_aux2;
    std::int64_t slot = h, x = h, L = 1;
    if (circular) {
        const Histogram &geo = s_.chan_of_system < 0 ? Klv3Sys[first_leaf_].histogram[0] : h_;
        const std::uint64_t size = geo.buffer ? geo.bufsiz : 0;
        // The number of frames the buffer holds, capped by the scaler module's: 40960 words with F
        // = 4096 give 10, and scaler_num_tf = 8 lowers that to 8. L is at least 1 after the check
        // below, since it is used as a divisor.
        L = F > 0 ? static_cast<std::int64_t>(size) / F : 0;
        L = std::min(L, s_.scaler_num_tf);
        if (L <= 0) {
            if (zero_size_count_++ < 9)
                print("Histogram with bufsiz=0, Path=%d, Card=%d, Chan_of system=%d "
                      "chan_of_card=%d\n",
                      path_, h_.card, s_.chan_of_system, s_.chan_of_card);
            L = 1;
        }
        pthread_mutex_lock(&h_.tf_mutex);
        // The card counts frames in 24 bits; a step from the upper half of that range to the lower
        // is taken as a wrap. After 0xFFFFFF, frame 0 raises tf_top from 0 to 1, so x becomes
        // 16777216 and, with L = 10, the slot is 6. Without the extension the slots would jump at
        // the wrap whenever L does not divide 2^24.
        if (h_.prev_hw_time_frame > 0x7FFFFF && h <= 0x7FFFFE) ++h_.tf_top;
        h_.prev_hw_time_frame = static_cast<int>(h);
        x = (h_.tf_top << 24) | h;
        pthread_mutex_unlock(&h_.tf_mutex);
        slot = x % L;
    }
    // In linear mode this is -1 for frame 0, which the test before its use catches; in a circular
    // buffer slot 0 is preceded by slot L - 1.
    const std::int64_t prev_slot = circular ? (x + L - 1) % L : h - 1;
    const int c = static_cast<int>(field(header, 60, 4));
    // Wrong top bits in the trailer are reported at most, and only with debugging on; the datagram
    // is still counted. Too much padding, in contrast, drops it.
    const bool well_formed = (trailer >> 62) == 3;
    if ((!well_formed && s_.debug > 0) || (pad > kMaxPad && s_.debug > 0))
        print("Bad histogram packet for channel %d: Read %d bytes, pad_count=%d, count = %d, "
              "chan=%d, tf=%d, trailer=%08lX\n",
              s_.chan_of_system, static_cast<int>(bytes), static_cast<int>(pad),
              static_cast<int>(n), c, static_cast<int>(slot), static_cast<unsigned long>(trailer));
    if (pad > kMaxPad) {
        drop();
        pthread_mutex_unlock(&h_.mutex);
        return;
    }
    // klv3_set_debug may set the burst while this thread counts it down.
    std::atomic_ref<int> burst(h_.debug_burst);
    if (s_.debug > 1 && burst.load(std::memory_order_relaxed) > 0) {
        print("Received %d events for chan %d, time frame %d\n", static_cast<int>(n),
              s_.chan_of_system, static_cast<int>(slot));
        burst.fetch_sub(1, std::memory_order_relaxed);
    }
    // A mismatch is only reported: the datagram goes on into this thread's own channel. With
    // debugging off, three warnings are printed, then one notice that they stop.
    if (c != s_.chan_of_card) {
        if (wrong_chan_count_ < 3 || s_.debug > 0)
            print("Received data from wrong channel = %d at path=%d, card=%d, chan_of_card=%d\n", c,
                  path_, h_.card, s_.chan_of_card);
        else if (wrong_chan_count_ == 3)
            print("**** TOO MANY WRONG CHAN WARNINGS disabling printing***\n");
        if (wrong_chan_count_ < INT_MAX) ++wrong_chan_count_;
    }

    if (header & bit(59)) {
        end_of_frame(header, slot, x, n);
        pthread_mutex_unlock(&h_.mutex);
        return;
    }
    // A channel without a system number gets this far so that ends of frames are acknowledged
    // above; its events are not counted.
    if (s_.chan_of_system < 0) {
        pthread_mutex_unlock(&h_.mutex);
        return;
    }
    const auto frame_time = static_cast<std::uint32_t>(field(header, 24, 32));
    // The time in an event datagram's header is stored for the frame before it, whereas
    // end_of_frame() stores the marker's time for the marker's own frame. With sub-frames it goes
    // into the frame's first scaler entry.
    if (status_writer_ && prev_slot >= 0 && prev_slot < s_.scaler_num_tf)
        if (std::uint32_t *e = scaler_entry(prev_slot * s_.sub_frames))
            put(e[ss::kFrameTime], frame_time);
    std::uint32_t *entry = slot < s_.scaler_num_tf ? scaler_entry(slot) : nullptr;

    // Bit 56, the delete bit, forces new_frame() even within the current slot, because that is
    // where the slot's start count is lowered.
    if (last_was_eof_ || slot != h_.cur_tf || (header & bit(56))) {
        new_frame(header, slot, x, L);
    } else {
        pthread_mutex_lock(&h_.tf_mutex);
        h_.cur_tf_ext = x;
        pthread_mutex_unlock(&h_.tf_mutex);
    }
    if (s_.num_sub_frames > 1)
        sub_frames(n, slot);
    else
        whole_frame(n, slot, entry);
    last_was_eof_ = false;
    pthread_mutex_unlock(&h_.mutex);
}

void Hgt64::end_of_frame(std::uint64_t header, std::int64_t slot, std::int64_t x, std::size_t n) {
    const int c = static_cast<int>(field(header, 60, 4));
    if (s_.debug > 1)
        print("Chan %d: Received end of frame marker. old frame=%d\n", c, static_cast<int>(slot));
    const bool in_use = s_.chan_of_system >= 0;
    if (status_writer_ && in_use && slot < s_.scaler_num_tf)
        if (std::uint32_t *e = scaler_entry(slot * s_.sub_frames))
            put(e[ss::kFrameTime], static_cast<std::uint32_t>(field(header, 24, 32)));
    if (s_.ack_eof != 0) {
        ack_[2] = static_cast<std::uint32_t>(field(header, 0, 24));
        ack_[3] = static_cast<std::uint32_t>(s_.chan_of_card);
        // A lost acknowledge is the card's to time out; the thread goes on.
        (void)::send(h_.udpsock.socket, ack_, sizeof ack_, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    // Both callbacks get the frame that was current on entry, so its number is saved before cur_tf
    // moves on. The early one runs before that change and the late one after it.
    const int old_tf = h_.cur_tf;
    const std::int64_t old_ext = h_.cur_tf_ext;
    auto call = [&](Klv3NewFrameCallback cb) {
        if (cb && old_tf >= 0 && in_use) {
            std::uint32_t *data = nullptr;
            const std::int64_t F = s_.nbins_eng * s_.nbins_aux1 * s_.nbins_aux2;
            // The data pointer is passed only if the whole frame fits: with F = 4096 and 40960
            // words, frame 9 ends exactly at the limit and frame 10 gets null.
            if (s_.buffer && F > 0 && (old_tf + 1) * F <= static_cast<std::int64_t>(s_.bufsiz))
                data = s_.buffer + old_tf * F;
            cb(path_, s_.chan_of_system, old_tf, old_ext, data, s_.user_ptr);
        }
    };
    call(s_.early);
    pthread_mutex_lock(&h_.tf_mutex);
    // In circular mode cur_tf stays at the finished slot: new_frame() clears from the slot after
    // cur_tf, and advancing it here would leave the next slot with its old counts.
    if ((s_.run_flags & 0x100) == 0) h_.cur_tf = static_cast<int>(slot + 1);
    h_.cur_tf_ext = x + 1;
    pthread_mutex_unlock(&h_.tf_mutex);
    if (n != 2)
        print("ERROR: Received end of frame marker from chan=%d. old frame=%d but count=%d, not 2 "
              "WHY?\n",
              c, static_cast<int>(slot), static_cast<int>(n));
    last_was_eof_ = true;
    call(s_.late);
}

void Hgt64::new_frame(std::uint64_t header, std::int64_t slot, std::int64_t x, std::int64_t L) {
    const bool del = (header & bit(56)) != 0;
    const int chan = s_.chan_of_system;
    if (s_.debug > 1 && del && chan == 0)
        print("Frame %d has delete bit set\n", static_cast<int>(slot));
    if (s_.run_flags & 0x100) {
        const std::int64_t F = s_.nbins_eng * s_.nbins_aux1 * s_.nbins_aux2;
        // Clears each slot after the current one up to and including the new one, so skipped
        // frames do not keep old data: with L = 10, cur_tf = 8 and slot = 1, slots 9, 0 and 1 are
        // cleared. Adding L before the second remainder keeps a negative cur_tf from giving a
        // negative slot.
        std::int64_t s = ((h_.cur_tf % L) + L + 1) % L;
        for (std::int64_t k = 0; k < L; ++k) {
            if (s_.buffer && F > 0 && (s + 1) * F <= static_cast<std::int64_t>(s_.bufsiz))
                zero(s_.buffer + s * F, F);
            for (std::int64_t j = 0; j < s_.sub_frames; ++j)
                if (std::uint32_t *e = scaler_entry(s * s_.sub_frames + j)) zero(e, ss::kWords);
            if (s == slot) break;
            s = (s + 1) % L;
        }
        pthread_mutex_lock(&h_.tfstat_mutex);
        if (status_.data) {
            std::uint32_t *starts = status_.at(slot, st::kStarts, chan);
            std::uint32_t *lo = status_.at(slot, st::kExtLow, chan);
            std::uint32_t *hi = status_.at(slot, st::kExtHigh, chan);
            if (starts && lo && hi) {
                // The delete bit takes one earlier start back before the test. A start count of 1
                // then falls to 0 and the slot is reused without an overrun; without the bit it
                // stays 1, an overrun is recorded, and the count goes on to 2.
                if (del && *starts != 0) --*starts;
                if (*starts != 0) {
                    pthread_mutex_lock(&h_.tf_mutex);
                    // A negative value means no overrun so far, so only the first one's extended
                    // frame number is kept.
                    if (h_.first_circ_overrun < 0) h_.first_circ_overrun = x;
                    ++h_.num_circ_overrun;
                    pthread_mutex_unlock(&h_.tf_mutex);
                }
                ++*starts;
                *lo = static_cast<std::uint32_t>(x);
                *hi = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) >> 32);
            } else if (!circ_status_errors_reported_) {
                circ_status_errors_reported_ = true;
                std::fprintf(stderr,
                             "klv3_read_and_histogram_hgt64: klv3_mod_get_ptr returns NULL for "
                             "statusP: circ_buffer=%d, circ_buffer_len=%d, bufsiz=%u, "
                             "nbins_eng=%d nbins_aux1=%d nbins_aux2=%d: %s\n",
                             1, static_cast<int>(L), static_cast<unsigned>(s_.bufsiz),
                             static_cast<int>(s_.nbins_eng), static_cast<int>(s_.nbins_aux1),
                             static_cast<int>(s_.nbins_aux2), "slot outside the status module");
            }
        }
        pthread_mutex_unlock(&h_.tfstat_mutex);
    }
    pthread_mutex_lock(&h_.tfstat_mutex);
    if (status_.data) {
        if (std::uint32_t *row = status_.at(slot, st::kStatus, chan)) {
            *row = static_cast<std::uint32_t>(field(header, 57, 2));
        } else if (!status_errors_reported_) {
            status_errors_reported_ = true;
            std::fprintf(stderr,
                         "klv3_read_and_histogram_hgt64: klv3_mod_get_ptr returns NULL for "
                         "statusP: %s\n",
                         "slot outside the status module");
        }
    }
    pthread_mutex_unlock(&h_.tfstat_mutex);

    const int old_tf = h_.cur_tf;
    const std::int64_t old_ext = h_.cur_tf_ext;
    // These callbacks cover a frame whose end marker did not arrive. They are left out when
    // end_of_frame() has already made them, and when the slot is unchanged, as no frame has then
    // finished.
    const bool calls = !last_was_eof_ && old_tf >= 0 && old_tf != slot;
    auto call = [&](Klv3NewFrameCallback cb) {
        if (!calls || cb == nullptr) return;
        std::uint32_t *data = nullptr;
        const std::int64_t F = s_.nbins_eng * s_.nbins_aux1 * s_.nbins_aux2;
        if (s_.buffer && F > 0 && (old_tf + 1) * F <= static_cast<std::int64_t>(s_.bufsiz))
            data = s_.buffer + old_tf * F;
        cb(path_, chan, old_tf, old_ext, data, s_.user_ptr);
    };
    call(s_.early);
    pthread_mutex_lock(&h_.tf_mutex);
    h_.cur_tf = static_cast<int>(slot);
    h_.cur_tf_ext = x;
    pthread_mutex_unlock(&h_.tf_mutex);
    call(s_.late);
}

// The energy index of event word `w`, its bin through the region look-up
// table (when there is one) and whether it piled up.
Event Hgt64::event(std::uint64_t w, std::uint64_t nbins_mask) const {
    const std::uint64_t E = field(w, 0, 12);
    // A word with bit 12 clear counts at the top index, 4095, whatever its low bits say.
    const std::uint64_t I = (w & bit(12)) ? E : 4095;
    // The mask keeps a table entry within the energy bits of the bin, which requires nbins_eng to
    // be a power of two.
    const std::uint64_t e = s_.roi_lut ? (s_.roi_lut[I] & nbins_mask) : I;
    const bool pileup =
        (w & bit(40)) || (s_.pileup_time_lut && field(w, 33, 7) > s_.pileup_time_lut[I / 2]);
    return {I, e, pileup};
}

// The aux1 and aux2 bits of event word `w` (the datagram's word i) in a bin
// whose energy takes the lowest `shift` bits.
std::uint64_t Hgt64::aux_bits(std::uint64_t w, bool pileup, std::uint64_t aux1_mask, int shift,
                              std::size_t i) const {
    std::uint64_t b = 0;
    if (s_.nbits_aux1) {
        // In mode 7 the first auxiliary axis separates piled-up events from the others and needs
        // one bit; otherwise it is the 12-bit field from bit 52, cut by the mask.
        if (s_.aux1_mode == 7)
            b |= std::uint64_t{pileup} << shift;
        else
            b |= (field(w, 52, 12) & aux1_mask) << shift;
    }
    if (s_.nbits_aux2) {
        // Aux2 lies above energy and aux1. Mode 0 keeps the top bits of a 16-bit field: with
        // nbits_aux2 = 3 it is shifted right by 13, so 0xE000 becomes 7. An unsupported mode adds
        // no bits and is reported only for the first word after the header, not for each event.
        const int sh = shift + s_.nbits_aux1;
        if (s_.aux2_mode == 0)
            b |= (field(w, 17, 16) >> (16 - s_.nbits_aux2)) << sh;
        else if (s_.aux2_mode == 1)
            b |= field(w, 33, 8) << sh;
        else if (i == 1)
            print("Unsupported Aux2 mode %d at %s %d\n", s_.aux2_mode, "kelvane3_hist_hgt64",
                  __LINE__);
    }
    return b;
}

void Hgt64::whole_frame(std::size_t n, std::int64_t slot, std::uint32_t *entry) {
    // Zero when this selection is off, so the test of w & skip in the loop never holds then.
    const std::uint64_t skip = s_.output_format == 5 && (s_.format_reg & 8) ? bit(63) : 0;
    const int C = static_cast<int>((s_.format_reg >> 1) & 3);
    const bool reject_pileup = (s_.format_reg & 0x80000000u) != 0;
    const bool just_energy = s_.nbits_aux1 == 0 && s_.nbits_aux2 == 0;
    // With C equal to 1 the top aux1 bit is set aside for bit 49 of the event word: with 12 energy
    // bits and 4 aux1 bits the mask is 7 and cs_bit is bit 15. The test for zero bits avoids a
    // shift by a negative count.
    const std::uint64_t aux1_mask =
        s_.nbits_aux1 <= 0 ? 0 : (bit(C == 1 ? s_.nbits_aux1 - 1 : s_.nbits_aux1) - 1);
    const std::uint64_t cs_bit =
        C == 1 && s_.nbits_eng + s_.nbits_aux1 >= 1 ? bit(s_.nbits_eng + s_.nbits_aux1 - 1) : 0;
    // Each frame takes 2^T words. With T = 14, slot 3 starts at word 49152.
    const int T = s_.nbits_eng + s_.nbits_aux1 + s_.nbits_aux2;
    const int calib_shift = 10 + s_.nbits_aux1 + s_.nbits_aux2;
    const std::uint64_t nbins_mask = static_cast<std::uint64_t>(s_.nbins_eng - 1);
    std::uint32_t all = 0, pile = 0, resets = 0, good = 0, good_marked = 0, marked = 0;
    std::uint32_t in_window[2] = {0, 0};
    // not a field: an index into memory
    const std::uint64_t base = static_cast<std::uint64_t>(slot) << T;
    // not a field: an index into memory
    const std::uint64_t calib_base = static_cast<std::uint64_t>(slot) << calib_shift;

    // Runs over the events between the header and the closing tick word: for n = 5, words 1 to 3.
    // With n of 1 or 2 there are none.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const std::uint64_t w = w_[i];
        if (w & skip) continue;
        if (w & bit(15)) {
            ++resets;
            continue;
        }
        if (w & bit(45)) continue; // a reset's continuation
        const std::uint64_t E = field(w, 0, 12);
        const auto [I, e, pileup] = event(w, nbins_mask);
        ++all;
        if (pileup) ++pile;
        const bool mark = (w & bit(16)) != 0;
        if (mark) ++marked;
        const bool calib = (w & bit(13)) != 0;
        // Such words have been counted in the event, pile-up and marked totals above, but enter
        // neither the good counts nor a histogram.
        if (!calib && (w & bit(14))) continue;
        const bool shared = (w & bit(49)) != 0;
        if (calib) {
            if (s_.calib_buffer == nullptr || (reject_pileup && pileup) || !mark) continue;
            // Calibration events share 1024 bins. With bit 14 set they use the lower half, where E
            // = 3600 gives 16 and the largest E, 4095, gives 511; otherwise the upper half, where
            // E = 100 gives 612. Values of 511 and above, and words without bit 12, end in bin
            // 1023.
            std::uint64_t k = (w & bit(14))   ? (E > 3584 ? E - 3584 : 0)
                              : (w & bit(12)) ? std::min<std::uint64_t>(E, 511) + 512
                                              : 1023;
            if (!just_energy) k |= aux_bits(w, pileup, aux1_mask, 10, i);
            const std::uint64_t index = calib_base | k;
            if (index < s_.calib_bufsiz) bump(s_.calib_buffer[index]);
            continue;
        }
        // Taken before the pile-up and mark tests, so the good count includes events that the
        // histogram leaves out.
        if (static_cast<std::int64_t>(I) >= s_.good_thres) {
            ++good;
            if (mark) ++good_marked;
        }
        if ((reject_pileup && pileup) || !mark) continue;
        if (s_.roi_lut && !(C != 0 && shared))
            for (int k = 0; k < 2; ++k)
                if (s_.window[k].low <= static_cast<std::int64_t>(I) &&
                    static_cast<std::int64_t>(I) <= s_.window[k].high)
                    ++in_window[k];
        // With C equal to 2, events with bit 49 set stay out of the histogram but remain in the
        // totals.
        if (C == 2 && shared) continue;
        std::uint64_t b = e;
        if (!just_energy) {
            b |= aux_bits(w, pileup, aux1_mask, s_.nbits_eng, i);
            if (C == 1 && shared) b |= cs_bit;
        }
        const std::uint64_t index = base | b;
        // The limit also covers a frame past the end of the buffer: its events are left out of the
        // histogram while the scaler totals are still kept.
        if (index < s_.bufsiz) bump(s_.buffer[index]);
    }
    // The totals were gathered in locals, so the shared scaler words are touched once per datagram
    // instead of once per event. They are added to, because a frame can arrive in several
    // datagrams.
    if (entry == nullptr) return;
    if (n >= 2) {
        // The closing word holds two tick counts, live time in the low half and reset time in the
        // high half. The test on n keeps the header from being read as this word.
        const std::uint64_t ticks = w_[n - 1];
        bump(entry[ss::kLiveTicks], static_cast<std::uint32_t>(ticks));
        bump(entry[ss::kResetTicks], static_cast<std::uint32_t>(ticks >> 32));
    }
    bump(entry[ss::kResets], resets);
    bump(entry[ss::kAllEvents], all);
    bump(entry[ss::kPileUp], pile);
    bump(entry[ss::kGood], good);
    bump(entry[ss::kGoodMarked], good_marked);
    bump(entry[ss::kMarked], marked);
    if (s_.roi_lut) {
        bump(entry[ss::kInWindow0], in_window[0]);
        bump(entry[ss::kInWindow1], in_window[1]);
    }
}

void Hgt64::sub_frames(std::size_t n, std::int64_t slot) {
    const std::uint64_t skip = s_.output_format == 5 && (s_.format_reg & 8) ? bit(63) : 0;
    const bool reject_pileup = (s_.format_reg & 0x80000000u) != 0;
    const bool just_energy = s_.nbits_aux1 == 0 && s_.nbits_aux2 == 0;
    const std::uint64_t aux1_mask = s_.nbits_aux1 <= 0 ? 0 : bit(s_.nbits_aux1) - 1;
    const int T = s_.nbits_eng + s_.nbits_aux1 + s_.nbits_aux2;
    const std::uint64_t nbins_mask = static_cast<std::uint64_t>(s_.nbins_eng - 1);
    const std::int64_t nsf = s_.num_sub_frames;
    const std::uint64_t tsd = static_cast<std::uint64_t>(s_.ts_divide);
    const std::int64_t S = s_.sub_frames;
    std::uint32_t scratch[ss::kWords] = {};
    bool reported = false;
    auto entry_of = [&](std::int64_t j) -> std::uint32_t * {
        const std::int64_t at = slot * S + j;
        // Entries past the end go to a local scratch entry, so the event loop can count without
        // testing for null. Only a failed lookup inside the expected range is reported, once per
        // datagram.
        if (at >= s_.total_scaler_num_tf) return scratch;
        std::uint32_t *e = scaler_entry(at);
        if (e == nullptr) {
            if (!reported)
                print("C%d: Cannot determine scalers pointer : %s\n", s_.chan_of_card,
                      "no such entry in the software scaler module");
            reported = true;
            return scratch;
        }
        return e;
    };
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const std::uint64_t w = w_[i];
        if (w & skip) continue;
        // The 30-bit time of the event within the frame, put together from three separate fields
        // of 16, 2 and 12 bits.
        const std::uint64_t t = field(w, 17, 16) | field(w, 46, 2) << 16 | field(w, 52, 12) << 18;
        // With ts_divide = 1000 a time of 2500 falls into sub-frame 2. Later times are held in the
        // last one: with four sub-frames, 9000 gives 3 and not 9.
        const std::int64_t j = std::min<std::int64_t>(static_cast<std::int64_t>(t / tsd), nsf - 1);
        if ((w & bit(15)) || (w & bit(45))) {
            if (w & bit(15)) bump(entry_of(j)[ss::kResets]);
            // A reset word carries its length in ten bits; a continuation word stands for a full
            // 1024 ticks and is not counted as another reset.
            std::uint64_t K = (w & bit(15)) ? field(w, 0, 10) : 1024;
            std::uint64_t start = t;
            std::int64_t cur = j;
            // The reset's ticks, split at the ends of sub-frames (after the
            // last, back to the frame's first).
            for (std::int64_t guard = 0; guard <= nsf + 1024; ++guard) {
                const std::uint64_t end = static_cast<std::uint64_t>(cur + 1) * tsd;
                std::uint32_t *e = entry_of(cur);
                // A reset at 1900 lasting 250 ticks, with sub-frames of 1000, adds 100 to
                // sub-frame 1 and 150 to sub-frame 2. A start beyond the end occurs when the time
                // was held in the last sub-frame; all ticks then go there, as end - start would
                // wrap around.
                if (start >= end || start + K <= end) {
                    bump(e[ss::kResetTicks], static_cast<std::uint32_t>(K));
                    break;
                }
                bump(e[ss::kResetTicks], static_cast<std::uint32_t>(end - start));
                K -= end - start;
                cur = cur + 1 < nsf ? cur + 1 : 0;
                start = static_cast<std::uint64_t>(cur) * tsd;
            }
            continue;
        }
        std::uint32_t *e = entry_of(j);
        const auto [I, eb, pileup] = event(w, nbins_mask);
        const bool mark = (w & bit(16)) != 0;
        bump(e[ss::kAllEvents]);
        if (pileup) bump(e[ss::kPileUp]);
        if (mark) bump(e[ss::kMarked]);
        // Words with bit 13 or 14 stop here: in this mode there is no calibration histogram, only
        // their share in the totals.
        if (w & (bit(13) | bit(14))) continue;
        if (static_cast<std::int64_t>(I) >= s_.good_thres) {
            bump(e[ss::kGood]);
            if (mark) bump(e[ss::kGoodMarked]);
        }
        if ((reject_pileup && pileup) || !mark) continue;
        if (s_.roi_lut)
            for (int k = 0; k < 2; ++k)
                if (s_.window[k].low <= static_cast<std::int64_t>(I) &&
                    static_cast<std::int64_t>(I) <= s_.window[k].high)
                    bump(e[ss::kInWindow0 + k]);
        std::uint64_t b = eb;
        if (!just_energy) b |= aux_bits(w, pileup, aux1_mask, s_.nbits_eng, i);
        // not a field: an index into memory
        const std::uint64_t index = (static_cast<std::uint64_t>(slot * nsf + j) << T) | b;
        // Each sub-frame has a block of 2^T words: slot 2 with four sub-frames, sub-frame 1 and T
        // = 12 starts at 9 * 4096 = 36864.
        if (index < s_.bufsiz) bump(s_.buffer[index]);
    }
    if (slot < s_.scaler_num_tf && n >= 2) {
        // The frame's first entry holds the frame time written by take() or end_of_frame(), so the
        // two halves of the tick word use the same field of the second and third entries.
        const std::uint64_t ticks = w_[n - 1];
        if (std::uint32_t *e = scaler_entry(slot * S + 1))
            bump(e[ss::kFrameTime], static_cast<std::uint32_t>(ticks));
        if (S >= 3)
            if (std::uint32_t *e = scaler_entry(slot * S + 2))
                bump(e[ss::kFrameTime], static_cast<std::uint32_t>(ticks >> 32));
    }
}

Hgt64Receiver::Hgt64Receiver(Histogram &record) : impl_(std::make_unique<Hgt64>(record)) {}
// Defined here, where Hgt64 is a complete type, as the unique_ptr needs that to delete it.
Hgt64Receiver::~Hgt64Receiver() = default;

bool Hgt64Receiver::start() {
    return impl_->start();
}

// Feeds one datagram from memory instead of a socket. start() must have returned true first.
void Hgt64Receiver::take(const void *datagram, std::size_t bytes) {
    impl_->take(datagram, bytes);
}

} // namespace klv3

void *klv3_read_and_histogram_hgt64(void *record) {
    auto *h = static_cast<Histogram *>(record);
    const klv3::ThreadStop *stop = klv3::thread_stop(h);
    // Without a stop object for the record the thread ends at once, before any state is built.
    if (stop == nullptr) return nullptr;
    // The receive area (8.8 kB) lives with the thread's other state.
    auto thread = std::make_unique<klv3::Hgt64>(*h);
    return thread->run(*stop);
}
