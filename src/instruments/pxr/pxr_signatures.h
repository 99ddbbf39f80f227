/*
 * Compile-time strings that list a command's positional values, its keywords and, after the equals
 * sign, its result format. Being constexpr, they let the remote client compute masks with
 * pt_qual_bit as constants. Keyword order matters, since a mask bit follows from it.
 */
#pragma once
// Argument signatures of the PXR command table: the table's rows and the
// remote client read the qualifier bits and values of the same signature.

#include "lang/parse_tree.h"

// The client reads max-frames only with pxr2: 500 gives a pxr_times module 501 columns wide, but
// brx-ipxr overrides that with 65537.
inline constexpr char pxr_config_args[] =
    "%s pxr2 max-frames %d debug remote server %s port %d brx-ipxr = %d";
inline constexpr char pxr_setup_groups_args[] =
    " help ext-start ext-inh cycles %d file %s no-min-20us silent sequence %s auto-rearm "
    "ext-falling = %d";
inline constexpr char pxr_options_args[] = " auto-disarm %d auto-cont %d signal %d = %d";
// The positional values are laps, frame pairs, dead time, live time and pause.
inline constexpr char pxr_generate_args[] = "%d %d %g %g %d help ext-start silent ext-falling = %d";
inline constexpr char pxr_setup_trig_args[] =
    " +%d help start pause pause-dead falling debounce %g threshold %g now raw alternate %d "
    "enb-level %d beam-circ adc0 adc1 adc2 adc3 adc4 adc5 ttl0 ttl1 ttl2 ttl3 lvds ctf1 ctf2 ctf3 "
    "vthres  = %d";
inline constexpr char pxr_setup_tfout_args[] =
    "mask-width %d enb-ext-veto %d ext-veto-high %d ttl-drive1 %d ttl-drive2 %d ttl-drive3 %d "
    "veto2-inv %d xfer2-inv %d veto3-inv %d xfer3-inv %d s1-mux %d s2-mux %d enb-tf3 %d "
    "lvds1-qovwaxs %d lvds2-qovwaxs %d = %d";
inline constexpr char pxr_setup_veto_args[] =
    "veto0-inv %d veto1-inv %d veto2-inv %d fzero0-inv %d fzero1-inv %d xfer0-inv %d xfer1-inv %d "
    "veto0-drive %d veto1-drive %d veto2-drive %d fzero0-drive %d fzero1-drive %d xfer0-drive %d "
    "xfer1-drive %d lvds-veto-inv %d lvds-fzero-inv %d lvds-xfer-inv %d leds-on-lemos %d = %d";
// Keep triples in normal, dc, mem order and outputs in pxr2_lemo_names order:
// rpxrgen_alternate_veto shifts the mask by 3 per output. For veto1-dc, bit 4, the shift by 3
// leaves 2, meaning dc.
inline constexpr char pxr_alternate_veto_args[] =
    "veto0-normal veto0-dc veto0-mem veto1-normal veto1-dc veto1-mem veto2-normal veto2-dc "
    "veto2-mem fzero0-normal fzero0-dc fzero0-mem fzero1-normal fzero1-dc fzero1-mem xfer0-normal "
    "xfer0-dc xfer0-mem xfer1-normal xfer1-dc xfer1-mem = %d";
inline constexpr char pxr_setup_port_args[] = "%d %d silent = %d";
inline constexpr char pxr_stop_args[] = " pause end-of-cycle = %d";
inline constexpr char pxr_list_seq_args[] = " + %s = %d";
// rpxrgen_arm tests this no-init bit too, so arm's mask must place it identically.
inline constexpr char pxr_start_args[] = " no-init = %d";
inline constexpr char pxr_cont_args[] = " no-check = %d";
inline constexpr char pxr_wait_args[] =
    " ignore-pause timebar lux luy stream1 stream12 stream3 stream34 = %d";
inline constexpr char pxr_scale_times_args[] = " + %d = %d";
inline constexpr char pxr_read_status_args[] = " show-armed = %s";
inline constexpr char pxr_scan_motor_args[] = "%d %d %d %g %d mem %d = %d";
