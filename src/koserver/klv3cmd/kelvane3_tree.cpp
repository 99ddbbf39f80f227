// The `kelvane3` command tree: one row per command or subtree, in the order
// the tree lists them.

#include "koserver/klv3cmd/kelvane3_tree.h"

#include "koserver/klv3cmd/kelvane3_config_cmds.h"
#include "koserver/klv3cmd/kelvane3_hist.h"
#include "koserver/klv3cmd/kelvane3_run_cmds.h"
#include "koserver/klv3cmd/kelvane3_scaler_handles.h"

// clang-format off
PARSE_TREE kelvane3_tree[] = {
    PT_COMMAND("config", "Config to use Kelvane3 system", "Number of KELVANE3 cards/Number of 4096 energy bin spectra timeframes/Starting card index/Override Base IP address (192.168.0.0)/Override Base port number/Override Base MAC address/Limit number of channels/Don't create scope data module/scope data module filename/Enable debug messages/Enable Verbose debugging messages/Don't do UDP connections/Don't initialise or do UDP connection/Force back to original Kelvane3mini passive readout (default => let library choose)/Enable Kelvane3mini send scalars mode/Enable Kelvane3mini send hist event list/Enable Kelvane3mini send hist frames mode/Make a dummy Kelvne3 system/make a dummy Kelvane3mini system/make a dummy Kelvane4 system", kKlv3ConfigArgs, kelvane3_config),
    PT_COMMAND("set-debug", "Override the debug level set in config and optionally enable a burst of messages from the histogram threads", "Path/Debug level 0..2/Number of messages from each histogram thread/", kKlv3SetDebugArgs, kelvane3_set_debug),
    PT_COMMAND("setup-clocks", "Setup ADC clock Source", "Path/Card (-1 for all)/Use Xtal of ADC board (default)/Use internal FEM Clock (no ADC - as power up)/External Clock Lemo input/Clock From FPGAs/ADC board CDCM61004 (Kelvane3-Mini and Kelvane4 single board)/ADC board LMK61E2 (Kelvane3-Mini and Kelvane4 single board)/Mid-plane CDCM61004 (Kelvane4 rack)/Mid-plane LMK61E2 (Kelvane4 rack)/Clock Master, enable all outputs/Disable ADC dither feature/Run Stage 1 (no Zero0 delay) only/Do not stop on error/Enable optional test pattern generator in SPARTAN and select tp type/Disable over temperature shutdown on ADC/Shutdown ADC Channel 0/Shutdown ADC Channels 1, 2 & 3/Shutdown ADC Channel 4/Shutdown ADC Channels 5, 6, 7 & 8/Shutdown ADC Channel 1 (Kelvane4 and Kelvane3 mini)/Shutdown ADC Channel 2 (Kelvane4)/Shutdown ADC Channel 3 (Kelvane4)/Shutdown ADC Channel 5 (Kelvane4)/Shutdown ADC Channel 6 (Kelvane4)/Shutdown ADC Channel 7 (Kelvane4)/Shutdown ADC Channel 8 (Kelvane4)/Shutdown ADC Channel 9 (Kelvane4)/ADC Clock Delay (-1 for default 0..15 in 150 ps steps)/FPGA Clock Delay (-1 for default 0..15 in 150 ps steps)/Time Stamp is reset on rising edge of Run", kKlv3SetupClocksArgs, kelvane3_setup_clocks),
    PT_COMMAND("set-run-mode", "Setup overall run mode options", "Path/Enable Playback/Enable Scope Mode/Disable Scalers/Disable Histogramming/Enable digagnostic mode Histogramming (kelvane3 mini only)/Enable circular buffer mode", kKlv3SetRunModeArgs, kelvane3_set_run_mode),
    PT_COMMAND("start", "Configure and start the system", "Path Number/Card (omit or -1 for all)/Read scope data back on completion/Start system but don't enable counting in software timing mode/Do not update scope mux setting from scope module", kKlv3StartArgs, kelvane3_start),
    PT_COMMAND("read-scope-data", "Read scope data from 10gigE dma", "path/card/Enable test mod where re-tries are disabled", kKlv3ReadScopeDataArgs, kelvane3_read_scope_data),
    PT_COMMAND("format-run", "Format KELVANE3 MCA output data in run mode", "Path/Channel (-1 for all)/Nbits energy (default 12)/No aux1 data (default)/Aux1 up to 1024 codes from top or post count/Aux1 up to 1024 codes from bottom or pre-event count/Aux1 2 bins to test pileup rejection/Aux1 from 6 charge shared neighbour markers (0 => direct, 1 => Priority encodes to 0..5 or 7 for no cshare)/Use Top 4 bits of ADC Value for aux2 data/Use Top 6 bits of Aux or ADC data/Use Top 8 bits of Aux data/Use Top 10 bits of Aux/Use Top 12 bits of Aux/Use Top 14 bits of ADC value/Use all 16 bits of ADC data/Enable pileup rejection/AUX=Event Width (Default=(Raw) ADC)/Aux=Top 4 ADC bits at reset start and the top 10 ADC bits/Aux=My and 3 neighbour Resets then top 10 ADC bits/Aux=My and 3 neighbour Resets, 4 bit ADC @ Rst Start & Top 6 ADC bits/Aux=My Reset and Time from last reset or glitch/Aux = My &Neb Rst & Time from last reset or glitch/Aux = My &Neb Rst & Time from last reset or glitch*8/Only keep events with at least this many sample before and after edge/Number of sub-time-frames/Time stamp divide to make sub time frame from time stamp/Enter List mode and set root file name/Form separate spectra for good events and events marked as charge shared/Delete Charge shared events from the MCA and InWindow scalars", kKlv3FormatRunArgs, kelvane3_format_run_simple),
    PT_COMMAND("open-mca", "Open unified read handle to MCA memory for all channels", "Path Number/Open Software Diagnostic Histogram for kelvane3mini only/Open deadtime corrected data (not on diag hist)/Open cal event module when enabled", kOpenMcaArgs, kelvane3_open_histogram),
    PT_COMMAND("open-scalers", "Open Scalers, return unified read handle", "Path Number/apply deadtime correction/Read directly from Kelvane3mini even when using active readout mode (debug feature)", kOpenScalersArgs, kelvane3_open_scaler),
    PT_SUBTREE("dma", "Commands for debug and dma functionality", kelvane3_dma_tree),
    PT_SUBTREE("hist", "Commands for histogram functionality", kelvane3_histogram_tree),
    PT_SUBTREE("dtc", "Commands for deadtime correction functionality", kelvane3_dtc_tree),
    PT_SUBTREE("scope", "Commands for scope mode functionality", kelvane3_scope_tree),
    PT_SUBTREE("calib", "Commands for calibration functionality", kelvane3_calib_tree),
    PT_COMMAND("check-progress", "Check progress of experiment time frames", "Path/Also monitor UDP thread busy flags/Just read once, otherwise polls until ^C/Poll until reach this number of time frames", kKlv3CheckProgressArgs, kelvane3_check_progress),
    PT_COMMAND("set-threading", "Set disable multi-threading flags", "Path/Disable multi-threading scope mode UDP", kKlv3SetThreadingArgs, kelvane3_set_multi_threading),
    PT_COMMAND("check-settings", "Perform sanity check of current settings", "Path/Channel (-1 or omit for all channels)", kKlv3CheckSettingsArgs, kelvane3_check_settings),
    PT_COMMAND("setup-diag", "Setup diagnostic histogrammer in KElvane3 Mini", "Path/Enable both BRAM and software (diagnostic) histogrammers/Enable just diagnostic histogrammer (omit both to disable)", kKlv3SetupDiagArgs, kelvane3_setup_diag),
    PT_END,
};
// clang-format on
