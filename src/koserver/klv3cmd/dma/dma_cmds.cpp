// The `kelvane3 dma` subtree: debug and DMA commands of the cards.

#include "koserver/klv3cmd/channel/chan_cmds.h"
#include "koserver/klv3cmd/dma/board_cmds.h"
#include "koserver/klv3cmd/dma/diag_cmds.h"
#include "koserver/klv3cmd/dma/dma_tree.h"
#include "koserver/klv3cmd/system/config_cmds.h"

// clang-format off
PARSE_TREE kelvane3_dma_tree[] = {
    PT_COMMAND("reset", "reset a dma stream default is all streams", "path/card/playback/scope0/scope1/scalers/hist-to-dram/dram-to-teng/teng-to-dram", kKlv3DmaResetArgs, kelvane3_dma_reset),
    PT_COMMAND("build-test-pat", "build a test pattern default pattern is inc32", "path/card/address/num_val/start_val/direct/playback/scope0/scope1/scalers/dram_to_teng/teng_to_dram/32bit incrementing count/8bit incrementing count/32bit sliding pattern/2 interleaved 16 bit patterns", kKlv3BuildTestPatArgs, kelvane3_dma_build_test_pat),
    PT_COMMAND("print-data", "print data ", "path/card/offset/num bytes/direct/playback/scope0/scope1/scalers/dram_to_teng/teng_to_dram/single column/decimal format", kKlv3PrintDataArgs, kelvane3_dma_print_data),
    PT_COMMAND("print-scope", "print data ", "path/card/offset/num bytes/decimal format", kKlv3PrintScopeArgs, kelvane3_dma_print_scope_data),
    PT_COMMAND("print-desc", "Print DMA Descriptors ", "path/card/First Descriptor/Num Descriptor/playback/scope0/scope1/scalers/dram_to_teng/teng_to_dram/hist-list/hist-frames", kKlv3PrintDescArgs, kelvane3_dma_print_desc),
    PT_COMMAND("read-status", "Read Status from DMA stream, print and return ", "path/card/playback/scope0/scope1/scalers/DRAM to 10GEthernet/10GEthernet to DRAM_to_dram/hist-list/hist-frames", kKlv3ReadStatusArgs, kelvane3_dma_read_status),
    PT_COMMAND("read-status-block", "read and Print DMA status block ", "path/card/playback/scope0/scope1/scalers/DRAM to 10GEthernet/10GEthernet to DRAM_to_dram/Histogram event List (Kelvane3mini only)/Histogram complete Frames (Kelvane3Mini Only) ", kKlv3ReadStatusBlockArgs, kelvane3_dma_read_status_block),
    PT_COMMAND("read-glob-reg", "Read and Print a Global Control register ", "path/card/Long word Offset/Or Offset with flag to mark this as a bus clock register access (Kelvane3m and Kelvane4)", kKlv3ReadGlobRegArgs, kelvane3_read_glob_reg),
    PT_COMMAND("write-glob-reg", "Write and Print a Global Control register ", "path/card/Long word Offset/Value/Or Offset with flag to mark this as a bus clock register access (Kelvane3m and Kelvane4)", kKlv3WriteGlobRegArgs, kelvane3_write_glob_reg),
    PT_COMMAND("read-chan-reg", "Read and Print a Channel Control register(s) ", "path/Channel (-1 for all)/Long word Offset/Number of regs/Specify region (default registers)", kKlv3ReadChanRegArgs, kelvane3_read_chan_reg),
    PT_COMMAND("mdio-set-conn", "Set MDIO connection to on Hitech Global FMC", "Path/Card/Value 0 => via FMC, 1=> Via Aux connector", kKlv3MdioSetConnArgs, kelvane3_mdio_set_conn),
    PT_COMMAND("read-mdio", "Read MDIO register on Hitech Global FMC via Aux Cable", "Path/Card/Port/Device/Addr", kKlv3ReadMdioArgs, kelvane3_read_mdio_reg),
    PT_COMMAND("write-mdio", "Read MDIO register on Hitech Global FMC via Aux Cable", "Path/Card/Port/Device/Addr/Data", kKlv3WriteMdioArgs, kelvane3_write_mdio_reg),
    PT_COMMAND("read-time-stat-a", "Read Global Timing status register A", "Path/Card/Repeat Count (default 1)", kKlv3ReadTimeStatAArgs, kelvane3_read_time_stat_a),
    PT_COMMAND("check-desc", "Check DMA descriptor", "Path/Card/playback/scope0/scope1/scalers/dram_to_teng/teng_to_dram/hist-list/hist-frames/Use circular buffer version (kelvane3mini only)", kKlv3CheckDescArgs, kelvane3_dma_check_desc),
    PT_COMMAND("get-desc-status", "Get DMA descriptor status words", "Path/Card/First Descriptor (default 0)/Num descriptor (default all)/playback/scope0/scope1/scalers/dram_to_teng/teng_to_dram/hist-list/hist-frames", kKlv3GetDescStatusArgs, kelvane3_dma_get_desc_status),
    PT_COMMAND("set-trigger-regs-b", "Setup channel triggers B registers", "path/channel/thres/timea/timeb/fast", kKlv3SetTriggerRegsBArgs, kelvane3_set_trigger_regs_b),
    PT_COMMAND("set-trigger-regs-c", "Setup channel triggers", "path/channel/time OTD for servo/Trig C thresh if available", kKlv3SetTriggerRegsCArgs, kelvane3_set_trigger_regs_c),
    PT_COMMAND("set-reset-reg", "Setup channel resets", "path/channel/reseta/resetb/resetc", kKlv3SetThreeRegsArgs, kelvane3_set_reset_regs),
    PT_COMMAND("set-glitch-reg", "Setup channel glitchs", "path/channel/glitcha/glitchb", kKlv3SetTwoRegsArgs, kelvane3_set_glitch_regs),
    PT_COMMAND("set-servo-regs", "Setup channel servos", "path/channel/servoa/servob/servoc", kKlv3SetThreeRegsArgs, kelvane3_set_servo_regs),
    PT_COMMAND("set-ppc-debuglevel", "Set debug level for ppc1 and/or ppc2", "Path/card (-1 for all card)/PPC1/PPC2/no messages/very few messages/normal messages/verbose messages", kKlv3SetPpcDebugArgs, kelvane3_set_ppc_debuglevel),
    PT_COMMAND("read-adc-temp", "Read temperature of ADC board in 4 places and return highest", "Path/card (-1 for all card)", kKlv3PathCardDoubleArgs, kelvane3_read_adc_temp),
    PT_COMMAND("read-mid-plane-temp", "Read temperature of Mid-plane  in 3 places and return highest", "Path", kKlv3ReadMidPlaneTempArgs, kelvane3_read_mid_plane_temp),
    PT_COMMAND("read-fpga-temp", "Read temperature of FPGA board and FPGA and Voltages where supported", "Path/card (-1 for all card)", kKlv3PathCardDoubleArgs, kelvane3_read_fpga_temp),
    PT_COMMAND("read-lm82-regs", "Read and print register of LM82 temperature monitor of FPGA board and FPGA (KElvane3 only)", "Path/card (-1 for all card)", kKlv3PathCardArgs, kelvane3_print_lm82_regs),
    PT_COMMAND("set-adc-temp", "Set over temperature threshold for ADC board", "Path/card (-1 for all card)/Threshold temperature in degrees C", kKlv3SetAdcTempArgs, kelvane3_set_adc_temp),
    PT_COMMAND("read-fem-config", "Read and print FEM Config", "Path/card/", kKlv3PathCardArgs, kelvane3_read_fem_config),
    PT_COMMAND("set-fem-config", "Modify FEM Config to set new board number for card and write to EEPROM", "Path/card/New Card Number (0..7)/Override range checking on temperatures/Change LM82 T_crit FPGA shutdown temperature", kKlv3SetFemConfigArgs, kelvane3_set_fem_config),
    PT_COMMAND("get-revision", "Get revison number", "Path", kKlv3GetRevisionArgs, kelvane3_get_revision),
    PT_COMMAND("get-features", "Display Firmware Compiled features", "Path/Card", kKlv3PathCardArgs, kelvane3_get_features),
    PT_COMMAND("set-int-pack-gap", "Set UDP inter-packet gap in cycles of 6.4 ns", "Path/Card/Gap", kKlv3SetIntPackGapArgs, kelvane3_set_inter_packet_gap),
    PT_COMMAND("setup-b2b-loopback", "Setup loopback modes in B2b aurora cores", "Path/Card or -1 for all/Link 0/Link 1/Link 2/Link 3/Link 4/Link 5/Near End PCS/Near End PMA/Far End PMA/Far End PCS/Over ride bit", kKlv3SetB2bLoopbackArgs, kelvane3_set_b2b_loopback),
    PT_COMMAND("show-b2b-status", "Print Board to Board Aurora Status", "Path/Card (-1 for all)", kKlv3PathCardArgs, kelvane3_show_b2b_status),
    PT_COMMAND("set-b2b-ecc", "Enable or Disable Board to Board Aurora Error Detection and Correction", "Path/Card (-1 for all)/Disable (1 to disable, 0 to enable ECC)", kKlv3SetB2bEccArgs, kelvane3_set_b2b_ecc),
    PT_COMMAND("init-xtk-map", "Initialise Xtk mapping RAM to enable/disable certain B2B streams", "Path/Channel (-1 for all)/B2b create (0=> same board 1..6 neighbours 0..5)/Enable from this board", kKlv3InitXtkMapArgs, kelvane3_init_xtk_map),
    PT_COMMAND("read-adc-clk", "Read and display the DRP registers in the ADC Clk MMCM", "Path/Card (-1 for all)/", kKlv3PathCardArgs, kelvane3_read_adc_clk),
    PT_COMMAND("setup-adc-mmcm", "Setup ADC MMCM divde and phase", "Path/Card (-1 for all)/Divide from VCO clock to ADC CLK (typically 14)/Phase of main ADC CLk (degrees)/Phase of delayed ADC CLk (degrees)/Phase of Radial signal receive ADC CLk (degrees)/", kKlv3SetupAdcMmcmArgs, kelvane3_set_adc_clk_phase),
    PT_COMMAND("reset-adc-mmcm", "Reset the ADC MMCM", "Path/Card/Force Reload rather than just reset", kKlv3ResetAdcMmcmArgs, kelvane3_adc_mmcm_reset),
    PT_COMMAND("measure-freq", "Measure current ADC Clock frequency (against FPGA clock), store period into data structure and return frequency", "Path/Card (-1 for all)/Also measure frequencies for the UDP and Brd2Brd clocking", kKlv3MeasureFreqArgs, kelvane3_measure_clock_frequency),
    PT_COMMAND("get-clock-period", "Return the clock period stored in the KELVANE system data structures", "Path/Card (-1 for all)", kKlv3PathCardDoubleArgs, kelvane3_get_clock_period),
    PT_COMMAND("set-udp-buffers", "Set Buffer size of histogram and scope ports", "Path/Card (-1 for all)/Histogram UDP buffer size in bytes (-1 to use default)/Scope UDP buffer size in bytes (-1 to use default)", kKlv3SetUdpBuffersArgs, kelvane3_set_udp_buffer_size),
    PT_COMMAND("get-udp-buffers", "Get buffer sizes for histogram and scoep mode ports", "Path/Card (-1 for print all)", kKlv3PathCardArgs, kelvane3_get_udp_buffer_size),
    PT_COMMAND("ethernet-status", "Read and display the Ethernet status registers", "Path/Card (-1 for all)/Reset XGMII counts after read", kKlv3EthernetStatusArgs, kelvane3_dma_read_ethernet_status),
    PT_COMMAND("toggle-enb", "Run tests where discriminator enables are toggled tp simulate turning beam onn and off", "Path/Turn off in even frames (default odd)/Specify period of toggling (default 2)/Specify frame to turn beam off in (default 1)/Print debug messages", kKlv3ToggleEnbArgs, kelvane3_toggle_tests),
    PT_END,
};
// clang-format on
