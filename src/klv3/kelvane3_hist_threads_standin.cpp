// Stand-in for the start of the per-channel threads of farm-mode cards,
// which come with the 64-bit event thread: until then farm cards are set up
// with their threads disabled.

#include "klv3/kelvane3_histogram.h"

int klv3_config_histogram_threads(int, int) {
    klv3::set_error("klv3_config_histogram_threads: per-channel histogram threads of farm-mode "
                    "cards are not available yet");
    return -1;
}
