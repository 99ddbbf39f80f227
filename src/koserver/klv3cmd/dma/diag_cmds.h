/*
 * Pairs an argument string with a handler for the diagnostic commands, and the command table puts
 * both in one row. A string gives the typed numbers as %d, the keywords as plain words and the
 * result after the equals sign. The handler receives the keywords as bits in quals, then cn, then
 * the plain numbers in string order. Changing the numbers in a string therefore means changing the
 * handler's parameters and the row's help text with it.
 */
#pragma once
// The engineer's rows of `kelvane3 dma`: DMA streams and descriptors, raw
// registers, MDIO, timing status, revision, inter-packet gap, Ethernet
// monitor, and the count-enable toggle test.  The signatures are shared
// with the rows.

inline constexpr char kKlv3DmaResetArgs[] =
    "%d %d playback scope0 scope1 scalers hist-to-dram dram-to-teng teng-to-dram = %d";
inline constexpr char kKlv3BuildTestPatArgs[] =
    "%d %d + %d %d %d direct playback scope0 scope1 scalers dram_to_teng teng_to_dram inc32 inc8 "
    "slide interleave = %d";
// The stream keywords are spelled with underscores here and in the test pattern string, but with
// hyphens in the reset and status strings. A lookup by name has to use the spelling of the row's
// own string.
inline constexpr char kKlv3PrintDataArgs[] = "%d %d + %d %d direct playback scope0 scope1 scalers "
                                             "dram_to_teng teng_to_dram one-col decimal = %d";
inline constexpr char kKlv3PrintScopeArgs[] = "%d %d + %d %d decimal = %d";
inline constexpr char kKlv3PrintDescArgs[] =
    "%d %d + %d %d playback scope0 scope1 scalers "
    "dram-to-teng teng-to-dram  hist-list hist-frames = %d";
inline constexpr char kKlv3ReadStatusArgs[] =
    "%d %d playback scope0 scope1 scalers dram-to-teng teng-to-dram hist-list hist-frames = %d";
inline constexpr char kKlv3ReadStatusBlockArgs[] =
    "%d %d playback scope0 scope1 scalers dram-to-teng teng-to-dram hist-list hist-frames  = %d";
inline constexpr char kKlv3ReadGlobRegArgs[] = "%d %d %d bus-clock = %d";
inline constexpr char kKlv3WriteGlobRegArgs[] = "%d %d %d %d bus-clock  = %d";
// The number after region belongs to that keyword, so the handler has no parameter for it. Its
// last two parameters are the offset and the count.
inline constexpr char kKlv3ReadChanRegArgs[] = "%d %d %d %d region %d = %d";
inline constexpr char kKlv3MdioSetConnArgs[] = "%d %d %d = %d";
inline constexpr char kKlv3ReadMdioArgs[] = "%d %d %d %d %d = %d";
inline constexpr char kKlv3WriteMdioArgs[] = "%d %d %d %d %d %d = %d";
inline constexpr char kKlv3ReadTimeStatAArgs[] = "%d %d + %d  = %d";
inline constexpr char kKlv3CheckDescArgs[] = "%d %d playback scope0 scope1 scalers dram-to-teng "
                                             "teng-to-dram hist-list hist-frames circ = %d";
// The help text gives defaults for the two numbers after the plus sign: descriptor 0 for the
// first, all descriptors for the second.
inline constexpr char kKlv3GetDescStatusArgs[] =
    "%d %d +%d %d playback scope0 scope1 scalers "
    "dram-to-teng teng-to-dram hist-list hist-frames = %d";
inline constexpr char kKlv3GetRevisionArgs[] = "%d = %d";
inline constexpr char kKlv3SetIntPackGapArgs[] = "%d %d %d = %d";
inline constexpr char kKlv3EthernetStatusArgs[] = "%d %d reset-counts = %d";
// Only the path is a plain number. The values after period and offset belong to their keywords,
// which is why kelvane3_toggle_tests takes no more than the path.
inline constexpr char kKlv3ToggleEnbArgs[] = "%d even period %d offset %d debug = %d";

int kelvane3_dma_reset(int quals, int cn, int path, int card);
int kelvane3_dma_build_test_pat(int quals, int cn, int path, int card, int address, int num_val,
                                int start_val);
int kelvane3_dma_print_data(int quals, int cn, int path, int card, int offset, int num_bytes);
int kelvane3_dma_print_scope_data(int quals, int cn, int path, int card, int offset, int num_bytes);
int kelvane3_dma_print_desc(int quals, int cn, int path, int card, int first, int num);
int kelvane3_dma_read_status(int quals, int cn, int path, int card);
int kelvane3_dma_read_status_block(int quals, int cn, int path, int card);
int kelvane3_read_glob_reg(int quals, int cn, int path, int card, int offset);
int kelvane3_write_glob_reg(int quals, int cn, int path, int card, int offset, int value);
// Takes a channel where the global register calls take a card; the row's help text gives -1 for
// all channels.
int kelvane3_read_chan_reg(int quals, int cn, int path, int chan, int offset, int count);
int kelvane3_mdio_set_conn(int quals, int cn, int path, int card, int value);
int kelvane3_read_mdio_reg(int quals, int cn, int path, int card, int port, int device,
                           int address);
int kelvane3_write_mdio_reg(int quals, int cn, int path, int card, int port, int device,
                            int address, int data);
int kelvane3_read_time_stat_a(int quals, int cn, int path, int card, int repeat);
int kelvane3_dma_check_desc(int quals, int cn, int path, int card);
int kelvane3_dma_get_desc_status(int quals, int cn, int path, int card, int first, int num);
int kelvane3_get_revision(int quals, int cn, int path);
int kelvane3_set_inter_packet_gap(int quals, int cn, int path, int card, int gap);
int kelvane3_dma_read_ethernet_status(int quals, int cn, int path, int card);
int kelvane3_toggle_tests(int quals, int cn, int path);
