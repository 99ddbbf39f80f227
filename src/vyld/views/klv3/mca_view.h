#pragma once
// Kelvane3 spectra: per channel histograms of a system that ko.server runs,
// read through the hardware library's handle that the view opens once per
// system without touching the system's set-up.  Plain spectra are one 1D
// image per channel (rows are time frames); spectra with auxiliary bins
// are one 2D image per channel and frame (rows are auxiliary bins).
//
// GUI thread only.

#include "vyld/store/image.h"

struct MainWin;

// "Display Spectra" (debug 0) and "Display Diagnostic Spectra" (debug 1).
int kelvane3_mca_display_do(MainWin *mwp, int debug);
// (Re)makes the images of a system's spectra: the first image's number, or -1.
int kelvane3_mca_set_shape(MainWin *mwp, int sys, int debug);
IMAGE *kelvane3_mca_search_image(int path, int chan, int debug);
int kelvane3_mca_delete_unused(int path, int debug);
int kelvane3_all_done(const char *chan_done, int num_chan);

DLong *kelvane3_mca_getint(IMAGE *img, Coord x, Coord y, Coord num);
int kelvane3_mca_update(IMAGE *img);

// The base IP address the view's handle reaches the cards at: the
// environment's KLV3BASEIP, else the library's default (null).
const char *kelvane3_mca_base_ip();
