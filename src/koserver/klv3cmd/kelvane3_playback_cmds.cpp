// The `kelvane3 playback` subtree: playback memories loaded from k2, k3 and
// det files, and playback switched on and off.  The handlers check the
// request against card 0's firmware, build the loaders' lists and print
// their failures; the loaders (klv3/playback) do the work.

#include "koserver/klv3cmd/kelvane3_playback_cmds.h"
#include "koserver/klv3cmd/kelvane3_tree.h"

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/playback/kelvane3_playback.h"
#include "klv3/playback/kelvane3_playback_detfile.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "lang/session_api.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

namespace {

// Loads the cards' playback memories from files or from a generated pattern, and switches playback
// on and off. The load handlers ask card 0 how many streams it has, check the files and sources
// given against that, and make one loader call only when everything fits. load-k3 and load-detfile
// share the helpers for stream count, file list and source list, in which a source number is 100 x
// file + stream. The generator builds a memory image itself, uploads it and then sets the playback
// bit in the run flags, the same bit that enable and disable change.
constexpr char kLoadK2Args[] = "%d %d + %s %s %s %s %s %s %s %s test scale swab reverse "
                               "smooth-join glob-reset no-retry = %d";
// The fileK and streamsK keywords must stay in alternating pairs from file1 on, because load-k3
// finds them by arithmetic on the index of file1. The static_assert in the handler checks only the
// distance to the last one.
constexpr char kLoadK3Args[] =
    "%d %d %s %d + %d %d %d %d %d %d %d %d %d %d %d streams %d dig smooth-join enb16chan enb2chan "
    "no-retry kelvane4-dig glob-reset file1 %s streams1 %d file2 %s streams2 %d file3 %s streams3 "
    "%d file4 %s streams4 %d file5 %s streams5 %d file6 %s streams6 %d file7 %s streams7 %d file8 "
    "%s streams8 %d file9 %s streams9 %d = %d";
// Here the fileK keywords follow each other directly, so the step from one to the next is 1 and
// not 2 as in load-k3.
constexpr char kLoadDetArgs[] =
    "%d %d %s %d %d + %d %d %d %d %d %d %d %d %d %d %d dig smooth-join enb16chan enb2chan no-retry "
    "kelvane4-dig glob-reset file1 %s file2 %s file3 %s file4 %s file5 %s file6 %s file7 %s file8 "
    "%s file9 %s = %d";
constexpr char kPathArgs[] = "%d = %d";
constexpr char kGenerateArgs[] =
    "%d %d long-reset %d inc-reset ramp  enb16chan no-retry simple32 = %d";

int err_line(int cn, const char *fmt_prefix) {
    // The prefix is printed through %s and not used as a format, so a percent sign in it would do
    // no harm.
    sv_printf(cn, "%s%s\n", fmt_prefix, klv3_get_error_message());
    return -1;
}

// Playback streams of card 0 as the library reports them.
bool firmware_streams(int cn, int path, int &n) {
    // n is written even on failure, when it holds the negative result; callers may use it only
    // after true. Card 0 is asked whichever card the load is for.
    n = klv3_get_playback_nstreams(path, 0);
    if (n < 0) {
        sv_printf(cn, "! ERROR: Cannot determine number of playback streams : %s\n",
                  klv3_get_error_message());
        return false;
    }
    return true;
}

// The stream count in use for load-k3 and load-detfile by card 0's
// generation, or -1 after the refusal.
int streams_in_use(int cn, int path, int fw, bool enb16, bool enb2) {
    const int gen = klv3_get_generation(path, 0);
    switch (gen) {
    case KelvaneGen3:
        if (enb16) {
            sv_printf(cn, "! ERROR: Cannot have 16 Channel on Kelvane3\n");
            return -1;
        }
        // The full stream count is used here, and enb2chan makes no difference.
        return fw;
    case KelvaneGen3Mini:
        if (enb16) {
            sv_printf(cn, "! ERROR: Cannot have 16 Channel on Kelvane3 Mini\n");
            return -1;
        }
        // A Mini plays one stream unless enb2chan asks for all that the firmware has.
        return enb2 ? fw : 1;
    case KelvaneGen4:
        if (enb2) {
            sv_printf(cn, "! ERROR: Cannot force 2 channel on  Kelvane4, use default 8 channels\n");
            return -1;
        }
        // Firmware with 16 streams is used as 8 until enb16chan is given. Any other count, such as
        // 12, is used as it is.
        return fw == 16 && !enb16 ? 8 : fw;
    default:
        return fw;
    }
}

bool sources_fit(int cn, int given, int in_use) {
    // Giving fewer sources than there are streams is allowed; source_list marks the rest with -1.
    if (given <= in_use) return true;
    sv_printf(cn,
              "! ERROR: Requested data for %d playback streams but curent hardware and settings "
              "gives only %d. Do you need enb2chan (kelvane3Mini) or enb16chan (Kelvane4)\n",
              given, in_use);
    return false;
}

// The file list: entry 0 the file name, entry K the keyword fileK, without
// gaps.  The number of files, or -1 after the refusal.
int file_list(int cn, int quals, const char *first, int file1_index, int step,
              std::array<const char *, 11> &files) {
    // Every entry starts as null, which is how the gap test below recognises a file that was not
    // named. Entry 10 is never filled, as the keywords stop at file9.
    files.fill(nullptr);
    files[0] = first;
    int n = 1;
    for (int k = 1; k <= 9; ++k) {
        // For load-k3, with step 2, file3 sits 4 places after file1; for load-detfile, with step
        // 1, it sits 2 places after.
        const int q = file1_index + step * (k - 1);
        if (!(quals & (1 << q))) continue;
        // Files are taken in rising order, so looking at the one before is enough: file2 without
        // file1 finds entry 1 still null and is refused.
        if (files[std::size_t(k) - 1] == nullptr) {
            sv_printf(cn, "! ERROR at file %d, please specify file1...fil9 without gaps\n", k);
            return -1;
        }
        // Only the pointer is kept, so the list is good for this command alone, while the parser's
        // Qualifier entries still hold the strings.
        files[std::size_t(k)] = Qualifier[q].StringArg;
        n = k + 1;
    }
    return n;
}

// Sources 0 .. 15: those given, -1 for the rest.
std::array<int, 16> source_list(int given, const std::array<int, 12> &src) {
    std::array<int, 16> out;
    out.fill(-1);
    // Only the arguments actually typed are copied; the handler's remaining parameters are not
    // looked at. The command takes at most 12 sources, while the list for the loader has 16
    // entries.
    for (int s = 0; s < given && s < 12; ++s) out[std::size_t(s)] = src[std::size_t(s)];
    return out;
}

bool sources_in_files(int cn, const std::array<int, 16> &src, int nfiles) {
    // With 3 files the sources may run from 0 to 299, and 203 means stream 3 of file 2. Negative
    // entries pass, as they mark streams without a source. load-k3 also relies on this test before
    // it uses the file number as an array index.
    for (int s = 0; s < 16; ++s)
        if (src[std::size_t(s)] >= 100 * nfiles) {
            sv_printf(cn,
                      "! ERROR: Stream %d requests file stream %d which does not fit in %d files. "
                      "Expected 0..%d\n",
                      s, src[std::size_t(s)], nfiles, 100 * nfiles - 1);
            return false;
        }
    return true;
}

} // namespace

int kelvane3_playback_load_k2(int quals, int cn, int path, int card, const char *f0, const char *f1,
                              const char *f2, const char *f3, const char *f4, const char *f5,
                              const char *f6, const char *f7) {
    constexpr int Q_TEST = pt_qual_bit(kLoadK2Args, "test");
    constexpr int Q_SCALE = pt_qual_bit(kLoadK2Args, "scale");
    constexpr int Q_SWAB = pt_qual_bit(kLoadK2Args, "swab");
    constexpr int Q_REVERSE = pt_qual_bit(kLoadK2Args, "reverse");
    constexpr int Q_SMOOTH = pt_qual_bit(kLoadK2Args, "smooth-join");
    constexpr int Q_GLOB = pt_qual_bit(kLoadK2Args, "glob-reset");
    constexpr int Q_NO_RETRY = pt_qual_bit(kLoadK2Args, "no-retry");
    int fw;
    if (!firmware_streams(cn, path, fw)) return -1;
    // The count includes path and card, so what remains is the number of file names. Each file
    // carries two streams.
    const int nfiles = TotalArgumentCount - 2;
    int enb16 = 0;
    // More than 6 arguments means a fifth file, which holds streams 8 and 9. Firmware with 16
    // streams must then run in 16 channel mode, so the mode follows from the number of files and
    // there is no keyword for it.
    if (fw == 16 && TotalArgumentCount > 6) enb16 = 1;
    // Six files already fill 12 streams, so a seventh has nowhere to go.
    if (fw == 12 && nfiles > 6) {
        sv_printf(cn, "! ERROR: Firmware has 12 streams, but specified %d files => %d streams\n",
                  nfiles, 2 * nfiles);
        return -1;
    }
    sv_printf(cn, "# Determined num_streams=%d, enb16chan=%d\n", fw, enb16);
    const int rc = klv3_playback_load_k2(
        path, card, f0, f1, f2, f3, f4, f5, f6, f7, (quals & Q_TEST) != 0, (quals & Q_SCALE) != 0,
        (quals & Q_SWAB) != 0, (quals & Q_REVERSE) != 0, (quals & Q_SMOOTH) != 0,
        (quals & Q_GLOB) != 0, enb16, (quals & Q_NO_RETRY) != 0);
    if (rc < 0)
        sv_printf(cn, "! ERROR: klv3_playback_load_k2 returns err '%s'\n",
                  klv3_get_error_message());
    return rc;
}

// Every refusal comes before the loader call, so a bad request leaves the playback memory as it
// was. The order of the checks matters: the source numbers are tested against the number of files
// before they index the table of stream counts.
int kelvane3_playback_load_k3(int quals, int cn, int path, int card, const char *file, int s0,
                              int s1, int s2, int s3, int s4, int s5, int s6, int s7, int s8,
                              int s9, int s10, int s11) {
    // This one and Q_FILE1 are positions and not bits, so they need a shift before they are tested
    // against `quals`.
    constexpr int Q_STREAMS = pt_qual_index(kLoadK3Args, "streams");
    constexpr int Q_DIG = pt_qual_bit(kLoadK3Args, "dig");
    constexpr int Q_SMOOTH = pt_qual_bit(kLoadK3Args, "smooth-join");
    constexpr int Q_ENB16 = pt_qual_bit(kLoadK3Args, "enb16chan");
    constexpr int Q_ENB2 = pt_qual_bit(kLoadK3Args, "enb2chan");
    constexpr int Q_NO_RETRY = pt_qual_bit(kLoadK3Args, "no-retry");
    constexpr int Q_K4DIG = pt_qual_bit(kLoadK3Args, "kelvane4-dig");
    constexpr int Q_GLOB = pt_qual_bit(kLoadK3Args, "glob-reset");
    constexpr int Q_FILE1 = pt_qual_index(kLoadK3Args, "file1");
    // streams9 lies 2 x 8 + 1 = 17 places after file1. If a keyword is put in between, the build
    // stops here and the handler does not read the wrong value.
    static_assert(pt_qual_index(kLoadK3Args, "streams9") == Q_FILE1 + 17);
    int fw;
    if (!firmware_streams(cn, path, fw)) return -1;
    const int in_use = streams_in_use(cn, path, fw, (quals & Q_ENB16) != 0, (quals & Q_ENB2) != 0);
    if (in_use < 0) return -1;
    // Path, card and file name are not sources.
    const int given = TotalArgumentCount - 3;
    if (!sources_fit(cn, given, in_use)) return -1;
    const auto src = source_list(given, {s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11});
    std::array<const char *, 11> files;
    const int nfiles = file_list(cn, quals, file, Q_FILE1, 2, files);
    if (nfiles < 0) return -1;
    std::array<int, 10> counts{};
    // `streams` sets the count for all files, the first one included, which has no keyword of its
    // own. 0 means that no count was given, and the range test below then lets the source through.
    counts.fill((quals & (1 << Q_STREAMS)) ? Qualifier[Q_STREAMS].IntArg : 0);
    for (int k = 1; k <= 9; ++k) {
        // streamsK is the place after fileK: for file 2 that is file1 + 3. Its value replaces the
        // common count for that file only.
        const int q = Q_FILE1 + 2 * (k - 1) + 1;
        if (quals & (1 << q)) counts[std::size_t(k)] = Qualifier[q].IntArg;
    }
    // This has to come before the loop. It keeps v / 100 at 9 or below, the last entry of
    // `counts`.
    if (!sources_in_files(cn, src, nfiles)) return -1;
    for (int s = 0; s < 16; ++s) {
        const int v = src[std::size_t(s)];
        // Streams without a source have to be skipped before the division, as -1 / 100 is 0 and
        // would be taken for the first file.
        if (v < 0) continue;
        const int f = v / 100, n = counts[std::size_t(f)];
        // Streams count from 0, so with 3 streams in file 2 the source 202 is the last that fits
        // and 203 is refused.
        if (n > 0 && v % 100 >= n) {
            sv_printf(cn,
                      "! ERROR: src=%d, requested stream %d => file_src=%d does not fit in %d "
                      "streams of file %d\n",
                      s, v, v % 100, n, f);
            return -1;
        }
    }
    // enb16chan and enb2chan reach the loader as one flag. streams_in_use has by then refused
    // enb16chan on Kelvane3 and the Mini and enb2chan on Kelvane4.
    const int rc = klv3_playback_load_k3_multi(
        path, card, files.data(), src.data(), counts.data(), (quals & Q_DIG) != 0,
        (quals & Q_SMOOTH) != 0, (quals & (Q_ENB16 | Q_ENB2)) != 0, (quals & Q_NO_RETRY) != 0,
        (quals & Q_K4DIG) != 0, (quals & Q_GLOB) != 0);
    if (rc < 0)
        sv_printf(cn, "! ERROR: klv3_playback_load_k3_multi returns err '%s'\n",
                  klv3_get_error_message());
    return rc;
}

// Works like load-k3 but without stream counts for each file, so a source is checked here only for
// its file number and not for the stream within the file. file_card is handed on unchanged; by the
// help text, -1 means the card's own number.
int kelvane3_playback_load_detfile(int quals, int cn, int path, int card, const char *file,
                                   int file_card, int s0, int s1, int s2, int s3, int s4, int s5,
                                   int s6, int s7, int s8, int s9, int s10, int s11) {
    constexpr int Q_DIG = pt_qual_bit(kLoadDetArgs, "dig");
    constexpr int Q_SMOOTH = pt_qual_bit(kLoadDetArgs, "smooth-join");
    constexpr int Q_ENB16 = pt_qual_bit(kLoadDetArgs, "enb16chan");
    constexpr int Q_ENB2 = pt_qual_bit(kLoadDetArgs, "enb2chan");
    constexpr int Q_NO_RETRY = pt_qual_bit(kLoadDetArgs, "no-retry");
    constexpr int Q_K4DIG = pt_qual_bit(kLoadDetArgs, "kelvane4-dig");
    constexpr int Q_GLOB = pt_qual_bit(kLoadDetArgs, "glob-reset");
    constexpr int Q_FILE1 = pt_qual_index(kLoadDetArgs, "file1");
    // The step of 1 passed to file_list holds only while file1 to file9 are neighbours, which puts
    // file9 at 8 places after file1.
    static_assert(pt_qual_index(kLoadDetArgs, "file9") == Q_FILE1 + 8);
    int fw;
    if (!firmware_streams(cn, path, fw)) return -1;
    const int in_use = streams_in_use(cn, path, fw, (quals & Q_ENB16) != 0, (quals & Q_ENB2) != 0);
    if (in_use < 0) return -1;
    // One more than in load-k3 is taken off, because the card number within the file also comes
    // before the sources.
    const int given = TotalArgumentCount - 4;
    if (!sources_fit(cn, given, in_use)) return -1;
    const auto src = source_list(given, {s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11});
    std::array<const char *, 11> files;
    const int nfiles = file_list(cn, quals, file, Q_FILE1, 1, files);
    if (nfiles < 0) return -1;
    if (!sources_in_files(cn, src, nfiles)) return -1;
    const int rc = klv3_playback_load_detfile_multi(
        path, card, files.data(), src.data(), file_card, (quals & Q_DIG) != 0,
        (quals & Q_SMOOTH) != 0, (quals & (Q_ENB16 | Q_ENB2)) != 0, (quals & Q_NO_RETRY) != 0,
        (quals & Q_K4DIG) != 0, (quals & Q_GLOB) != 0);
    if (rc < 0)
        sv_printf(cn, "! ERROR: klv3_playback_load_detfile_multi returns err '%s'\n",
                  klv3_get_error_message());
    return rc;
}

namespace {

int set_playback(int cn, int path, bool on) {
    const int flags = klv3_get_run_flags(path);
    // A negative result must not reach the bit operations: -1 | 1 is still -1 and would be written
    // back as flags.
    if (flags < 0) {
        sv_printf(cn, "! ERROR: Cannot read run flags: %s\n", klv3_get_error_message());
        return -1;
    }
    // Bit 0 is the playback switch, and the other run flags keep their values. Flags of 6 become 7
    // when enabling, and 7 becomes 6 again when disabling.
    const int rc = klv3_set_run_flags(path, on ? flags | 1 : flags & ~1);
    if (rc < 0) return err_line(cn, "! ");
    return rc;
}

// One detector-like stream of the test pattern: a leakage ramp with noise,
// reset when it reaches the top.
struct DetectorStream {
    // The generator fills these fields by position, so their order must not change without its
    // initialisers. `leakage` is added at each row outside a reset, `reset_rate` at each row
    // inside one, and `reset_rate` is worked out anew whenever a reset begins.
    double sig, leakage, reset_start, reset_stop, reset_cycles = 20.0, reset_rate = 0.0, noise;
    bool in_reset = false;
    int num_resets = 0;

    // Samples are held between 4 and 65531, so the words 0x0000 and 0xFFFF that step uses to mark
    // a reset never occur as signal. A value of -3 gives 4 and one of 70000 gives 65531.
    std::uint16_t sample(double x) const {
        const double v = noise > 0.0 ? kelvane3_simulate_noise(x, noise) : x;
        const long i = static_cast<long>(v); // toward zero
        return static_cast<std::uint16_t>(i < 4 ? 4 : i > 65531 ? 65531 : i);
    }
    // The word of the next row.
    std::uint16_t step(bool inc_reset, bool last_row) {
        std::uint16_t w;
        // Each call moves the signal on by one row, so a stream must be stepped exactly once for
        // every row, in order.
        if (!in_reset) {
            sig += leakage;
            if (sig > reset_start) {
                in_reset = true;
                // The ramp aims 1 below reset_stop, so that rounding cannot leave the signal just
                // above it on the last step. From 65531 down to a stop of 0 in 20 rows the rate is
                // (0 - 1 - 65531) / 20 = -3276.6, and the twentieth row reaches -1 and ends the
                // reset.
                reset_rate = (reset_stop - 1.0 - sig) / reset_cycles;
                // The first row of a reset is marked with 0xFFFF, and the row that ends it with
                // 0x0000. The rows between carry the falling signal.
                w = 0xFFFF;
            } else {
                w = sample(sig);
            }
        } else {
            sig += reset_rate;
            if (sig <= reset_stop) {
                in_reset = false;
                // The stop is lowered before the signal is set to it, so each reset leaves the
                // signal 1 lower than the one before did.
                if (inc_reset) reset_stop -= 1.0;
                ++num_resets;
                // The signal starts again exactly at the stop, without the overshoot of the ramp.
                // A stop of -100 with a leakage of 1 then gives 104 rows that read 4, as the
                // signal climbs from -99 to 4.
                sig = reset_stop;
                w = 0x0000;
            } else {
                w = sample(sig);
            }
        }
        // The memory never ends inside a reset.
        if (last_row && in_reset) w = 0x0000;
        return w;
    }
};

// Rows of the calibration commands whose handlers are not built yet.
int not_built(int cn, const char *row) {
    sv_printf(cn, "! kelvane3 playback %s is not built yet\n", row);
    return -1;
}

} // namespace

int kelvane3_playback_enable(int, int cn, int path) {
    return set_playback(cn, path, true);
}
int kelvane3_playback_disable(int, int cn, int path) {
    return set_playback(cn, path, false);
}

double kelvane3_simulate_noise(double mean, double sdev) {
    double total = 0.0;
    // Each term is spread evenly from -0.5 to 0.5 and has a variance of 1/12, so twelve of them
    // add up to a variance of 1 and a nearly normal shape. The result stays within 6 sdev: mean
    // 1000 and sdev 7 give 958 to 1042. The divisor is right where RAND_MAX is 2147483647, as in
    // glibc.
    for (int i = 0; i < 12; ++i) total += std::rand() / 2147483647.0 - 0.5;
    return mean + sdev * total;
}

// Builds one image for the memory, uploads it and only then switches playback on, so a failure
// before that last step leaves the run flags as they were. The keywords choose between a ramp for
// each stream, a 32-bit count and two detector-like streams.
int kelvane3_playback_generate(int quals, int cn, int path, int card) {
    constexpr int Q_LONG = pt_qual_bit(kGenerateArgs, "long-reset");
    // The bit tells whether long-reset was given; the index fetches its value.
    constexpr int Q_LONG_I = pt_qual_index(kGenerateArgs, "long-reset");
    constexpr int Q_INC = pt_qual_bit(kGenerateArgs, "inc-reset");
    constexpr int Q_RAMP = pt_qual_bit(kGenerateArgs, "ramp");
    constexpr int Q_ENB16 = pt_qual_bit(kGenerateArgs, "enb16chan");
    constexpr int Q_NO_RETRY = pt_qual_bit(kGenerateArgs, "no-retry");
    constexpr int Q_SIMPLE32 = pt_qual_bit(kGenerateArgs, "simple32");
    const int gen = klv3_get_generation(path, 0);
    // simple32 wins when ramp is given as well. Both simple patterns ignore long-reset and
    // inc-reset.
    const int simple = (quals & Q_SIMPLE32) ? 2 : (quals & Q_RAMP) ? 1 : 0;
    const bool inc = (quals & Q_INC) != 0;
    // By default the signals rise very slowly and carry noise; the two streams differ in start,
    // slope, reset level and noise.
    DetectorStream st[2] = {{200.0, 0.001, 65530.0, 50.0, 20.0, 0.0, 5.0},
                            {1000.0, 0.002, 63000.0, 50.0, 20.0, 0.0, 7.0}};
    // Either keyword turns the noise off and makes the signal rise by 1 a row, so the length of
    // each reset can be read off the data.
    if (quals & (Q_LONG | Q_INC)) {
        // Without long-reset the reset ends at 0.
        const double long_resets = (quals & Q_LONG) ? Qualifier[Q_LONG_I].IntArg : 0;
        for (auto &k : st) {
            k.leakage = 1.0;
            k.noise = 0.0;
            k.reset_stop = -long_resets;
        }
    }
    KLV3_DMA_StatusBlock sb{};
    if (const int rc = klv3_get_dma_status_block(path, card, &sb); rc != 0) {
        sv_printf(cn, "! ERROR  klv3_get_dma_status_block returns %s\n", klv3_get_error_message());
        return rc;
    }
    // This size in bytes sets the number of rows, the length of the image and the length of the
    // upload.
    const std::uint32_t nbytes = sb.stream_def[1].data_size;
    const int fw = klv3_get_playback_nstreams(path, card);
    if (fw < 0) {
        sv_printf(cn, "! ERROR reading playback streams : %s\n", klv3_get_error_message());
        return fw;
    }
    // No rows to divide the memory into.
    if (fw == 0) {
        sv_printf(cn, "! ERROR: card %d reports no playback streams\n", card);
        return -1;
    }
    int num_streams;
    long num_t;
    if (fw == 16 && !(quals & Q_ENB16)) {
        num_streams = 8;
        // Eight streams of 2 bytes make a row of 16 bytes, so a memory of 1048576 bytes holds
        // 65536 rows.
        num_t = nbytes / 16;
    } else if (fw == 12 && (quals & Q_ENB16)) {
        sv_printf(cn, "! ERROR: Requeted 16 streams, but firmware supports only %d\n", fw);
        return -1;
    } else {
        num_streams = fw;
        // The division drops a row that does not fit whole: 12 streams take 24 bytes a row, so
        // 1048576 bytes give 43690 rows and 16 bytes are left over at the end.
        num_t = static_cast<long>(nbytes / (2u * static_cast<unsigned>(fw)));
    }
    if (gen == KelvaneGen3Mini && !(quals & Q_ENB16)) num_streams = 1;

    std::vector<std::uint32_t> image;
    try {
        // The size is rounded up to whole 32-bit words, so 10 bytes take 3 words. The image starts
        // as zeros, and whatever no pattern writes is uploaded as 0.
        image.assign((std::size_t{nbytes} + 3) / 4, 0);
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! ERROR Can't malloc enough memory %d bytes\n", static_cast<int>(nbytes));
        return -1;
    }
    auto *w16 = reinterpret_cast<std::uint16_t *>(image.data());
    const auto ns = static_cast<std::size_t>(num_streams);
    if (simple == 1) {
        // Stream s rises by s + 1 a row and wraps at 65536, so every stream has its own slope.
        // Stream 2 in row 30000 holds 90000 - 65536 = 24464.
        for (long t = 0; t < num_t; ++t)
            for (std::size_t s = 0; s < ns; ++s)
                w16[std::size_t(t) * ns + s] =
                    static_cast<std::uint16_t>((t * long(s + 1)) % 65536);
    } else if (simple == 2) {
        // Each 32-bit word holds its own index. A row of streams is counted as 16-bit words, hence
        // the division by 2.
        for (std::size_t i = 0; i < std::size_t(num_t) * ns / 2; ++i)
            image[i] = static_cast<std::uint32_t>(i);
    } else {
        // Stream 1 in the first word of each row, stream 0 in the second;
        // rows of more streams keep the others 0.
        const std::size_t stride = std::max<std::size_t>(2, ns);
        for (long t = 0; t < num_t; ++t) {
            // step needs to know the last row, so that the final word of a stream still inside a
            // reset can be made 0.
            const bool last = t == num_t - 1;
            // Both streams draw from the same std::rand sequence when they have noise, so swapping
            // these two calls would change the pattern.
            w16[std::size_t(t) * stride + 1] = st[0].step(inc, last);
            w16[std::size_t(t) * stride] = st[1].step(inc, last);
        }
    }
    const int up =
        klv3_write_playback_data(path, card, image.data(), nbytes, (quals & Q_NO_RETRY) != 0);
    image = {};
    if (up < 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        return up;
    }
    // On these generations bit 8 of the register tells the card whether 16 streams are in use, so
    // it must agree with the layout just uploaded. The masks touch no other bit: 0x130 becomes
    // 0x030 for 8 streams and stays 0x130 for 16.
    if (gen == KelvaneGen3V7 || gen == KelvaneGen4) {
        const std::uint32_t and_mask = num_streams == 16 ? 0xFFFFFFFFu : 0xFFFFFEFFu;
        const std::uint32_t or_mask = num_streams == 16 ? 0x100u : 0u;
        sv_printf(cn, "# RMW on scope control and %08X, or %08X\n", and_mask, or_mask);
        klv4_rmw_glob_reg(path, card, 4, and_mask, or_mask, nullptr);
    }
    // The flags are read back first so that only bit 0 changes, as in set_playback.
    const int flags = klv3_get_run_flags(path);
    if (flags < 0) {
        sv_printf(cn, "! ERROR: Cannot read run flags: %s\n", klv3_get_error_message());
        return -1;
    }
    // The counts are those of the two detector-like streams, so after ramp or simple32 both are 0.
    sv_printf(cn, "# Generated %d, %d Resets\n", st[0].num_resets, st[1].num_resets);
    return klv3_set_run_flags(path, flags | 1);
}

int kelvane3_playback_generate_module_sf(int, int cn, int, int, const char *, const char *) {
    return not_built(cn, "generate-sub-frames");
}
int kelvane3_playback_check_module_sf(int, int cn, int, int, const char *) {
    return not_built(cn, "check-sub-frames");
}
int kelvane3_pb_check_sf_scalar_read(int, int cn, int) {
    return not_built(cn, "check-sf-scalars");
}
int kelvane3_pb_check_sf_mca_read(int, int cn, int) {
    return not_built(cn, "check-sf-mca");
}
int kelvane3_playback_gen_lib(int, int cn, int, int) {
    return not_built(cn, "generate-lib");
}

// clang-format off
PARSE_TREE kelvane3_playback_tree[] = {
    PT_COMMAND("load-k2", "Load Kelvane2 scope file into playback data from file", "Path/Card (-1 copies to all cards)/Filename for stream 0 and 1/Filename for streams 2&3 for Virtex-7 onwards/Filename for streams 4&5 for Virtex-7 onwards/Filename for streams 6&7 for Virtex-7 onwards/Filename for streams 8&9 for Virtex-7 onwards and switches to 16 chan playback/Filename for streams 10&11/Filename for streams 12&13/Filename for streams 14&15/Load a ramp test pattern/scale data x4/byte swap/Reverse odd and even streams (0&1), (2&3).../When playback file is shorter than memory, search for similar level to smooth join. DO NOT USE with XTK sub/Extract and Code Global reset from bit 14/Disable Retry on TX fail", kLoadK2Args, kelvane3_playback_load_k2),
    PT_COMMAND("load-k3", "Load Kelvane3 scope file into playback data from file", "Path/Card (-1 copies to all cards)/Filename/Scope file stream for playback 0/Scope file stream for Playback 1/Scope file stream for Playback 2/Scope file stream for Playback 3/Scope file stream for Playback 4/Scope file stream for Playback 5/Scope file stream for Playback 6/Scope file stream for Playback 7/Scope file stream for Playback 8/Scope file stream for Playback 9/Scope file stream for Playback 10/Scope file stream for Playback 11/Specify number of streams in file (default for all files when more than 1)/Stream 0 is digital (reset)/When playback file is shorter than memory, search for similar level to smooth join. DO NOT USE with XTK sub/Enable 16 channels for Kelvane4/Enable 2 channel for Kelvane3Mini/Disable Retry on TX fail/Scope mode recorded with Kelvane4 digital/Kelvane4 digital with Global reset/Second file name accessed using streams 100..109/Override number of streams in file1/Filename2 accessed using streams 200..209/Override number of streams in file2/Filename3 accessed using streams 300..309/Override number of streams in file3/Filename4 accessed using streams 400..409/Override number of streams in file4/Filename5 accessed using streams 500..509/Override number of streams in file5/Filename6 accessed using streams 600..609/Override number of streams in file6/Filename7 accessed using streams 700..709/Override number of streams in file7/Filename8 accessed using streams 800..809/Override number of streams in file8/Filename9 accessed using streams 900..909/Override number of streams in file9/", kLoadK3Args, kelvane3_playback_load_k3),
    PT_COMMAND("load-detfile", "Load Kelvane3 scope file into playback data from file", "Path/Card (-1 copies to all cards or uses multi-card detfile)/Filename/Card number within detfile -1 to use hardware card number/Scope file stream for playback 0/Scope file stream for Playback 1/Scope file stream for Playback 2/Scope file stream for Playback 3/Scope file stream for Playback 4/Scope file stream for Playback 5/Scope file stream for Playback 6/Scope file stream for Playback 7/Scope file stream for Playback 8/Scope file stream for Playback 9/Scope file stream for Playback 10/Scope file stream for Playback 11/Specify number of streams in file (default for all files when more than 1)/Stream 0 is digital (reset)/When playback file is shorter than memory, search for similar level to smooth join. DO NOT USE with XTK sub/Enable 16 channels for Kelvane4/Enable 2 channel for Kelvane3Mini/Disable Retry on TX fail/Scope mode recorded with Kelvane4 digital/Kelvane4 digital with Global reset/Second file name accessed using streams 100..109Filename2 accessed using streams 200..209/Filename3 accessed using streams 300..309/Filename4 accessed using streams 400..409/Filename5 accessed using streams 500..509/Filename6 accessed using streams 600..609/Filename7 accessed using streams 700..709/Filename8 accessed using streams 800..809/Filename9 accessed using streams 900..909/", kLoadDetArgs, kelvane3_playback_load_detfile),
    PT_COMMAND("enable", "Enable Playback", "path", kPathArgs, kelvane3_playback_enable),
    PT_COMMAND("disable", "Disable Playback", "path", kPathArgs, kelvane3_playback_disable),
    PT_COMMAND("generate", "Generate Kelvane3 playback test data potentially with events, resets and leakage ramp", "Path/Card/Create over size resets with long reset down to -1* this value/Inc reset length on each reset/Simple digital ramps/Enable 16 channel for KELVANE4/Disable retry on error/Simple 32 bit ramp", kGenerateArgs, kelvane3_playback_generate),
    PT_COMMAND("generate-sub-frames", "Generate Kelvane3 playback from real event shape module for sub-frame testing", "", "%d %d %s %s min-hgt %g max-hgt %g vary-hgt %g sine %g sub-frames %d ts-divide %d min-sep %d max-sep %d rand %g num-tf %d quantised fixed-ts %d sync-on-zero no-pileup cycles %d mod-rate %g reset-width %d = %d", kelvane3_playback_generate_module_sf),
    PT_COMMAND("check-sub-frames", "Compare MCA and scalar contents with module generated from generate-sub-frames", "", "%d %d %s first-chan %d last-chan %d num-tf %d mca scalars = %d", kelvane3_playback_check_module_sf),
    PT_COMMAND("check-sf-scalars", "Check random access read of scalars with sub frames, with and without DTC. Use with sensible data in memory", "", "%d num-tf %d = %d", kelvane3_pb_check_sf_scalar_read),
    PT_COMMAND("check-sf-mca", "Check random access read of MCA with sub frames, with and without DTC. Use with sensible data in memory", "", "%d num-tf %d = %d", kelvane3_pb_check_sf_mca_read),
    PT_COMMAND("generate-lib", "Generate playback data from library", "", "%d %d marker-chan %d marker-fixed %d fixed-num-sf %d divisor %d divisor-num-sf %d full-frame %d marker-width %d lin-height height %g period %d ff-chan %d ff-width %d front-porch %d back-porch %d first-fp %d num-frames %d reset-time %d omit-last-sync cal rise10 lin-rate tri-rate min-sep %d max-sep %d = %d", kelvane3_playback_gen_lib),
    PT_END,
};
// clang-format on
