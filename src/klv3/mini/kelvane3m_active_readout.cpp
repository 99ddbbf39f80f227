// The Mini card's three result streams: connection, receive threads, the
// filing of histogram frames, scaler frames and event lists, the scaler
// module and the flush and reset done at every run start.

#include "klv3/mini/kelvane3m_active_readout.h"

#include "common/stop_question.h"
#include "common/user_file.h"
#include "datamod/access.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_module_cells.h"
#include "klv3/readout/kelvane3_soft_scaler.h"
#include "klv3/readout/kelvane3_thread.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_hist_lock.h"
#include "klv3/system/kelvane3_mod.h"
#include "klv3/system/kelvane3_mod_raw.h"
#include "klv3/transport/kelvane3_fem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using klv3::HistogramLock;
using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::range_ok;
using klv3::set_error;

namespace {

// The scaler stream uses histogram record 15 of its card for its thread, socket and frame
// counters, so histogram channels must stay below it.
constexpr int kScalerRecord = 15;
// 32-bit counters per channel and time frame in the scaler module and on the scaler stream.
constexpr int kScalerWords = 8;
constexpr int kCircular = 0x100;
// Bytes of one event-list block, which is 4096 words of 16 bits.
constexpr std::size_t kListBlock = 8192;
// A list frame number from 2^62 on is no frame any run reaches (and one more
// for the end of frame would leave 64 bits).
constexpr std::uint64_t kMaxListFrame = std::uint64_t{1} << 62;

using klv3::relaxed_load;
using klv3::relaxed_store;

// Flush and reset return 0 at once on a path for which this is false.
bool has_streams(const KLV3Path &p) {
    return (p.readout_mode &
            (Klv3mRd_SendScalars | Klv3mRd_SendHistFrames | Klv3mRd_SendHistList)) != 0;
}

// The leaf path of `card` (the path itself on a card path); -2 or -3 with
// the text.
int leaf_of(const char *fn, int path, int card, int &leaf) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // On a path that is not a node, card is not looked at, so any value resolves to the path
    // itself.
    if (p.type != 1) {
        leaf = path;
        return 0;
    }
    if (card < 0 || card >= p.num_cards || card >= KLV3_MAX_CARDS ||
        !path_in_range(p.sub_path[card])) {
        set_error("%s: invalid card %d", fn, card);
        return -3;
    }
    leaf = p.sub_path[card];
    return 0;
}

// Runs op(card, leaf) for one card or, with card -1, each card.
template <typename Op> int each_card(const char *fn, int path, int card, Op op) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    const int first = card < 0 ? 0 : card;
    // A negative card gives every card of a node, or one round with card 0 on a card path. A card
    // from 0 up gives exactly one round.
    const int last = card < 0 ? (p.type == 1 ? p.num_cards : 1) : card + 1;
    for (int c = first; c < last; ++c) {
        int leaf = -1;
        if (const int rc = leaf_of(fn, path, c, leaf); rc < 0) return rc;
        // The first negative result ends the walk and is returned; cards handled before it keep
        // what was done to them.
        if (const int rc = op(c, leaf); rc < 0) return rc;
    }
    return 0;
}

// Resets a stream's position and its error record in one step under tf_mutex, so a reader holding
// that lock sees either the old run or the new one. A first overrun of -1 stands for none yet, as
// count_overrun expects.
void reset_tf(Histogram &h, std::int64_t start) {
    pthread_mutex_lock(&h.tf_mutex);
    h.cur_tf = static_cast<int>(start);
    h.cur_tf_ext = start;
    h.first_circ_overrun = -1;
    h.num_circ_overrun = 0;
    h.error_flags = 0;
    pthread_mutex_unlock(&h.tf_mutex);
}

// Flags add up over a run; reset_tf clears them.
void set_flag(Histogram &h, int flag) {
    pthread_mutex_lock(&h.tf_mutex);
    h.error_flags |= flag;
    pthread_mutex_unlock(&h.tf_mutex);
}

// The first overrun frame is kept and later ones only raise the count: overruns at frames 12 and
// 15 leave a first frame of 12 and a count of 2.
void count_overrun(Histogram &h, std::int64_t frame) {
    pthread_mutex_lock(&h.tf_mutex);
    h.num_circ_overrun += 1;
    if (h.first_circ_overrun < 0) h.first_circ_overrun = frame;
    pthread_mutex_unlock(&h.tf_mutex);
}

// Repeated calls do nothing, since the descriptor is set to -1. Callers stop the stream thread
// beforehand: it works on its own copy of the descriptor number, which the system may give to
// another file after the close.
void close_socket(Histogram &h) {
    if (h.udpsock.socket >= 0) {
        ::shutdown(h.udpsock.socket, SHUT_RDWR);
        ::close(h.udpsock.socket);
        h.udpsock.socket = -1;
    }
}

// Stops the stream thread of record `chan`; -1 with the text on failure.
int stop_thread(const char *fn, int leaf, int chan, const char *what) {
    KLV3Path &c = Klv3Sys[leaf];
    if (!c.thread_created[chan]) return 0;
    const int rc = klv3::stop_channel_thread(leaf, chan);
    // Results 0 and 1 count as stopped; larger ones are reported as a failed join.
    if (rc > 1) {
        set_error("%s: Cannot join %s thread error=%d", fn, what, rc);
        return -1;
    }
    return 0;
}

// Receives exactly `n` bytes: first without waiting, then (busy cleared)
// waiting for the rest.  1 done, 0 stop asked for, -1 error (errno), -2
// the card closed the stream.
int recv_all(const klv3::ThreadStop &stop, int fd, void *buf, std::size_t n, char &busy) {
    auto *p = static_cast<char *>(buf);
    std::size_t got = 0;
    while (got < n) {
        // Data already in the socket is taken without waiting, so busy stays set as long as bytes
        // keep arriving.
        const ssize_t r = ::recv(fd, p + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        // A result of 0 is the peer's end of stream, not an empty socket, which reports EAGAIN
        // instead. It has its own code because errno says nothing about it.
        if (r == 0) return -2;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // Cleared before the wait so that klv3m_flush_readout_tcp can see the thread is idle. A
        // partly received block is kept in buf, and the loop goes on from got.
        relaxed_store(busy, char{0});
        const int ready = stop.wait_readable(fd);
        if (ready == 0) return 0;
        if (ready < 0) return -1;
    }
    return 1;
}

// Records a frame in a status module at (column, slot): rows 0 "Used",
// 1/2 the frame number's low and high words, 3 the markers.
void record_status(Histogram &h, MOD_IMAGE3D *mod, int column, std::int64_t slot,
                   std::int64_t frame, std::uint32_t markers, bool circular, bool &warned) {
    if (!mod) return;
    const klv3::ModuleCells cells(mod);
    std::uint32_t row[4] = {};
    std::string why = cells.problem();
    // Reading the "Used" cell also shows whether this slot and column can be reached before
    // anything is written.
    if (why.empty()) why = cells.read(slot, 0, column, &row[0]);
    if (!why.empty()) {
        // warned belongs to the caller, so a stream with an unusable module prints one message and
        // not one per frame.
        if (!warned)
            std::fprintf(stderr,
                         "klv3m_frames_thread: klv3_mod_get_ptr returns NULL for statusP: "
                         "circ_buffer=%d, wrapped time frames=%d: %s\n",
                         circular ? 1 : 0, static_cast<int>(slot), why.c_str());
        warned = true;
        return;
    }
    // count_overrun takes tf_mutex while tfstat_mutex is held here, so code that needs both must
    // take tfstat_mutex first or risk a deadlock.
    pthread_mutex_lock(&h.tfstat_mutex);
    if (circular) {
        // A count that is not 0 means the slot was filled before and has not been cleared since,
        // so this frame overwrites it.
        if (row[0] != 0) count_overrun(h, frame);
        row[0] += 1;
        // The 64-bit frame number is split over two cells: frame 0x100000002 gives 2 in row 1 and
        // 1 in row 2.
        row[1] = static_cast<std::uint32_t>(frame);
        row[2] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(frame) >> 32);
        for (int r = 0; r < 3; ++r) (void)cells.write(slot, r, column, &row[r]);
    }
    // The marker row is written in both modes, while rows 0 to 2 are kept in circular mode alone.
    row[3] = markers;
    (void)cells.write(slot, 3, column, &row[3]);
    pthread_mutex_unlock(&h.tfstat_mutex);
}

// The decoded form of the 16 bytes in front of a frame. It cannot be laid over the stream, because
// the compiler aligns the 64-bit frame number and so pads after status.
struct FrameHeader {
    std::uint32_t status;
    std::uint64_t frame;
    std::uint32_t word3;
};

// Fields are copied from bytes 0, 4 and 12 in the host's byte order. memcpy is used because the
// frame number at byte 4 need not be aligned for 64-bit access.
FrameHeader decode_header(const unsigned char *b) {
    FrameHeader f;
    std::memcpy(&f.status, b, 4);
    std::memcpy(&f.frame, b + 4, 8);
    std::memcpy(&f.word3, b + 12, 4);
    return f;
}

} // namespace

int klv3m_config_readout_tcp(int path, int card, const char *hostname, int tcp_port) {
    static constexpr const char *fn = "klv3m_config_readout_tcp";
    int leaf = -1;
    if (const int rc = leaf_of(fn, path, card, leaf); rc < 0) return rc;
    KLV3Path &top = Klv3Sys[path];
    KLV3Path &c = Klv3Sys[leaf];
    for (int i = 0; i < KLV3_CHANS_PER_PATH; ++i) {
        Histogram &h = c.histogram[i];
        h.path = path;
        h.card = card;
        h.chan_of_card = i;
        h.chan_of_system = -1;
        h.error_flags = 0;
        h.udpsock.socket = -1;
        // The bin count and the bit count must agree: 4096 is 2 to the power 12. The size of a
        // frame block on the stream comes from the bits.
        h.nbins_eng = 4096;
        h.nbits_eng = 12;
    }
    // The scaler record takes the card's first system channel, so this must run before the loop
    // advances the counter. With the counter at 2 and two channels, record 15 gets 2, records 0
    // and 1 get 2 and 3, and the next card starts at 4. Cards therefore have to be configured in
    // ascending order.
    c.histogram[kScalerRecord].chan_of_system = top.chan_of_system;
    for (int i = 0; i < c.num_chan && i < kScalerRecord; ++i)
        c.histogram[i].chan_of_system = top.chan_of_system++;
    // A missing host name is refused like one that is not a dotted address; names are not looked
    // up.
    in_addr addr{};
    if (!hostname || ::inet_aton(hostname, &addr) == 0) {
        set_error("%s: Can't get inet_aton for path=%d, card=%d, hostname=%s", fn, path, card,
                  hostname ? hostname : "");
        return -1;
    }
    c.klv3m_ip_addr = sockaddr_in{};
    c.klv3m_ip_addr.sin_family = AF_INET;
    c.klv3m_ip_addr.sin_addr = addr;
    // The streams use fixed offsets from this port: 1 for the event list, 2 for histogram frames
    // and 3 for scalers.
    c.klv3m_base_port = tcp_port;
    return 0;
}

int klv3m_active_readout_connect(int path, int card, int tcp_port) {
    static constexpr const char *fn = "klv3m_active_readout_connect";
    int leaf = -1;
    if (const int rc = leaf_of(fn, path, card, leaf); rc < 0) return rc;
    // A stream's port lies above the base port: past 16 bits it would be
    // cut to another port of the card.
    if (tcp_port < 1 || tcp_port > 65535) {
        set_error("%s: port %d is out of range 1 to 65535 (path=%d, card=%d)", fn, tcp_port, path,
                  card);
        return -1;
    }
    // The descriptor is closed on exec, so a program started by this process does not keep the
    // card's stream open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_error("%s: Can't create socket", fn);
        return -1;
    }
    sockaddr_in to = Klv3Sys[leaf].klv3m_ip_addr;
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(tcp_port));
    // A card that does not accept is given the card time-out, not the
    // system's minutes of connect retries, and ^C ends the wait.
    if (!klv3::fem::connect_fd(fd, to)) {
        ::close(fd);
        set_error("%s: Can't connect to server path=%d, card=%d, port=%d", fn, path, card,
                  tcp_port);
        return -1;
    }
    // The caller owns the connected descriptor and has to close it.
    return fd;
}

int klv3m_restart_readout_tcp(int path, int card) {
    static constexpr const char *fn = "klv3m_restart_readout_tcp";
    int leaf = -1;
    if (const int rc = leaf_of(fn, path, card, leaf); rc < 0) return rc;
    KLV3Path &top = Klv3Sys[path];
    KLV3Path &c = Klv3Sys[leaf];
    const int mode = top.readout_mode;
    const int base = c.klv3m_base_port;
    Histogram &h0 = c.histogram[0];
    // Order matters for each stream: stop the old thread, close its socket, reset the counters,
    // connect, store the socket and only then start the thread, which reads the descriptor once at
    // its start.
    if (mode & (Klv3mRd_SendHistList | Klv3mRd_SendHistFrames)) {
        if (stop_thread(fn, leaf, 0, "histogram frames") < 0) return -1;
        close_socket(h0);
        // When both modes are set the event list wins, as record 0 and its thread can serve one
        // stream.
        const bool list = (mode & Klv3mRd_SendHistList) != 0;
        // The list starts from -1 so that its first frame, 0, already counts as a change of frame.
        // The frames stream starts from 0, the frame it expects first.
        reset_tf(h0, list ? -1 : 0);
        // The list thread fills channels 0 and 1, so both records need the new start although
        // record 0 alone has the socket.
        if (list) reset_tf(c.histogram[1], -1);
        const int fd = klv3m_active_readout_connect(path, card, base + (list ? 1 : 2));
        if (fd < 0) return -1;
        h0.udpsock.socket = fd;
        if (const int rc = klv3::start_channel_thread(
                leaf, 0, list ? k3pm_read_and_histogram_thread : klv3m_frames_thread);
            rc != 0) {
            set_error("%s: failed to create histogram %s thread error=%d", fn,
                      list ? "list" : "frames", rc);
            return -1;
        }
        // Remembers the bin count this thread was started with; klv3m_reset_readout compares it at
        // the next run start.
        if (!list) h0.prev_nbins_eng = h0.nbins_eng;
    }
    if (mode & Klv3mRd_SendScalars) {
        Histogram &hs = c.histogram[kScalerRecord];
        if (stop_thread(fn, leaf, kScalerRecord, "scalars") < 0) return -1;
        close_socket(hs);
        reset_tf(hs, 0);
        const int fd = klv3m_active_readout_connect(path, card, base + 3);
        if (fd < 0) return -1;
        hs.udpsock.socket = fd;
        // The scaler record covers the whole module, all channels and frames, with its size in
        // 32-bit words. Without a usable module the size is 0, so FramesLayout::place finds no
        // room and the thread ends before it reads a frame.
        const klv3::ModuleCells cells(top.scalers_mod);
        if (top.scalers_mod && cells.problem().empty()) {
            hs.buffer = static_cast<std::uint32_t *>(klv3_mod_get_ptr(top.scalers_mod, 0, 0, 0));
            hs.bufsiz = static_cast<std::uint32_t>(cells.num_x() * cells.num_y() * cells.num_t());
        } else {
            hs.buffer = nullptr;
            hs.bufsiz = 0;
        }
        if (const int rc = klv3::start_channel_thread(leaf, kScalerRecord, klv3m_frames_thread);
            rc != 0) {
            set_error("%s: failed to create scalars thread error=%d", fn, rc);
            return -1;
        }
    }
    return 0;
}

int klv3m_flush_readout_tcp(int path, int card) {
    static constexpr const char *fn = "klv3m_flush_readout_tcp";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    if (!has_streams(Klv3Sys[path])) return 0;
    const int mode = Klv3Sys[path].readout_mode;
    // Three looks with no busy thread are needed, because a single one may fall between two
    // frames. The count is not set back by a busy look in between.
    int quiet = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        int busy = 0;
        const int rc = each_card(fn, path, card, [&](int, int leaf) {
            KLV3Path &c = Klv3Sys[leaf];
            if (mode & Klv3mRd_SendHistList) {
                for (int i = 0; i < c.num_chan && i < KLV3_CHANS_PER_PATH; ++i)
                    busy += relaxed_load(c.histogram[i].busy) ? 1 : 0;
            } else if (mode & Klv3mRd_SendHistFrames) {
                busy += relaxed_load(c.histogram[0].busy) ? 1 : 0;
            }
            // The scaler stream runs beside either of the other two, so its record is added to the
            // same count.
            if (mode & Klv3mRd_SendScalars)
                busy += relaxed_load(c.histogram[kScalerRecord].busy) ? 1 : 0;
            return 0;
        });
        if (rc < 0) return rc;
        if (busy == 0 && ++quiet >= 3) return 0;
        // Asked after the quiet test, so a wait that has just succeeded is still reported as
        // success.
        if (ko::stop_requested()) {
            set_error("%s: stopped waiting for the receive threads to go quiet (^C, or the "
                      "client has gone)",
                      fn);
            return -1;
        }
        // 100 ms between looks, so 50 attempts wait about 5 seconds.
        timespec left{0, 100'000'000};
        // nanosleep puts the time left back into the same variable, so a signal does not shorten
        // the pause.
        while (nanosleep(&left, &left) < 0 && errno == EINTR) {
        }
    }
    // Running out of time is a warning and not an error: the caller gets 0 and may go on.
    print("WARNING : klv3m_flush_readout_tcp: Timeout after %d attempts checking for TCP threads "
          "busy\n",
          50);
    return 0;
}

int klv3m_reset_readout(int path, int card) {
    static constexpr const char *fn = "klv3m_reset_readout";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &top = Klv3Sys[path];
    if (!has_streams(top)) return 0;
    const int mode = top.readout_mode;
    // The bin count matters to the frames thread alone, and that thread does not run when the
    // event list is selected.
    const bool frames = !(mode & Klv3mRd_SendHistList) && (mode & Klv3mRd_SendHistFrames);
    const int rc = each_card(fn, path, card, [&](int c_idx, int leaf) {
        KLV3Path &c = Klv3Sys[leaf];
        Histogram &h0 = c.histogram[0];
        // The frames thread fixes the size of its next frame before it waits for it. After a
        // change of the bin count it would read a frame of the old size and lose step with the
        // stream, so it is started afresh.
        if (frames && h0.prev_nbins_eng != h0.nbins_eng) {
            if (path_debug(top))
                print("Restarting Kelvane3mini Hist Frames thread on card %d because nbins_eng "
                      "changed from %d to %d\n",
                      c_idx, h0.prev_nbins_eng, h0.nbins_eng);
            if (stop_thread(fn, leaf, 0, "histogram frames") < 0) return -1;
            reset_tf(h0, 0);
            // Without a socket there is nothing to read, so the thread stays stopped.
            if (h0.udpsock.socket >= 0) {
                if (const int e = klv3::start_channel_thread(leaf, 0, klv3m_frames_thread);
                    e != 0) {
                    set_error("%s: failed to create histogram frames thread error=%d", fn, e);
                    return -1;
                }
            }
            h0.prev_nbins_eng = h0.nbins_eng;
        }
        if (path_debug(top) > 1)
            print("klv3m_reset_readout: Reseting software time frame counters (start). "
                  "readout_mode=%d\n",
                  mode);
        // The stream threads may be running and counting at this moment, so the fields are stored
        // atomically.
        for (Histogram &h : c.histogram) {
            relaxed_store(h.event_count, 0u);
            relaxed_store(h.eof_count, 0u);
            relaxed_store(h.unknown_chan_count, 0u);
            relaxed_store(h.dummy_packets, 0);
            relaxed_store(h.num_padded, 0);
        }
        // Takes the record's lock and then tf_mutex inside reset_tf, the order the stream threads
        // use. The frames thread holds the record's lock while it files a frame, so the reset
        // cannot fall between matching a frame and advancing the counter.
        auto under_lock = [](Histogram &h, std::int64_t start) {
            HistogramLock lock(h);
            reset_tf(h, start);
        };
        if (mode & Klv3mRd_SendHistList) {
            under_lock(c.histogram[0], -1);
            under_lock(c.histogram[1], -1);
        } else if (mode & Klv3mRd_SendHistFrames) {
            under_lock(h0, 0);
        }
        if (mode & Klv3mRd_SendScalars) under_lock(c.histogram[kScalerRecord], 0);
        if (path_debug(top) > 1)
            print("klv3m_reset_readout: Reseting software time frame counters (finished "
                  "card=%d). scalar:cur_tf_ext=%ld, cur_tf=%d\n",
                  c_idx, static_cast<long>(c.histogram[kScalerRecord].cur_tf_ext),
                  c.histogram[kScalerRecord].cur_tf);
        return 0;
    });
    if (rc < 0) return rc;
    // Clears the frame status of the whole path once, after the cards' counters. Old "Used" counts
    // would make record_status report overruns in the new run.
    for (MOD_IMAGE3D *mod : {top.tf_status_mod, top.scalar_tf_status_mod}) {
        if (!mod) continue;
        const klv3::ModuleCells cells(mod);
        if (cells.problem().empty())
            (void)cells.zero(0, 0, 0, cells.num_x() * cells.num_y() * cells.num_t());
    }
    return 0;
}

int klv3m_stop_readout(int path) {
    static constexpr const char *fn = "klv3m_stop_readout";
    int result = 0;
    const int rc = each_card(fn, path, -1, [&](int, int leaf) {
        KLV3Path &c = Klv3Sys[leaf];
        for (int chan : {0, kScalerRecord}) {
            // A failure is remembered but does not end the loop, so the remaining streams and
            // cards are still stopped.
            if (stop_thread(fn, leaf, chan, "stream") < 0) result = -1;
            close_socket(c.histogram[chan]);
        }
        return 0;
    });
    // An error from the walk itself, such as a bad path, takes precedence over a thread that could
    // not be joined.
    return rc < 0 ? rc : result;
}

// ---------------------------------------------------------------------------
// Frames and scaler streams.

namespace {

// The flags of the frames thread's stream (histogram frames or scalers).
struct StreamFlags {
    // In order: a bad transfer status, the overrun bit in the frame number, the overrun bit in the
    // last header word, a frame number out of sequence, and a socket failure.
    int sof, desc, over, tf, sock;
};

// The values are matched to the fields by position, so both must keep the same order. Scalers and
// histogram frames have separate flags, which tells a reader of the flags which stream failed.
StreamFlags stream_flags(bool scalers) {
    return {scalers ? Klv3ErrFlag_DescSofEofScalars : Klv3ErrFlag_DescSofEof,
            scalers ? Klv3ErrFlag_DescOverrunScalars : Klv3ErrFlag_DescOverrun,
            scalers ? Klv3ErrFlag_ScalarOverRun : Klv3ErrFlag_HistFramesOverRun,
            scalers ? Klv3ErrFlag_TFMismatchScalars : Klv3ErrFlag_TFMismatch,
            scalers ? Klv3ErrFlag_SocketErrorScalars : Klv3ErrFlag_SocketError};
}

// The destination of the frames thread as the run's settings are now: the
// size of a frame block and the number of slots, and where a frame's block
// goes.
struct FramesLayout {
    // The record stays a reference, so place() reads its channel and buffer size at the time of
    // the call; the other fields are copies made by frames_layout.
    const Histogram &h;
    bool scalers;
    bool circular;
    int nchan;
    int sys_chans;
    // In 32-bit words: for scalers the block of all the card's channels, for histograms the block
    // of a single channel.
    std::int64_t block_words;
    std::int64_t count;

    // The slot of frame e.
    std::int64_t slot_of(std::int64_t e) const {
        // Circular frames wrap: with 10 slots, frame 23 goes to slot 3. No slots gives 0 and
        // avoids a division by zero.
        if (circular) return count > 0 ? e % count : 0;
        // Scaler frames past the end share slot count, the spare frame that klv3m_scalar_mkmod
        // adds: with 10 frames, frame 12 goes to slot 10.
        if (scalers) return std::min(e, count);
        // Histogram buffers have no spare frame, so late frames go to the last slot: with 10
        // slots, frame 12 goes to slot 9. The lower limit covers an empty buffer.
        return std::max<std::int64_t>(std::min(e, count - 1), 0);
    }
    // Word offset of the frame block in `slot` and whether it fits.
    bool place(std::int64_t slot, std::int64_t &at) const {
        if (scalers) {
            // A frame holds the scalers of all system channels, and the card's block starts at its
            // first channel. With 4 system channels, slot 3 and channel 2, the offset is 4 * 8 * 3
            // + 2 * 8 = 112 words.
            at = std::int64_t{sys_chans} * kScalerWords * slot +
                 std::int64_t{h.chan_of_system} * kScalerWords;
            return h.chan_of_system >= 0 && at + block_words <= h.bufsiz;
        }
        // The size is not tested here for histograms, because file_frame tests it against each
        // channel's own buffer.
        at = slot * block_words;
        return true;
    }
    // The bytes of a frame on the stream: the header and the card's blocks;
    // all channels are read so the stream stays in step, channels 0 and 1
    // (histograms) are placed.
    std::size_t frame_bytes() const {
        // The scaler block already spans the card's channels, so it counts once. Two histogram
        // channels of 4096 bins give 16 + 2 * 4096 * 4 = 32784 bytes.
        const std::size_t data_blocks = scalers ? 1 : static_cast<std::size_t>(nchan);
        return 16 + data_blocks * static_cast<std::size_t>(block_words) * 4;
    }
};

FramesLayout frames_layout(const Histogram &h, const KLV3Path &top, const KLV3Path &card, int path,
                           bool scalers) {
    // The initialisers follow the order of the fields. The last two start at 0 and are set below,
    // as they depend on the kind of stream.
    FramesLayout g{h,
                   scalers,
                   (relaxed_load(top.run_flags) & kCircular) != 0,
                   std::clamp(card.num_chan, 0, KLV3_CHANS_PER_PATH),
                   std::max(klv3_get_num_chan(path), 1),
                   0,
                   0};
    // Frame size and the number of slots of the destination.
    if (scalers) {
        g.block_words = static_cast<std::int64_t>(g.nchan) * kScalerWords;
        g.count = relaxed_load(top.scaler_num_tf);
    } else {
        // The exponent is limited to 24, so a bad bit count cannot ask for a block above 2^24
        // words.
        g.block_words = std::int64_t{1} << std::clamp(h.nbits_eng, 0, 24);
        // Slots are whole frames: 40960 words with 4096 bins hold 10. A path set to fewer scaler
        // frames lowers that further, for example to 8, while a setting of 0 sets no limit.
        g.count = h.nbins_eng > 0 ? std::int64_t{h.bufsiz} / h.nbins_eng : 0;
        if (const std::uint32_t tf = relaxed_load(top.scaler_num_tf); tf > 0)
            g.count = std::min<std::int64_t>(g.count, tf);
    }
    return g;
}

// Reads the next frame with the channel's lock released meanwhile (the
// lock is held again on return).  1 read, 0 stop asked for, -1 failure
// (flagged and reported).
int receive_frame(Histogram &h, const klv3::ThreadStop &stop, int fd,
                  std::vector<unsigned char> &frame, const StreamFlags &f) {
    // busy is set before the lock is released, and the lock is free during the read so that other
    // threads can use the record while the card is silent.
    relaxed_store(h.busy, char{1});
    pthread_mutex_unlock(&h.mutex);
    const int got = recv_all(stop, fd, frame.data(), frame.size(), h.busy);
    // recv_all has already cleared busy on this way out. The lock is taken again because the
    // caller's HistogramLock releases it at the end of the thread.
    if (got == 0) {
        pthread_mutex_lock(&h.mutex);
        return 0;
    }
    if (got < 0) {
        // errno is saved first, since the calls below may change it. A stream closed by the card
        // has no errno and is reported as 0.
        const int err = got == -2 ? 0 : errno;
        pthread_mutex_lock(&h.mutex);
        set_flag(h, f.sock);
        relaxed_store(h.busy, char{0});
        print("klv3m_frames_thread: card=%d, chan_of_card=%d, readv returned error %d,  "
              "cur_seg=%d \n",
              h.card, h.chan_of_card, err, 0);
        return -1;
    }
    // recv_all may have cleared busy while it waited. It is set again here so that a flush also
    // waits until the frame has been filed.
    relaxed_store(h.busy, char{1});
    pthread_mutex_lock(&h.mutex);
    return 1;
}

// Flags what the frame header reports (a DMA error status, descriptor and
// frame overruns); the frame number without its overrun bit.
std::int64_t check_header(Histogram &h, FrameHeader &hd, const StreamFlags &f,
                          std::int64_t expected) {
    // A top six-bit value other than 35 is printed, but the flag is raised only if bit 26 or bit
    // 27 is missing. 0x8c000000 passes silently; 0x4c000000 is printed without a flag, because
    // both bits are set.
    if ((hd.status >> 26) != 35) {
        print("klv3m_frames_thread: card=%d, chan_of_card=%d, At expected time frame %ld "
              "found AXI DMA error status %08X\n",
              h.card, h.chan_of_card, static_cast<long>(expected), hd.status);
        if ((hd.status & 0x0c000000u) != 0x0c000000u) set_flag(h, f.sof);
    }
    // Bit 63 of the frame number is an overrun mark. It is removed before the number is used, or
    // the frame would turn negative once signed.
    if (hd.frame >> 63) {
        hd.frame &= ~(std::uint64_t{1} << 63);
        count_overrun(h, static_cast<std::int64_t>(hd.frame));
        set_flag(h, f.desc);
    }
    const auto T = static_cast<std::int64_t>(hd.frame);
    if (hd.word3 >> 31) {
        count_overrun(h, T);
        set_flag(h, f.over);
    }
    return T;
}

// Matches the received frame T with the frame the thread expects and the
// one the run expects (a new run starts again at 0): sets the frame whose
// slot receives the data.  False when T is a stale hardware frame, which is
// dropped.
bool match_frame(Histogram &h, const KLV3Path &top, std::int64_t T, std::int64_t slot,
                 const StreamFlags &f, std::int64_t &expected, std::int64_t &file_at) {
    pthread_mutex_lock(&h.tf_mutex);
    // The counter is copied under tf_mutex because a run start in another thread can reset it; the
    // tests below then work on one value.
    const std::int64_t G = h.cur_tf_ext;
    pthread_mutex_unlock(&h.tf_mutex);
    file_at = expected;
    if (G == 0 && T != G) {
        if (T != 0) {
            if (path_debug(top))
                print("Note OK : Flushing hardware time frame=%lu\n",
                      static_cast<unsigned long>(T));
            expected = 0;
            return false;
        }
        if (path_debug(top))
            print("Note OK : Moving time frame back to start for new experiment, original "
                  "position=%lu\n",
                  static_cast<unsigned long>(expected));
        expected = 0;
        file_at = 0;
    } else if (T == expected && expected == G) {
    } else if (G != expected) {
        print("klv3m_frames_thread: Unexpected change in software time frame at card=%d, "
              "chan_of_card=%d, local expected time frame %lu global expected frame=%lubut "
              "received TF=%ld=0x%016lx, buffer TF=%d\n",
              h.card, h.chan_of_card, static_cast<unsigned long>(expected),
              static_cast<unsigned long>(G), static_cast<long>(T), static_cast<unsigned long>(T),
              static_cast<int>(slot));
        // The frame is flagged but still filed at the frame this thread expected, and the count
        // goes on from there.
        set_flag(h, f.tf);
    } else if (T <= expected || T > expected + 65534) {
        // A number that does not move forward, or jumps by more than 65534, is not believed: with
        // 5 expected and 3 received, the data goes to frame 5 and 6 is expected next.
        print("klv3m_frames_thread: Gross  error in  time frame at card=%d, chan_of_card=%d, "
              "local expected time frame %lu global expected frame=%lubut received "
              "TF=%ld=0x%016lx, buffer TF=%d\n",
              h.card, h.chan_of_card, static_cast<unsigned long>(expected),
              static_cast<unsigned long>(G), static_cast<long>(T), static_cast<unsigned long>(T),
              static_cast<int>(slot));
        set_flag(h, f.tf);
    } else {
        print("klv3m_frames_thread: Apparent time frame over run at card=%d, "
              "chan_of_card=%d, local expected time frame %lu global expected frame=%lubut "
              "received TF=%ld=0x%016lx, buffer TF=%d\n",
              h.card, h.chan_of_card, static_cast<unsigned long>(expected),
              static_cast<unsigned long>(G), static_cast<long>(T), static_cast<unsigned long>(T),
              static_cast<int>(slot));
        set_flag(h, f.tf);
        // A believable jump ahead is followed: with 5 expected and 8 received, the data is filed
        // at frame 8 and take() then expects 9. Frames 5 to 7 get no data from this stream.
        expected = T;
        file_at = T;
    }
    return true;
}

// Files the frame's data at `dest_slot` (the read went to the expected
// `slot`, at word `at` of a scaler buffer; filing where the frame belongs
// is the move).  False when a scaler block does not fit.
bool file_frame(Histogram &h, KLV3Path &card, const KLV3Path &top, const FramesLayout &g,
                const unsigned char *data, std::int64_t slot, std::int64_t at,
                std::int64_t dest_slot, std::int64_t file_at) {
    const std::int64_t block_words = g.block_words;
    if (g.scalers) {
        std::int64_t dst = 0;
        // The destination is tested again because match_frame may have moved the frame to another
        // slot than the one next_bytes() found room for.
        if (!g.place(dest_slot, dst)) {
            print("klv3m_frames_thread: Problem in scalar receive thread moving data for card "
                  "%d, chan_of_system=%d, time_frame=%d, max_time_frame=%d\n",
                  h.card, h.chan_of_system, static_cast<int>(file_at), static_cast<int>(g.count));
            return false;
        }
        // Other threads may read the counters meanwhile, so the words are copied with relaxed
        // atomic stores.
        klv3::relaxed_copy_words(h.buffer + dst, data, static_cast<std::size_t>(block_words));
        // When the frame went elsewhere, the slot it had been expected in is cleared, so old
        // counts are not taken for data of a skipped frame.
        if (dest_slot != slot)
            klv3::relaxed_zero_words(h.buffer + at, static_cast<std::size_t>(block_words));
        if (dest_slot != slot && path_debug(top))
            print("Copied Scalar data from time frame %d to time frame %d\n",
                  static_cast<int>(slot), static_cast<int>(dest_slot));
    } else if (g.count > 0) {
        // Two channels at most are filed. The blocks of further channels were read only to keep
        // the stream in step.
        for (int ch = 0; ch < g.nchan && ch < 2; ++ch) {
            Histogram &r = card.histogram[ch];
            const std::int64_t off = dest_slot * block_words;
            // A channel without a buffer, or with one too short for this slot, is passed over; the
            // other channel is still filed.
            if (!r.buffer || off + block_words > r.bufsiz) continue;
            klv3::relaxed_copy_words(r.buffer + off,
                                     data + static_cast<std::size_t>(ch * block_words) * 4,
                                     static_cast<std::size_t>(block_words));
            const std::int64_t old = slot * block_words;
            if (dest_slot != slot && old + block_words <= r.bufsiz)
                klv3::relaxed_zero_words(r.buffer + old, static_cast<std::size_t>(block_words));
        }
        if (dest_slot != slot && path_debug(top))
            print("Copied Histogram data from time frame %d to time frame %d\n",
                  static_cast<int>(slot), static_cast<int>(dest_slot));
    }
    return true;
}

// Guards every module a stream thread of a card may write while it files
// one frame or block (its channels' histograms, its scalers and the frame
// status modules): empty, or the reason one may not be touched.
std::string cover_stream_modules(ko::datamod::GuardSet &guards, const Histogram &h) {
    // Without a valid path there are no modules to look up, so nothing is guarded.
    if (!path_ok(h.path)) return {};
    const KLV3Path &top = Klv3Sys[h.path];
    int leaf = h.path;
    // A card number outside the table gives -1, and the two histogram buffers are then left out of
    // the list.
    if (top.type == 1) leaf = h.card >= 0 && h.card < KLV3_MAX_CARDS ? top.sub_path[h.card] : -1;
    const void *mods[] = {h.buffer,
                          top.tf_status_mod,
                          top.scalar_tf_status_mod,
                          top.scalers_mod,
                          path_in_range(leaf) ? Klv3Sys[leaf].histogram[0].buffer : nullptr,
                          path_in_range(leaf) ? Klv3Sys[leaf].histogram[1].buffer : nullptr};
    for (const void *p : mods)
        if (std::string why = guards.cover(p); !why.empty()) return why;
    return {};
}

// Ends a stream thread whose module was truncated by another process: the
// reason is kept for the next command on the channel and logged.
void *end_on_module(Histogram &h, const char *fn, const std::string &why) {
    // The text has to be set before klv3_histogram_keep_thread_error, which is given the record
    // and no text.
    set_error("%s: %s", fn, why.c_str());
    print("%s: card=%d, thread terminating: %s\n", fn, h.card, why.c_str());
    klv3_histogram_keep_thread_error(h);
    // An ended thread must not look busy, or a flush at the next run start would wait until its
    // time-out.
    relaxed_store(h.busy, char{0});
    return nullptr;
}

// The frames (or scaler) stream of one card, frame by frame.
class FramesStream {
  public:
    // The record's channel decides the stream: record 0 carries histogram frames, any other one is
    // treated as scalers.
    explicit FramesStream(Histogram &h)
        : h_(h), scalers_(h.chan_of_card != 0), flags_(stream_flags(scalers_)) {}

    bool start() {
        static constexpr const char *fn = "klv3m_frames_thread";
        path_ = h_.path;
        if (!path_ok(path_)) {
            set_error("%s: invalid path %d", fn, path_);
            return false;
        }
        top_ = &Klv3Sys[path_];
        if (path_debug(*top_))
            print("Starting Klv3M Frames Thread for top path %d, card=%d, %s\n", path_, h_.card,
                  scalers_ ? "Scalars" : "Histogram Frames");
        const int leaf = klv3::thread_card_path(fn, path_, h_.card);
        if (leaf < 0) return false;
        card_ = &Klv3Sys[leaf];
        // The shared counter and expected_ must start equal, because match_frame reports a
        // difference between them as a change in the software time frame.
        pthread_mutex_lock(&h_.tf_mutex);
        h_.cur_tf_ext = 0;
        pthread_mutex_unlock(&h_.tf_mutex);
        expected_ = 0;
        return true;
    }

    const StreamFlags &flags() const { return flags_; }

    // The bytes of the next frame on the stream, as the destination is now;
    // 0 when a scaler frame has no place (the stream ends).
    std::size_t next_bytes() {
        // The layout is worked out again for every frame, so changed run settings take effect with
        // the next one. It holds a reference and cannot be assigned, which is why it is rebuilt in
        // place.
        g_.emplace(frames_layout(h_, *top_, *card_, path_, scalers_));
        slot_ = g_->slot_of(expected_);
        at_ = 0;
        // Scaler room is tested before anything is read, so a missing place ends the thread with
        // its frame still in the socket.
        if (scalers_ && !g_->place(slot_, at_)) {
            print("klv3m_frames_thread: Problem in scalar receive thread for card %d, "
                  "chan_of_system=%d, time_frame=%d, max_time_frame=%d\n",
                  h_.card, h_.chan_of_system, static_cast<int>(expected_),
                  static_cast<int>(g_->count));
            return 0;
        }
        return g_->frame_bytes();
    }

    // Files the frame of next_bytes() bytes; false when the stream ends.
    bool take(const unsigned char *frame) {
        // Relies on next_bytes() having been called for this frame: it fills g_, slot_ and at_,
        // and g_ is empty before the first call.
        const FramesLayout &g = *g_;
        FrameHeader hd = decode_header(frame);
        const std::int64_t T = check_header(h_, hd, flags_, expected_);
        std::int64_t file_at = expected_; // the frame whose slot receives the data
        // A dropped frame leaves the counters alone but keeps the stream going.
        if (!match_frame(h_, *top_, T, slot_, flags_, expected_, file_at)) return true;
        const std::int64_t dest_slot = g.slot_of(file_at);
        if (!file_frame(h_, *card_, *top_, g, frame + 16, slot_, at_, dest_slot, file_at))
            return false;
        // The status gets the number the card sent, filed in the slot the data went to. The two
        // lowest bits of the last header word are the markers.
        record_status(h_, scalers_ ? top_->scalar_tf_status_mod : top_->tf_status_mod,
                      h_.chan_of_system, dest_slot, T, hd.word3 & 3u, g.circular, warned_);
        // Both counters advance under tf_mutex and expected_ follows them, so that the next
        // match_frame finds them equal unless a reset comes between.
        pthread_mutex_lock(&h_.tf_mutex);
        h_.cur_tf_ext = expected_ + 1;
        h_.cur_tf = static_cast<int>(expected_ + 1);
        expected_ = h_.cur_tf_ext;
        pthread_mutex_unlock(&h_.tf_mutex);
        return true;
    }

  private:
    Histogram &h_;
    const bool scalers_;
    const StreamFlags flags_;
    int path_ = -1;
    KLV3Path *top_ = nullptr, *card_ = nullptr;
    bool warned_ = false;
    std::int64_t expected_ = 0;
    std::optional<FramesLayout> g_;
    // Where the expected frame would go, kept from next_bytes() for take(), which clears that
    // place if the frame moves.
    std::int64_t slot_ = 0, at_ = 0;
};

} // namespace

void *klv3m_frames_thread(void *arg) {
    Histogram &h = *static_cast<Histogram *>(arg);
    const klv3::ThreadStop *stop = klv3::thread_stop(&h);
    if (stop == nullptr) return nullptr;
    // Held for the life of the thread, except while receive_frame waits for data. It is released
    // on every return.
    HistogramLock lock(h);
    FramesStream stream(h);
    if (!stream.start()) return nullptr;
    const int fd = h.udpsock.socket;
    std::vector<unsigned char> frame;
    for (;;) {
        // kThreadStopped marks an end that was asked for; a null result marks a thread that ended
        // by itself.
        if (stop->requested()) return klv3::kThreadStopped;
        const std::size_t bytes = stream.next_bytes();
        if (bytes == 0) return nullptr;
        frame.resize(bytes);
        if (const int got = receive_frame(h, *stop, fd, frame, stream.flags()); got <= 0)
            return got == 0 ? klv3::kThreadStopped : nullptr;
        // The modules are guarded before the first write and checked again by finish() after the
        // last. This set is made anew per frame because buffers can be replaced while the lock is
        // free.
        ko::datamod::GuardSet guards;
        if (std::string why = cover_stream_modules(guards, h); !why.empty())
            return end_on_module(h, "klv3m_frames_thread", why);
        const bool more = stream.take(frame.data());
        // Asked before more is looked at, so a truncated module is reported even when the stream
        // would end anyway.
        if (std::string why = guards.finish(); !why.empty())
            return end_on_module(h, "klv3m_frames_thread", why);
        if (!more) return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Scaler module.

int klv3m_scalar_mkmod(int path, const char *mod_name, int num_tf) {
    static constexpr const char *fn = "klv3m_scalar_mkmod";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    // An existing module is kept, and mod_name is then not used; the call merely sets the frame
    // count.
    if (!p.scalers_mod) {
        if (num_tf < 0 || !mod_name) {
            set_error("%s: invalid number of time frames %d", fn, num_tf);
            return -1;
        }
        mh_com *head = nullptr;
        // One frame more than asked for is created, to take scaler frames past the end: num_tf 100
        // makes 101, and frame 100 or later lands in the last one.
        MOD_IMAGE3D *mod =
            klv3_mkmod3d(mod_name, kScalerWords, std::max(klv3_get_num_chan(path), 1), num_tf + 1,
                         "Scaler", "Channel", "TimeFrame", nullptr, DATA_LONG, &head);
        if (!mod) {
            set_error("%s: Cannot create scaler module %s: %s", fn, mod_name,
                      klv3::error_text().c_str());
            return -1;
        }
        p.scalers_mod = mod;
        p.scalers_mod_head = head;
    } else if (num_tf < 0) {
        const klv3::ModuleCells cells(p.scalers_mod);
        // A negative num_tf takes the count from the module without its spare frame: 101 stored
        // frames give 100.
        num_tf = static_cast<int>(std::max<std::int64_t>(cells.num_t() - 1, 0));
    }
    klv3::set_scaler_frames(p, num_tf);
    return 0;
}

namespace {

// The path's scaler module can be used, else false with the text.
bool scaler_cells(const char *fn, const klv3::ModuleCells &cells) {
    return klv3::module_usable(fn, "scaler module", cells);
}

} // namespace

int klv3m_scaler_mod_clear(int path, int first_chan, int first_frame, int num_chan,
                           int num_frames) {
    return klv3::clear_scaler_module({"klv3m_scaler_mod_clear", "scaler module", kScalerWords},
                                     path, first_chan, first_frame, num_chan, num_frames);
}

int klv3m_scaler_read_mod(int path, std::uint32_t *dest, int first_scaler, int first_chan,
                          int first_t, int n_scalers, int n_chan, int dt) {
    static constexpr const char *fn = "klv3m_scaler_read_mod";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    const int chans = klv3_get_num_chan(path);
    if (!range_ok(fn, "scaler", first_scaler, n_scalers, kScalerWords + 1, kScalerWords)) return -6;
    if (!range_ok(fn, "channel", first_chan, n_chan, chans, chans - 1)) return -6;
    const bool circular = (p.run_flags & kCircular) != 0;
    if (!circular && !range_ok(fn, "time frame", first_t, dt, p.scaler_num_tf,
                               static_cast<std::int64_t>(p.scaler_num_tf) - 1))
        return -6;
    // In circular mode any frame number from 0 up is allowed, since it wraps below. A frame count
    // of 0 is refused because the wrap divides by it.
    if (circular && (first_t < 0 || dt < 0 || p.scaler_num_tf == 0)) {
        // Called for its error text alone; the code returned is -6 either way.
        range_ok(fn, "time frame", first_t, dt, -1, static_cast<std::int64_t>(p.scaler_num_tf) - 1);
        return -6;
    }
    if (path_debug(p) > 1)
        print("klv3m_scaler_read_mod(path=%d, dest, first_scaler=%u, first_chan=%u, first_t=%u, "
              "n_scalers=%u, n_chan=%u, dt=%u)\n",
              path, first_scaler, first_chan, first_t, n_scalers, n_chan, dt);
    const klv3::ModuleCells cells(p.scalers_mod);
    if (!scaler_cells(fn, cells)) return -1;
    std::uint32_t entry[kScalerWords];
    // The loop runs in 64 bits, so first_t + dt cannot overflow int.
    for (std::int64_t t = first_t; t < std::int64_t{first_t} + dt; ++t) {
        // With 10 frames in circular mode, a request for frame 12 reads frame 2.
        const std::int64_t frame = circular ? t % p.scaler_num_tf : t;
        for (int c = first_chan; c < first_chan + n_chan; ++c) {
            // All eight words of a channel are read at once and picked from below. On a failure
            // dest already holds the values of the channels before this one.
            if (const std::string why = cells.read(0, c, frame, entry, kScalerWords);
                !why.empty()) {
                set_error("%s: %s", fn, why.c_str());
                return -6;
            }
            // dest is filled with the scaler running fastest, then the channel, then the frame, so
            // it needs n_scalers * n_chan * dt words. Index 8 wraps to word 0: first_scaler 6 with
            // n_scalers 3 gives words 6, 7 and 0.
            for (int s = first_scaler; s < first_scaler + n_scalers; ++s)
                *dest++ = entry[s % kScalerWords];
        }
    }
    return 0;
}

int klv3m_save_rx_buffers(int path, const char *root_fname) {
    static constexpr const char *fn = "klv3m_save_rx_buffers";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &top = Klv3Sys[path];
    const int cards = top.type == 1 ? top.num_cards : 1;
    for (int c = 0; c < cards; ++c) {
        const int leaf = top.type == 1 ? top.sub_path[c] : path;
        if (!path_in_range(leaf)) {
            set_error("%s: resolved illegal sub path (path=%d)", fn, leaf);
            return -1;
        }
        const KLV3Path &k = Klv3Sys[leaf];
        // A card without a receive buffer gets no file, and the call goes on with the next card.
        if (!k.klv3m_rx_buffer) continue;
        std::string name = root_fname ? root_fname : "";
        // On a node every card has its own file: root name "rx" gives "rx_c0", "rx_c1" and so on.
        if (top.type == 1) name += "_c" + std::to_string(c);
        ko::replacement_file out(name.c_str());
        std::FILE *const f = out.stream("wb");
        if (!f) {
            set_error("%s: Cannot open file %s, errno %d: %s", fn, name.c_str(), errno,
                      out.why().c_str());
            return -1;
        }
        constexpr int kWordsPerBuffer = 4096;
        // The buffer is written as a ring of 4096 words, from the current position to the end and
        // then from the beginning up to it: position 100 gives 3996 words and then 100. The limits
        // keep the position inside the buffer.
        const int start = std::clamp(k.klv3m_current_rx_buffer, 0, kWordsPerBuffer - 1);
        std::fwrite(k.klv3m_rx_buffer + start, 2, static_cast<std::size_t>(kWordsPerBuffer - start),
                    f);
        std::fwrite(k.klv3m_rx_buffer, 2, static_cast<std::size_t>(start), f);
        if (!out.commit()) {
            set_error("%s: Cannot write file %s, errno %d: %s", fn, name.c_str(), errno,
                      out.why().c_str());
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Event-list stream.

namespace {

// What the list thread keeps of the channel it fills.
struct ListCopy {
    std::uint32_t *buffer = nullptr;
    std::uint32_t bufsiz = 0;
    int shift = 12; // bits of energy and auxiliary indices
    std::int64_t frame_words = 4096;
    int num_sub_frames = 1, ts_divide = 1;
    std::int64_t cur_tf_ext = 0;
};

// Copies a channel's geometry and buffer under its lock, so that the list thread can count events
// without locking for each one. Changes to the record reach the thread when the next copy is
// taken.
ListCopy take_copy(Histogram &r) {
    HistogramLock lock(r);
    ListCopy c;
    c.buffer = r.buffer;
    // A size of 0 without a buffer makes the bounds test in count_event refuse every address.
    c.bufsiz = r.buffer ? r.bufsiz : 0;
    // A frame spans all combinations of energy and auxiliary indices: 12 energy bits and 1
    // auxiliary bit give a shift of 13, or 8192 words. Each part and the sum are limited to 31.
    c.shift = std::clamp(r.nbits_eng, 0, 31) + std::clamp(r.nbits_aux1, 0, 31) +
              std::clamp(r.nbits_aux2, 0, 31);
    c.shift = std::min(c.shift, 31);
    c.frame_words = std::int64_t{1} << c.shift;
    // At least 1, because the sub-frame arithmetic divides by ts_divide and counts up to
    // num_sub_frames - 1.
    c.num_sub_frames = std::max(r.num_sub_frames, 1);
    c.ts_divide = std::max(r.ts_divide, 1);
    pthread_mutex_lock(&r.tf_mutex);
    c.cur_tf_ext = r.cur_tf_ext;
    pthread_mutex_unlock(&r.tf_mutex);
    return c;
}

// The header words of the event list seen so far in a block: the auxiliary
// index, the time frame with its end-of-frame and marker bits, the time
// stamp and the channel.
struct ListHeader {
    std::uint32_t aux = 0;
    std::uint64_t tf = 0;
    std::uint32_t ts = 0;
    unsigned seen = 0; // a bit per word type seen
    int chan = -1;
    bool eof = false, marker = false, new_header = false;
};

enum class ListWord { Other, Filler, ChannelHeader, Event };

// Takes one 16-bit word of the list: the header words go into `hd`.
ListWord take_word(ListHeader &hd, std::uint16_t word) {
    // The top four bits of a word are its type and the low twelve its data.
    const unsigned type = word >> 12;
    const std::uint32_t d = word & 0xfffu;
    hd.seen |= 1u << type;
    switch (type) {
    // Type 2 replaces bits 12 to 23 of the auxiliary index, just above the energy bits: 0x2003
    // gives 0x3000.
    case 2:
        // not a field: a header word of the card's data read back
        hd.aux = (hd.aux & ~0x00fff000u) | (d << 12);
        return ListWord::Other;
    case 3:
        // not a field: a header word of the card's data read back
        hd.aux = (hd.aux & ~0x0f000000u) | ((d & 0xfu) << 24);
        return ListWord::Other;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8: {
        // Types 4 to 8 each bring twelve bits of the frame number, lowest first, up to bit 59. A
        // type 5 word with data 1 stands for 4096.
        const unsigned at = 12 * (type - 4);
        hd.tf = (hd.tf & ~(std::uint64_t{0xfff} << at)) | (std::uint64_t{d} << at);
        return ListWord::Other;
    }
    // Type 9 adds the top four bits of the frame number, the end-of-frame bit 4, the marker bit 5
    // and the channel in bits 8 to 11. 0x9110 means channel 1 with end of frame set.
    case 9:
        hd.tf = (hd.tf & ~(std::uint64_t{0xf} << 60)) | (std::uint64_t{d & 0xfu} << 60);
        hd.eof = (d & 0x10u) != 0;
        hd.marker = (d & 0x20u) != 0;
        hd.chan = static_cast<int>((d >> 8) & 0xfu);
        hd.new_header = true;
        return ListWord::ChannelHeader;
    // Types 10, 11 and 12 build the time stamp from 12, 12 and 6 bits, 30 in all.
    case 10:
        // not a field: a header word of the card's data read back
        hd.ts = (hd.ts & ~0xfffu) | d;
        return ListWord::Other;
    case 11:
        // not a field: a header word of the card's data read back
        hd.ts = (hd.ts & ~0xfff000u) | (d << 12);
        return ListWord::Other;
    case 12:
        // not a field: a header word of the card's data read back
        hd.ts = (hd.ts & 0xffffffu) | ((d & 0x3fu) << 24);
        return ListWord::Other;
    case 15:
        return ListWord::Filler;
    // Type 0 is an event, whose data bits are the energy index. It belongs to the header words
    // taken before it in the block.
    case 0:
        return ListWord::Event;
    default:
        return ListWord::Other;
    }
}

// The list thread of one card: each block of the event list goes to the
// list-mode files and is counted into the histograms of channels 0 and 1.
class ListThread {
  public:
    ListThread(Histogram &h, KLV3Path &top, KLV3Path &card) : h_(h), top_(top), card_(card) {}

    // List mode: the block goes whole to the file of its channel (a
    // channel without a file keeps no list).
    void write_list(const std::uint16_t *words) {
        // The descriptor of the card's first record is the switch for list mode: once it is
        // negative no channel of the card is written.
        if (relaxed_load(h_.list_mode_fd) < 0) return;
        // Word 8 must be the channel header. The channel read from it is used for writing only
        // after the test below has confirmed the block starts as expected.
        const int block_chan = (words[8] >> 8) & 0xf;
        const int list_fd = relaxed_load(card_.histogram[block_chan].list_mode_fd);
        if ((words[0] >> 12) == 10 && (words[8] >> 12) == 9) {
            // A FIFO or socket whose reader is slow is waited for, but no
            // longer than the stall bound while it takes nothing.
            if (list_fd >= 0 && !ko::user_file_detail::write_special(list_fd, words, kListBlock)) {
                // errno is kept before print, which may change it.
                const int err = errno;
                print("%s: card=%d, Chan=%d: Error writing to file fd=%d, errno=%d: %s\n", fn,
                      h_.card, block_chan, list_fd, err, ko::user_file_detail::reason(err));
                relaxed_store(h_.list_mode_fd, -1);
            }
        } else {
            print("%s: List mode, header appears out of step\n", fn);
            for (int i = 0; i < 12; ++i) print("%d 0x%04X\n", i, words[i]);
            // A block that is out of step ends list writing for the card, since the blocks after
            // it could not be matched to a channel either. Counting into histograms goes on.
            relaxed_store(h_.list_mode_fd, -1);
        }
    }

    // Counts the events of one block.
    void count_block(const std::uint16_t *words) {
        // The header starts empty for each block, while filling_ and its copy carry over from the
        // block before.
        ListHeader hd;
        int events = 0, fillers = 0, last_filled = filling_;
        block_dropped_ = false;
        const int nchan = std::clamp(card_.num_chan, 0, KLV3_CHANS_PER_PATH);
        for (std::size_t i = 0; i < kListBlock / 2; ++i) {
            const ListWord kind = take_word(hd, words[i]);
            if (kind == ListWord::Filler) ++fillers;
            // The channel field can name up to 15. One the card does not have ends the block, so
            // its events are not counted.
            if (kind == ListWord::ChannelHeader && hd.chan >= nchan) break;
            if (kind != ListWord::Event) continue;
            // An event.
            ++events;
            if (hd.chan != filling_) switch_channel(hd, i);
            if (filling_ < 0) {
                // Events that fit no histogram channel are counted in the card's first record.
                std::atomic_ref<std::uint32_t>(h_.unknown_chan_count).fetch_add(1);
                continue;
            }
            last_filled = filling_;
            count_event(hd, i, events, words[i] & 0xfffu);
        }
        // A block without events, or with more than 30 filler words, is put down to the channel
        // last filled, as it may hold no event that names one.
        if (last_filled >= 0) {
            Histogram &r = card_.histogram[last_filled];
            if (events == 0) std::atomic_ref<int>(r.dummy_packets).fetch_add(1);
            if (fillers > 30) std::atomic_ref<int>(r.num_padded).fetch_add(1);
        }
    }

    static constexpr const char *fn = "k3pm_read_and_histogram";

  private:
    // The events now belong to channel hd.chan: its copy is taken (a run
    // started since restarts the counts of omitted events and warnings).
    void switch_channel(const ListHeader &hd, std::size_t i) {
        if (filling_ >= 0 && i > 0)
            print("%s: card=%d, Unexpected change of channel mid packet at word %d, "
                  "old_chan=%d, new_chan=%d\n",
                  fn, h_.card, static_cast<int>(i), filling_, hd.chan);
        else if ((hd.seen & 0x1ffcu) != 0x1ffcu)
            print("%s: card=%d, Error at word %d, first channel data. "
                  "Header_received=0x%04X\n",
                  fn, h_.card, static_cast<int>(i), hd.seen);
        // Histograms exist for channels 0 and 1 alone; for another channel filling_ becomes -1 and
        // its events count as unknown.
        if (hd.chan == 0 || hd.chan == 1) {
            Histogram &r = card_.histogram[hd.chan];
            copy_ = take_copy(r);
            pthread_mutex_lock(&r.tf_mutex);
            // A negative frame is what reset_tf leaves at a run start, so the limit on messages
            // begins again with the run.
            if (r.cur_tf < 0) {
                omitted_ = 0;
                status_warned_ = false;
            }
            pthread_mutex_unlock(&r.tf_mutex);
            filling_ = hd.chan;
        } else {
            if (hd.chan >= 0) print("%s: card=%d, unexpected channel %d\n", fn, h_.card, hd.chan);
            filling_ = -1;
        }
    }

    // Counts the event `d` (word i of the block) into the channel being
    // filled, moving it to the header's time frame first.
    void count_event(ListHeader &hd, std::size_t i, int events, std::uint32_t d) {
        Histogram &r = card_.histogram[filling_];
        const bool circular = (relaxed_load(top_.run_flags) & kCircular) != 0;
        std::int64_t count = copy_.frame_words > 0 ? copy_.bufsiz / copy_.frame_words : 0;
        if (const std::uint32_t tf = relaxed_load(top_.scaler_num_tf); tf > 0)
            count = std::min<std::int64_t>(count, tf);
        // At least 1, so that the wrap below does not divide by zero.
        if (count <= 0) count = 1;
        // The frame number comes from the stream: it is checked against the
        // frames the buffer holds before any arithmetic on it.  A block
        // whose frame cannot be placed is counted as dropped and skipped.
        const std::uint64_t tf = hd.tf & 0x7fffffffffffffffull;
        if (tf >= kMaxListFrame || (!circular && static_cast<std::int64_t>(tf) >= count)) {
            // Each event of the block comes through here, but the block adds one to the dropped
            // count. Messages stop after 100 until a new run.
            if (!block_dropped_) std::atomic_ref<int>(r.dropped_frames).fetch_add(1);
            block_dropped_ = true;
            if (omitted_ < 100) {
                ++omitted_;
                print("k3pm_read_and_histogram_thread: chan_of_system=%d: time frame %llu "
                      "outside the %lld frames of the buffer, omitting\n",
                      r.chan_of_system, static_cast<unsigned long long>(tf),
                      static_cast<long long>(count));
            }
            return;
        }
        // An end-of-frame header closes its frame, so the channel moves on to the next: frame 4
        // with the bit set gives V = 5.
        const auto V = static_cast<std::int64_t>(tf) + (hd.eof ? 1 : 0);
        const std::int64_t slot = circular ? V % count : V;
        // A new header is handled even when the frame has not changed, because it may carry a
        // marker.
        if (V != copy_.cur_tf_ext || hd.new_header) {
            next_time_frame(r, hd, V, slot, count, circular, i, events);
            hd.new_header = false;
        }
        // The data word after an end-of-frame header is not a count; it only raises the card's
        // end-of-frame count.
        if (hd.eof) {
            std::atomic_ref<std::uint32_t>(h_.eof_count).fetch_add(1);
            return;
        }
        // With sub-frames the time stamp picks one inside the frame: slot 3, 4 sub-frames,
        // ts_divide 100 and time stamp 250 give 3 * 4 + 2 = 14. Later stamps stay in the last
        // sub-frame.
        std::int64_t frame_off = slot;
        if (copy_.num_sub_frames > 1)
            frame_off = slot * copy_.num_sub_frames +
                        std::min<std::int64_t>(hd.ts / static_cast<std::uint32_t>(copy_.ts_divide),
                                               copy_.num_sub_frames - 1);
        // frame_off is below the frames of the buffer: the shift cannot wrap.
        const std::int64_t addr = frame_off <= (std::int64_t{copy_.bufsiz} >> copy_.shift)
                                      ? (frame_off << copy_.shift) | hd.aux | d
                                      : std::int64_t{copy_.bufsiz};
        // A frame number that cannot be shifted was given the address bufsiz, which this test
        // refuses. With shift 13, frame 3, auxiliary index 0x1000 and data 5, the address is
        // 0x7005.
        if (copy_.buffer && addr >= 0 && addr < copy_.bufsiz) {
            std::atomic_ref<std::uint32_t> counter(copy_.buffer[addr]);
            // Load and store are two steps, so a second thread counting into this buffer would
            // lose counts. The atomic access gives other threads whole values to read.
            counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            std::atomic_ref<std::uint32_t>(r.event_count).fetch_add(1);
        } else if (omitted_ < 100) {
            ++omitted_;
            print("k3pm_read_and_histogram_thread: chan_of_system=%d: Index =0x%08X from "
                  "d=0x%03X, aux=%08X, tf=%08X >= %08X, omitting\n",
                  r.chan_of_system, static_cast<unsigned>(addr), d, hd.aux,
                  static_cast<unsigned>(hd.tf), copy_.bufsiz);
        }
    }

    // The channel moves to time frame V (in `slot`): on a circular buffer
    // the frames passed over are cleared and recorded, a marker is recorded
    // in the frame status, and the channel's current frame is set.
    void next_time_frame(Histogram &r, const ListHeader &hd, std::int64_t V, std::int64_t slot,
                         std::int64_t count, bool circular, std::size_t i, int events) {
        if (V < copy_.cur_tf_ext)
            print("Time frame stepped backwards Chan=%d: New time frame =%ld, "
                  "cur_tf_ext=%ld, data word=%d current total=%d\n",
                  r.chan_of_system, static_cast<long>(V), static_cast<long>(copy_.cur_tf_ext),
                  static_cast<int>(i), events);
        // At most the whole buffer is cleared, however far the frame jumps.
        if (circular)
            for (std::int64_t f = std::max(copy_.cur_tf_ext + 1, V - count + 1); f <= V && f > 0;
                 ++f) {
                // The start of the loop is limited to one turn of the buffer: with 4 slots, moving
                // from frame 2 to frame 9 clears frames 6 to 9, which are slots 2, 3, 0 and 1.
                const std::int64_t s = f % count;
                if (copy_.buffer && (s + 1) * copy_.frame_words <= copy_.bufsiz)
                    std::memset(copy_.buffer + s * copy_.frame_words, 0,
                                static_cast<std::size_t>(copy_.frame_words) * 4);
                // Recorded with no markers, so this has to come before the marker is written
                // below, or it would erase it.
                record_status(r, top_.tf_status_mod, r.chan_of_system, s, f, 0, true,
                              status_warned_);
            }
        if (hd.marker && top_.tf_status_mod) {
            // An end of frame has already moved the slot on by one, and the marker belongs to the
            // frame that ended: with slot 5 it goes to slot 4.
            const std::int64_t named = hd.eof && slot > 0 ? slot - 1 : slot;
            const klv3::ModuleCells cells(top_.tf_status_mod);
            const std::uint32_t one = 1;
            if (cells.problem().empty()) (void)cells.write(named, 3, r.chan_of_system, &one);
        }
        pthread_mutex_lock(&r.tf_mutex);
        // For the list, cur_tf is the slot in the buffer and cur_tf_ext the full frame number; in
        // circular mode the two differ after the first turn.
        r.cur_tf = static_cast<int>(slot);
        r.cur_tf_ext = V;
        pthread_mutex_unlock(&r.tf_mutex);
        // The copy has to follow the record, or the next event of the same frame would count as
        // another change of frame.
        copy_.cur_tf_ext = V;
    }

    Histogram &h_;
    KLV3Path &top_;
    KLV3Path &card_;
    int filling_ = -1; // card channel whose copy is held
    ListCopy copy_;
    int omitted_ = 0;
    bool status_warned_ = false;
    bool block_dropped_ = false; // the block being counted was counted as dropped
};

// The list stream of one card, block by block.
class ListStream {
  public:
    explicit ListStream(Histogram &h) : h_(h) {}
    bool start() {
        static constexpr const char *fn = ListThread::fn;
        const int path = h_.path;
        if (!path_ok(path)) {
            set_error("%s: invalid path %d", fn, path);
            return false;
        }
        KLV3Path &top = Klv3Sys[path];
        if (path_debug(top))
            print("Starting Histogram Thread for top path %d, channel=%d\n", path,
                  h_.chan_of_system);
        const int leaf = klv3::thread_card_path(fn, path, h_.card);
        if (leaf < 0) return false;
        KLV3Path &card = Klv3Sys[leaf];
        card.klv3m_current_rx_buffer = 0;
        pthread_mutex_lock(&h_.tf_mutex);
        h_.cur_tf = 0;
        pthread_mutex_unlock(&h_.tf_mutex);
        // take() uses list_ without testing it, so start() must have succeeded first.
        list_.emplace(h_, top, card);
        return true;
    }
    void take(const std::uint16_t *words) {
        // The file gets the raw block first, so list data is kept even when counting drops the
        // block.
        list_->write_list(words);
        list_->count_block(words);
    }

  private:
    Histogram &h_;
    std::optional<ListThread> list_;
};

} // namespace

void *k3pm_read_and_histogram_thread(void *arg) {
    Histogram &h = *static_cast<Histogram *>(arg);
    const klv3::ThreadStop *stop = klv3::thread_stop(&h);
    if (stop == nullptr) return nullptr;
    static constexpr const char *fn = ListThread::fn;
    // This thread does not hold the record's lock, unlike the frames thread; take_copy locks a
    // channel's record for as long as the copy takes.
    ListStream list(h);
    if (!list.start()) return nullptr;
    const int fd = h.udpsock.socket;
    std::uint16_t words[kListBlock / 2];
    for (;;) {
        if (stop->requested()) return klv3::kThreadStopped;
        relaxed_store(h.busy, char{1});
        const int got = recv_all(*stop, fd, words, sizeof words, h.busy);
        if (got == 0) return klv3::kThreadStopped;
        if (got < 0) {
            // A stream closed by the card is printed with errno 0.
            print("%s: card=%d, read socket error (UDP). errno=%d\n", fn, h.card,
                  got == -2 ? 0 : errno);
            set_flag(h, Klv3ErrFlag_SocketError);
            relaxed_store(h.busy, char{0});
            return nullptr;
        }
        // Set again after the wait, so a flush does not see the thread as idle before the block
        // has been counted.
        relaxed_store(h.busy, char{1});
        ko::datamod::GuardSet guards;
        if (std::string why = cover_stream_modules(guards, h); !why.empty())
            return end_on_module(h, fn, why);
        list.take(words);
        // The block is already filed here; a module found truncated ends the thread before it
        // reads another.
        if (std::string why = guards.finish(); !why.empty()) return end_on_module(h, fn, why);
    }
}

// ---------------------------------------------------------------------------
// The streams without their sockets.

namespace klv3 {

// The implementation inherits the same stream class the thread uses, so blocks given to it are
// handled exactly like those from the socket.
struct MiniListBlocks::Impl : ListStream {
    using ListStream::ListStream;
};
struct MiniFrameBlocks::Impl : FramesStream {
    using FramesStream::FramesStream;
};

MiniListBlocks::MiniListBlocks(Histogram &h) : impl_(std::make_unique<Impl>(h)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
MiniListBlocks::~MiniListBlocks() = default;
bool MiniListBlocks::start() {
    return impl_->start();
}
void MiniListBlocks::take(const std::uint16_t *block) {
    impl_->take(block);
}

MiniFrameBlocks::MiniFrameBlocks(Histogram &h) : impl_(std::make_unique<Impl>(h)) {}
MiniFrameBlocks::~MiniFrameBlocks() = default;
bool MiniFrameBlocks::start() {
    return impl_->start();
}
// To be called before every take(), which files the frame by the layout found here. No record lock
// is taken on this way in, whereas the thread holds it, so a caller sharing the record with other
// threads has to lock it.
std::size_t MiniFrameBlocks::next_bytes() {
    return impl_->next_bytes();
}
bool MiniFrameBlocks::take(const unsigned char *frame) {
    return impl_->take(frame);
}

} // namespace klv3
