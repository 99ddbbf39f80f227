// The engineer's rows of `kelvane3 dma`: the card processor's DMA streams
// and descriptors, raw global and channel registers, MDIO to the 10G PHY,
// timing status A, the revision, the inter-packet gap and the Ethernet
// monitor registers.

#include "koserver/klv3cmd/dma/diag_cmds.h"

#include "calib/common/calib_common.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_mdio.h"
#include "klv3/card/kelvane3_raw_regs.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/dma/kelvane3_dma_check.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "koserver/klv3cmd/common/keywords.h"
#include "lang/arg_check.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ko::klv3cmd::Choice;
using ko::klv3cmd::choose;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// Pairs a command line keyword with a stream number. These tables are kept apart from any
// signature, and group() turns them into the bit-to-stream form that choose() works on.
struct NamedStream {
    std::string_view name;
    int stream;
};

// Stream keywords and the card processor's stream numbers.
constexpr NamedStream kPatternStreams[] = {
    {"direct", 0},  {"playback", 1},     {"scope0", 2},       {"scope1", 3},
    {"scalers", 4}, {"dram_to_teng", 6}, {"teng_to_dram", 7},
};
// The keywords here are spelled with dashes, while kPatternStreams uses underscores. The spelling
// has to match the signatures these tables are used with, because group() looks each name up
// there.
constexpr NamedStream kStreams[] = {
    {"playback", 1},     {"scope0", 2},       {"scope1", 3},    {"scalers", 4},
    {"dram-to-teng", 6}, {"teng-to-dram", 7}, {"hist-list", 8}, {"hist-frames", 5},
};
// The six streams of the descriptor status walk.
constexpr NamedStream kDescStreams[] = {
    {"playback", 1}, {"scope0", 2},       {"scope1", 3},
    {"scalers", 4},  {"dram-to-teng", 6}, {"teng-to-dram", 7},
};

// Runs wholly at compile time: each keyword is looked up in the signature Sig and replaced by its
// qualifier bit. A bit has meaning only for the signature it came from, so commands sharing one
// stream list still need a table each, and a table must be used only with its own command's quals.
template <const char *Sig, std::size_t N>
consteval std::array<Choice, N> group(const NamedStream (&streams)[N]) {
    std::array<Choice, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = {pt_qual_bit(Sig, streams[i].name), streams[i].stream};
    return out;
}

// The two commands using kPatternStreams fall back to stream 0 when choose() refuses the line.
// Those using the tables from kPrintDescStreams on go through one_stream() and stop instead.
constexpr auto kTestPatStreams = group<kKlv3BuildTestPatArgs>(kPatternStreams);
constexpr auto kPrintDataStreams = group<kKlv3PrintDataArgs>(kPatternStreams);
constexpr auto kPrintDescStreams = group<kKlv3PrintDescArgs>(kStreams);
constexpr auto kReadStatusStreams = group<kKlv3ReadStatusArgs>(kStreams);
constexpr auto kStatusBlockStreams = group<kKlv3ReadStatusBlockArgs>(kStreams);
constexpr auto kCheckDescStreams = group<kKlv3CheckDescArgs>(kStreams);
constexpr auto kDescStatusStreams = group<kKlv3GetDescStatusArgs>(kDescStreams);

// The reset keywords and their stream mask bits.
constexpr Choice kResetBits[] = {
    {pt_qual_bit(kKlv3DmaResetArgs, "playback"), 1 << 1},
    {pt_qual_bit(kKlv3DmaResetArgs, "scope0"), 1 << 2},
    {pt_qual_bit(kKlv3DmaResetArgs, "scope1"), 1 << 3},
    {pt_qual_bit(kKlv3DmaResetArgs, "scalers"), 1 << 4},
    {pt_qual_bit(kKlv3DmaResetArgs, "hist-to-dram"), 1 << 5},
    {pt_qual_bit(kKlv3DmaResetArgs, "dram-to-teng"), 1 << 6},
    {pt_qual_bit(kKlv3DmaResetArgs, "teng-to-dram"), 1 << 7},
};
// Bits 1 to 7, which is the sum of the seven reset keywords: 2+4+8+16+32+64+128 = 254 = 0xfe. Bit
// 0 is left out, and no keyword sets it either.
constexpr std::uint32_t kAllStreams = 0xfe;

constexpr const char *kTP = kKlv3BuildTestPatArgs;
constexpr int TP_INC32 = pt_qual_bit(kTP, "inc32");
constexpr int TP_INC8 = pt_qual_bit(kTP, "inc8");
constexpr int TP_SLIDE = pt_qual_bit(kTP, "slide");
constexpr int TP_INTERLEAVE = pt_qual_bit(kTP, "interleave");

constexpr int PD_ONE_COL = pt_qual_bit(kKlv3PrintDataArgs, "one-col");
constexpr int PD_DECIMAL = pt_qual_bit(kKlv3PrintDataArgs, "decimal");
constexpr int PS_DECIMAL = pt_qual_bit(kKlv3PrintScopeArgs, "decimal");
constexpr int RG_BUS_CLOCK = pt_qual_bit(kKlv3ReadGlobRegArgs, "bus-clock");
constexpr int WG_BUS_CLOCK = pt_qual_bit(kKlv3WriteGlobRegArgs, "bus-clock");
constexpr int RC_REGION = pt_qual_bit(kKlv3ReadChanRegArgs, "region");
// An index, not a bit: it selects the Qualifier entry that holds the integer typed with the
// keyword, while RC_REGION only tells whether the keyword was given.
constexpr int kRcRegionQual = pt_qual_index(kKlv3ReadChanRegArgs, "region");
constexpr int CD_CIRC = pt_qual_bit(kKlv3CheckDescArgs, "circ");
constexpr int ES_RESET_COUNTS = pt_qual_bit(kKlv3EthernetStatusArgs, "reset-counts");

// Bit 20, well above the largest accepted offset of 16383 (0x3fff), so it can be OR-ed onto an
// offset without touching the offset's own bits.
constexpr std::uint32_t kBusClockBlock = 0x100000;
constexpr int kGlobalBlockWords = 16384;
constexpr int kMaxRegion = 13;
constexpr int kMaxRegionReads = 64;
// Bounds reads made without the region qualifier: offset and count together must stay within words
// 0..63.
constexpr int kRegisterWords = 64;

// The one stream of a group, or -1 after the message.
template <std::size_t N> int one_stream(int cn, int quals, const std::array<Choice, N> &g) {
    int stream = -1;
    // A false from choose() and a stream still at the -1 it started from end in the same message.
    // Callers therefore only test for a negative result and return without printing anything more.
    if (!choose(quals, g, -1, stream) || stream < 0) {
        sv_printf(cn, "! Please specify 1 and only 1 DMA stream\n");
        return -1;
    }
    return stream;
}

// Prints the library's message and hands the code back unchanged, so that a command can report and
// leave in one return statement.
int fail(int cn, int rc) {
    sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
    return rc;
}

// The card and the offset as typed, in the line's terms: the card one of
// the system's (a write names every card with a negative one), the offset in the
// global block (the bus clock block is chosen by its qualifier, never by a
// bit of the offset the line gave).  A path the library refuses is left
// to it.
bool typed_glob_reg_fits(int cn, int path, int card, int offset, bool every_card) {
    const int ncards = klv3_get_num_cards(path);
    // With 2 cards, card 2 is refused for reads and writes alike, and card -1 passes only when
    // every_card is set. If the card count is below 1 this test is skipped, but the offset is
    // still checked.
    if (ncards >= 1 && (card >= ncards || (card < 0 && !every_card))) {
        sv_printf(cn, "! ERROR: card %d is outside 0..%d%s\n", card, ncards - 1,
                  every_card ? " (below 0 for all)" : "");
        return false;
    }
    if (offset >= 0 && offset < kGlobalBlockWords) return true;
    sv_printf(cn, "! ERROR: offset %d is outside 0..%d\n", offset, kGlobalBlockWords - 1);
    return false;
}

// Asks for the generation of card 0 and takes the answer for the whole path. It selects between
// the klv3_ and klv4_ register calls and turns away options that this generation does not support.
bool is_kelvane3(int path) {
    return klv3_get_generation(path, 0) == KelvaneGen3;
}

} // namespace

// Keywords add up, so several streams can be reset in one call: playback with scalers gives 0x02 |
// 0x10 = 0x12. With no keyword at all the mask becomes kAllStreams.
int kelvane3_dma_reset(int quals, int cn, int path, int card) {
    std::uint32_t mask = 0;
    for (const Choice &c : kResetBits)
        if (quals & c.bit) mask |= static_cast<std::uint32_t>(c.value);
    if (mask == 0) mask = kAllStreams;
    const int rc = klv3_dma_reset(path, card, mask);
    return rc != 0 ? fail(cn, rc) : 0;
}

int kelvane3_dma_build_test_pat(int quals, int cn, int path, int card, int address, int num_val,
                                int start_val) {
    int stream = 0;
    // A refusal by choose() is not an error here; the stream is set back to 0, the direct one, and
    // the command goes on.
    if (!choose(quals, kTestPatStreams, 0, stream)) stream = 0;
    // The pattern keywords taken together: exactly one of them, else inc32.
    const int pattern = quals & (TP_INC32 | TP_INC8 | TP_SLIDE | TP_INTERLEAVE);
    // Stays 0 for inc32. The comparisons below look at the whole masked set rather than single
    // bits, so slide together with inc8 matches none of them and also sends 0.
    std::uint32_t options = 0;
    if (pattern == TP_SLIDE) {
        options = 2;
        if (start_val == 0) start_val = 1; // a sliding 0 would stay 0
    } else if (pattern == TP_INTERLEAVE) {
        options = 3;
    } else if (pattern == TP_INC8) {
        options = 1;
    }
    // The signed arguments travel as 32-bit patterns, so a start_val of -1 is sent as 0xFFFFFFFF.
    const KLV3_DMA_MsgTestPat msg{static_cast<std::uint32_t>(address),
                                  static_cast<std::uint32_t>(num_val),
                                  static_cast<std::uint32_t>(start_val), options};
    const int rc = klv3_dma_build_test_pat(path, card, stream, &msg);
    return rc != 0 ? fail(cn, rc) : 0;
}

int kelvane3_dma_print_data(int quals, int cn, int path, int card, int offset, int num_bytes) {
    int stream = 0;
    if (!choose(quals, kPrintDataStreams, 0, stream)) stream = 0;
    // Bit 0 asks for one column and bit 1 for decimal, so giving both keywords sends 3. This
    // function gets back only a return code, not the data.
    std::uint32_t options = 0;
    if (quals & PD_ONE_COL) options |= 1;
    if (quals & PD_DECIMAL) options |= 2;
    const KLV3_DMA_MsgPrint msg{static_cast<std::uint32_t>(offset),
                                static_cast<std::uint32_t>(num_bytes), options};
    const int rc = klv3_dma_print_data(path, card, stream, &msg);
    return rc != 0 ? fail(cn, rc) : 0;
}

int kelvane3_dma_print_scope_data(int quals, int cn, int path, int card, int offset,
                                  int num_bytes) {
    // There is no stream to choose here, as the library has a call of its own for scope data.
    // Decimal keeps the value 2 it has in kelvane3_dma_print_data.
    const KLV3_DMA_MsgPrint msg{static_cast<std::uint32_t>(offset),
                                static_cast<std::uint32_t>(num_bytes),
                                (quals & PS_DECIMAL) ? 2u : 0u};
    const int rc = klv3_dma_print_scope_data(path, card, &msg);
    return rc != 0 ? fail(cn, rc) : 0;
}

// There is no default stream: a line without exactly one usable stream keyword returns -1 before
// the card is addressed.
int kelvane3_dma_print_desc(int quals, int cn, int path, int card, int first, int num) {
    const int stream = one_stream(cn, quals, kPrintDescStreams);
    if (stream < 0) return -1;
    const KLV3_DMA_MsgPrintDesc msg{static_cast<std::uint32_t>(first),
                                    static_cast<std::uint32_t>(num), 0};
    const int rc = klv3_dma_print_desc(path, card, stream, &msg);
    return rc != 0 ? fail(cn, rc) : 0;
}

int kelvane3_dma_read_status(int quals, int cn, int path, int card) {
    const int stream = one_stream(cn, quals, kReadStatusStreams);
    if (stream < 0) return -1;
    // The call takes a mask, not a stream number: scalers, stream 4, is passed as 0x10. The result
    // serves as both status and error code, with negative values treated as errors.
    const int rc = klv3_dma_read_status(path, card, 1u << stream);
    if (rc < 0) sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
    sv_printf(cn, "# Status = %08X\n", static_cast<unsigned>(rc));
    return rc;
}

int kelvane3_dma_read_status_block(int quals, int cn, int path, int card) {
    const int stream = one_stream(cn, quals, kStatusBlockStreams);
    if (stream < 0) return -1;
    // The block covers the card's streams together; it is fetched whole and one record is printed
    // from it.
    KLV3_DMA_StatusBlock block{};
    const int rc = klv3_get_dma_status_block(path, card, &block);
    if (rc != 0) return fail(cn, rc);
    // The keyword table goes up to stream 8, while stream_def is indexed only below
    // KLV3_DMA_NUM_STREAMS. This test must stay ahead of the indexing that follows.
    if (stream >= KLV3_DMA_NUM_STREAMS) {
        sv_printf(cn, "! ERROR: stream %d has no record in this status block\n", stream);
        return -1;
    }
    const DMAStream &s = block.stream_def[stream];
    // The two casts give the format exactly the types that %x and %d expect, whatever the width of
    // each field. A value with its top bit set therefore shows as negative in the decimal column.
    const auto u = [](auto v) { return static_cast<unsigned>(v); };
    const auto d = [](auto v) { return static_cast<int>(v); };
    sv_printf(cn, "# Stream %d statusblock:\n", stream);
    sv_printf(cn, "# state          : 0x%x       = %d\n", u(s.state), d(s.state));
    sv_printf(cn, "# base address   : 0x%08x = %d\n", u(s.base_addr), d(s.base_addr));
    sv_printf(cn, "# is_tx          : 0x%x       = %d\n", u(s.is_tx), d(s.is_tx));
    sv_printf(cn, "# desc           : 0x%08x = %d\n", u(s.desc), d(s.desc));
    sv_printf(cn, "# num_desc       : 0x%08x = %d\n", u(s.num_desc), d(s.num_desc));
    sv_printf(cn, "# data_start     : 0x%08x = %d\n", u(s.data_start), d(s.data_start));
    sv_printf(cn, "# data_size      : 0x%08x = %d\n", u(s.data_size), d(s.data_size));
    sv_printf(cn, "# max_block_bytes: 0x%08x = %d\n", u(s.max_block_bytes), d(s.max_block_bytes));
    sv_printf(cn, "# defined_desc   : 0x%08x = %d\n", u(s.defined_desc), d(s.defined_desc));
    return rc;
}

// The register's value is itself the command's result. It is printed in hex and as a signed
// number, so 0xFFFFFFFF shows as -1.
int kelvane3_read_glob_reg(int quals, int cn, int path, int card, int offset) {
    std::uint32_t v = 0;
    if (!typed_glob_reg_fits(cn, path, card, offset, false)) return -1;
    int rc;
    if (is_kelvane3(path)) {
        rc = klv3_read_glob_reg(path, card, offset, 1, &v);
    } else {
        // The bus-clock keyword takes effect only in this branch. Offset 0x10 with the keyword
        // becomes 0x100010; the earlier range check guarantees that bit 20 was clear.
        const auto off =
            static_cast<std::uint32_t>(offset) | ((quals & RG_BUS_CLOCK) ? kBusClockBlock : 0u);
        rc = klv4_read_glob_reg(path, card, static_cast<int>(off), 1, &v);
    }
    if (rc != 0) return fail(cn, rc);
    sv_printf(cn, "# rc=%d, Reg=0x%08X=%d\n", rc, v, static_cast<int>(v));
    return static_cast<int>(v);
}

// Follows the same path as the read, except that a negative card is let through to address every
// card. The value printed and returned is the one given, not one read back from the register.
int kelvane3_write_glob_reg(int quals, int cn, int path, int card, int offset, int value) {
    const auto v = static_cast<std::uint32_t>(value);
    if (!typed_glob_reg_fits(cn, path, card, offset, true)) return -1;
    int rc;
    if (is_kelvane3(path)) {
        rc = klv3_write_glob_reg(path, card, offset, 1, &v);
    } else {
        const auto off =
            static_cast<std::uint32_t>(offset) | ((quals & WG_BUS_CLOCK) ? kBusClockBlock : 0u);
        rc = klv4_write_glob_reg(path, card, static_cast<int>(off), 1, &v);
    }
    if (rc != 0) return fail(cn, rc);
    sv_printf(cn, "# rc=%d, Reg=0x%08X=%d\n", rc, v, value);
    return value;
}

int kelvane3_read_chan_reg(int quals, int cn, int path, int chan, int offset, int count) {
    const int n = klv3_get_num_chan(path);
    if (n < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    if (chan >= n) {
        sv_printf(cn, "! ERROR: Chan should be 0..%d, not %d\n", n - 1, chan);
        return -1;
    }
    // A negative channel means all of them: with 8 channels the walk runs 0..7. A channel of 0 or
    // more gives a walk of one.
    const int first = chan < 0 ? 0 : chan, last = chan < 0 ? n - 1 : chan;
    sv_printf(cn, "# Num_chan=%d, first=%d, last=%d\n", n, first, last);
    // Must come before the range checks and the sizing of the buffer, both of which rely on a
    // count of at least 1.
    if (count < 1) count = 1;
    int region = 0;
    if (quals & RC_REGION) {
        // The entry is read only after the qualifier bit has shown that the keyword was given.
        // Without it region stays 0 and the stricter offset check below applies instead.
        region = Qualifier[kRcRegionQual].IntArg;
        if (region < 0 || region > kMaxRegion) {
            sv_printf(cn, "! ERROR: Expected region in range 0...%d, not %d\n", kMaxRegion, region);
            return -1;
        }
        if (count > kMaxRegionReads) {
            sv_printf(cn, "! ERROR: number of reads limited to %d, not %d\n", kMaxRegionReads,
                      count);
            return -1;
        }
    } else if (offset < 0 || offset > kRegisterWords - 1 || count > kRegisterWords - offset) {
        // The count is compared with 64 - offset instead of adding the two, so a huge count cannot
        // overflow; offset is already known to be 0..63 by then. Offset 60 with count 4 passes,
        // with count 5 it ends here.
        sv_printf(cn, "! ERROR in address offset range first=%d, num=%d, max=%d\n", offset, count,
                  kRegisterWords - 1);
        return -1;
    }
    std::string head = "# Chan ";
    for (int i = 0; i < count; ++i) {
        char b[16];
        // Summed in 64 bits because an offset given with a region has no upper bound here, and
        // offset + i could pass the largest int. The width of 8 lines the headings up with the
        // %08X columns.
        std::snprintf(b, sizeof b, " %8lld", static_cast<long long>(offset) + i);
        head += b;
    }
    sv_printf(cn, "%s\n", head.c_str());
    // One buffer serves every channel in turn. Both checks above hold count to 64 at most.
    std::vector<std::uint32_t> words(static_cast<std::size_t>(count));
    for (int c = first; c <= last; ++c) {
        // The first channel that fails ends the whole command; lines of earlier channels have
        // already been printed.
        if (klv3_read_reg(path, c, region, offset, count, words.data()) != 0) {
            sv_printf(cn, "! ERROR: Cannot read registers from offset=%d, num=%d, path %d, %s\n",
                      offset, count, path, klv3_get_error_message());
            return -1;
        }
        char start[32];
        std::snprintf(start, sizeof start, "#   %d ", c);
        std::string line = start;
        for (std::uint32_t w : words) {
            char b[16];
            std::snprintf(b, sizeof b, " %08X", w);
            line += b;
        }
        sv_printf(cn, "%s\n", line.c_str());
    }
    return 0;
}

int kelvane3_mdio_set_conn(int, int cn, int path, int card, int value) {
    const int rc = klv3_mdio_set_connection(path, card, value);
    if (rc != 0)
        sv_printf(cn, "! ERROR: Cannot set mdio connection type: %s\n", klv3_get_error_message());
    return rc;
}

// Returns the library's code, not the register. The value reaches the user only through the
// printed line, where port 0, device 1, address 10 appears as "Phy 0 1.000A".
int kelvane3_read_mdio_reg(int, int cn, int path, int card, int port, int device, int address) {
    std::uint32_t v = 0;
    const int rc = klv3_mdio_read(path, card, port, device, address, &v);
    if (rc != 0) {
        sv_printf(cn, "! ERROR reading MDIO register: %s\n", klv3_get_error_message());
        return rc;
    }
    sv_printf(cn, "# Phy %d %d.%04X=%04X\n", port, device, address, v);
    return rc;
}

int kelvane3_write_mdio_reg(int, int cn, int path, int card, int port, int device, int address,
                            int data) {
    const int rc = klv3_mdio_write(path, card, port, device, address, data);
    if (rc != 0) sv_printf(cn, "! ERROR writing MDIO register: %s\n", klv3_get_error_message());
    return rc;
}

int kelvane3_read_time_stat_a(int, int cn, int path, int card, int repeat) {
    // Once when the count is not given.
    if (OptionalArgumentCount < 1) repeat = 1;
    for (int i = 0; i < repeat; ++i) {
        // Polled before each read, so a long repeat can be broken off; the command then returns
        // -1.
        if (ko::calib::stopped(cn)) return -1;
        std::uint32_t v = 0;
        const int rc = klv3_get_glob_time_statA(path, card, &v);
        if (rc != 0) {
            sv_printf(cn, "! ERROR reading timing status A:%s\n", klv3_get_error_message());
            return rc;
        }
        sv_printf(cn, "# Time status A=%08X\n", v);
    }
    return 0;
}

// The two forms differ in their result: with circ the counts are only printed and success returns
// 0, while the plain form returns the number of good descriptors.
int kelvane3_dma_check_desc(int quals, int cn, int path, int card) {
    const int stream = one_stream(cn, quals, kCheckDescStreams);
    if (stream < 0) return -1;
    if (quals & CD_CIRC) {
        if (is_kelvane3(path)) {
            sv_printf(cn, "! Circular option not supported on KELVANE3\n");
            return -1;
        }
        std::uint64_t completed = 0, last = 0, desc_frame = 0;
        std::uint32_t dma_status = 0, desc_status = 0;
        // The count comes back as a signed 64-bit number, so that a negative value can carry an
        // error code.
        const std::int64_t good = klv3m_dma_check_desc(path, card, stream, &completed, &last,
                                                       &dma_status, &desc_status, &desc_frame);
        if (good < 0) return fail(cn, static_cast<int>(good));
        sv_printf(cn,
                  "# Good Descriptors=%ld, completed=%lu, last frame=%lu, dma status=0x%08X, "
                  "desc_status=0x%08X, descriptor frame=%lu\n",
                  static_cast<long>(good), static_cast<unsigned long>(completed),
                  static_cast<unsigned long>(last), dma_status, desc_status,
                  static_cast<unsigned long>(desc_frame));
        return 0;
    }
    const KLV3_DMA_MsgCheckDesc msg{0, 0, 0};
    std::uint32_t completed = 0, last = 0, status = 0;
    const int rc = klv3_dma_check_desc(path, card, stream, &msg, &completed, &last, &status);
    if (rc < 0) sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
    // On this generation the summary line is left out, and the result goes back only as the return
    // value.
    if (!is_kelvane3(path))
        sv_printf(cn,
                  "# Good descriptors = %d, total compeleted=%u, last_frame=%u, "
                  "last_status=0x%08X\n",
                  rc, completed, last, status);
    return rc;
}

int kelvane3_dma_get_desc_status(int quals, int cn, int path, int card, int first, int num) {
    const int stream = one_stream(cn, quals, kDescStatusStreams);
    if (stream < 0) return -1;
    if (is_kelvane3(path)) {
        sv_printf(cn, "! ERROR: Not suported on KELVANE3\n");
        return -1;
    }
    KLV3_DMA_StatusBlock block{};
    // The block is read even when num is given, but a failure then only prints a message and the
    // walk still goes ahead.
    const bool have_block = klv3_get_dma_status_block(path, card, &block) == 0;
    if (!have_block) sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
    if (num < 1) {
        // The count comes from the block: without it there is none.
        if (!have_block) return -1;
        // Counts from first to the end of the stream's descriptors: 100 descriptors with first 90
        // leaves 10. A first at or past the end leaves nothing to show, which counts as success.
        num = static_cast<int>(block.stream_def[stream].num_desc) - first;
        if (num < 1) return 0;
    }
    long total = 0;
    for (int i = 0; i < num; ++i) {
        if (ko::calib::stopped(cn)) return -1;
        // The descriptor number as the card takes it, summed in 64 bits.
        const KLV3_DMA_MsgGetDescStatus msg{
            static_cast<std::uint32_t>(static_cast<long long>(first) + i)};
        std::uint32_t status = 0;
        const int rc = klv3_dma_get_desc_status(path, card, stream, &msg, &status);
        if (rc < 0) {
            sv_printf(cn, "# ERROR reading status: %s : %d\n", klv3_get_error_message(), rc);
            return rc;
        }
        // The low 23 bits of the status are the byte count: 0x00801000 gives 0x1000, or 4096
        // bytes. The bits above are shown only in the hex column.
        const int bytes = static_cast<int>(status & 0x7fffff);
        total += bytes;
        sv_printf(cn, "# %d : Status=%08X, bytes=%d, total=%d\n", i, status, bytes,
                  static_cast<int>(total));
    }
    return 0;
}

int kelvane3_get_revision(int, int cn, int path) {
    const int rev = klv3_get_revision(path);
    if (rev < 0) {
        sv_printf(cn, "! ERROR reading reviosn: %s\n", klv3_get_error_message());
        return rev;
    }
    const auto r = static_cast<unsigned>(rev);
    // The word splits into 8, 12 and 12 bits: 0x02003015 prints Det=2, Major=3, Minor=21. Negative
    // values have already left as errors, so the top bit is clear here.
    sv_printf(cn, "# Revision = 0x%08X => Det=%d, Major=%d, Minor=%d\n", r, r >> 24,
              r >> 12 & 0xfff, r & 0xfff);
    return rev;
}

int kelvane3_set_inter_packet_gap(int, int cn, int path, int card, int gap) {
    klv3::card::Word v;
    // If the gap cannot be packed into its field, the command ends before anything is written to
    // the card.
    if (!klv3::fields::pack("set-int-pack-gap", v, {{klv3::fields::kFemIntPktGap, gap}})) {
        sv_printf(cn, "! ERROR setting interpacket gap: %s\n", klv3_get_error_message());
        return -1;
    }
    // Writes register 13 whole, from the word pack() filled. Its present contents are not read
    // first, unlike register 15 in the Ethernet status command.
    const int rc = klv3_write_rdma_reg(path, card, 13, 1, &v);
    if (rc != 0) sv_printf(cn, "! ERROR setting interpacket gap: %s\n", klv3_get_error_message());
    return rc;
}

int kelvane3_dma_read_ethernet_status(int quals, int cn, int path, int card) {
    const int n = klv3_get_num_cards(path);
    if (n < 0) {
        sv_printf(cn, "! ERROR reading number of cards : %s\n", klv3_get_error_message());
        return n;
    }
    if (card >= 0 && !arg_in_range(cn, "card", card, 0, n - 1)) return -1;
    // A negative card walks all cards. The first error on any card ends the walk, after the
    // earlier cards have been printed and, if asked, reset.
    const int first = card < 0 ? 0 : card, last = card < 0 ? n - 1 : card;
    for (int c = first; c <= last; ++c) {
        std::uint32_t mon[6] = {};
        // Reads six registers starting at 24, so mon[i] is register 24 + i and the SOF and EOF
        // counts come from 28 and 29.
        int rc = klv3_read_rdma_reg(path, c, 24, 6, mon);
        if (rc != 0) {
            sv_printf(cn, "! ERROR reading rdma monitor registers : %s\n",
                      klv3_get_error_message());
            return rc;
        }
        sv_printf(cn, "# Card %d: mon_reg_0=0x%08X, TX XGMII SOF=%d, TX XGMII EOF=%d\n", c, mon[0],
                  static_cast<int>(mon[4]), static_cast<int>(mon[5]));
        // The three flags are single bits of the first word, 9, 8 and 0: a value of 0x301 shows
        // all three as 1.
        sv_printf(cn, "# ....... ResetDone      = %d\n", static_cast<int>(mon[0] >> 9 & 1));
        sv_printf(cn, "# ....... SignalDetect   = %d\n", static_cast<int>(mon[0] >> 8 & 1));
        sv_printf(cn, "# ....... PCS Block Lock = %d\n", static_cast<int>(mon[0] & 1));
        // Without the keyword the command only reads. With it, the counts printed above are those
        // from before the reset.
        if (!(quals & ES_RESET_COUNTS)) continue;
        klv3::card::Word old;
        // Read once, ahead of the pulse: both writes are built from this same word. The second
        // write leaves the reset bit at 0, whatever it was when read.
        rc = klv3::card::read_rdma_words(path, c, 15, 1, &old);
        if (rc != 0) {
            sv_printf(cn, "! ERROR reading rdma register 15 : %s\n", klv3_get_error_message());
            return rc;
        }
        // A pulse of the frame counter's reset, the other bits as read.
        for (int on : {1, 0}) {
            const auto v = klv3::card::set_in(old, klv3::fields::kFemCtlFrameReset, on);
            rc = klv3_write_rdma_reg(path, c, 15, 1, &v);
            if (rc != 0) {
                sv_printf(cn, "! ERROR writing rdma register 15 : %s\n", klv3_get_error_message());
                return rc;
            }
        }
    }
    return 0;
}
