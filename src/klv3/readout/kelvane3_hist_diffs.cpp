// The scope-difference receive thread of one channel of an output-format-8
// card, and its decoder.

#include "klv3/readout/kelvane3_hist_diffs.h"

#include "datamod/access.h"

#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_pump.h"
#include "klv3/readout/kelvane3_thread.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <memory>
#include <string>
#include <sys/socket.h>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::relaxed_load;
using klv3::relaxed_store;
using klv3::set_error;

// The datagram is read in place as little-endian words.
static_assert(std::endian::native == std::endian::little);

namespace klv3::diffs {

namespace {

constexpr std::uint32_t kTsMask = kSamples - 1;

constexpr std::uint64_t bit(int n) {
    return std::uint64_t{1} << n;
}
constexpr std::uint32_t field(std::uint64_t w, int lo, int bits) {
    // not a field: a field read back
    return static_cast<std::uint32_t>((w >> lo) & ((std::uint64_t{1} << bits) - 1));
}
constexpr bool is_marker(std::uint64_t w) {
    return (w >> 60) == 1;
}
constexpr std::uint32_t ts_of(std::uint64_t w) {
    return field(w, 0, 26);
}
constexpr std::uint32_t tf_of(std::uint64_t w) {
    return field(w, 30, 24);
}
constexpr std::uint32_t ce_of(std::uint64_t w) {
    return field(w, 54, 1);
}

void put(std::uint16_t *stream, std::uint32_t index, std::uint32_t v) {
    std::atomic_ref<std::uint16_t>(stream[index])
        .store(static_cast<std::uint16_t>(v), std::memory_order_relaxed);
}

} // namespace

bool Decoder::datagram(const std::uint64_t *w, std::size_t bytes, const Who &who,
                       const Streams &out) {
    // The trailer must follow at least the first word, and a padding count
    // may cover only the words between them.
    if (bytes < 16 || bytes % 8 != 0) return false;
    std::size_t n = (bytes - 8) / 8; // index of the trailer
    if (who.debug > 1)
        print("Received %d events for chan %d\n", static_cast<int>(n), who.chan_of_system);
    if (w[n] & bit(61)) {
        const std::uint64_t pad = static_cast<std::uint32_t>(w[n - 1]);
        if (pad > n - 1) return false;
        n -= static_cast<std::size_t>(pad);
    }
    if (is_marker(w[0])) first_word(w[0], who);
    const std::uint32_t base = data_ts_;
    stored_before_ = stored_;
    for (std::size_t i = 1; i < n;) {
        if (is_marker(w[i])) {
            if (who.chan_of_card == 0) marker(w[i], i, who, out);
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < n && !is_marker(w[end])) ++end;
        data_words(w + i, end - i, who, out);
        i = end;
    }
    if (!relabels_.empty())
        relabel(base, static_cast<std::uint32_t>(stored_ - stored_before_), out);
    ++datagrams_;
    return true;
}

void Decoder::first_word(std::uint64_t w, const Who &who) {
    const std::uint32_t ts = ts_of(w);
    if (w & bit(59)) {
        const std::uint32_t chan = field(w, 55, 4);
        if (static_cast<int>(chan) != who.chan_of_card)
            print("Received data from wrong channel = %d at path=%d, card=%d, chan_of_card=%d\n",
                  static_cast<int>(chan), who.path, who.card, who.chan_of_card);
        if (ts != data_ts_ && stored_ <= 999999)
            print("Chan %d: packet %d: Curr TS=%u=0x%X, New=%u=0x%X, Diff=%d\n", who.chan_of_card,
                  static_cast<int>(datagrams_), data_ts_, data_ts_, ts, ts,
                  static_cast<int>(ts - data_ts_));
    } else {
        print("Chan %d: First word for packet is not marked as first word = %lX\n",
              who.chan_of_system, static_cast<unsigned long>(w));
    }
    data_ts_ = ts;
    tf_ = tf_of(w);
    ce_ = ce_of(w);
    if (who.chan_of_card == 0 && ts >= 21385 && ts <= 21883)
        print("Start of frame: New Count enb=%d, new tf=%d at ts=%d=(%d,%d)\n",
              static_cast<int>(ce_), static_cast<int>(tf_), static_cast<int>(ts), 1,
              static_cast<int>(ts & 0x3FFF));
}

void Decoder::marker(std::uint64_t w, std::size_t index, const Who &who, const Streams &out) {
    if (w & bit(59))
        print("Chan %d: packet %d: Unexpected first word flag at word %d of packet\n",
              who.chan_of_system, static_cast<int>(datagrams_), static_cast<int>(index));
    const std::uint32_t ts = ts_of(w);
    pending_ts_ = ts;
    pending_tf_ = tf_of(w);
    pending_ce_ = ce_of(w);
    if (ts >= 21485 && ts <= 21783)
        print("New Count enb=%d, new tf=%d at ts=%d=(%d,%d), current data_ts=%d=(%d,%d)\n",
              static_cast<int>(pending_ce_), static_cast<int>(pending_tf_), static_cast<int>(ts), 1,
              static_cast<int>(ts & 0x3FFF), static_cast<int>(data_ts_),
              static_cast<int>(data_ts_ >> 14), static_cast<int>(data_ts_ & 0x3FFF));
    // A marker behind the samples already stored (also across the wrap of
    // the timestamp) re-labels them from its own timestamp on, at most
    // kRelabelReach of them; that is done at the end of the datagram.
    const bool behind =
        (ts < data_ts_ && data_ts_ <= 0x3FFFFF5) || (ts > 0x3FFFFF6 && data_ts_ <= 9);
    if (!behind) return;
    tf_ = pending_tf_;
    if (out.shared)
        relabels_.push_back({std::min((data_ts_ - ts) & kTsMask, kRelabelReach),
                             static_cast<std::uint32_t>(stored_ - stored_before_), pending_tf_,
                             pending_ce_});
    ce_ = pending_ce_;
}

// Every marker behind the data re-labels up to the data timestamp of its
// moment, over what the markers and samples before it wrote; taken from
// the last marker back, each writes only the samples that no later marker
// re-labelled and no later sample was stored at, so a datagram writes each
// entry once however many markers it holds.  Positions count samples from
// `base`, the data timestamp at the datagram's start; `end` were stored.
void Decoder::relabel(std::uint32_t base, std::uint32_t end, const Streams &out) {
    // The datagram's samples and re-labels reach back less than a record:
    // no two positions of the pass are the same entry.
    static_assert(2 * std::uint64_t{kRelabelReach} < kSamples);
    std::int64_t covered = end; // [covered, end) written after the marker at hand
    for (auto r = relabels_.rbegin(); r != relabels_.rend(); ++r) {
        const std::int64_t from = std::int64_t{r->at} - r->back;
        const std::int64_t to = std::min<std::int64_t>(r->at, covered);
        for (std::int64_t x = from; x < to; ++x) {
            const std::uint32_t k = (base + static_cast<std::uint32_t>(x)) & kTsMask;
            put(out.tf, k, r->tf);
            put(out.dig, k, r->ce);
        }
        if (to > from) relabelled_ += static_cast<std::uint64_t>(to - from);
        covered = std::min(covered, from);
    }
    relabels_.clear();
}

void Decoder::data_words(const std::uint64_t *w, std::size_t n, const Who &who,
                         const Streams &out) {
    std::int32_t value = value_;
    std::uint32_t prev = prev_, pprev = pprev_, ts = data_ts_, tf = tf_, ce = ce_;
    std::uint64_t stored = stored_;
    const std::uint32_t pending = pending_ts_;
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 6; ++k) {
            const std::uint32_t f = field(w[i], 10 * k, 10);
            if (f > 3 && prev > 3) {
                if (pprev >= 1 && pprev <= 3) {
                    // not a field: a value read back
                    value = static_cast<std::int32_t>(((prev & 0x1FF) << 9) | (f & 0x1FF));
                    if (who.chan_of_card == 0 && ts <= 99999)
                        print("Reload code %d: ts=%d @(%d,%d) prev=0x%X, diff=0x%x, new "
                              "data=0x%X=%d\n",
                              static_cast<int>(pprev), static_cast<int>(ts),
                              static_cast<int>(ts & 0x3FFF), static_cast<int>(ts >> 14), prev, f,
                              static_cast<unsigned>(value), value);
                } else {
                    value += static_cast<std::int32_t>(f) - 128;
                }
            }
            if ((pprev | prev | f) != 0 && stored <= kTsMask) {
                put(out.diffs, ts, static_cast<std::uint32_t>(value));
                if (ts == pending) {
                    tf = pending_tf_;
                    ce = pending_ce_;
                }
                if (out.shared) {
                    put(out.tf, ts, tf);
                    put(out.dig, ts, ce);
                }
                ++stored;
                ts = (ts + 1) & kTsMask;
            }
            pprev = prev;
            prev = f;
        }
    }
    value_ = value;
    prev_ = prev;
    pprev_ = pprev;
    data_ts_ = ts;
    tf_ = tf;
    ce_ = ce;
    stored_ = stored;
}

} // namespace klv3::diffs

namespace {

class DiffsThread {
  public:
    DiffsThread(Histogram &h, const klv3::ThreadStop &stop) : h_(h), stop_(stop) {}
    void *run();

  private:
    void *fail(bool blocking, int err);
    void *fail_module(const std::string &why);
    void set_count(std::uint64_t stored);

    Histogram &h_;
    const klv3::ThreadStop &stop_;
    ko::datamod::GuardSet guards_;
    klv3::diffs::Decoder decoder_;
    std::uint64_t area_[klv3::diffs::kMaxWords];
};

void *DiffsThread::fail_module(const std::string &why) {
    guards_.finish();
    set_error("klv3_histogram:read_and_save_diffs: %s", why.c_str());
    print("thread on channel %d terminating: %s\n", h_.chan_of_system, why.c_str());
    klv3_histogram_keep_thread_error(h_);
    relaxed_store(h_.busy, char{0});
    return nullptr;
}

void *DiffsThread::fail(bool blocking, int err) {
    guards_.finish();
    if (blocking)
        set_error("klv3_histogram:read_and_save_diffs: read socket error (UDP).");
    else
        set_error("klv3_histogram:read_and_save_diffs: read socket error (UDP). errno=%d", err);
    print("thread on channel %d terminating\n", h_.chan_of_system);
    klv3_histogram_keep_thread_error(h_);
    return nullptr;
}

// The samples stored so far, as the progress commands read them.
void DiffsThread::set_count(std::uint64_t stored) {
    pthread_mutex_lock(&h_.tf_mutex);
    relaxed_store(h_.cur_tf, static_cast<int>(std::min<std::uint64_t>(stored, INT32_MAX)));
    pthread_mutex_unlock(&h_.tf_mutex);
}

void *DiffsThread::run() {
    const int path = h_.path;
    if (!path_ok(path)) {
        set_error("read_and_save_diffs: invalid path %d", path);
        return nullptr;
    }
    const KLV3Path &top = Klv3Sys[path];
    if (path_debug(top))
        print("Starting Differences save Thread for top path %d, channel=%d\n", path,
              h_.chan_of_system);
    int leaf = path;
    if (top.type == 1) {
        leaf = h_.card >= 0 && h_.card < KLV3_MAX_CARDS ? top.sub_path[h_.card] : -1;
        if (!path_in_range(leaf)) {
            set_error("read_and_save_diffs: resolved illegal sub path (path=%d)", leaf);
            return nullptr;
        }
    }
    if (h_.diffs_ptr == nullptr || h_.tf_ptr == nullptr || h_.dig_ptr == nullptr) {
        set_error("read_and_save_diffs: channel %d has no scope streams to fill",
                  h_.chan_of_system);
        return nullptr;
    }
    set_count(0);
    if (path_debug(top)) {
        print(".... thisPath=%d, chan of card=%d\n", leaf, h_.chan_of_card);
        print(".... buffer size=%d\n", static_cast<int>(h_.bufsiz));
    }
    klv3::diffs::Who who{path, h_.card, h_.chan_of_card, h_.chan_of_system, 0};
    const klv3::diffs::Streams out{h_.diffs_ptr, h_.tf_ptr, h_.dig_ptr, h_.chan_of_card == 0};
    const std::size_t limit = std::min<std::size_t>(
        h_.udpsock.dataSize > 0 ? static_cast<std::size_t>(h_.udpsock.dataSize) : sizeof area_,
        sizeof area_);
    return klv3::pump_datagrams(
        h_, stop_, guards_, h_.udpsock.socket, area_, limit,
        [&](std::size_t n) -> std::string {
            // One longer than the area is dropped rather than decoded
            // without its trailer.
            if (n > limit) return {};
            who.debug = path_debug(top);
            // The streams are the scope module's: written under its guard.
            for (const void *p :
                 {static_cast<const void *>(out.diffs), static_cast<const void *>(out.tf),
                  static_cast<const void *>(out.dig)})
                if (std::string why = guards_.cover(p); !why.empty()) return why;
            if (decoder_.datagram(area_, n, who, out)) set_count(decoder_.stored());
            return {};
        },
        [this](bool blocking, int err) { return fail(blocking, err); },
        [this](const std::string &why) { return fail_module(why); });
}

} // namespace

void *read_and_save_diffs(void *record) {
    auto *h = static_cast<Histogram *>(record);
    const klv3::ThreadStop *stop = klv3::thread_stop(h);
    if (stop == nullptr) return nullptr;
    auto thread = std::make_unique<DiffsThread>(*h, *stop);
    return thread->run();
}
