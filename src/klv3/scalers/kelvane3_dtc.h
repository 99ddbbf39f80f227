#pragma once
// Dead-time correction: the per-channel parameters and the energy at which
// they are evaluated, the correction of one channel and frame (a factor for
// the in-window counts and an estimate of the true input counts), and the
// factors of whole requests of scalers (the corrected reads of scalers and
// histograms: kelvane3_dtc_read.h).
//
// A channel's parameters live in its card path (`dtc`, indexed by the
// channel of the card); the energy and the clock period are the top path's.
// Every call returns 0 on success or a negative code with the library's
// error text (kelvane3.h), unless noted otherwise.

#include "klv3/system/kelvane3.h"

#include <cstdint>

// Bits of ChannelDTC::flags.
inline constexpr int KLV3_DTC_OMIT = 1;       // the channel is not corrected
inline constexpr int KLV3_DTC_GOOD_EVENT = 2; // count good events (scaler 4), not all (3)

// ---------------------------------------------------------------------------
// The correction of one channel and frame: pure functions of their inputs.

// The four dead-time values of a channel at one energy (seconds, and
// seconds per event per second for the rate terms).
struct Klv3DeadTimes {
    double tae; // all-event dead time
    double rae; // all-event rate term
    double tiw; // in-window dead time
    double riw; // in-window rate term
};

// The effective values of a channel's parameters at `energy`: each is
// offset + gradient * energy, the offset alone when either is 0.
Klv3DeadTimes klv3_dtc_effective(const ChannelDTC &params, double energy);

// Where the output rate out(n) = n * exp(-n * (tae + rae * n)) peaks, and
// the range the input-rate search covers for a measured rate m.
struct Klv3DtcPeak {
    double peak_rate;   // input rate p at the peak (only when saturates)
    double peak_output; // the output rate P there
    double search;      // the search range S
    bool saturates;     // a measured rate above P gives the input rate p
};
Klv3DtcPeak klv3_correct_tp_lin(double tae, double rae, double measured);

// The correction of one frame of one channel.
struct Klv3DtcResult {
    double factor; // multiplies in-window counts; 1.0 when nothing is known
    double input;  // estimated input counts of the frame
};

// `count` events in a frame of `time` clock ticks, `reset_ticks` of them
// spent in detector resets, clock ticks of `clock_period` seconds.
// A frame without live time (time at or below the reset ticks, or no clock
// period) estimates no input and has factor 1.0; with no all-event dead time
// at all the measured rate is the input rate; a factor that is not finite
// (or is the largest finite or smallest normal double) becomes 1.0.
Klv3DtcResult klv3_dtc(std::int64_t count, std::int64_t reset_ticks, std::int64_t time,
                       const Klv3DeadTimes &dt, double clock_period);

// ---------------------------------------------------------------------------
// Parameters.  chan < 0 sets every channel of the path (the four-value call
// stops at the first failure); the getters take one channel.

// Flags and the all-event and in-window dead times; the rate terms become 0.
int klv3_setDeadtimeCorrectionParameters(int path, int chan, int flags,
                                         double processDeadTimeAllEventGradient,
                                         double processDeadTimeAllEventOffset,
                                         double processDeadTimeInWindowOffset,
                                         double processDeadTimeInWindowGradient);
// Flags and all eight values.
int klv3_setDeadtimeCorrectionParameters2(
    int path, int chan, int flags, double processDeadTimeAllEventOffset,
    double processDeadTimeAllEventGradient, double processDeadTimeAllEventRateOffset,
    double processDeadTimeAllEventRateGradient, double processDeadTimeInWindowOffset,
    double processDeadTimeInWindowGradient, double processDeadTimeInWindowRateOffset,
    double processDeadTimeInWindowRateGradient);
int klv3_getDeadtimeCorrectionParameters(int path, int chan, int *flags,
                                         double *processDeadTimeAllEventGradient,
                                         double *processDeadTimeAllEventOffset,
                                         double *processDeadTimeInWindowOffset,
                                         double *processDeadTimeInWindowGradient);
int klv3_getDeadtimeCorrectionParameters2(
    int path, int chan, int *flags, double *processDeadTimeAllEventOffset,
    double *processDeadTimeAllEventGradient, double *processDeadTimeAllEventRateOffset,
    double *processDeadTimeAllEventRateGradient, double *processDeadTimeInWindowOffset,
    double *processDeadTimeInWindowGradient, double *processDeadTimeInWindowRateOffset,
    double *processDeadTimeInWindowRateGradient);
int klv3_getDeadtimeCorrectionFlags(int path, int chan, int *flags);

// The energy at which the parameters are evaluated; the getter returns -2.0
// for an invalid path.
int klv3_setDeadtimeCalculationEnergy(int path, double energy);
double klv3_getDeadtimeCalculationEnergy(int path);

// ---------------------------------------------------------------------------
// Factors of a request of scalers.

// `readings`: the nine scalers of every (frame, channel), scaler fastest,
// then channel, then frame (system channels first_chan ..
// first_chan + num_chan - 1).  Factor and estimate of (f, k) go to index
// f * num_chan + k; an omitted channel has factor 0 and estimate 0.
// `inpEst` may be null.
int klv3_calculateDeadtimeCorrectionFactors(int path, const std::uint32_t *hardwareScalerReadings,
                                            double *dtcFactors, double *inpEst, int num_tf,
                                            int first_chan, int num_chan);
// The same per sub-frame: readings of (f, k, j) from 9 * ((f * num_chan + k)
// * num_sub_frames + j), results at (f * num_chan + k) * num_sub_frames + j;
// an omitted channel has factor 1.0 and estimate 0.
int klv3_calculateDeadtimeCorrectionFactors_sf(int path, const std::uint32_t *readings,
                                               double *dtcFactors, double *inpEst, int num_tf,
                                               int first_chan, int num_chan, int num_sub_frames);
