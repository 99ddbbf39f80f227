#pragma once
// The Kelvane3 hardware library: the system table, paths and channels, the
// error convention, system creation and close, and the register interface.
//
// Error convention: every library call returns 0 or a non-negative result
// on success and a negative code on failure, after writing the text of the
// failure into one library-wide buffer of KLV3_ERROR_MESSAGE_SIZE bytes (at
// most 1024 characters and the terminating zero).  The text begins with the
// failing function's own name and ": ".  Codes: -1 general failure or bad
// argument, -2 invalid path (outside 0..33 or not open), -3 invalid card,
// -4 invalid sub-path, -6 channel out of range, -7 scope module not defined;
// the board transport's codes pass through unchanged.  Failures never change
// the system table; a success leaves the error text as it was.
//
// The library's diagnostics go to the standard error stream.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "klv3/transport/kelvane3_fem.h"
#include "klv3/transport/kelvane3_fields.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/time.h>

inline constexpr int KLV3_NUM_PATHS = 34;      // paths 0..33
inline constexpr int KLV3_MAX_CARDS = 16;      // cards of one system
inline constexpr int KLV3_CHANS_PER_PATH = 16; // channel records of a path

// ---------------------------------------------------------------------------
// Records of the system table.

// One UDP socket and its bookkeeping (a card's scope socket, a channel's
// histogram socket).
struct UDPconnection {
    int socket;   // -1 when none is open
    int hostPort; // local port the socket is bound to
    int femPort;  // the card's port it is connected to
    int tos;
    int recvBuf;
    int packetSize;
    int dataSize;
    int timeout;
    int sentPackets, recvPackets, sentLoss, recvLoss;
    std::uint64_t sentBytes, recvBytes;
    std::uint64_t elapsedTime;
    // The socket's buffer was found held below the size asked by the
    // system's limit and this was said (said once per socket).
    int capNoted;
};

struct window_limits {
    int low;
    int high;
};

// Called by the 64-bit event thread at a new time frame: (path, channel,
// frame, extended frame, frame counters, user pointer).
using Klv3NewFrameCallback = void (*)(int path, int chan, int frame, std::int64_t tf_ext,
                                      std::uint32_t *data, void *user_ptr);

// The readout record of one channel of a card (16 in every path record).
// Mutexes start statically initialised; the look-up tables are allocated
// with malloc and released with free.
struct Histogram {
    int path;           // system path the channel belongs to
    int card;           // card of the system
    int chan_of_card;   // channel on the card
    int chan_of_system; // channel within the system
    MOD_IMAGE *module;  // histogram data module
    mh_com *mod_head;
    std::uint32_t *buffer; // histogram memory
    std::uint32_t bufsiz;  // 32-bit words in buffer
    MOD_IMAGE *calib_module;
    mh_com *calib_head;
    std::uint32_t *calib_buffer;
    std::uint32_t calib_bufsiz;
    std::uint32_t diag_bufsiz; // words of the Mini diagnostic histogram
    UDPconnection udpsock;
    int nbits_eng, nbits_aux1, nbits_aux2;
    int nbins_eng, nbins_aux1, nbins_aux2;
    int aux1_mode, aux2_mode;
    std::uint16_t *roi_lut;
    std::uint8_t *pileup_time_lut;
    std::uint32_t expected_frame, expected_packet;
    int dropped_frames;
    char busy;
    char reset_frame;
    int good_thres;
    int good_grade_mode;
    window_limits window[2];
    std::uint32_t format_reg;
    int cur_tf;
    int prev_hw_time_frame;
    std::int64_t cur_tf_ext;
    std::int64_t first_circ_overrun;
    std::int64_t num_circ_overrun;
    std::int64_t tf_top;
    int error_flags;
    std::uint16_t *diffs_ptr, *tf_ptr, *dig_ptr;
    int debug_burst;
    pthread_mutex_t mutex;
    pthread_mutex_t tf_mutex;
    pthread_mutex_t tfstat_mutex;
    cpu_set_t cpu_set;
    int num_sub_frames, ts_divide;
    int list_mode_fd;
    double gain_scaling;
    std::uint32_t event_count, eof_count, unknown_chan_count;
    int prev_nbins_eng;
    std::uint32_t events_this_frame;
    int dummy_packets, num_padded;
    Klv3NewFrameCallback new_frame_early, new_frame_late;
    void *user_ptr;
    // Why the channel's receive thread ended on an error (its error text),
    // kept for the commands that read the channel; thread_failed is set
    // (release) once the text is written, and cleared when a thread starts.
    char thread_error[256];
    int thread_failed;
};

// Dead-time correction parameters of one channel.
struct ChannelDTC {
    int flags;
    double processDeadTimeAllEventGradient;
    double processDeadTimeAllEventOffset;
    double processDeadTimeInWindowOffset;
    double processDeadTimeInWindowGradient;
    double processDeadTimeAllEventRateGradient;
    double processDeadTimeAllEventRateOffset;
    double processDeadTimeInWindowRateOffset;
    double processDeadTimeInWindowRateGradient;
};

// Clock set-up of one card.
struct ClockSetup {
    int clk_src;
    int flags;
    int tp_type;
    int adc_clk_delay;
    int fpga_clk_delay;
};

enum Klv3SysLogFlags : int {
    Klv3SysLog_StartNewFile = 1,
    Klv3SysLog_KeepFiles = 2,
    Klv3SysLog_DisableADCTemp = 16,
};

// Hardware-free systems.
enum KelvaneDummy : int {
    KelvaneReal = 0,
    KelvaneDummy3 = 1,
    KelvaneDummy3V7 = 2,
    KelvaneDummy3Mini = 3,
    KelvaneDummy4 = 4,
};

enum Klv3Init : int {
    Klv3Init_None = 0,
    Klv3Init_Normal = 1,
    Klv3InitUDP_DisUDPRegs = 0x10000,
    Klv3InitUDP_DisScopeSocket = 0x20000,
    Klv3InitUDP_DisHistLUT = 0x40000,
    Klv3InitUDP_DisHistThreads = 0x80000,
};

enum Klv3mReadoutMode : int {
    Klv3mRd_Auto = 0,
    Klv3mRd_SendScalars = 1,
    Klv3mRd_SendHistFrames = 2,
    Klv3mRd_SendHistList = 4,
    Klv3mRd_Passive = 256,
};

// How closing treats data modules (the mode of munlink_linux).
enum Klv3Unlink : int {
    Klv3UnlinkNone = 0,
    Klv3UnlinkCreated = 1,
    Klv3UnlinkAll = 2,
};

enum Klv3ChanType : int {
    Klv3ChanTypeNormal = 0, // channels in use
    Klv3ChanTypeUnused = 1, // spare channels between num_chan and max_num_chan
};

enum Klv3ScopeOptionFlags : int {
    Klv3ScopeOpt_DelayStart = 1,
    Klv3ScopeOpt_ForceExtraDelay = 2,
    Klv3ScopeOpt_ExtraDelayOn0 = 4,
    Klv3ScopeOpt_RadialStart = 8,
    Klv3ScopeOpt_Synchronised = 256,
};

struct Klv3ScopeOptions {
    int flags; // Klv3ScopeOptionFlags
    int nstreams;
};

// The scope data module of a system (laid out by the scope code).
struct KLV3ScopeModule;

// One entry of the system table: a leaf (one card with its own FEM
// connection) or a node (a system of 2 to 16 cards whose cards are leaf
// paths of the same table).
struct KLV3Path {
    FemHandle *femHandle; // the card's connection; null on a node and a dummy card
    int type;             // 1 node, 0 leaf
    int valid;            // 1 while the path is open
    int debug;
    int sub_path[17]; // node: leaf of card i; -1 where no card
    int chans_per_card;
    int num_cards;
    int num_chan;     // channels in use
    int max_num_chan; // channels available
    int revision;
    int total_lwords_per_card;
    UDPconnection udpsock; // the card's scope-data socket
    KLV3ScopeModule *scope_mod;
    mh_com *scope_head;
    pthread_t thread[16];
    char thread_created[16];
    Histogram histogram[16];
    ChannelDTC dtc[16];
    double deadtimeEnergy;
    int run_flags;
    std::uint32_t hist_frames_num_tf;
    std::uint32_t scaler_start, scaler_size, total_scaler_num_tf, scaler_num_tf, scaler_num_tf_fw;
    int scaler_num_sub_frames;
    int mdio_flags;
    int startingCard;
    Kelvane3_features features;
    MOD_IMAGE3D *scalers_mod;
    mh_com *scalers_mod_head;
    MOD_IMAGE3D *tf_status_mod;
    mh_com *tf_status_head;
    MOD_IMAGE3D *scalar_tf_status_mod;
    mh_com *scalar_tf_status_head;
    int disable_multi_thread;
    int chan_of_system;
    char soft_lead_tail;
    std::uint32_t explicit_chan_cont[16];
    int mem_layout;
    ClockSetup clock_setup;
    double clock_period;
    cpu_set_t scope_cpu_set;
    int sync_mode;
    int sf_warnings_sent;
    int timing_src;
    std::uint32_t ipxr_col_time;
    int ipxr_trig_mode;
    int ipxr_gap_mode;
    int ipxr_acq_in_pause;
    Klv3mReadoutMode readout_mode;
    sockaddr_in klv3m_ip_addr;
    int klv3m_base_port;
    int debug_tf;
    std::uint16_t *klv3m_rx_buffer;
    int klv3m_current_rx_buffer;
    KelvaneDummy dummy_system;
    MOD_IMAGE3D *progress_mod;
    mh_com *progress_head;
    timeval start_time;
    int progress_x, progress_t;
    char host10GIPaddr[16];
    char fem10GIPaddr[16];
    char femMACaddr[24]; // six decimal fields
};

// The system table.  A path may be used only while its `valid` is 1.
extern KLV3Path Klv3Sys[KLV3_NUM_PATHS];

namespace klv3 {
// Fields of the path table that receive threads read while a command (or
// one writer thread) changes them, with no lock between the two: both
// sides go through these relaxed accesses.
template <typename T> T relaxed_load(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}
template <typename T> void relaxed_store(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
// Histogram and scaler memory that readers take word by word while a
// receive thread rewrites whole blocks of it: copied and zeroed word by
// word with relaxed stores.
inline void relaxed_copy_words(std::uint32_t *to, const unsigned char *from, std::size_t words) {
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t w;
        std::memcpy(&w, from + 4 * i, 4);
        std::atomic_ref<std::uint32_t>(to[i]).store(w, std::memory_order_relaxed);
    }
}
inline void relaxed_zero_words(std::uint32_t *to, std::size_t words) {
    for (std::size_t i = 0; i < words; ++i)
        std::atomic_ref<std::uint32_t>(to[i]).store(0, std::memory_order_relaxed);
}
} // namespace klv3

// A path's debug level, which a command may change while threads run.
inline int path_debug(const KLV3Path &p) {
    return klv3::relaxed_load(p.debug);
}
inline void set_path_debug(KLV3Path &p, int level) {
    klv3::relaxed_store(p.debug, level);
}

// ---------------------------------------------------------------------------
// Geometry (an invalid path gives -2 and "<function>: invalid path %d").

int klv3_get_revision(int path);
int klv3_get_num_chan(int path);
int klv3_get_num_chan_special(int path, int chan_type);
int klv3_get_num_cards(int path);
int klv3_get_chans_per_card(int path);
int klv3_get_num_chan_used(int path, int card);
int klv3_get_bins_per_mca(int path);
int klv3_get_max_num_chan(int path);

// Channel resolution: a system channel to the leaf path that holds it, the
// channel of that card and the card index.  Output pointers may be null;
// nothing is written on failure.
int klv3_resolve_path_chan_card(int path, int chan, int *thisPath, int *chanIdx, int *card);
int klv3_resolve_path(int path, int chan, int *thisPath, int *chanIdx);
int klv3_resolve_path_chan_card_special(int path, int chan, int chan_type, int *thisPathP,
                                        int *chanIdxP, int *cardP);

// Channel data binding.
int klv3_set_data_buffer(int path, int chan, std::uint32_t *buffer, std::uint32_t bufsiz);
int klv3_set_data_module(int path, int chan, MOD_IMAGE *module, mh_com *mod_head,
                         std::uint32_t *buffer, std::uint32_t bufsiz);
int klv3_set_calib_data_module(int path, int chan, MOD_IMAGE *module, mh_com *mod_head,
                               std::uint32_t *buffer, std::uint32_t bufsiz);
MOD_IMAGE *klv3_get_data_module(int path, int chan);

// Histogram shape of a channel; every output pointer may be null.
int klv3_get_format_diag(int path, int chan, int diag_hist, int *nbins_eng, int *nbins_aux1,
                         int *nbins_aux2, int *nbins_tf);
int klv3_get_format(int path, int chan, int *nbins_eng, int *nbins_aux1, int *nbins_aux2,
                    int *nbins_tf);

int klv3_update_scalar_num_sub_frames(int path);
int klv3_get_dummy_packets(int path, int chan);
int klv3_get_padded_packets(int path, int chan);
int klv3_get_scope_options(int path, int card, Klv3ScopeOptions *optionsP);

// ---------------------------------------------------------------------------
// Creation and close.

// Creates the path of a system from `ncards` host names of 16 characters
// each (a node with one leaf per card, or a single leaf), connecting to each
// card's FEM on femPort (generation 1) or femPort + 1 (generation 2) and
// probing its channels; dummy systems need no network.  The path, or a
// negative code; on failure every connection made is closed again and the
// table is as it was.
int klv3_config_tcp(const char *femHostName, int femPort, int ncards, int num_chan, int debug,
                    KelvaneDummy dummy_system);
// Sets the channels in use (-1: all), dealt over the cards in order.
int klv3_set_num_chan(int path, int num_chan);
namespace klv3 {
// The same for a path that may still be under construction (no check of
// the path).
int set_num_chan(int path, int num_chan);
} // namespace klv3
// Closes a path and its leaves: 0, or -2 for a path outside 0..33; a path
// that is not open is left alone.
int klv3_close(int path, int unlink_what);
// Releases one leaf of a system being closed.
int klv3_close_leaf(int topPath, int thisPath, int unlink_what);
// Removes every shared-memory name the library may have made for the system
// whose first card index is startingCard.
int klv3_shm_unlink(int startingCard);

// ---------------------------------------------------------------------------
// Channel and global registers.  A negative chan or card means every one,
// in ascending order, the last result returned.

int klv3_read_reg(int path, int chan, int region, int offset, int size, std::uint32_t *value);
// Kelvane3 generation (transport channel 15, region 15).
int klv3_read_glob_reg(int path, int card, int offset, int size, std::uint32_t *value);
// Newer generations (transport channel 31; offset bit 0x100000 selects the
// second block, channel 30).
int klv4_read_glob_reg(int path, int card, int offset, int size, std::uint32_t *value);
// The writes of whole integers (klv3_write_reg, klv3_write_glob_reg,
// klv4_write_glob_reg, their read-modify-writes and klv3_write_unused_reg)
// are declared in klv3/card/kelvane3_raw_regs.h, for the command layer's
// raw register commands and callers outside the library; the library writes
// card words through the typed writes below.

// The library's own writes of card words: a word is made by the table of
// fields (or comes through one of its named doors), never from a raw
// integer.  Each checks and answers as the entry point above of its kind,
// whose name its error texts carry; the entry points above are the door
// for callers outside the library.
namespace klv3::card {
int write_chan_word(int path, int chan, int region, int offset, Word w);
int write_chan_words(int path, int chan, int region, int offset, const Word *w, int size);
int write_glob_word(int path, int card, int offset, Word w);
int write_glob_words(int path, int card, int offset, const Word *w, int size);
int write_glob4_word(int path, int card, int offset, Word w);
int write_glob4_words(int path, int card, int offset, const Word *w, int size);
// A bulk table (a look-up memory, tails, shapes, crosstalk maps, a region
// loaded from a file or a module) written whole into a channel's region:
// its words are the table's own, no fields placed (as klv3_write_reg).
int write_chan_table(int path, int chan, int region, int offset, const std::uint32_t *table,
                     int size);
// As klv3_write_unused_reg: a channel slot of a card no system channel names.
int write_unused_words(int path, int card, int chan_of_card, int region, int offset, const Word *w,
                       int size);
// Read-modify-write of fields of one word: every value is checked against
// its field first (a refusal names `who`, the field and its range, and
// nothing is sent), then the fields' bits are replaced, the others kept.
int update_chan_fields(const char *who, int path, int chan, int offset,
                       std::initializer_list<fields::Value> values);
int update_glob_fields(const char *who, int path, int card, int offset,
                       std::initializer_list<fields::Value> values);
int update_glob4_fields(const char *who, int path, int card, int offset,
                        std::initializer_list<fields::Value> values);
// Read-modify-write of one word: the bits of `clear` cleared, those of
// `set` set (a word the table made); `now`, when not null, receives the
// new word as the card reports it.  As the entry points of their kind.
int rmw_chan_word(int path, int chan, int offset, Bits clear, Word set,
                  std::uint32_t *now = nullptr);
int rmw_glob_word(int path, int card, int offset, Bits clear, Word set,
                  std::uint32_t *now = nullptr);
int rmw_glob4_word(int path, int card, int offset, Bits clear, Word set,
                   std::uint32_t *now = nullptr);
// The newer scope control word's higher playback stream count (bit 8) set
// (nothing cleared) or cleared.
inline Bits higher_playback_clear(bool higher) {
    return higher ? Bits() : Bits(fields::kScopeContPbHigh);
}
inline Word higher_playback_set(bool higher) {
    return higher ? place_word(fields::kScopeContPbHigh, 1) : Word();
}
// A word read from a card, to be written again with fields replaced (as
// klv3_read_glob_reg, klv4_read_glob_reg, klv3_read_reg).
int read_glob_word(int path, int card, int offset, Word &w);
int read_glob4_word(int path, int card, int offset, Word &w);
int read_chan_words(int path, int chan, int region, int offset, Word *w, int size);
int read_glob_words(int path, int card, int offset, Word *w, int size);
int read_glob4_words(int path, int card, int offset, Word *w, int size);
} // namespace klv3::card

namespace klv3 {

// The library's diagnostic output (the standard error stream).
void print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// True when `path` is 0..33 and open.
bool path_ok(int path);
bool path_in_range(int path);

// The leaf path of card `card` of the open path `path`: a leaf path is its
// own card; on a node path the card's sub_path entry.  -3 with "<fn>:
// illegal card specified (%d)" for a card outside 0..num_cards-1, -4 with
// "<fn>: resolved illegal sub path (path=%d)" (the entry) when the entry is
// no path.
int leaf_of(const char *fn, int path, int card);
// The same after checking the path: -2 with "<fn>: <invalid> %d".
int card_leaf(const char *fn, const char *invalid, int path, int card);

// klv3_resolve_path_chan_card with the caller's name before the text of a
// failure ("<fn>: <text>"); `card` may be null.
int resolve_chan(const char *fn, int path, int chan, int *leaf, int *idx, int *card = nullptr);

// Gives the path and each card path of a multi-card path `num_tf` scaler
// time frames of one sub-frame each.
void set_scaler_frames(KLV3Path &p, int num_tf);

// first and num not negative and first + num <= limit; else false with
// "<fn>: invalid <what> range first=F, num=N out of range 0..<shown>"
// (`shown` is limit - 1 unless given).
bool range_ok(const char *fn, const char *what, std::int64_t first, std::int64_t num,
              std::int64_t limit, std::int64_t shown);
inline bool range_ok(const char *fn, const char *what, std::int64_t first, std::int64_t num,
                     std::int64_t limit) {
    return range_ok(fn, what, first, num, limit, limit - 1);
}

} // namespace klv3
