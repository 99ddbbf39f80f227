// The `kelvane3 playback` subtree: playback memories loaded from k2, k3 and
// det files, and playback switched on and off.  The handlers check the
// request against card 0's firmware, build the loaders' lists and print
// their failures; the loaders (klv3/playback) do the work.

#include "koserver/klv3cmd/playback/playback_cmds.h"
#include "klv3/playback/kelvane3_playback_genmod.h"
#include "koserver/klv3cmd/playback/playback_calib.h"
#include "koserver/klv3cmd/playback/playback_tree.h"

#include "calib/common/calib_common.h"
#include "calib/common/scope_guard.h"
#include "datamod/img_mod.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/playback/kelvane3_playback.h"
#include "klv3/playback/kelvane3_playback_detfile.h"
#include "klv3/playback/kelvane3_test_pattern.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "lang/session_report.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

namespace {

// The handlers look up each keyword's bit by name in this same string at compile time, so the
// table entry and the handler cannot drift apart in position. Renaming a keyword means changing
// the matching lookup too.
constexpr char kLoadK2Args[] = "%d %d + %s %s %s %s %s %s %s %s test scale swab reverse "
                               "smooth-join glob-reset no-retry = %d";
// From file1 on, the keywords must stay in strict pairs, fileK followed by streamsK. The handler
// works out their indexes from file1: fileK is at file1 + 2 * (K - 1) and streamsK is one after
// it. So file3 is four places after file1. The plain `streams` keyword stands apart and gives the
// default count.
constexpr char kLoadK3Args[] =
    "%d %d %s %d + %d %d %d %d %d %d %d %d %d %d %d streams %d dig smooth-join enb16chan enb2chan "
    "no-retry kelvane4-dig glob-reset file1 %s streams1 %d file2 %s streams2 %d file3 %s streams3 "
    "%d file4 %s streams4 %d file5 %s streams5 %d file6 %s streams6 %d file7 %s streams7 %d file8 "
    "%s streams8 %d file9 %s streams9 %d = %d";
// The same keywords as load-k3 but without the stream counts, so file1 to file9 are neighbours and
// the handler steps through them one index at a time. A keyword put between them would shift the
// later files.
constexpr char kLoadDetArgs[] =
    "%d %d %s %d %d + %d %d %d %d %d %d %d %d %d %d %d dig smooth-join enb16chan enb2chan no-retry "
    "kelvane4-dig glob-reset file1 %s file2 %s file3 %s file4 %s file5 %s file6 %s file7 %s file8 "
    "%s file9 %s = %d";
constexpr char kPathArgs[] = "%d = %d";
// These keywords are read through the namespace-level Q_ constants further down, since two helper
// functions share them. The value after hgt-sep has two roles: its presence picks the pattern and
// its number is the count of separations.
constexpr char kGenModuleArgs[] =
    "%d %d %s cal simple hgt-sep %d unused same-width min-sep %d calc-fine %d calc-width %d "
    "hs-max-scale %g hs-num-hgt %d hs-vary-2nd %g diff-streams %d fine-sep %d = %d";
constexpr char kGenerateArgs[] =
    "%d %d long-reset %d inc-reset ramp  enb16chan no-retry simple32 = %d";

// Returns -1 so that a caller can print the library's last error text and leave in one statement.
int err_line(int cn, const char *fmt_prefix) {
    sv_printf(cn, "%s%s\n", fmt_prefix, klv3_get_error_message());
    return -1;
}

// Playback streams of card 0 as the library reports them.
bool firmware_streams(int cn, int path, int &n) {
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
    // The generation and the two keywords together decide how many sources a load may name. Card 0
    // answers for the path, whichever card is being loaded.
    const int gen = klv3_get_generation(path, 0);
    switch (gen) {
    case KelvaneGen3:
        if (enb16) {
            sv_printf(cn, "! ERROR: Cannot have 16 Channel on Kelvane3\n");
            return -1;
        }
        // This generation plays the count the firmware reports; enb2chan is accepted and leaves
        // the count as it is.
        return fw;
    case KelvaneGen3Mini:
        if (enb16) {
            sv_printf(cn, "! ERROR: Cannot have 16 Channel on Kelvane3 Mini\n");
            return -1;
        }
        // The Mini plays one stream unless enb2chan asks for what the firmware reports.
        return enb2 ? fw : 1;
    case KelvaneGen4:
        if (enb2) {
            sv_printf(cn, "! ERROR: Cannot force 2 channel on  Kelvane4, use default 8 channels\n");
            return -1;
        }
        // Firmware with 16 streams is used as 8 unless enb16chan is given. So 16 becomes 8 by
        // default and stays 16 with the keyword, while a count such as 12 passes through
        // unchanged.
        return fw == 16 && !enb16 ? 8 : fw;
    default:
        return fw;
    }
}

// Fewer sources than streams is accepted, because source_list marks the rest as -1. With 8 streams
// in use, 8 sources pass and 9 are refused.
bool sources_fit(int cn, int given, int in_use) {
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
    // Clearing first is what makes the gap test below work, since a null entry means the keyword
    // was not given. The loop writes entries 1 to 9, so entry 10 stays null.
    files.fill(nullptr);
    files[0] = first;
    int n = 1;
    for (int k = 1; k <= 9; ++k) {
        // `step` is the distance between neighbouring file keywords: 2 for load-k3, where a stream
        // count follows each file, and 1 for load-detfile.
        const int q = file1_index + step * (k - 1);
        if (!(quals & (1 << q))) continue;
        // File k is accepted when entry k - 1 is filled. With file1 absent and file2 given, entry
        // 1 is still null at k = 2 and the request is refused. Without this test a source number
        // such as 200 would point at an empty entry.
        if (files[std::size_t(k) - 1] == nullptr) {
            sv_printf(cn, "! ERROR at file %d, please specify file1...fil9 without gaps\n", k);
            return -1;
        }
        files[std::size_t(k)] = Qualifier[q].StringArg;
        // The count includes the file name given as a plain argument, so file1 and file2 together
        // with it make 3.
        n = k + 1;
    }
    return n;
}

// Sources 0 .. 15: those given, -1 for the rest.
std::array<int, 16> source_list(int given, const std::array<int, 12> &src) {
    // Arguments beyond `given` are ignored whatever value they arrive with, so an omitted source
    // cannot be mistaken for stream 0. Three sources 0, 1 and 100 give 0, 1, 100 and then thirteen
    // entries of -1.
    std::array<int, 16> out;
    out.fill(-1);
    for (int s = 0; s < given && s < 12; ++s) out[std::size_t(s)] = src[std::size_t(s)];
    return out;
}

// A source number is 100 times the file's entry plus the stream within that file, so two files
// allow 0 to 199 and 205 is refused. Negative entries pass as unused. Since file_list returns at
// most 10, a source that passes is below 1000 and its file number is at most 9, which load-k3
// relies on when it indexes its counts.
bool sources_in_files(int cn, const std::array<int, 16> &src, int nfiles) {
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

// Each file carries two playback streams, so the number of files decides how many streams are
// wanted. The handler settles the 16-channel setting from that number, refuses more files than
// 12-stream firmware can take, and leaves the reading and upload to the library.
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
    // The path and the card are the two arguments that are not files.
    const int nfiles = TotalArgumentCount - 2;
    int enb16 = 0;
    // More than 6 arguments means more than 4 files, and so more than the 8 streams that 16-stream
    // firmware plays by default. Five files need 10 streams, which switches the 16-channel setting
    // on without a keyword.
    if (fw == 16 && TotalArgumentCount > 6) enb16 = 1;
    // Six files fill the 12 streams exactly, so a seventh would need 14 and is refused here before
    // the loader is called.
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

// The checks run from the cheapest fact to the most detailed: the firmware's stream count, the
// count allowed by generation and keywords, the file list, the file each source names, and last
// the stream within that file. Later steps index arrays with values the earlier ones have bounded,
// so the order must be kept.
int kelvane3_playback_load_k3(int quals, int cn, int path, int card, const char *file, int s0,
                              int s1, int s2, int s3, int s4, int s5, int s6, int s7, int s8,
                              int s9, int s10, int s11) {
    constexpr int Q_STREAMS = pt_qual_index(kLoadK3Args, "streams");
    constexpr int Q_DIG = pt_qual_bit(kLoadK3Args, "dig");
    constexpr int Q_SMOOTH = pt_qual_bit(kLoadK3Args, "smooth-join");
    constexpr int Q_ENB16 = pt_qual_bit(kLoadK3Args, "enb16chan");
    constexpr int Q_ENB2 = pt_qual_bit(kLoadK3Args, "enb2chan");
    constexpr int Q_NO_RETRY = pt_qual_bit(kLoadK3Args, "no-retry");
    constexpr int Q_K4DIG = pt_qual_bit(kLoadK3Args, "kelvane4-dig");
    constexpr int Q_GLOB = pt_qual_bit(kLoadK3Args, "glob-reset");
    constexpr int Q_FILE1 = pt_qual_index(kLoadK3Args, "file1");
    // Catches a keyword added or removed between file1 and streams9, which would make the computed
    // indexes below read another keyword's value. It compares the two ends, so a swap in the
    // middle would still compile.
    static_assert(pt_qual_index(kLoadK3Args, "streams9") == Q_FILE1 + 17);
    int fw;
    if (!firmware_streams(cn, path, fw)) return -1;
    const int in_use = streams_in_use(cn, path, fw, (quals & Q_ENB16) != 0, (quals & Q_ENB2) != 0);
    if (in_use < 0) return -1;
    // Path, card and file name come before the sources, so what remains is the number of sources
    // typed.
    const int given = TotalArgumentCount - 3;
    if (!sources_fit(cn, given, in_use)) return -1;
    const auto src = source_list(given, {s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11});
    std::array<const char *, 11> files;
    const int nfiles = file_list(cn, quals, file, Q_FILE1, 2, files);
    if (nfiles < 0) return -1;
    std::array<int, 10> counts{};
    // The plain `streams` value is the default for all the files, and streamsK then replaces it
    // for file K. Zero means no count was given. Entry 0, the first file, can be set through
    // `streams` alone, as the loop that follows starts at 1.
    counts.fill((quals & (1 << Q_STREAMS)) ? Qualifier[Q_STREAMS].IntArg : 0);
    for (int k = 1; k <= 9; ++k) {
        const int q = Q_FILE1 + 2 * (k - 1) + 1;
        if (quals & (1 << q)) counts[std::size_t(k)] = Qualifier[q].IntArg;
    }
    // Must come before the loop below, which uses the source divided by 100 as an index into the
    // counts.
    if (!sources_in_files(cn, src, nfiles)) return -1;
    for (int s = 0; s < 16; ++s) {
        const int v = src[std::size_t(s)];
        // Besides skipping unused streams, this keeps a negative source from being split into a
        // file and a stream.
        if (v < 0) continue;
        const int f = v / 100, n = counts[std::size_t(f)];
        // The range within a file is tested when its count is known. With streams1 set to 4,
        // source 105 splits into file 1 and stream 5, and 5 is not below 4, so the load is
        // refused. With a count of 0 the question is left to the loader.
        if (n > 0 && v % 100 >= n) {
            sv_printf(cn,
                      "! ERROR: src=%d, requested stream %d => file_src=%d does not fit in %d "
                      "streams of file %d\n",
                      s, v, v % 100, n, f);
            return -1;
        }
    }
    // The two channel keywords reach the library as one flag. streams_in_use has already refused
    // enb16chan on Kelvane3 and the Mini, and enb2chan on Kelvane4, so the flag cannot stand for
    // the wrong one on those generations.
    const int rc = klv3_playback_load_k3_multi(
        path, card, files.data(), src.data(), counts.data(), (quals & Q_DIG) != 0,
        (quals & Q_SMOOTH) != 0, (quals & (Q_ENB16 | Q_ENB2)) != 0, (quals & Q_NO_RETRY) != 0,
        (quals & Q_K4DIG) != 0, (quals & Q_GLOB) != 0);
    if (rc < 0)
        sv_printf(cn, "! ERROR: klv3_playback_load_k3_multi returns err '%s'\n",
                  klv3_get_error_message());
    return rc;
}

// Follows the same sequence as load-k3, with one more leading argument for the card number inside
// the file. It has no stream counts per file, so the sources are checked against the number of
// files and then handed over.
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
    // The files are read with a step of 1, which holds as long as file1 to file9 stay next to one
    // another in the argument string.
    static_assert(pt_qual_index(kLoadDetArgs, "file9") == Q_FILE1 + 8);
    int fw;
    if (!firmware_streams(cn, path, fw)) return -1;
    const int in_use = streams_in_use(cn, path, fw, (quals & Q_ENB16) != 0, (quals & Q_ENB2) != 0);
    if (in_use < 0) return -1;
    // Path, card, file name and the card number within the file come before the sources, one more
    // than in load-k3.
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

// Reads the run flags and writes them back with bit 0 changed, so the other flags keep their
// values. Flags of 6 become 7 when playback is switched on and return to 6 when it is switched
// off.
int set_playback(int cn, int path, bool on) {
    const int flags = klv3_get_run_flags(path);
    // A negative value is an error code. Setting or clearing a bit in it would write nonsense
    // flags, so it has to be caught first.
    if (flags < 0) {
        sv_printf(cn, "! ERROR: Cannot read run flags: %s\n", klv3_get_error_message());
        return -1;
    }
    const int rc = klv3_set_run_flags(path, on ? flags | 1 : flags & ~1);
    if (rc < 0) return err_line(cn, "! ");
    return rc;
}

// What the generators from shapes share: the stream count, the memory,
// the image and the waveform.
struct GenImage {
    // Read from card 0. gen_start picks the stream count with its help, and gen_finish uses it to
    // decide whether the playback register needs changing.
    int gen = 0;
    int num_streams = 0;
    std::uint32_t nbytes = 0;
    // The number of rows in the memory, a row being one 16-bit word for each stream. It is also
    // the length of `wave`.
    long num_t = 0;
    // Allocated as 32-bit words and filled as 16-bit ones through words(). The word for row t and
    // stream s is at t * num_streams + s.
    std::vector<std::uint32_t> image;
    // One waveform in floating point, one value per row. When streams differ it is reused, being
    // filled and converted once for each stream.
    std::vector<double> wave;
    // The pointer goes stale when `image` is reassigned, as gen_finish does after the upload, so
    // fetch it again rather than keep it.
    std::uint16_t *words() { return klv3::words16(image).data(); }
};

// Stream count, memory and cleared buffers of `card`; false with the line
// printed and the code to return in `rc`.
bool gen_start(int cn, int path, int card, GenImage &g, int &rc) {
    // The generation comes from card 0 but the stream count and memory size come from `card`, so a
    // caller that accepts -1 must pass a real card number here.
    g.gen = klv3_get_generation(path, 0);
    const int fw = klv3_get_playback_nstreams(path, card);
    if (fw < 0) {
        sv_printf(cn, "! ERROR reading playback streams : %s\n", klv3_get_error_message());
        rc = fw;
        return false;
    }
    // These are the counts that streams_in_use gives when no channel keyword is present on the
    // Mini and Kelvane4: 1 for the Mini and 8 for 16-stream firmware. The row layout depends on
    // this number, so it must agree with the playback mode gen_finish selects.
    g.num_streams = g.gen == KelvaneGen3Mini ? 1 : fw == 16 ? 8 : fw;
    // Zero has to be refused as well as a negative count, because the row count below divides by
    // it.
    if (g.num_streams <= 0) {
        sv_printf(cn, "! ERROR: card %d reports no playback streams\n", card);
        rc = -1;
        return false;
    }
    KLV3_DMA_StatusBlock sb{};
    if (const int r = klv3_get_dma_status_block(path, card, &sb); r != 0) {
        sv_printf(cn, "! ERROR  klv3_get_dma_status_block returns %s\n", klv3_get_error_message());
        rc = r;
        return false;
    }
    g.nbytes = sb.stream_def[1].data_size;
    // Each row takes 2 bytes per stream. A memory of 1048576 bytes with 8 streams holds 1048576 /
    // 16 = 65536 rows. Bytes left over after the last whole row stay zero in the image.
    g.num_t = static_cast<long>(g.nbytes / (2u * static_cast<unsigned>(g.num_streams)));
    if (g.num_t < 1) {
        sv_printf(cn, "! ERROR: The playback memory of %u bytes holds no row of %d streams\n",
                  g.nbytes, g.num_streams);
        rc = -1;
        return false;
    }
    // The buffers can be as large as the playback memory, so running out is reported as an
    // ordinary failure of the command instead of an exception leaving the handler.
    try {
        // Rounds up to whole 32-bit words, so that uploading nbytes bytes stays inside the buffer:
        // 10 bytes need (10 + 3) / 4 = 3 words. Starting from zero also settles the content of
        // streams that later receive no waveform.
        g.image.assign((std::size_t{g.nbytes} + 3) / 4, 0);
        g.wave.assign(std::size_t(g.num_t), 0.0);
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! ERROR Can't malloc enough memory %d bytes\n", static_cast<int>(g.nbytes));
        rc = -1;
        return false;
    }
    return true;
}

// The waveform into every stream (stream < 0) or into one.
void gen_convert(GenImage &g, int stream, double top) {
    // Converts each row once and stores the word in the chosen columns. Columns of other streams
    // are left alone, which lets repeated calls with stream 0, 1, 2 and so on build up one image.
    std::uint16_t *w = g.words();
    const auto ns = static_cast<std::size_t>(g.num_streams);
    for (long t = 0; t < g.num_t; ++t) {
        const std::uint16_t v = klv3::genmod::word_of(g.wave[std::size_t(t)], top);
        for (std::size_t s = 0; s < ns; ++s)
            if (stream < 0 || std::size_t(stream) == s) w[std::size_t(t) * ns + s] = v;
    }
}

// Upload, the lower stream count on the newer generations, the count line
// and the playback run flag.
int gen_finish(int cn, int path, int card, GenImage &g, const std::string &count_line) {
    // The image is uploaded in full before the run flag is set, so playback is not switched on for
    // data that failed to load. Both buffers are released straight after the upload, whether it
    // worked or not.
    const int up = klv3_write_playback_data(path, card, g.image.data(), g.nbytes, 0);
    g.image = {};
    g.wave = {};
    if (up < 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        return up;
    }
    // Read ahead of the register change below, so a failed read leaves that register as it was.
    const int flags = klv3_get_run_flags(path);
    if (flags < 0) {
        sv_printf(cn, "! ERROR: Cannot read run flags: %s\n", klv3_get_error_message());
        return -1;
    }
    // gen_start laid the rows out for 8 streams where the firmware has 16, so the higher playback
    // setting has to be off. The clear and set masks change just those bits of the word and leave
    // its neighbours.
    if (g.gen == KelvaneGen3V7 || g.gen == KelvaneGen4)
        klv3::card::rmw_glob4_word(path, card, 4, klv3::card::higher_playback_clear(false),
                                   klv3::card::higher_playback_set(false));
    // Passed as an argument to "%s" so that a percent sign in the text would not be taken as a
    // format.
    sv_printf(cn, "%s", count_line.c_str());
    return klv3_set_run_flags(path, flags | 1);
}

// A linked event-shape module of doubles, copied into `copy` (the table
// reads the copy: another process may cut the module short meanwhile).
bool link_shapes(int cn, const std::string &name, ko::module::ModuleLink &link,
                 std::vector<double> &copy, klv3::genmod::ShapeTable &t) {
    // The link belongs to the caller and is released when the caller's object goes. On success `t`
    // points into `copy`, so the caller must keep `copy` alive and unresized for as long as it
    // uses the table.
    if (!link.link(name.c_str())) {
        sv_printf(cn, "! Cannot link to data module %s\n", name.c_str());
        return false;
    }
    std::string why;
    const auto view = ko::module::view_module(link.mod(), name, &why);
    if (!view) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    // Type 4 is the module type for doubles. Another element type would make the byte count of the
    // copy below wrong, and a three-dimensional module has no single set of rows to choose from.
    if (view->type != 4 || view->three_d) {
        sv_printf(cn, "! ERROR: Event shape module %s does not hold rows of doubles\n",
                  name.c_str());
        return false;
    }
    // Sized from the shape in the view, and the same size sets how many bytes are read, so the two
    // cannot disagree.
    copy.resize(static_cast<std::size_t>(view->nx * view->ny));
    why = view->read(view->data_offset, copy.data(),
                     static_cast<std::int64_t>(copy.size() * sizeof(double)));
    // The read returns an empty text on success and the reason otherwise. The table is filled in
    // after this test, so a failed read does not leave it pointing at partial data.
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    t.data = copy.data();
    t.num_x = static_cast<int>(view->nx);
    t.num_y = static_cast<int>(view->ny);
    return true;
}

} // namespace

int kelvane3_playback_enable(int, int cn, int path) {
    return set_playback(cn, path, true);
}
int kelvane3_playback_disable(int, int cn, int path) {
    return set_playback(cn, path, false);
}

// Approximates a normal distribution by adding twelve uniform values between -0.5 and 0.5. Each
// has a variance of 1/12, so the sum has a variance of 1 and needs no further scaling than `sdev`.
// The result stays within 6 `sdev` of the mean.
double kelvane3_simulate_noise(double mean, double sdev) {
    double total = 0.0;
    // The divisor is the RAND_MAX of glibc. On a platform with a smaller RAND_MAX the quotient
    // would not reach 1 and the noise would be shifted below the mean.
    for (int i = 0; i < 12; ++i) total += std::rand() / 2147483647.0 - 0.5;
    return mean + sdev * total;
}

// Translates the keywords into a request and hands it over with two helpers: the noise function
// above and a report object tied to this client's session.
int kelvane3_playback_generate(int quals, int cn, int path, int card) {
    constexpr int Q_LONG = pt_qual_bit(kGenerateArgs, "long-reset");
    constexpr int Q_LONG_I = pt_qual_index(kGenerateArgs, "long-reset");
    constexpr int Q_INC = pt_qual_bit(kGenerateArgs, "inc-reset");
    constexpr int Q_RAMP = pt_qual_bit(kGenerateArgs, "ramp");
    constexpr int Q_ENB16 = pt_qual_bit(kGenerateArgs, "enb16chan");
    constexpr int Q_NO_RETRY = pt_qual_bit(kGenerateArgs, "no-retry");
    constexpr int Q_SIMPLE32 = pt_qual_bit(kGenerateArgs, "simple32");
    using klv3::playback::TestPattern;
    klv3::playback::TestPatternRequest r;
    // simple32 takes precedence when ramp is given as well, and the detector pattern is used when
    // neither is.
    r.pattern = (quals & Q_SIMPLE32) ? TestPattern::counter32
                : (quals & Q_RAMP)   ? TestPattern::ramps
                                     : TestPattern::detector;
    // The bit tells whether the keyword was given and the index finds its value. Without the
    // keyword the request keeps its own default.
    if (quals & Q_LONG) r.long_reset = Qualifier[Q_LONG_I].IntArg;
    r.inc_reset = quals & Q_INC;
    r.enb16chan = quals & Q_ENB16;
    r.no_retry = quals & Q_NO_RETRY;
    return klv3::playback::generate_test_pattern(path, card, r, kelvane3_simulate_noise,
                                                 ko::session_report(cn));
}

namespace {

using namespace klv3::genmod;

// These constants are of two kinds. Q_CAL, Q_SIMPLE, Q_UNUSED and Q_SAME are ready-made bits to
// test against `quals`. The others are indexes into Qualifier, because their keywords carry a
// value, and need 1 << index before they can be tested. Mixing the two compiles without complaint
// and tests the wrong keyword.
constexpr int Q_CAL = pt_qual_bit(kGenModuleArgs, "cal");
constexpr int Q_SIMPLE = pt_qual_bit(kGenModuleArgs, "simple");
constexpr int Q_HGT_SEP = pt_qual_index(kGenModuleArgs, "hgt-sep");
constexpr int Q_UNUSED
= pt_qual_bit(kGenModuleArgs, "unused");
constexpr int Q_SAME = pt_qual_bit(kGenModuleArgs, "same-width");
constexpr int Q_MIN_SEP = pt_qual_index(kGenModuleArgs, "min-sep");
constexpr int Q_FINE = pt_qual_index(kGenModuleArgs, "calc-fine");
constexpr int Q_WIDTH = pt_qual_index(kGenModuleArgs, "calc-width");
constexpr int Q_MAX_SCALE = pt_qual_index(kGenModuleArgs, "hs-max-scale");
constexpr int Q_NUM_HGT = pt_qual_index(kGenModuleArgs, "hs-num-hgt");
constexpr int Q_VARY = pt_qual_index(kGenModuleArgs, "hs-vary-2nd");
constexpr int Q_DIFF = pt_qual_index(kGenModuleArgs, "diff-streams");
constexpr int Q_FINE_SEP = pt_qual_index(kGenModuleArgs, "fine-sep");

// Calculated events: the shape table holds at most this many variations.
constexpr long long kMaxCalcVariations = 512;
// Event height scales beyond this are refused: the waveform words would
// not be numbers the playback memory can hold.
constexpr double kMaxHeightScale = 1e6;
// The longest name of an event-shape module, with its stream suffix.
constexpr std::size_t kMaxShapeModuleName = 100;
// Varying the second event's height needs this many permutations at least.
constexpr int kMinVary2ndPerms = 3;
// Full scale of a waveform value in the 16-bit playback words.
constexpr double kWaveTop = 65536.0;

// The pattern and its counts and scales from the keywords, with the number
// of streams that get different waveforms; false after an error line.
bool read_generate_settings(int quals, int cn, Settings &s, int &num_different) {
    // These helpers take an index, not a bit, so they must not be used with Q_CAL, Q_SIMPLE,
    // Q_UNUSED or Q_SAME. The value helpers return the default when the keyword is absent.
    auto given = [&](int index) { return (quals & (1 << index)) != 0; };
    auto ival = [&](int index, int dflt) { return given(index) ? Qualifier[index].IntArg : dflt; };
    auto dval = [&](int index, double dflt) {
        return given(index) ? Qualifier[index].DoubleArg : dflt;
    };
    // not a field: qualifier bits counted
    const int patterns = std::popcount(
        static_cast<unsigned>(quals & (Q_CAL | Q_SIMPLE | (1 << Q_HGT_SEP) | Q_UNUSED)));
    // Both `cal simple` and `simple hgt-sep 10` count two bits and are refused. No pattern keyword
    // at all is fine and selects ReferencePlusPilup below.
    if (patterns > 1) {
        sv_printf(cn, "! ERROR: Please specify at most one pattern type\n");
        return false;
    }
    if (quals & Q_UNUSED) {
        sv_printf(cn, "! ERROR: pattern unused (ScanRate) is not available\n");
        return false;
    }
    s.type = (quals & Q_CAL)      ? Pattern::Calibrate
             : (quals & Q_SIMPLE) ? Pattern::ThreeEvents
             : given(Q_HGT_SEP)   ? Pattern::HeightSep
                                  : Pattern::ReferencePlusPilup;
    s.same_width = (quals & Q_SAME) != 0;
    s.simple_min_sep = ival(Q_MIN_SEP, 0);
    // Either keyword alone switches to calculated events and the other count falls back to 1, so
    // calc-fine 8 by itself means 8 x 1 variations. No event-shape module is read in this mode.
    s.calc_events = given(Q_FINE) || given(Q_WIDTH);
    s.nfine_calc = ival(Q_FINE, 1);
    s.nwid_calc = ival(Q_WIDTH, 1);
    s.hs_max_scale = dval(Q_MAX_SCALE, 1.0);
    // The fallback of 1 keeps this count valid for the patterns that do not use it, so the check
    // below can run for every pattern alike.
    s.hs_num_sep = ival(Q_HGT_SEP, 1);
    s.hs_num_hgt = ival(Q_NUM_HGT, 100);
    // The negative default means that the second event's height is not varied, since
    // count_vary_2nd_perms tests for a value above 0.
    s.hs_vary_2nd = dval(Q_VARY, -1.0);
    s.hs_nfine_sep = ival(Q_FINE_SEP, 1);
    num_different = ival(Q_DIFF, 1);
    // These counts size loops and tables, and two of them divide the memory in
    // count_vary_2nd_perms, so zero cannot be let through. The defaults all pass, which means a
    // failure here comes from a value the user typed.
    const std::pair<const char *, int> counts[] = {
        {"hgt-sep", s.hs_num_sep},   {"hs-num-hgt", s.hs_num_hgt}, {"fine-sep", s.hs_nfine_sep},
        {"calc-fine", s.nfine_calc}, {"calc-width", s.nwid_calc},  {"diff-streams", num_different}};
    for (const auto &[key, v] : counts)
        if (v < 1) {
            sv_printf(cn, "! ERROR: %s must be 1 or more, not %d\n", key, v);
            return false;
        }
    // Scales of the event heights: finite, or the waveform words are not
    // numbers.
    const std::pair<const char *, double> scales[] = {{"hs-max-scale", s.hs_max_scale},
                                                      {"hs-vary-2nd", s.hs_vary_2nd}};
    // The finite test is needed besides the limit, because a comparison with NaN is false and NaN
    // would slip past the limit alone.
    for (const auto &[key, v] : scales)
        if (!std::isfinite(v) || std::fabs(v) > kMaxHeightScale) {
            sv_printf(cn, "! ERROR: %s must be a finite number within -1e6..1e6, not %g\n", key, v);
            return false;
        }
    // Multiplied as long long because two large int counts would overflow: 65536 x 65536 does not
    // fit in 32 bits and could wrap to a small product that passes.
    if (s.calc_events && static_cast<long long>(s.nfine_calc) * s.nwid_calc > kMaxCalcVariations) {
        sv_printf(cn, "! ERROR: Total number of fine x width variations = %d x %d must be < %d\n",
                  s.nfine_calc, s.nwid_calc, static_cast<int>(kMaxCalcVariations));
        return false;
    }
    return true;
}

// The event-shape module of waveform k: the name given when every stream
// gets the same waveform, else the name with a two-digit suffix (after an
// underscore unless the name ends in one).
std::string shape_module_name(const std::string &base, int k, int num_different) {
    // Base "evt" with k = 3 gives "evt_03", and base "evt_" gives the same name. With a single
    // waveform the name is used unchanged, without a suffix.
    if (num_different <= 1) return base;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, base.ends_with("_") ? "%02d" : "_%02d", k);
    return base + suffix;
}

// For the height/separation pattern, how many times the pattern repeats in
// the playback memory (each repeat varies the second event's height):
// false after an error line when too few for a varied second height.
bool count_vary_2nd_perms(int cn, const Settings &s, const GenImage &g, int &num_perm_vary_2nd) {
    // Zero is what module_waveform receives for the other patterns.
    num_perm_vary_2nd = 0;
    if (s.type != Pattern::HeightSep) return true;
    // In double: the product of the counts may pass 64 bits; the quotient
    // is at most num_t.
    num_perm_vary_2nd = static_cast<int>(
        double(g.num_t) / (double(base_separation(s)) * s.hs_num_sep * s.hs_num_hgt));
    // Too few passes matter when the second height is to be varied, because each pass is one step
    // of that variation. Without hs-vary-2nd even a count of 0 is accepted and the pattern covers
    // part of the range.
    if (s.hs_vary_2nd > 0 && num_perm_vary_2nd < kMinVary2ndPerms) {
        sv_printf(cn,
                  "! ERROR: With num_t=%d, base_separation=%d,num_sep=%d, num_hgt=%d => "
                  "num_perm_vary_2nd=%d. Suggest reduce num_sep or num_hgt\n",
                  static_cast<int>(g.num_t), base_separation(s), s.hs_num_sep, s.hs_num_hgt,
                  num_perm_vary_2nd);
        return false;
    }
    return true;
}

// Waveform k from its shapes (calculated, or from its event-shape module)
// into its stream, or every stream when all are the same; false after an
// error line.
bool generate_waveform(int cn, const Settings &s, GenImage &g, const std::string &base, int k,
                       int num_different, int num_perm_vary_2nd) {
    // The buffer still holds the previous waveform when streams differ, and without the clearing
    // its events could remain in this one.
    std::fill(g.wave.begin(), g.wave.end(), 0.0);
    // The link, the copy and the table live to the end of the function because module_waveform
    // still reads the table, which points into the copy.
    ko::module::ModuleLink link;
    std::vector<double> shape_copy;
    ShapeTable table;
    Shapes shapes;
    std::vector<std::string> info;
    // Calculated shapes need no module, so the table stays empty in this case.
    if (s.calc_events) {
        shapes = calculated_shapes(s);
    } else {
        if (!link_shapes(cn, shape_module_name(base, k, num_different), link, shape_copy, table))
            return false;
        std::string error;
        const bool ok = choose_shapes(table, s.type, shapes, error, info);
        // Printed before the result is tested, so the user sees the notes on the shapes even when
        // the choice fails. Clearing the list afterwards keeps the same lines from appearing again
        // after module_waveform adds its own.
        for (const auto &l : info) sv_printf(cn, "%s", l.c_str());
        info.clear();
        if (!ok) {
            sv_printf(cn, "%s", error.c_str());
            return false;
        }
    }
    module_waveform(g.wave, s, shapes, table, num_perm_vary_2nd, info);
    for (const auto &l : info) sv_printf(cn, "%s", l.c_str());
    // With several waveforms each goes into the stream of its own number. Asking for 3 on 8
    // streams fills streams 0 to 2 and leaves 3 to 7 at zero from the cleared image. A single
    // waveform is copied into every stream.
    gen_convert(g, num_different > 1 ? k : -1, kWaveTop);
    return true;
}

} // namespace

// Works in three stages: check the keywords and names, build the image in memory, then upload it.
// An error in the first two returns before gen_finish, so the playback memory and the run flags
// are left unchanged.
int kelvane3_playback_generate_module(int quals, int cn, int path, int card, const char *mname) {
    Settings s;
    int num_different = 1;
    if (!read_generate_settings(quals, cn, s, num_different)) return -1;
    const std::string base = mname ? mname : "";
    // Tests the name of the last waveform, which has the longest suffix, so the earlier names fit
    // as well. Calculated events read no module and skip the test.
    if (!s.calc_events &&
        shape_module_name(base, std::max(0, num_different - 1), num_different).size() >
            kMaxShapeModuleName) {
        sv_printf(cn, "! ERROR: Module name %s is too long with its suffix (100 characters)\n",
                  base.c_str());
        return -1;
    }
    GenImage g;
    int rc = 0;
    if (!gen_start(cn, path, card, g, rc)) return rc;
    // This has to wait for gen_start, which finds out the stream count. Without it gen_convert
    // would find no column for the extra waveforms and drop them silently.
    if (num_different > g.num_streams) {
        sv_printf(cn, "! ERROR: Requested %d differetn streams but hardware only supports %d\n",
                  num_different, g.num_streams);
        return -1;
    }
    int num_perm_vary_2nd = 0;
    if (!count_vary_2nd_perms(cn, s, g, num_perm_vary_2nd)) return -1;
    // All waveforms go into the one image, and the upload follows when the last is done.
    for (int k = 0; k < num_different; ++k)
        if (!generate_waveform(cn, s, g, base, k, num_different, num_perm_vary_2nd)) return -1;
    return gen_finish(cn, path, card, g, "# Generated 0, 0 Resets\n");
}

int kelvane3_playback_generate_module_rate(int, int cn, int path, int card, const char *mname) {
    GenImage g;
    int rc = 0;
    if (!gen_start(cn, path, card, g, rc)) return rc;
    ko::module::ModuleLink link;
    std::vector<double> shape_copy;
    klv3::genmod::ShapeTable table;
    const std::string name = mname ? mname : "";
    if (!link_shapes(cn, name, link, shape_copy, table)) return -1;
    // Row 5 is looked at first, so the table needs at least 6 rows, and the two-value minimum
    // applies to whichever row is used.
    if (table.num_x < 2 || table.num_y < 6) {
        sv_printf(cn, "! ERROR: Event shape module %s has no row 5 of 2 values or more\n",
                  name.c_str());
        return -1;
    }
    // Row 5 is preferred, row 0 is the fallback when row 5 has height zero, and -1 means that
    // neither holds an event.
    const int row = table.height(5) != 0.0 ? 5 : table.height(0) != 0.0 ? 0 : -1;
    if (row < 0) {
        sv_printf(cn, "! Cannot find and event shapes with height > 0\n");
        return -1;
    }
    klv3::genmod::rate_waveform(g.wave, table, row);
    gen_convert(g, -1, kWaveTop);
    return gen_finish(cn, path, card, g, "# Generated 0, 0 Resets\n");
}

namespace {

// The two counts must match the hgt-sep and hs-num-hgt values the pattern was generated with,
// because the analysis uses them to tell which height and separation a stretch of samples belongs
// to.
constexpr char kAnalyseArgs[] = "%d %s num-sep %d num-hgt %d = %d";

// Links to the result modules, dropped when the analysis ends (the modules
// stay in shared memory).
struct ResultLinks {
    // Entries may be null when a module could not be made, which is why the destructor tests them.
    // The struct must not be copied, or the same heads would be unlinked twice.
    std::vector<mh_com *> heads;
    ~ResultLinks() {
        for (mh_com *h : heads)
            if (h) munlink(h);
    }
};

// The generated pattern repeats every kPermSamples samples: one height and
// separation each, separations counting fastest.
constexpr long kPermSamples = 512;
// The trigger marks counted: OTD, CFD and trigger C, at these bits above a
// stream's base bit.
constexpr int kNumMarks = 3;
// The order fixes the mark index used throughout the analysis and must match the suffix lists
// "_otd", "_cfd" and "_trig_c" in make_modules and write_modules. The values skip 4, the bit
// between CFD and trigger C.
constexpr unsigned kMarkBits[kNumMarks] = {1u, 2u, 8u};
// Kelvane3 scope streams 1..5 hold channels 0..4 (stream 0 is not a
// channel's).
constexpr int kGen3ScopeChannels = 5;
// The separation at which a mark's average count has risen to this is the
// summary's value.
constexpr double kRisingLevel = 1.5;
// The longest result module name, with the longest suffix.
constexpr std::size_t kMaxResultName = 119;

// One `kelvane3 playback analyse-gen`: for every channel in the scope
// capture of a generated height/separation pattern, the average count of
// each trigger mark per height and separation, and per height the
// separation where each count rises.
class PlaybackAnalysis {
  public:
    PlaybackAnalysis(int cn, int path) : cn_(cn), path_(path) {}

    // Each step: false after an error line.
    bool read_options(int quals, const char *root);
    // Must run before make_modules, which sizes the results by the channel count read here.
    bool read_path();
    bool make_modules();
    bool count_marks();
    // Reads the averages left by count_marks, so it has to follow it and come before
    // write_modules.
    void summarise();
    // Writes the counts, marks and summary into their modules; false after
    // an error line.
    bool write_modules();

  private:
    // The results are counted here and written into the modules at the
    // end, through the module access calls: another process may truncate
    // a module at any time.
    std::int32_t *num_at(int hgt, int sep) {
        // Heights run fastest, as in the module made with heights along x and separations along y.
        // With 100 heights, separation 2 and height 5 are at 2 * 100 + 5 = 205. The cast comes
        // first so that the product is not formed in int.
        return &num_data_[static_cast<std::size_t>(sep) * num_hgts_ + hgt];
    }
    double *mark_at(int m, int hgt, int sep, int chan) {
        // Index order from slowest to fastest is channel, separation, height. For a fixed channel
        // and height, neighbouring separations are num_hgts_ apart, which is the stride summarise
        // passes on.
        return &marks_data_[m]
                           [(static_cast<std::size_t>(chan) * num_seps_ + sep) * num_hgts_ + hgt];
    }
    double *summary_at(int hgt, int chan, int m) {
        // Here the mark is the slowest index and the channel takes the middle place, matching the
        // x, y and t sizes given to app_mkmod3d for the summary.
        return &summary_data_[(static_cast<std::size_t>(m) * num_chan_ + chan) * num_hgts_ + hgt];
    }
    bool write_module(void *mod, const std::string &suffix, const void *data, std::size_t count,
                      int es);
    bool count_channel(int card, int k, int chan);
    void average_channel(int chan);

    int cn_, path_;
    int num_seps_ = 0, num_hgts_ = 0;
    std::string root_;
    int num_chan_ = 0, num_cards_ = 0, per_card_ = 0, inc_ = 0, gen_ = 0;
    KLV3ScopeModule *scope_ = nullptr;
    // The capture counted, copied out of the module card by card.
    klv3::ScopeCapture capture_;
    // Holds the modules linked until the analysis object is destroyed. The module pointers below
    // are usable for that long, so the results must be written before then.
    ResultLinks links_;
    void *num_ = nullptr;
    void *marks_[kNumMarks] = {};
    void *summary_ = nullptr;
    std::vector<std::int32_t> num_data_;
    // Holds sums of marks while a channel is counted and averages per repeat once average_channel
    // has run for it.
    std::vector<double> marks_data_[kNumMarks];
    std::vector<double> summary_data_;
    std::int32_t num_t_ = 0;
};

bool PlaybackAnalysis::read_options(int quals, const char *root) {
    constexpr int Q_SEP = pt_qual_index(kAnalyseArgs, "num-sep");
    constexpr int Q_HGT = pt_qual_index(kAnalyseArgs, "num-hgt");
    num_seps_ = (quals & (1 << Q_SEP)) ? Qualifier[Q_SEP].IntArg : 20;
    num_hgts_ = (quals & (1 << Q_HGT)) ? Qualifier[Q_HGT].IntArg : 100;
    // Both counts are used as divisors and moduli in count_channel, so zero would be a division by
    // zero.
    if (num_seps_ < 1 || num_hgts_ < 1) {
        sv_printf(cn_, "! ERROR: num-sep (%d) and num-hgt (%d) must be 1 or more\n", num_seps_,
                  num_hgts_);
        return false;
    }
    root_ = root ? root : "";
    // "_sep_summary" is the longest suffix with 12 characters, so the root may have up to 119 - 12
    // = 107.
    if (root_.size() + std::strlen("_sep_summary") > kMaxResultName) {
        sv_printf(cn_,
                  "! ERROR: Root module name %s is too long for its suffixes (120 characters)\n",
                  root_.c_str());
        return false;
    }
    return true;
}

bool PlaybackAnalysis::read_path() {
    // A result below 1 covers both a library error and a path without channels.
    num_chan_ = klv3_get_num_chan(path_);
    if (num_chan_ < 1) {
        sv_printf(cn_, "! ERROR: Cannot read num_chan from path %d, %s\n", path_,
                  klv3_get_error_message());
        return false;
    }
    num_cards_ = klv3_get_num_cards(path_);
    per_card_ = klv3_get_chans_per_card(path_);
    scope_ = klv3_scope_get_module(path_);
    if (!scope_) {
        sv_printf(cn_, "! ERROR: Path %d has no scope data module to analyse\n", path_);
        return false;
    }
    inc_ = klv3_scope_mod_get_inc(scope_);
    gen_ = klv3_get_generation(path_, 0);
    return true;
}

// "_num" counts the repeats of each height and separation; "_otd", "_cfd"
// and "_trig_c" the marks per channel; "_sep_summary" the rising
// separations.
bool PlaybackAnalysis::make_modules() {
    auto name = [&](const char *suffix) { return root_ + suffix; };
    mh_com *h = nullptr;
    num_ = app_mkmod_head(cn_, name("_num").c_str(), num_hgts_, num_seps_, "Signal Level",
                          "Separation", 0, &h);
    // The head is recorded before the result is tested, so a module that was made but could not be
    // cleared is still unlinked when the analysis ends. The same order is kept for the other
    // modules below.
    links_.heads.push_back(h);
    if (!num_ || !ko::calib::clear_or_stop(cn_, num_)) return false;
    const char *suffixes[kNumMarks] = {"_otd", "_cfd", "_trig_c"};
    for (int m = 0; m < kNumMarks; ++m) {
        h = nullptr;
        marks_[m] = app_mkmod3d(cn_, name(suffixes[m]).c_str(), num_hgts_, num_seps_, num_chan_,
                                "Signal Level", "Separation", "Chan", nullptr, 2, &h);
        links_.heads.push_back(h);
        if (!marks_[m] || !ko::calib::clear_or_stop(cn_, marks_[m])) return false;
    }
    h = nullptr;
    summary_ = app_mkmod3d(cn_, name("_sep_summary").c_str(), num_hgts_, num_chan_, kNumMarks,
                           "Signal Level", "Chan", "OTD/CFD/TrigC", nullptr, 2, &h);
    links_.heads.push_back(h);
    if (!summary_ || !ko::calib::clear_or_stop(cn_, summary_)) return false;
    // The in-memory results get the same sizes as the modules, and write_module compares the
    // totals at the end. They start at zero because the marks and repeats are added up in place.
    const std::size_t plane = static_cast<std::size_t>(num_hgts_) * num_seps_;
    num_data_.assign(plane, 0);
    for (auto &v : marks_data_) v.assign(plane * num_chan_, 0.0);
    summary_data_.assign(static_cast<std::size_t>(num_hgts_) * num_chan_ * kNumMarks, 0.0);
    return true;
}

// Each step runs while `why` is still empty, so the first failure is the one reported and nothing
// is written after it.
bool PlaybackAnalysis::write_module(void *mod, const std::string &suffix, const void *data,
                                    std::size_t count, int es) {
    const std::string name = root_ + suffix;
    ko::datamod::ModuleShape shape;
    // The shape is read again because the module has been open to other processes during the whole
    // count. Writing with the old sizes could run past the end of a module that has since been
    // replaced or cut.
    std::string why = ko::datamod::read_shape(mod, name, shape);
    if (why.empty() &&
        (shape.es != es || static_cast<std::size_t>(shape.nx * shape.ny * shape.nt) != count))
        why = "module '" + name + "' changed its shape or type while it was filled";
    if (why.empty())
        why = ko::datamod::write_span(mod, shape.data_offset, data,
                                      static_cast<std::int64_t>(count) * es);
    if (why.empty()) return true;
    sv_printf(cn_, "! ERROR: %s\n", why.c_str());
    return false;
}

// The element sizes 4 and 8 are those of int32_t and double and must agree with the module types
// chosen in make_modules. Writing stops at the first failure, which leaves the modules already
// written in place.
bool PlaybackAnalysis::write_modules() {
    if (!write_module(num_, "_num", num_data_.data(), num_data_.size(), 4)) return false;
    const char *suffixes[kNumMarks] = {"_otd", "_cfd", "_trig_c"};
    for (int m = 0; m < kNumMarks; ++m)
        if (!write_module(marks_[m], suffixes[m], marks_data_[m].data(), marks_data_[m].size(), 8))
            return false;
    return write_module(summary_, "_sep_summary", summary_data_.data(), summary_data_.size(), 8);
}

bool PlaybackAnalysis::count_marks() {
    num_t_ = klv3_scope_mod_get_num_t(scope_);
    capture_.renew();
    // Kelvane3 can offer at most 5 channels per card through its scope streams, so a larger number
    // of channels per card is cut to that.
    const int limit = gen_ == KelvaneGen3 ? std::min(per_card_, kGen3ScopeChannels) : per_card_;
    // Counts on from card to card. With 8 channels taken per card, channel 0 of card 1 is channel
    // 8 of the path.
    int chan = 0;
    // The guard covers the whole loop over cards and channels. It is asked at the start whether
    // reading may begin, and its finish() gives the final verdict, so a count that ran to the end
    // can still be reported as failed.
    ko::calib::ScopeGuard guard(cn_, scope_);
    if (!guard.ok()) return false;
    for (int card = 0; card < num_cards_; ++card)
        for (int k = 0; k < limit; ++k, ++chan)
            if (!count_channel(card, k, chan)) return false;
    return guard.finish();
}

// Channel k of the card (chan of the path): false when stopped.
bool PlaybackAnalysis::count_channel(int card, int k, int chan) {
    sv_printf(cn_, "# Card=%d, Chan of card=%d => Chan=%d\n", card, k, chan);
    // The last card may have more channels than the path uses. The result arrays are sized by
    // num_chan_, so counting these would write past their end.
    if (chan >= num_chan_) {
        sv_printf(cn_, "# Chan=%d is beyond the path's %d channels: skipped\n", chan, num_chan_);
        return true;
    }
    // The card's capture, copied out of the module in the shape counted.
    if (const std::string why = capture_.stream(scope_, card, 0) ? capture_.fits(num_t_, inc_)
                                                                 : klv3_get_error_message();
        !why.empty()) {
        // Reached when the card's data could not be copied, with the library's text, or when the
        // copy does not fit the sample count and step read earlier. The loops below index with
        // both numbers and depend on this test.
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return false;
    }
    int bit = 0;
    const std::uint16_t *dig = nullptr;
    const int stream = gen_ == KelvaneGen3 ? k + 1 : k;
    // Yields the stream's base bit within the digital words and the pointer to them. A stream
    // without digital marks is not an error: its results stay at zero and the analysis moves on.
    if (capture_.details(scope_, card, stream, nullptr, &bit, &dig) == Klv3ScopeStream_Error ||
        !dig) {
        sv_printf(cn_, "# Card=%d, stream=%d has no digital marks: skipped\n", card, stream);
        return true;
    }
    // The mark bits are shifted to the stream's place in the word. With a base bit of 4 the masks
    // are 0x10, 0x20 and 0x80.
    std::uint16_t masks[kNumMarks];
    // not a field: a mask of scope data
    for (int m = 0; m < kNumMarks; ++m) masks[m] = static_cast<std::uint16_t>(kMarkBits[m] << bit);
    // Runs over whole patterns of 512 samples and leaves out an incomplete one at the end. A
    // capture of 1000 samples gives one pattern, since the second would need 1024.
    for (long perm = 0; (perm + 1) * kPermSamples <= num_t_; ++perm) {
        // A whole scope memory takes a while: ^C, or the client has gone.
        if (sv_should_stop()) {
            sv_printf(cn_, "! ERROR: Analysis stopped at card %d, chan %d\n", card, chan);
            return false;
        }
        int rises[kNumMarks] = {};
        // Starting from zero for each pattern means that a mark already set at the first sample
        // counts as a rise.
        std::uint16_t prev = 0;
        for (long i = perm * kPermSamples; i < (perm + 1) * kPermSamples; ++i) {
            // Samples of one stream are inc_ words apart. A mark counts where its bit is set and
            // was clear one sample earlier, so a mark lasting several samples counts once.
            const std::uint16_t v = dig[std::size_t(i) * std::size_t(inc_)];
            for (int m = 0; m < kNumMarks; ++m)
                if ((v & masks[m]) && !(prev & masks[m])) ++rises[m];
            prev = v;
        }
        // With 20 separations and 100 heights, pattern 45 is separation 5 of height 2. Pattern
        // 2045 is also separation 5, and its height is 102 % 100 = 2, so it is added to the same
        // cell as a second repeat.
        const int sep = static_cast<int>(perm % num_seps_);
        const int hgt = static_cast<int>((perm / num_seps_) % num_hgts_);
        // The repeats are counted once, on the first channel.
        if (chan == 0) ++*num_at(hgt, sep);
        for (int m = 0; m < kNumMarks; ++m) *mark_at(m, hgt, sep, chan) += rises[m];
    }
    // Each channel must be averaged exactly once, after its last pattern, because the division is
    // done in place.
    average_channel(chan);
    return true;
}

// Turns the sums into averages per repeat. A cell with no repeats is left alone, which avoids
// dividing by zero and happens when the capture is too short to reach every height and separation.
void PlaybackAnalysis::average_channel(int chan) {
    for (int hgt = 0; hgt < num_hgts_; ++hgt)
        for (int sep = 0; sep < num_seps_; ++sep)
            if (const int n = *num_at(hgt, sep); n != 0)
                for (int m = 0; m < kNumMarks; ++m) *mark_at(m, hgt, sep, chan) /= n;
}

// Hands over one curve at a time: it starts at separation 0 and has num_seps_ values spaced
// num_hgts_ apart, following the layout of mark_at. The level of 1.5 lies halfway between an
// average of one mark per repeat and an average of two.
void PlaybackAnalysis::summarise() {
    for (int c = 0; c < num_chan_; ++c)
        for (int hgt = 0; hgt < num_hgts_; ++hgt)
            for (int m = 0; m < kNumMarks; ++m)
                *summary_at(hgt, c, m) = kelvane3_playback_analyse_find_rising(
                    mark_at(m, hgt, 0, c), kRisingLevel, num_seps_, num_hgts_);
}

} // namespace

// The steps depend on one another in this order and the chain stops at the first that fails. The
// modules are made and cleared before counting starts, so a stopped analysis leaves them without
// results. The links are dropped on return, after the writing.
int kelvane3_analyse_generate_module(int quals, int cn, int path, const char *root_mname) {
    PlaybackAnalysis analysis(cn, path);
    if (!analysis.read_options(quals, root_mname) || !analysis.read_path() ||
        !analysis.make_modules() || !analysis.count_marks())
        return -1;
    analysis.summarise();
    return analysis.write_modules() ? 0 : -1;
}

int kelvane3_playback_generate_high_rate(int, int cn, int path, int card, int period) {
    // A warning and not a refusal: the pattern is still generated and played with the period asked
    // for.
    if (period < 12)
        sv_printf(cn,
                  "# WARNING: period %d < 12 will over run the FIFO in the energy calculation "
                  "block\n",
                  period);
    GenImage g;
    int rc = 0;
    // A negative card takes its stream count and memory size from card 0, while gen_finish below
    // still receives the card as it was given.
    if (!gen_start(cn, path, card < 0 ? 0 : card, g, rc)) return rc;
    int events = 0, resets = 0;
    klv3::genmod::high_rate_waveform(
        g.wave, period, [] { return ::random(); }, events, resets);
    gen_convert(g, -1, 65535.0);
    char line[96];
    // The two counts are filled in by high_rate_waveform, so the line can be put together only
    // after that call.
    std::snprintf(line, sizeof line, "# Generated %d, events with %d resets \n", events, resets);
    return gen_finish(cn, path, card, g, line);
}

// clang-format off
PARSE_TREE kelvane3_playback_tree[] = {
    PT_COMMAND("load-k2", "Load Kelvane2 scope file into playback data from file", "Path/Card (-1 copies to all cards)/Filename for stream 0 and 1/Filename for streams 2&3 for Virtex-7 onwards/Filename for streams 4&5 for Virtex-7 onwards/Filename for streams 6&7 for Virtex-7 onwards/Filename for streams 8&9 for Virtex-7 onwards and switches to 16 chan playback/Filename for streams 10&11/Filename for streams 12&13/Filename for streams 14&15/Load a ramp test pattern/scale data x4/byte swap/Reverse odd and even streams (0&1), (2&3).../When playback file is shorter than memory, search for similar level to smooth join. DO NOT USE with XTK sub/Extract and Code Global reset from bit 14/Disable Retry on TX fail", kLoadK2Args, kelvane3_playback_load_k2),
    PT_COMMAND("load-k3", "Load Kelvane3 scope file into playback data from file", "Path/Card (-1 copies to all cards)/Filename/Scope file stream for playback 0/Scope file stream for Playback 1/Scope file stream for Playback 2/Scope file stream for Playback 3/Scope file stream for Playback 4/Scope file stream for Playback 5/Scope file stream for Playback 6/Scope file stream for Playback 7/Scope file stream for Playback 8/Scope file stream for Playback 9/Scope file stream for Playback 10/Scope file stream for Playback 11/Specify number of streams in file (default for all files when more than 1)/Stream 0 is digital (reset)/When playback file is shorter than memory, search for similar level to smooth join. DO NOT USE with XTK sub/Enable 16 channels for Kelvane4/Enable 2 channel for Kelvane3Mini/Disable Retry on TX fail/Scope mode recorded with Kelvane4 digital/Kelvane4 digital with Global reset/Second file name accessed using streams 100..109/Override number of streams in file1/Filename2 accessed using streams 200..209/Override number of streams in file2/Filename3 accessed using streams 300..309/Override number of streams in file3/Filename4 accessed using streams 400..409/Override number of streams in file4/Filename5 accessed using streams 500..509/Override number of streams in file5/Filename6 accessed using streams 600..609/Override number of streams in file6/Filename7 accessed using streams 700..709/Override number of streams in file7/Filename8 accessed using streams 800..809/Override number of streams in file8/Filename9 accessed using streams 900..909/Override number of streams in file9/", kLoadK3Args, kelvane3_playback_load_k3),
    PT_COMMAND("load-detfile", "Load Kelvane3 scope file into playback data from file", "Path/Card (-1 copies to all cards or uses multi-card detfile)/Filename/Card number within detfile -1 to use hardware card number/Scope file stream for playback 0/Scope file stream for Playback 1/Scope file stream for Playback 2/Scope file stream for Playback 3/Scope file stream for Playback 4/Scope file stream for Playback 5/Scope file stream for Playback 6/Scope file stream for Playback 7/Scope file stream for Playback 8/Scope file stream for Playback 9/Scope file stream for Playback 10/Scope file stream for Playback 11/Stream 0 is digital (reset)/When playback file is shorter than memory, search for similar level to smooth join. DO NOT USE with XTK sub/Enable 16 channels for Kelvane4/Enable 2 channel for Kelvane3Mini/Disable Retry on TX fail/Scope mode recorded with Kelvane4 digital/Kelvane4 digital with Global reset/Second file name accessed using streams 100..109/Filename2 accessed using streams 200..209/Filename3 accessed using streams 300..309/Filename4 accessed using streams 400..409/Filename5 accessed using streams 500..509/Filename6 accessed using streams 600..609/Filename7 accessed using streams 700..709/Filename8 accessed using streams 800..809/Filename9 accessed using streams 900..909/", kLoadDetArgs, kelvane3_playback_load_detfile),
    PT_COMMAND("enable", "Enable Playback", "path", kPathArgs, kelvane3_playback_enable),
    PT_COMMAND("disable", "Disable Playback", "path", kPathArgs, kelvane3_playback_disable),
    PT_COMMAND("generate", "Generate Kelvane3 playback test data potentially with events, resets and leakage ramp", "Path/Card/Create over size resets with long reset down to -1* this value/Inc reset length on each reset/Simple digital ramps/Enable 16 channel for KELVANE4/Disable retry on error/Simple 32 bit ramp", kGenerateArgs, kelvane3_playback_generate),
    PT_COMMAND("generate-module", "Generate Kelvane3 playback from real event shape module", "Path/Card/Module name for event shape/Create calibration data/3 event test 2 reference plus 1 middle/Create 2 events of finely varying size - specify number of separations to use/Scan Rate from 1 to 2 MHz/In simple case with variable width or fine, use the same width or fine for all 3 events/Minimum separation in simple mode (default estimates from maximum width)/Calculate event rather than reading from module with specified number of fine posistion/Calculate event shape with specified number of widths/Maximum height scaling for hgt-sep mode/Number of heights to test (hgt-sep mode)/Use the remaininbg permuations to vary the height of the 2nd event (default no, typical 0.1)/Create different data using <mname>_<00..n-1> into each playback stream/Vary separation in fractions of a sample by interpolation/", kGenModuleArgs, kelvane3_playback_generate_module),
    PT_COMMAND("generate-module-rate", "Generate Kelvane3 playback from real event shape module with varying rate", "Path/Card/Module name for event shape", "%d %d %s   = %d", kelvane3_playback_generate_module_rate),
    PT_COMMAND("analyse-gen-mod", "Analyse scope mode of generate-module ...hgt-sep mode", "Path/Root Module name/Number of separations to test, (default 20)/Number of Heights (default 100)", kAnalyseArgs, kelvane3_analyse_generate_module),
    PT_COMMAND("generate-high-rate", "Generate idealised high rate Kelvane3 playback with fixed rate", "Path/Card/Event period in cycles", "%d %d %d   = %d", kelvane3_playback_generate_high_rate),
    PT_COMMAND("generate-sub-frames", "Generate Kelvane3 playback from real event shape module for sub-frame testing", "Path/Card/Module name for event shape/Root Module name for generated data for checking/Minimum Event Height ADUs (default 100)/Maximum Event Height ADUs (default 400)/stream to stream Event Height difference (typically 0.1)/Make sinusoidal variation, specified cycles per time stamp period (typically 1.0)/Number of sub-frames (default 100)/Divide from time stamp to sub frame number (default 100)/Minimum event separation for linear separations (default 200+9*stream)/Maximum Separation for linear separations (default 400+39*stream)/Rand separation to this average rate (Hz)/Number of overall (top level) time frames => calculates cycles/Force quantised heights/Output events at fixed user time stamp/Apply the time stamp sync on on playback stream 0 (and use for all streams)/Used with random arrival times to force a minimum gap so pileup does not occur/Override cycles (otherwise fit to use all playback memory)/Modulate Rate around rand rate (speified depth 0..1.0)/Width of reset in cycles (default 10)/", kPlaybackGenSubFramesArgs, kelvane3_playback_generate_module_sf),
    PT_COMMAND("check-sub-frames", "Compare MCA and scalar contents with module generated from generate-sub-frames", "Path/Card/Root Module name for generated data for checking/First Channle to test/Last Channel to test/Limit number of time frames to test/Check MCA/Check Scalars (default both)", kPlaybackCheckSubFramesArgs, kelvane3_playback_check_module_sf),
    PT_COMMAND("check-sf-scalars", "Check random access read of scalars with sub frames, with and without DTC. Use with sensible data in memory", "Path/Number of frames (default 1)", kPlaybackCheckSfReadArgs, kelvane3_pb_check_sf_scalar_read),
    PT_COMMAND("check-sf-mca", "Check random access read of MCA with sub frames, with and without DTC. Use with sensible data in memory", "Path/Number of frames (default 1)", kPlaybackCheckSfReadArgs, kelvane3_pb_check_sf_mca_read),
    PT_COMMAND("generate-lib", "Generate playback data from library", "Path/Card (-1 for all cards)/Generate sub time frame marker trigger on specified channel/Sub frame markers at fixed period (in clock cycles)/Number of fixed period sub-frame markers to fit in memory or full frame/Sub-frames from dividing time stamp, divisor/Sub-frame from divisor from number of Sub-frames to fit in memory of full frame/Length of full-frame in cycles/Marker Width (default 1 cycle)/Height scales linearly wiht t or sub-frame in sub-frame mode/Average height (default 200.0)/Fixed event period in cycles/Channel for full-frame markers/Full frame marker width/Gap from last sf sync to ff sync/Gap from ff sync to first sf sync/Gap from start to first full frame sync/Generate a limitted number of frames rather than all memory/Reset slew time in cycle (default 20)/Omit Last Full Sync/Generate data with 2000-3000 cycle spearation for calibration/Shorter total 10 cycle edge/Vary Rate linearly with time/Vary Rate as triangle up and down with time/Minimum event separation in cycles (default 25)/Maximum event Separation, lowest rate/", kPlaybackGenLibArgs, kelvane3_playback_gen_lib),
    PT_END,
};
// clang-format on
