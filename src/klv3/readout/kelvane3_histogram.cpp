// Per-channel histogramming over the 10G UDP link: histogram modules,
// receive sockets and threads of each card, list mode and the counters
// that commands poll.

#include "klv3/readout/kelvane3_histogram.h"

#include "common/user_file.h"
#include "datamod/access.h"
#include "klv3/readout/kelvane3_pump.h"
#include "klv3/readout/kelvane3_thread.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/system/kelvane3_mod.h"
#include "klv3/transport/kelvane3_fem_bus.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

constexpr int kMaxNameLength = 29; // of a histogram module name
constexpr std::uint32_t kPaddedBit = 1u << 29;
constexpr std::uint32_t kLastPacketBit = 1u << 30;
constexpr std::uint32_t kPacketMask = 0x0FFFFFFF;

// Counters and flags that other threads read while a receive thread writes
// them: single writer, relaxed accesses.
using klv3::relaxed_load;
using klv3::relaxed_store;

// Gap lines of one receive thread: at most kGapLinesPerSecond a second, so
// that a thread that is behind does not spend its time printing; the gaps
// not shown are counted in the next line that is.
constexpr int kGapLinesPerSecond = 10;

bool gap_line_allowed(int &not_shown) {
    thread_local std::chrono::steady_clock::time_point window{};
    thread_local int shown = 0, skipped = 0;
    const auto now = std::chrono::steady_clock::now();
    if (now - window >= std::chrono::seconds(1)) {
        window = now;
        shown = 0;
    }
    if (shown >= kGapLinesPerSecond) {
        ++skipped;
        return false;
    }
    ++shown;
    not_shown = std::exchange(skipped, 0);
    return true;
}

// The frame check of one datagram against the record's expectation; adds
// the packets it finds missing (or out of order) to dropped_frames.
void check_frame(Histogram &h, std::uint32_t frame, std::uint32_t trailer) {
    const std::uint32_t packet = trailer & kPacketMask;
    const bool last = (trailer & kLastPacketBit) != 0;
    if (relaxed_load(h.reset_frame)) {
        relaxed_store(h.dropped_frames, 0);
        relaxed_store(h.reset_frame, char{0});
    } else if (frame != h.expected_frame || packet != h.expected_packet) {
        int not_shown = 0;
        if (gap_line_allowed(not_shown)) {
            if (not_shown > 0) print("(%d more gaps not shown)\n", not_shown);
            print("Dropped framed read %d, expected %d\n", static_cast<int>(frame),
                  static_cast<int>(h.expected_frame));
        }
        std::uint32_t gap = 1;
        if (frame == h.expected_frame && packet > h.expected_packet)
            gap = packet - h.expected_packet;
        else if (frame > h.expected_frame)
            gap = frame - h.expected_frame;
        const long long sum = static_cast<long long>(relaxed_load(h.dropped_frames)) + gap;
        relaxed_store(h.dropped_frames, static_cast<int>(std::min<long long>(sum, INT_MAX)));
    }
    h.expected_frame = last ? frame + 1 : frame;
    h.expected_packet = last ? 0 : packet + 1;
}

} // namespace

namespace klv3 {

void take_event_datagram(Histogram &h, const KLV3Path &card, const std::uint32_t *words,
                         std::size_t bytes) {
    // A datagram shorter than its trailer, cut short by the buffer or not
    // made of whole words is no packet: the next packet finds the gap it
    // leaves.
    if (bytes < 8 || bytes > kMaxEventDatagram || bytes % 4 != 0) return;
    const std::size_t nwords = bytes / 4;
    std::size_t nevents = nwords - 2;
    const std::uint32_t trailer = words[nwords - 1];
    if ((trailer & kPaddedBit) && nevents >= 2) --nevents;
    check_frame(h, words[nwords - 2], trailer);

    std::uint32_t *buffers[KLV3_CHANS_PER_PATH];
    std::uint32_t sizes[KLV3_CHANS_PER_PATH];
    const unsigned nchan = static_cast<unsigned>(std::clamp(card.num_chan, 0, KLV3_CHANS_PER_PATH));
    for (unsigned c = 0; c < nchan; ++c) {
        buffers[c] = card.histogram[c].buffer;
        sizes[c] = buffers[c] ? card.histogram[c].bufsiz : 0;
    }
    for (std::size_t i = 0; i < nevents; ++i) {
        const std::uint32_t w = words[i];
        const unsigned c = w >> 28;
        const std::uint32_t a = w & 0x0FFFFFFF;
        if (c < nchan && a < sizes[c]) {
            std::atomic_ref<std::uint32_t> counter(buffers[c][a]);
            counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    }
}

} // namespace klv3

void *read_and_histogram(void *arg) {
    Histogram &h = *static_cast<Histogram *>(arg);
    const klv3::ThreadStop *stop = klv3::thread_stop(&h);
    if (stop == nullptr) return nullptr;
    const int path = h.path;
    if (!path_ok(path)) {
        set_error("read_and_histogram: invalid path %d", path);
        return nullptr;
    }
    const KLV3Path &top = Klv3Sys[path];
    if (path_debug(top))
        print("Starting Histogram Thread for top path %d, channel=%d .... \n", path,
              h.chan_of_system);
    const int leaf = klv3::thread_card_path("read_and_histogram", path, h.card);
    if (leaf < 0) return nullptr;
    if (path_debug(top)) print("thisPath=%d\n", leaf);
    KLV3Path &card = Klv3Sys[leaf];
    const int fd = h.udpsock.socket;
    std::uint32_t words[klv3::kMaxEventDatagram / 4];
    // The histogram modules are written through their mappings under
    // guards kept over a batch of datagrams: a module truncated by another
    // process ends this run with the reason, never the process.
    ko::datamod::GuardSet guards;
    auto end_on_error = [&](bool blocking, int err) -> void * {
        guards.finish();
        if (blocking)
            set_error("klv3_histogram:read_and_histogram: read socket error (UDP).");
        else
            set_error("klv3_histogram:read_and_histogram: read socket error (UDP). errno=%d", err);
        print("thread on channel %d terminating\n", h.chan_of_system);
        klv3_histogram_keep_thread_error(h);
        return nullptr;
    };
    auto end_on_module = [&](const std::string &why) -> void * {
        guards.finish();
        set_error("klv3_histogram:read_and_histogram: %s", why.c_str());
        print("thread on channel %d terminating: %s\n", h.chan_of_system, why.c_str());
        klv3_histogram_keep_thread_error(h);
        relaxed_store(h.busy, char{0});
        return nullptr;
    };
    auto take = [&](std::size_t n) -> std::string {
        const unsigned nchan =
            static_cast<unsigned>(std::clamp(card.num_chan, 0, KLV3_CHANS_PER_PATH));
        for (unsigned c = 0; c < nchan; ++c)
            if (std::string why = guards.cover(card.histogram[c].buffer); !why.empty()) return why;
        klv3::take_event_datagram(h, card, words, n);
        return {};
    };
    return klv3::pump_datagrams(h, *stop, guards, fd, words, sizeof words, take, end_on_error,
                                end_on_module);
}

// ---------------------------------------------------------------------------
// Histogram modules

namespace {

struct ModuleKind {
    const char *fn;
    const char *sys_one; // "klv3_sys%d_chan%d"
    const char *sys_two; // "klv3_sys%d_chan%02d"
    int bins;            // energy bins (x size)
    bool calib;          // binds with klv3_set_calib_data_module
};

const ModuleKind kHistogram = {"klv3_histogram_mkmod", "klv3_sys%d_chan%d", "klv3_sys%d_chan%02d",
                               4096, false};
const ModuleKind kCalib = {"klv3_calib_histogram_mkmod", "klv3_sys%d_calib_chan%d",
                           "klv3_sys%d_calib_chan%02d", 1024, true};

std::string module_name(const ModuleKind &k, const KLV3Path &p, const char *root, int chan,
                        bool two_digits) {
    char name[1200];
    if (root)
        std::snprintf(name, sizeof name, two_digits ? "%.1024s%02d" : "%.1024s%d", root, chan);
    else
        std::snprintf(name, sizeof name, two_digits ? k.sys_two : k.sys_one, p.startingCard, chan);
    return name;
}

bool module_exists(const std::string &name) {
    const char *n = name.c_str();
    mh_com *head = nullptr;
    void *mod = nullptr;
    if (_os_link(&n, &head, &mod, nullptr, nullptr) != 0) return false;
    munlink(head);
    return true;
}

// Channels whose modules exist already (0 when channel 0 has none in either
// naming).
int count_existing(const ModuleKind &k, const KLV3Path &p, const char *root) {
    for (bool two : {false, true}) {
        int n = 0;
        while (n < 256) {
            const std::string name = module_name(k, p, root, n, two);
            if (path_debug(p) > 1) print(".... Trying %s\n", name.c_str());
            if (!module_exists(name)) break;
            ++n;
        }
        if (n > 0) return n;
    }
    return 0;
}

// The module of one channel, made or linked, not yet bound.
struct ChannelModule {
    int chan = 0;
    std::string name;
    MOD_IMAGE *mod = nullptr;
    mh_com *head = nullptr;
    bool made = false;       // this call made the object (not one that existed)
    bool wrong_size = false; // it existed, of another size than the call makes
    std::uint32_t words = 0;
    std::int64_t first_word = MOD_HEADER_SIZE; // offset of the data, from the shape
    // The channel's binding before this call, put back when a later
    // channel cannot be bound.
    bool bound = false;
    MOD_IMAGE *old_mod = nullptr;
    mh_com *old_head = nullptr;
    std::uint32_t *old_buffer = nullptr;
    std::uint32_t old_words = 0;
};

// Drops the links the call still holds, and removes the modules it made, so
// that a call that fails part-way leaves shared memory as it found it.
void release_unbound(std::vector<ChannelModule> &ms) {
    for (ChannelModule &m : ms) {
        if (m.head == nullptr) continue;
        munlink_linux(m.head, m.made ? ImgModUnlinkAll : ImgModUnlinkNone);
        m.head = nullptr;
    }
}

// Makes or links the module of one channel.  A module that exists (of the
// histogram's width) is linked whatever its row count, and its own rows
// are taken: an earlier run's count of frames does not hold up this one.
int make_channel(const ModuleKind &k, int path, int chan, const char *root, int rows,
                 ChannelModule &out) {
    KLV3Path &p = Klv3Sys[path];
    const std::string name = module_name(k, p, root, chan, p.num_chan > 10);
    if (name.size() > kMaxNameLength) {
        set_error("%s: root_module name %s is too long", k.fn, name.c_str());
        return -6;
    }
    out.chan = chan;
    out.name = name;
    out.made = !module_exists(name);
    const int rows_asked = out.made ? rows : 0;
    MOD_IMAGE *mod =
        klv3_mkmod(name.c_str(), k.bins, rows_asked, "Energy", "T", DATA_LONG, &out.head);
    if (mod == nullptr) {
        out.head = nullptr;
        std::string inner = klv3::error_text();
        out.wrong_size = !out.made && inner.find("exists but is wrong size") != std::string::npos;
        set_error("%s: Cannot create data module '%s': %s\n", k.fn, name.c_str(), inner.c_str());
        return -1;
    }
    out.mod = mod;
    // The shape from a checked copy of the header: another process may
    // truncate the module at any time.
    ko::datamod::ModuleShape shape;
    if (std::string why = ko::datamod::read_shape(mod, name, shape); !why.empty()) {
        set_error("%s: Cannot create data module '%s': %s\n", k.fn, name.c_str(), why.c_str());
        return -1;
    }
    const std::int64_t rows_have = shape.ny;
    const std::int64_t words = rows_have * k.bins;
    // A receive thread writes any counter at any time: the pages are made
    // now, so a full shared memory is a refusal here and never a fault there.
    std::string why = words > UINT32_MAX
                          ? "module '" + name + "' is too large to bind"
                          : ko::datamod::reserve_span(mod, shape.offset_of(0, 0, 0), 4 * words);
    if (!why.empty()) {
        set_error("%s: Cannot create data module '%s': %s\n", k.fn, name.c_str(), why.c_str());
        return -1;
    }
    out.words = static_cast<std::uint32_t>(words);
    out.first_word = shape.offset_of(0, 0, 0);
    if (path_debug(p))
        print(".... Chan %d: Data module name=%s, size=(%d,%d)\n", chan, name.c_str(), k.bins,
              static_cast<int>(rows_have));
    return 0;
}

int set_binding(const ModuleKind &k, int path, int chan, MOD_IMAGE *mod, mh_com *head,
                std::uint32_t *data, std::uint32_t words) {
    return k.calib ? klv3_set_calib_data_module(path, chan, mod, head, data, words)
                   : klv3_set_data_module(path, chan, mod, head, data, words);
}

// Binds a channel's module, keeping the binding it had; the link stays in
// `m` until every chosen channel is bound.
int bind_channel(const ModuleKind &k, int path, ChannelModule &m) {
    int leaf = 0, c = 0;
    if (klv3_resolve_path(path, m.chan, &leaf, &c) < 0) {
        std::string inner = klv3::error_text();
        set_error("%s: Cannot set data module pointers: %s\n", k.fn, inner.c_str());
        return -1;
    }
    const Histogram &h = Klv3Sys[leaf].histogram[c];
    m.old_mod = k.calib ? h.calib_module : h.module;
    m.old_head = k.calib ? h.calib_head : h.mod_head;
    m.old_buffer = k.calib ? h.calib_buffer : h.buffer;
    m.old_words = k.calib ? h.calib_bufsiz : h.bufsiz;
    void *base = m.mod;
    auto *data = reinterpret_cast<std::uint32_t *>(static_cast<std::byte *>(base) + m.first_word);
    if (set_binding(k, path, m.chan, m.mod, m.head, data, m.words) < 0) {
        std::string inner = klv3::error_text();
        set_error("%s: Cannot set data module pointers: %s\n", k.fn, inner.c_str());
        return -1;
    }
    m.bound = true;
    return 0;
}

// All or nothing: every chosen channel's module is made (or linked) first,
// then every channel bound.  A channel whose module cannot be made or
// bound fails the call, which then leaves every channel bound as it was
// (bindings made by the call put back) and removes the modules it made;
// the links of modules that existed are dropped, the modules kept.  On
// success the links of the modules bound before are dropped.
int make_and_bind(const ModuleKind &k, int path, const std::vector<int> &chans, const char *root,
                  int rows) {
    std::vector<ChannelModule> ms(chans.size());
    auto fail = [&](int rc) {
        const std::string why = klv3::error_text();
        for (auto m = ms.rbegin(); m != ms.rend(); ++m)
            if (m->bound)
                (void)set_binding(k, path, m->chan, m->old_mod, m->old_head, m->old_buffer,
                                  m->old_words);
        release_unbound(ms);
        set_error("%s", why.c_str());
        return rc;
    };
    // Modules of an earlier run of another size are all named at once,
    // with the one command that removes them.
    std::vector<std::string> wrong_size;
    for (std::size_t i = 0; i < chans.size(); ++i) {
        const int rc = make_channel(k, path, chans[i], root, rows, ms[i]);
        if (rc >= 0) continue;
        if (!ms[i].wrong_size) return fail(rc);
        wrong_size.push_back("/dev/shm/" + ms[i].name);
    }
    if (!wrong_size.empty()) {
        set_error(
            "%s",
            klv3::wrong_size_modules_refusal(k.fn, Klv3Sys[path].startingCard, wrong_size).c_str());
        return fail(-1);
    }
    for (ChannelModule &m : ms)
        if (const int rc = bind_channel(k, path, m); rc < 0) return fail(rc);
    for (ChannelModule &m : ms) {
        m.head = nullptr; // held by the channel's record now
        if (m.old_head) munlink(m.old_head);
    }
    return 0;
}

int make_modules(const ModuleKind &k, int path, int chan, const char *root, int rows, bool search) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", k.fn, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    if (chan < 0) {
        if (search) {
            if (path_debug(p))
                print("Searching for data modules to determine number of channels are in use\n");
            const int found = count_existing(k, p, root);
            if (found > 0) {
                if (path_debug(p)) print("Determined that %d channels are in use\n", found);
                int rc = klv3_set_num_chan(path, found);
                if (rc != 0) return rc;
            }
        }
        if (p.num_chan <= 0) {
            set_error("%s: no channels on path %d", k.fn, path);
            return -1;
        }
        std::vector<int> chans;
        for (int c = 0; c < p.num_chan; ++c) chans.push_back(c);
        return make_and_bind(k, path, chans, root, rows);
    }
    if (chan >= p.num_chan) {
        set_error("%s: chan %d out of range 0.. %d", k.fn, chan, p.num_chan - 1);
        return -6;
    }
    return make_and_bind(k, path, {chan}, root, rows);
}

} // namespace

int klv3_histogram_mkmod(int path, int chan, const char *root_name, int num_tf, int do_init) {
    if (!path_ok(path)) {
        set_error("klv3_histogram_mkmod: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    const int rows = num_tf + (p.features.generation == KelvaneGen3Mini ? 1 : 0);
    if (path_debug(p)) print("Creating Histogram data modules for %d TF\n", num_tf);
    return make_modules(kHistogram, path, chan, root_name, rows, do_init == 0);
}

int klv3_calib_histogram_mkmod(int path, int chan, const char *root_name, int num_tf) {
    if (!path_ok(path)) {
        set_error("klv3_calib_histogram_mkmod: invalid path %d", path);
        return -2;
    }
    if (num_tf < 0) num_tf = static_cast<int>(Klv3Sys[path].total_scaler_num_tf);
    return make_modules(kCalib, path, chan, root_name, num_tf, false);
}

// ---------------------------------------------------------------------------
// Card set-up

namespace {

void close_socket(UDPconnection &u) {
    if (u.socket >= 0) ::close(u.socket);
    u.socket = -1;
}

} // namespace

int klv3_config_histogram_udp(int path, int card, const char *hostIPaddress, int hostPort,
                              const char *femIPaddress, int femPort, int disable_udp_init) {
    const char *fn = "klv3_config_histogram_udp";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const int leaf = klv3::card_leaf(fn, "invalid path", path, card);
    if (leaf < 0) return leaf;
    KLV3Path &top = Klv3Sys[path];
    KLV3Path &l = Klv3Sys[leaf];
    const bool no_threads = (disable_udp_init & Klv3InitUDP_DisHistThreads) != 0;
    const bool no_lut = (disable_udp_init & Klv3InitUDP_DisHistLUT) != 0;

    // A card configured again: its running threads stop and its sockets
    // close before new ones are made.
    for (int ch = 0; ch < KLV3_CHANS_PER_PATH; ++ch) klv3::stop_channel_thread(leaf, ch);

    if (!top.features.farm_mode) {
        Histogram &h = l.histogram[0];
        close_socket(h.udpsock);
        h.path = path;
        h.card = card;
        h.chan_of_card = 0;
        pthread_mutex_init(&h.mutex, nullptr);
        if (no_threads) {
            print("Starting histogram threads is disabled\n");
            return 0;
        }
        if (path_debug(top))
            print("klv3_config_histogram_udp: path=%d, card=%d, thisPath=%d host %s port %d fem %s "
                  "port %d\n",
                  path, card, leaf, hostIPaddress ? hostIPaddress : "(null)", hostPort + 1,
                  femIPaddress ? femIPaddress : "(null)", femPort);
        int rc = klv3_udp_init(&h.udpsock, hostIPaddress, hostPort + 1, femIPaddress, femPort);
        if (rc != 0) {
            std::string inner = klv3::error_text();
            set_error("%s: klv3_udp_init: %s for thread %d on port %d", fn, inner.c_str(), 0,
                      hostPort + 1);
            return rc;
        }
        rc = klv3::start_channel_thread(leaf, 0, read_and_histogram);
        if (rc != 0) {
            set_error("%s: failed to create thread", fn);
            return -rc;
        }
        print("Finsihed starting histogram threads\n");
        return 0;
    }

    const int nchan = std::min(l.max_num_chan, KLV3_CHANS_PER_PATH);
    for (int ch = 0; ch < nchan; ++ch) {
        Histogram &h = l.histogram[ch];
        const int port = hostPort + 1 + ch;
        close_socket(h.udpsock);
        if (!no_threads) {
            int rc = klv3_udp_init(&h.udpsock, hostIPaddress, port, femIPaddress, femPort);
            if (rc != 0) {
                std::string inner = klv3::error_text();
                set_error("%s: klv3_udp_init: %s for thread %d on port %d", fn, inner.c_str(), ch,
                          port);
                return rc;
            }
        }
        if (!no_lut) {
            int rc = kelvane3FemSetFarmLUT(l.femHandle, ch, hostIPaddress, port);
            if (rc != 0) {
                std::string inner = klv3::error_text();
                set_error("%s: kelvane3FemSetFarmLUT: %s for thread %d on port %d", fn,
                          inner.c_str(), ch, port);
                return rc;
            }
        }
    }
    for (int ch = 0; ch < nchan; ++ch) {
        Histogram &h = l.histogram[ch];
        std::free(h.roi_lut);
        h.roi_lut = nullptr;
        if (h.pileup_time_lut == nullptr) {
            h.pileup_time_lut = static_cast<std::uint8_t *>(std::malloc(2048));
            if (h.pileup_time_lut == nullptr) {
                set_error("%s: Cannot malloc buffer of pileup time LUT", fn);
                return -1;
            }
            std::memset(h.pileup_time_lut, 0xff, 2048);
        }
        h.path = path;
        h.card = card;
        h.chan_of_card = ch;
        h.chan_of_system = -1;
    }
    for (int ch = 0; ch < std::min(l.num_chan, KLV3_CHANS_PER_PATH); ++ch)
        l.histogram[ch].chan_of_system = top.chan_of_system++;
    if (no_threads) {
        print("Starting histogram threads is disabled\n");
        return 0;
    }
    int rc = klv3_config_histogram_threads(path, card);
    if (rc == 0) print("Finsihed starting histogram threads\n");
    return rc;
}

// ---------------------------------------------------------------------------
// List mode

namespace {

// The card path and card channel of a system channel; false with the code
// in *rc and the text.
bool locate(const char *fn, int path, int chan, int *rc, int &leaf, int &c) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        *rc = -2;
        return false;
    }
    *rc = klv3::resolve_chan(fn, path, chan, &leaf, &c);
    return *rc >= 0;
}

// The record of a system channel, or null with the code in *rc.
Histogram *record_of(const char *fn, int path, int chan, int *rc) {
    int leaf = 0, c = 0;
    if (!locate(fn, path, chan, rc, leaf, c)) return nullptr;
    return &Klv3Sys[leaf].histogram[c];
}

int start_list_mode(int path, int chan, const char *root) {
    const char *fn = "klv3_histogram_start_list_mode";
    int rc = 0;
    Histogram *h = record_of(fn, path, chan, &rc);
    if (h == nullptr) return rc;
    if (root == nullptr) {
        set_error("%s: no root file name", fn);
        return -1;
    }
    char name[1024];
    const int len = std::snprintf(name, sizeof name, "%s_ch%02d.dat", root, chan);
    if (len < 0 || len >= static_cast<int>(sizeof name)) {
        set_error("%s: Root file name is tool long", fn);
        return -1;
    }
    pthread_mutex_lock(&h->mutex);
    if (h->list_mode_fd >= 0) {
        const int old = h->list_mode_fd;
        h->list_mode_fd = -1;
        if (::close(old) != 0) {
            pthread_mutex_unlock(&h->mutex);
            set_error("%s: Error Closing existing file on chan %d", fn, chan);
            return -1;
        }
    }
    // Written as the run goes, so started afresh in place; a FIFO without a
    // reader is refused rather than waited for.
    std::string why;
    const int fd = ko::open_fresh_log(name, why, 0744).release();
    if (fd < 0) {
        const int err = errno;
        pthread_mutex_unlock(&h->mutex);
        set_error("%s: Error opening file '%s' on chan %d. Errno=%d: %s", fn, name, chan, err,
                  why.c_str());
        return -1;
    }
    print("Opened file '%s' => fd=%d\n", name, fd);
    h->list_mode_fd = fd;
    pthread_mutex_unlock(&h->mutex);
    return 0;
}

int stop_list_mode(int path, int chan) {
    const char *fn = "klv3_histogram_stop_list_mode";
    int rc = 0;
    Histogram *h = record_of(fn, path, chan, &rc);
    if (h == nullptr) return rc;
    pthread_mutex_lock(&h->mutex);
    const int fd = h->list_mode_fd;
    h->list_mode_fd = -1;
    const bool failed = fd >= 0 && ::close(fd) != 0;
    pthread_mutex_unlock(&h->mutex);
    if (failed) {
        set_error("%s: Error Closing existing file on chan %d", fn, chan);
        return -1;
    }
    return 0;
}

// chan -1: every channel of the path in turn, stopping at the first failure.
template <typename Op> int each_channel(const char *fn, int path, int chan, Op op) {
    if (chan != -1) return op(chan);
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    for (int c = 0; c < Klv3Sys[path].num_chan; ++c)
        if (int rc = op(c); rc < 0) return rc;
    return 0;
}

} // namespace

int klv3_histogram_start_list_mode(int path, int chan, const char *root_name) {
    return each_channel("klv3_histogram_start_list_mode", path, chan,
                        [&](int c) { return start_list_mode(path, c, root_name); });
}

int klv3_histogram_stop_list_mode(int path, int chan) {
    return each_channel("klv3_histogram_stop_list_mode", path, chan,
                        [&](int c) { return stop_list_mode(path, c); });
}

// ---------------------------------------------------------------------------
// Counters

namespace {

// The record whose counters stand for a channel: its own on a farm card,
// else channel 0 of its card.
Histogram *counter_record(const char *fn, int path, int chan, int *rc) {
    int leaf = 0, c = 0;
    if (!locate(fn, path, chan, rc, leaf, c)) return nullptr;
    return &Klv3Sys[leaf].histogram[Klv3Sys[path].features.farm_mode ? c : 0];
}

} // namespace

int klv3_histogram_get_dropped(int path, int chan) {
    int rc = 0;
    if (!path_ok(path)) {
        set_error("klv3_histogram_get_dropped: invalid path %d", path);
        return -2;
    }
    int leaf = 0, c = 0;
    rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) {
        std::string inner = klv3::error_text();
        set_error("klv3_histogram_get_dropped: %s", inner.c_str());
        return rc;
    }
    // A farm card's channels each count their own datagrams.
    Histogram &h = Klv3Sys[leaf].histogram[Klv3Sys[path].features.farm_mode ? c : 0];
    if (std::atomic_ref<int>(h.thread_failed).load(std::memory_order_acquire)) {
        set_error("klv3_histogram_get_dropped: the receive thread of channel %d has stopped: "
                  "%.*s; %s",
                  chan, static_cast<int>(sizeof h.thread_error), h.thread_error,
                  klv3_histogram_restart_hint);
        return -1;
    }
    return relaxed_load(h.dropped_frames);
}

void klv3_histogram_keep_thread_error(Histogram &h) {
    const std::string why = klv3::error_text();
    std::snprintf(h.thread_error, sizeof h.thread_error, "%s", why.c_str());
    std::atomic_ref<int>(h.thread_failed).store(1, std::memory_order_release);
}

int klv3_histogram_check_threads(const char *fn, int path, int card) {
    if (!path_ok(path)) return 0;
    const KLV3Path &top = Klv3Sys[path];
    const int first = card < 0 ? 0 : card;
    const int last = card < 0 ? top.num_cards - 1 : card;
    for (int c = first; c <= last && c < KLV3_MAX_CARDS; ++c) {
        const int leaf = top.type == 1 ? top.sub_path[c] : path;
        if (!path_in_range(leaf)) continue;
        const KLV3Path &l = Klv3Sys[leaf];
        for (int ch = 0; ch < KLV3_CHANS_PER_PATH; ++ch) {
            const Histogram &h = l.histogram[ch];
            if (!l.thread_created[ch] || !std::atomic_ref<int>(const_cast<int &>(h.thread_failed))
                                              .load(std::memory_order_acquire))
                continue;
            set_error("%s: the receive thread of card %d channel %d has stopped: %.*s; %s", fn, c,
                      ch, static_cast<int>(sizeof h.thread_error), h.thread_error,
                      klv3_histogram_restart_hint);
            return -1;
        }
    }
    return 0;
}

int klv3_histogram_is_busy(int path, int chan) {
    int rc = 0;
    Histogram *h = counter_record("klv3_histogram_is_busy", path, chan, &rc);
    if (h == nullptr) return rc;
    return relaxed_load(h->busy) != 0 ? 1 : 0;
}

int klv3_histogram_is_any_busy(int path) {
    if (!path_ok(path)) {
        set_error("klv3_histogram_is_any_busy: invalid path %d", path);
        return -2;
    }
    for (int c = 0; c < Klv3Sys[path].num_chan; ++c) {
        int rc = 0;
        Histogram *h = counter_record("klv3_histogram_is_any_busy", path, c, &rc);
        if (h == nullptr) return rc;
        if (relaxed_load(h->busy) != 0) return 1;
    }
    return 0;
}

Histogram *klv3_get_histogram_ptr(int path, int card, int chan_of_card) {
    const char *fn = "klv3_get_histogram_ptr";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return nullptr;
    }
    const KLV3Path &p = Klv3Sys[path];
    int leaf = path;
    if (p.type == 1) {
        if (card < 0 || card >= p.num_cards || card >= KLV3_MAX_CARDS) {
            set_error("%s: invalid card %d", fn, card);
            return nullptr;
        }
        leaf = p.sub_path[card];
        if (!path_in_range(leaf)) {
            set_error("%s: resolved illegal sub path (path=%d)", fn, leaf);
            return nullptr;
        }
    }
    if (chan_of_card < 0 || chan_of_card >= KLV3_CHANS_PER_PATH) {
        set_error("%s: invalid chan_of_card %d", fn, chan_of_card);
        return nullptr;
    }
    return &Klv3Sys[leaf].histogram[chan_of_card];
}

int klv3_histogram_set_new_frame_callback(int path, int chan, Klv3NewFrameCallback new_frame,
                                          void *user_ptr, int late) {
    const char *fn = "klv3_histogram_set_new_frame_callback";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const int n = Klv3Sys[path].num_chan;
    if (chan >= n || chan < -1) {
        set_error("%s: invalid channel %d", fn, chan);
        return -1;
    }
    const int first = chan < 0 ? 0 : chan, last = chan < 0 ? n : chan + 1;
    for (int c = first; c < last; ++c) {
        int leaf = 0, k = 0;
        if (int rc = klv3_resolve_path(path, c, &leaf, &k); rc < 0) return rc;
        Histogram &h = Klv3Sys[leaf].histogram[k];
        pthread_mutex_lock(&h.mutex);
        h.new_frame_early = nullptr;
        h.new_frame_late = nullptr;
        (late ? h.new_frame_late : h.new_frame_early) = new_frame;
        h.user_ptr = user_ptr;
        pthread_mutex_unlock(&h.mutex);
    }
    return 0;
}
