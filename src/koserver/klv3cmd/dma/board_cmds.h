#pragma once
// The `kelvane3` commands of the hardware around the pulse processing:
// temperatures and supply voltages, the FEM configuration record, the
// firmware's features, the board-to-board links, the ADC clock and the UDP
// receive buffers (rows of the `dma` subtree), and the ADC board and LMK61E2
// clock synthesiser subtrees.  The signatures are shared with the rows.

inline constexpr char kKlv3PathCardArgs[] = "%d %d = %d";
inline constexpr char kKlv3PathCardDoubleArgs[] = "%d %d = %g";
inline constexpr char kKlv3ReadMidPlaneTempArgs[] = "%d = %g";
inline constexpr char kKlv3SetAdcTempArgs[] = "%d %d %d = %d";
inline constexpr char kKlv3SetFemConfigArgs[] = "%d %d %d force t_crit %d = %d";
inline constexpr char kKlv3SetB2bLoopbackArgs[] =
    "%d %d l0 l1 l2 l3 l4 l5 near-pcs near-pma far-pma far-pcs over-ride = %d";
inline constexpr char kKlv3SetB2bEccArgs[] = "%d %d %d = %d";
inline constexpr char kKlv3InitXtkMapArgs[] = "%d %d %d enable = %d";
inline constexpr char kKlv3SetupAdcMmcmArgs[] = "%d %d %d %g %g %g = %d";
inline constexpr char kKlv3ResetAdcMmcmArgs[] = " %d %d reload = %d";
inline constexpr char kKlv3MeasureFreqArgs[] = "%d %d all = %d";
inline constexpr char kKlv3SetUdpBuffersArgs[] = "%d %d %d %d = %d";

double kelvane3_read_adc_temp(int quals, int cn, int path, int card);
double kelvane3_read_mid_plane_temp(int quals, int cn, int path);
double kelvane3_read_fpga_temp(int quals, int cn, int path, int card);
int kelvane3_print_lm82_regs(int quals, int cn, int path, int card);
int kelvane3_set_adc_temp(int quals, int cn, int path, int card, int threshold);
int kelvane3_read_fem_config(int quals, int cn, int path, int card);
int kelvane3_set_fem_config(int quals, int cn, int path, int card, int new_card);
int kelvane3_get_features(int quals, int cn, int path, int card);
int kelvane3_set_b2b_loopback(int quals, int cn, int path, int card);
int kelvane3_show_b2b_status(int quals, int cn, int path, int card);
int kelvane3_set_b2b_ecc(int quals, int cn, int path, int card, int disable);
int kelvane3_init_xtk_map(int quals, int cn, int path, int chan, int b2b_stream);
int kelvane3_read_adc_clk(int quals, int cn, int path, int card);
int kelvane3_set_adc_clk_phase(int quals, int cn, int path, int card, int divide, double phase0,
                               double phase1, double phase2);
int kelvane3_adc_mmcm_reset(int quals, int cn, int path, int card);
int kelvane3_measure_clock_frequency(int quals, int cn, int path, int card);
double kelvane3_get_clock_period(int quals, int cn, int path, int card);
int kelvane3_set_udp_buffer_size(int quals, int cn, int path, int card, int hist_size,
                                 int scope_size);
int kelvane3_get_udp_buffer_size(int quals, int cn, int path, int card);
