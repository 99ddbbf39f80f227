// Display names of the alternatives of every scope source: for each family
// of cards and group of hardware slots, an array indexed by
// source * 16 + alternative.  A name lists the digital marks the
// alternative packs above the data bits, then the data field; a null entry
// is an alternative the source does not have.  The texts are the
// firmware's own and keep its spelling and spacing.

#include "klv3/scope/kelvane3_scope_mode.h"

namespace {
// Stands for an absent alternative and pads every source's row to exactly 16 entries, which is
// what keeps the fixed stride of the tables below valid. In the streams 1 to 3 table, source 2
// alternative 2 is entry 2 * 16 + 2 = 34, the "UserTSSync" text. Dropping one filler would still
// compile: later rows would move down by one and the array's last entry would become null by
// zero-initialisation. A new name must therefore replace a filler in its own row. Tables hold 4,
// 12, 15 or 16 sources, so a lookup must bound the source by the chosen table.
constexpr const char *N = nullptr;
} // namespace

// clang-format off
// Kelvane3, stream 0: 4 sources.
const char *const klv3_scope_alt_names_s0[64] = {
    // source 0
    "Normal",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "Normal",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 2
    "Normal",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "Normal",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane3, streams 1 to 3: 4 sources.
const char *const klv3_scope_alt_names_s123[64] = {
    // source 0
    "Overflow & GlobRstActive & DetResetInput & DataInput",
    "DiffLTThres & DataLTThres & DetResetAfterResetDetector & DataAfterResetDetector",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "DetReset & CFD & OTD & Data",
    "ServoOTD & CFD & OTD & Data",
    "DetReset & CFD & OTD & Fine & D[11:0]",
    "ServoOTD & CFD & OTD & Fine & D[11:0]",
    "GlobRst & CFD & OTD : Data",
    "GlobRst & CFD & OTD : Fine & Data",
    N, N, N, N, N, N, N, N, N, N,
    // source 2
    "EventOrReset & DetReset & RealEvent",
    "EventOrReset & DetResetFixed & RealEvent",
    "UserTSSync & GRActive & RealEvent : Data",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "ScopeHist & RunAve_hist & eng_sel_in_range",
    "ScopeHist & ScopeHistMaskedRes & eng_sel_in_range",
    "ScopeHist & HistDataValid & HistFIFOFull",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull",
    "HistEnable & FIFO1Full & RunAveHist : Energy",
    "ResetStatus & ResetDummy & RunAveHist : Energy",
    N, N, N, N, N, N, N, N, N, N,
};

// Kelvane3, stream 4: 16 sources.
const char *const klv3_scope_alt_names_s4[256] = {
    // source 0
    "Overflow & GlobRstActive & DetResetInput & DataInput",
    "DiffLTThres & DataLTThres & DetResetAfterResetDetector & DataAfterResetDetector",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "DetReset & CFD & OTD & Data",
    "ServoOTD & CFD & OTD & Data",
    "DetReset & CFD & OTD & Fine & D[11:0]",
    "ServoOTD & CFD & OTD & Fine & D[11:0]",
    "GlobRst & CFD & OTD : Data",
    "GlobRst & CFD & OTD : Fine & Data",
    N, N, N, N, N, N, N, N, N, N,
    // source 2
    "EventOrReset & DetReset & RealEvent",
    "EventOrReset & GlitchActive & RealEvent",
    "EventOrReset & EventOrRstExCal & RealEvent",
    "EventOrReset & DetReset & GlitchActive",
    "UserTSSync & GRActive & RealEvent : Data",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "GRActive & Load & Veto",
    "DetReset & Load & Veto",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 4
    "Trigger & Armed & NotIdle & Diff1",
    "Armed & PollEnd & PollScaled & Diff1",
    "Trigger & Armed & NotIdle & FastDiff1",
    "FastOverArm & OverArm & PollScaled & FastDiff1",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "Trigger & Armed & NotIdle & Diff2[15..0]",
    "Trigger & Armed & NotIdle &Diff2[22..7]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "AccumUpdORGlA & EventDelD & AccumGradD & Grad Feedback to 1/4 of ADC LSB",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "EventDelD & UpdateGradEst & AccumGradD & Grad * 64k",
    "EventDelD & UpdateGradEst & AccumGradD & Grad * 256",
    "AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 64k",
    "AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256",
    "GradBadQ & UpdateGradEst & AccumGradD & Grad * 64k",
    "GradBadQ & UpdateGradEst & AccumGradD & Grad * 256",
    "AccumOverThrA & AccumEvOrRstA & AccumGradD  & Grad * 64k",
    "AccumOverThrA & AccumEvOrRstA & AccumGradD  & Grad * 256",
    N, N, N, N, N, N, N, N,
    // source 8
    "DiffLTThres & DataLTThres & ResetFromDiff & Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "TrigPositive & TrigNegative & RawOverThres & Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 12
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 13
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 14
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 15
    "Trigger Framing PollFirst Paused Running Finished TimerTC FrameTC Markers TTL_OUT TTL_IN[1:0]",
    "Trigger Framing PollFirst Paused Running Finished TimerTC FrameTC TTL_OUT TTL_IN[3:0]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane3, stream 5: 16 sources.
const char *const klv3_scope_alt_names_s5[256] = {
    // source 0
    "Overflow & GlobRstActive & DetResetInput & DataInput",
    "DiffLTThres & DataLTThres & DetResetAfterResetDetector & DataAfterResetDetector",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "DetReset & CFD & OTD & Data",
    "ServoOTD & CFD & OTD & Data",
    "DetReset & CFD & OTD & Fine & D[11:0]",
    "ServoOTD & CFD & OTD & Fine & D[11:0]",
    "GlobRst & CFD & OTD : Data",
    "GlobRst & CFD & OTD : Fine & Data",
    N, N, N, N, N, N, N, N, N, N,
    // source 2
    "EventOrReset & DetReset & RealEvent",
    "EventOrReset & GlitchActive & RealEvent",
    "EventOrReset & EventOrRstExCal & RealEvent",
    "EventOrReset & DetReset & GlitchActive",
    "UserTSSync & GRActive & RealEvent : Data",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "GRActive & Load & Veto",
    "DetReset & Load & Veto",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 4
    "Trigger & Armed & NotIdle & Diff1",
    "Armed & PollEnd & PollScaled & Diff1",
    "Trigger & Armed & NotIdle & FastDiff1",
    "FastOverArm & OverArm & PollScaled & FastDiff1",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "Trigger & Armed & NotIdle & Diff2[15..0]",
    "Trigger & Armed & NotIdle &Diff2[22..7]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "AccumUpdORGlA & EventDelD & AccumGradD & Grad Feedback to 1/4 of ADC LSB",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "EventDelD & UpdateGradEst & AccumGradD & Grad * 64k",
    "EventDelD & UpdateGradEst & AccumGradD & Grad * 256",
    "AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 64k",
    "AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256",
    "GradBadQ & UpdateGradEst & AccumGradD & Grad * 64k",
    "GradBadQ & UpdateGradEst & AccumGradD & Grad * 256",
    "AccumOverThrA & AccumEvOrRstA & AccumGradD  & Grad * 64k",
    "AccumOverThrA & AccumEvOrRstA & AccumGradD  & Grad * 256",
    N, N, N, N, N, N, N, N,
    // source 8
    "DiffLTThres & DataLTThres & ResetFromDiff & Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "TrigPositive & TrigNegative & RawOverThres & Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 12
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 13
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 14
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 15
    "Time Frame",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane3 Mini, slot 0: 16 sources.
const char *const klv3m_scope_alt_names_s0[256] = {
    // source 0
    "0 & 0 & Overflow & GlobRstActive & DetResetInput : DataInput",
    "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : DataAfterResetDetector",
    "Markers & GlobRstActive & DetResetInput : DataInput",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "EventOut & ServoOTD & DetReset & CFD & OTD : Data",
    "MaskOTD & ServoOTD & EventOut & CFD & OTD : Data",
    "FineTime(3:2) & EventOut & CFD & OTD : Data",
    "FineTime(3:0) & CFD : Data",
    "MaskOTD & EventOut & EventTime & CFD & OTD : Data",
    "EventOut & EventTime & DetReset & CFD & OTD: Data",
    "Markers[2:1] & CalEvent & DetReset & EventOut : Data",
    N, N, N, N, N, N, N, N, N,
    // source 2
    "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & GlitchActive & EventOrReset & GlitchActive & RealEvent : ServoOut",
    "DetResetFixed & EventTime & EventOrReset & GlitchActive & RealEvent : ServoOut",
    "000 & EventOrReset & RealEvent & ServoOut",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 & Height",
    "HistFIFORdEn & HistDataValid & HistProgFull & HistFIFOFull & ScopeHist : Aux1 & Height ",
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Width & Height",
    "HistFIFORdEn & HistDataValid & HistProgFull & HistFIFOFull & ScopeHist : Width & Height ",
    "HistFIFOWrEn & HistDataValid & HistDataEOFMarker & HistEnable & ScopeHist : Aux1 & Height",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 4
    "PollEnd & OverReArmThres & OverThrEvTrim & PollScaledR1 & PollScaledNorm : Diff1",
    "FastOverArm & OverArm & Trigger & Armed & NotIdle : FastDiff1",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[15..0]",
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[22..7]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "AccumOverThrA & AccumEvOrRstA & AccumUpdORGlA & EventDelD & AccumGradD : Grad Feedback to 1/4 of ADC LSB",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD : Grad * 64k",
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD & Grad * 256",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad * 64k",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256",
    "000 & EventDel1D & AccumGradD : Grad * 64k",
    "000 & EventDel1D & AccumGradD : Grad * 256",
    N, N, N, N, N, N, N, N, N, N,
    // source 8
    "0 & DetReset & DiffLTThres & DataLTThres & ResetFromDiff : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "00 & TrigPositive & TrigNegative & RawOverThres : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    "0 & DetReset & GRActive & Load & Veto : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    "00 & EventInternal & UpdateDiff & Hist : Average",
    "00 & EventInternal & UpdateDiff & Hist : PreAverage",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 12
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 13
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 14
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 15
    "Trigger Framing PollFirst Paused Running Finished TimerTC FrameTC Markers TTL_OUT TTL_IN[1:0]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane3 Mini, slot 1: 16 sources.
const char *const klv3m_scope_alt_names_s1[256] = {
    // source 0
    "0 & 0 & Overflow & GlobRstActive & DetResetInput : DataInput",
    "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : DataAfterResetDetector",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "EventOut & ServoOTD & DetReset & CFD & OTD : Data",
    "MaskOTD & ServoOTD & EventOut & CFD & OTD : Data",
    "FineTime(3:2) & EventOut & CFD & OTD : Data",
    "FineTime(3:0) & CFD : Data",
    "MaskOTD & EventOut & EventTime & CFD & OTD : Data",
    "EventOut & EventTime & DetReset & CFD & OTD: Data",
    N, N, N, N, N, N, N, N, N, N,
    // source 2
    "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & GlitchActive & EventOrReset & GlitchActive & RealEvent : ServoOut",
    "DetResetFixed & EventTime & EventOrReset & GlitchActive & RealEvent : ServoOut",
    "000 & EventOrReset & RealEvent & ServoOut",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 & Height",
    "HistFIFORdEn & HistDataValid & HistProgFull & HistFIFOFull & ScopeHist : Aux1 & Height ",
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Width & Height",
    "HistFIFORdEn & HistDataValid & HistProgFull & HistFIFOFull & ScopeHist : Width & Height ",
    "HistFIFOWrEn & HistDataValid & HistDataEOFMarker & HistEnable & ScopeHist : Aux1 & Height",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 4
    "PollEnd & OverReArmThres & OverThrEvTrim & PollScaledR1 & PollScaledNorm : Diff1",
    "FastOverArm & OverArm & Trigger & Armed & NotIdle : FastDiff1",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[15..0]",
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[22..7]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "AccumOverThrA & AccumEvOrRstA & AccumUpdORGlA & EventDelD & AccumGradD : Grad Feedback to 1/4 of ADC LSB",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD : Grad * 64k",
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD & Grad * 256",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad * 64k",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256",
    "000 & EventDel1D & AccumGradD : Grad * 64k",
    "000 & EventDel1D & AccumGradD : Grad * 256",
    N, N, N, N, N, N, N, N, N, N,
    // source 8
    "0 & DetReset & DiffLTThres & DataLTThres & ResetFromDiff : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "00 & TrigPositive & TrigNegative & RawOverThres : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    "0 & DetReset & GRActive & Load & Veto : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    "00 & EventInternal & UpdateDiff & Hist : Average",
    "00 & EventInternal & UpdateDiff & Hist : PreAverage",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 12
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 13
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 14
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 15
    "PollFirst & TriggerMux & Paused & Running & HistEnable : TimeFrame",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane3 Mini, slots 2 to 4: 12 sources.
const char *const klv3m_scope_alt_names_s2to4[192] = {
    // source 0
    "0 & 0 & Overflow & GlobRstActive & DetResetInput : DataInput",
    "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : DataAfterResetDetector",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "EventOut & ServoOTD & DetReset & CFD & OTD : Data",
    "MaskOTD & ServoOTD & EventOut & CFD & OTD : Data",
    "FineTime(3:2) & EventOut & CFD & OTD : Data",
    "FineTime(3:0) & CFD : Data",
    "MaskOTD & EventOut & EventTime & CFD & OTD : Data",
    "EventOut & EventTime & DetReset & CFD & OTD: Data",
    N, N, N, N, N, N, N, N, N, N,
    // source 2
    "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & GlitchActive & EventOrReset & GlitchActive & RealEvent : ServoOut",
    "DetResetFixed & EventTime & EventOrReset & GlitchActive & RealEvent : ServoOut",
    "000 & EventOrReset & RealEvent & ServoOut",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 & Height",
    "HistFIFORdEn & HistDataValid & HistProgFull & HistFIFOFull & ScopeHist : Aux1 & Height ",
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Width & Height",
    "HistFIFORdEn & HistDataValid & HistProgFull & HistFIFOFull & ScopeHist : Width & Height ",
    "HistFIFOWrEn & HistDataValid & HistDataEOFMarker & HistEnable & ScopeHist : Aux1 & Height",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 4
    "PollEnd & OverReArmThres & OverThrEvTrim & PollScaledR1 & PollScaledNorm : Diff1",
    "FastOverArm & OverArm & Trigger & Armed & NotIdle : FastDiff1",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[15..0]",
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[22..7]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "AccumOverThrA & AccumEvOrRstA & AccumUpdORGlA & EventDelD & AccumGradD : Grad Feedback to 1/4 of ADC LSB",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD : Grad * 64k",
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD & Grad * 256",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad * 64k",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256",
    "000 & EventDel1D & AccumGradD : Grad * 64k",
    "000 & EventDel1D & AccumGradD : Grad * 256",
    N, N, N, N, N, N, N, N, N, N,
    // source 8
    "0 & DetReset & DiffLTThres & DataLTThres & ResetFromDiff : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "00 & TrigPositive & TrigNegative & RawOverThres : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    "0 & DetReset & GRActive & Load & Veto : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    "00 & EventInternal & UpdateDiff & Hist : Average",
    "00 & EventInternal & UpdateDiff & Hist : PreAverage",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane3 Mini, slot 5: 16 sources.
const char *const klv3m_scope_alt_names_s5[256] = {
    // source 0
    "000 : DataInput",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 2
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 4
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 8
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 12
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 13
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 14
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 15
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane4 and Kelvane3 V7, slot 0: 16 sources.
const char *const klv4_scope_alt_names_s0[256] = {
    // source 0
    "GRReqIn & GRReqOut & Overflow & GlobRstActive & DetResetInput : DataInput",
    "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : DataAfterResetDetector",
    "Markers & GlobRstActive & DetResetInput : DataInput",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "GRActive & ServoOTD & DetReset & CFD & OTD : Data",
    "MaskOTD & ServoOTD & EventOut & CFD & OTD : Data",
    "FineTime(3:2) & EventOut & CFD & OTD : Data",
    "FineTime(3:0) & CFD : Data",
    "MaskOTD & EventOut & EventTime & CFD &OTD : Data",
    "EventOut & EventTime & DetReset & CFD & OTD : Data",
    "GRActive & OTD & DetReset & EventOut & EventTime : Data",
    "XtkEvent & XtkCFD & Pileup & CFD & OTD : Data",
    "XtkMaskOTD & XtkEvent & XtkEventTime & XtkCFD & OTD : Data",
    "XtkEvent & XtkEventTime & DetReset & CFD & OTD : Data",
    "XtkPileup & Pileup & XtkCFD & CFD & OTD : Data",
    "Markers[2:1] & CalEvent & DetReset & EventOut : Data",
    N, N, N, N,
    // source 2
    "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & EventTime & EventOrReset & DetReset & RealEvent : ServoOut",
    "GRActiveA & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "000 & EventOrReset & RealEvent : ServoOut",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 & Height",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Aux1 & Height",
    "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Aux1 & Height",
    "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Aux1 & Height",
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Width & Height",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Width & Height",
    "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Width & Height",
    "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Width & Height",
    "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[15:0]",
    "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[31:16]",
    "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[47:32]",
    N, N, N, N, N,
    // source 4
    "PollEnd & OverReArmThres & OverThrEvTrim & PollScaledR1 & PollScaledNorm : Diff1",
    "FastOverArm & OverArm & Trigger & Armed & NotIdle : FastDiff1",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[15..0]",
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[22..7]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "AccumOverThrA & AccumEvOrRstA & AccumUpdORGlA & EventDelD & AccumGradD : Grad Feedback to 1/4 of ADC LSB",
    "GRActive & MaskGlitch & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad Feedback to 1/4 of ADC LSB",
    "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad Feedback",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD : Grad * 64k",
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD & Grad * 256",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad * 64k",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256",
    "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 64k",
    "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 256",
    "000 & EventDel1D & AccumGradD : Grad * 64k",
    "000 & EventDel1D & AccumGradD : Grad * 256",
    N, N, N, N, N, N, N, N,
    // source 8
    "0 & DetReset & DiffLTThres & DataLTThres & ResetFromDiff : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "MinWidth & Trimmed & TrigPositive & TrigNegative & RawOverThres : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    "0 & DetReset & GRActive & Load & Veto : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    "DiscardNoise & DetReset & DeleteEvent & EventRaw & Event : DataCorrected",
    "DiscardServoOTD & DeleteServoOTD & ServoOTDRaw & ServoOTD & EventQ : DataCorrected",
    "DiscardNoise & DiscardServoOTD & DiscardEvent & DiscardFIFOFull & EventQ : DataCorrected",
    "ServoMaskCond & ServoMaskUncond & DeleteEvent & EventRaw & EventQ : DataCorrected",
    "000 & EventRaw & Event : DataCorrected",
    "AnyMidDiffError & TSDiffError & (DiscardServoOTDBad OR DiscardNoiseBad) & SkipBusy & EventQ : DataCorrected",
    "AnyMidDiffError & AnyMidTooLate & TSDiffError & ToSubTooLate & EventQ : DataCorrected",
    "CShrTrig[3..0] & EventQ : DataCorrected",
    "00 & CShrTrig[5..4] & EventQ : DataCorrected",
    N, N, N, N, N, N, N,
    // source 12
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 13
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 14
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 15
    "Trigger Framing PollFirst Paused Running Finished TimerTC FrameTC Markers TTL_OUT TTL_IN[1:0]",
    "Trigger Framing PollFirst Paused Running Finished TimerTC FrameTC Markers TTL_OUT[1:0] TTL_IN[3:0]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane4 and Kelvane3 V7, slot 1: 16 sources.
const char *const klv4_scope_alt_names_s1[256] = {
    // source 0
    "GRReqIn & GRReqOut & Overflow & GlobRstActive & DetResetInput : DataInput",
    "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : DataAfterResetDetector",
    "Markers & GlobRstActive & DetResetInput : DataInput",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "GRActive & ServoOTD & DetReset & CFD & OTD : Data",
    "MaskOTD & ServoOTD & EventOut & CFD & OTD : Data",
    "FineTime(3:2) & EventOut & CFD & OTD : Data",
    "FineTime(3:0) & CFD : Data",
    "MaskOTD & EventOut & EventTime & CFD &OTD : Data",
    "EventOut & EventTime & DetReset & CFD & OTD : Data",
    "GRActive & OTD & DetReset & EventOut & EventTime : Data",
    "XtkEvent & XtkCFD & Pileup & CFD & OTD : Data",
    "XtkMaskOTD & XtkEvent & XtkEventTime & XtkCFD & OTD : Data",
    "XtkEvent & XtkEventTime & DetReset & CFD & OTD : Data",
    "XtkPileup & Pileup & XtkCFD & CFD & OTD : Data",
    "Markers[2:1] & CalEvent & DetReset & EventOut : Data",
    N, N, N, N,
    // source 2
    "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & EventTime & EventOrReset & DetReset & RealEvent : ServoOut",
    "GRActiveA & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "000 & EventOrReset & RealEvent : ServoOut",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 & Height",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Aux1 & Height",
    "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Aux1 & Height",
    "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Aux1 & Height",
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Width & Height",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Width & Height",
    "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Width & Height",
    "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Width & Height",
    "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[15:0]",
    "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[31:16]",
    "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[47:32]",
    N, N, N, N, N,
    // source 4
    "PollEnd & OverReArmThres & OverThrEvTrim & PollScaledR1 & PollScaledNorm : Diff1",
    "FastOverArm & OverArm & Trigger & Armed & NotIdle : FastDiff1",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[15..0]",
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[22..7]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "AccumOverThrA & AccumEvOrRstA & AccumUpdORGlA & EventDelD & AccumGradD : Grad Feedback to 1/4 of ADC LSB",
    "GRActive & MaskGlitch & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad Feedback to 1/4 of ADC LSB",
    "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad Feedback",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD : Grad * 64k",
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD & Grad * 256",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad * 64k",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256",
    "000 & EventDel1D & AccumGradD : Grad * 64k",
    "000 & EventDel1D & AccumGradD : Grad * 256",
    "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 64k",
    "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 256",
    N, N, N, N, N, N, N, N,
    // source 8
    "0 & DetReset & DiffLTThres & DataLTThres & ResetFromDiff : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "MinWidth & Trimmed & TrigPositive & TrigNegative & RawOverThres : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    "0 & DetReset & GRActive & Load & Veto : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    "DiscardNoise & DetReset & DeleteEvent & EventRaw & Event : DataCorrected",
    "DiscardServoOTD & DeleteServoOTD & ServoOTDRaw & ServoOTD & EventQ : DataCorrected",
    "DiscardNoise & DiscardServoOTD & DiscardEvent & DiscardFIFOFull & EventQ : DataCorrected",
    "ServoMaskCond & ServoMaskUncond & DeleteEvent & EventRaw & EventQ : DataCorrected",
    "000 & EventRaw & Event : DataCorrected",
    "AnyMidDiffError & TSDiffError & (DiscardServoOTDBad OR DiscardNoiseBad) & SkipBusy & EventQ : DataCorrected",
    "AnyMidDiffError & AnyMidTooLate & TSDiffError & ToSubTooLate & EventQ : DataCorrected",
    "CShrTrig[3..0] & EventQ : DataCorrected",
    "00 & CShrTrig[5..4] & EventQ : DataCorrected",
    N, N, N, N, N, N, N,
    // source 12
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 13
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 14
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 15
    "Time Frame",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane4 and Kelvane3 V7, slots 2 to 5: 12 sources.
const char *const klv4_scope_alt_names_s2to5[192] = {
    // source 0
    "GRReqIn & GRReqOut & Overflow & GlobRstActive & DetResetInput : DataInput",
    "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : DataAfterResetDetector",
    "Markers & GlobRstActive & DetResetInput : DataInput",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "GRActive & ServoOTD & DetReset & CFD & OTD : Data",
    "MaskOTD & ServoOTD & EventOut & CFD & OTD : Data",
    "FineTime(3:2) & EventOut & CFD & OTD : Data",
    "FineTime(3:0) & CFD : Data",
    "MaskOTD & EventOut & EventTime & CFD &OTD : Data",
    "EventOut & EventTime & DetReset & CFD & OTD : Data",
    "GRActive & OTD & DetReset & EventOut & EventTime : Data",
    "XtkEvent & XtkCFD & Pileup & CFD & OTD : Data",
    "XtkMaskOTD & XtkEvent & XtkEventTime & XtkCFD & OTD : Data",
    "XtkEvent & XtkEventTime & DetReset & CFD & OTD : Data",
    "XtkPileup & Pileup & XtkCFD & CFD & OTD : Data",
    "Markers[2:1] & CalEvent & DetReset & EventOut : Data",
    N, N, N, N,
    // source 2
    "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & EventTime & EventOrReset & DetReset & RealEvent : ServoOut",
    "GRActiveA & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "000 & EventOrReset & RealEvent : ServoOut",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 & Height",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Aux1 & Height",
    "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Aux1 & Height",
    "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Aux1 & Height",
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Width & Height",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Width & Height",
    "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Width & Height",
    "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Width & Height",
    "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[15:0]",
    "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[31:16]",
    "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[47:32]",
    N, N, N, N, N,
    // source 4
    "PollEnd & OverReArmThres & OverThrEvTrim & PollScaledR1 & PollScaledNorm : Diff1",
    "FastOverArm & OverArm & Trigger & Armed & NotIdle : FastDiff1",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[15..0]",
    "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[22..7]",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "AccumOverThrA & AccumEvOrRstA & AccumUpdORGlA & EventDelD & AccumGradD : Grad Feedback to 1/4 of ADC LSB",
    "GRActive & MaskGlitch & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad Feedback to 1/4 of ADC LSB",
    "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad Feedback",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD : Grad * 64k",
    "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD & Grad * 256",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad * 64k",
    "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256",
    "000 & EventDel1D & AccumGradD : Grad * 64k",
    "000 & EventDel1D & AccumGradD : Grad * 256",
    "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 64k",
    "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 256",
    N, N, N, N, N, N, N, N,
    // source 8
    "0 & DetReset & DiffLTThres & DataLTThres & ResetFromDiff : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "MinWidth & Trimmed & TrigPositive & TrigNegative & RawOverThres : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    "0 & DetReset & GRActive & Load & Veto : Diff",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    "DiscardNoise & DetReset & DeleteEvent & EventRaw & Event : DataCorrected",
    "DiscardServoOTD & DeleteServoOTD & ServoOTDRaw & ServoOTD & EventQ : DataCorrected",
    "DiscardNoise & DiscardServoOTD & DiscardEvent & DiscardFIFOFull & EventQ : DataCorrected",
    "ServoMaskCond & ServoMaskUncond & DeleteEvent & EventRaw & EventQ : DataCorrected",
    "000 & EventRaw & Event : DataCorrected",
    "AnyMidDiffError & TSDiffError & (DiscardServoOTDBad OR DiscardNoiseBad) & SkipBusy & EventQ : DataCorrected",
    "AnyMidDiffError & AnyMidTooLate & TSDiffError & ToSubTooLate & EventQ : DataCorrected",
    "CShrTrig[3..0] & EventQ : DataCorrected",
    "00 & CShrTrig[5..4] & EventQ : DataCorrected",
    N, N, N, N, N, N, N,
};

// Kelvane4 and Kelvane3 V7, slots 6 to 11: 15 sources.
const char *const klv4_scope_alt_names_s6to11[240] = {
    // source 0
    "GRReqIn & GRReqOut & Overflow & GlobRstActive & DetResetInput : DataInput",
    "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : DataAfterResetDetector",
    "Markers & GlobRstActive & DetResetInput : DataInput",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "GRActive & ServoOTD & DetReset & CFD & OTD : Data",
    "MaskOTD & ServoOTD & EventOut & CFD & OTD : Data",
    "FineTime(3:2) & EventOut & CFD & OTD : Data",
    "FineTime(3:0) & CFD : Data",
    "MaskOTD & EventOut & EventTime & CFD &OTD : Data",
    "EventOut & EventTime & DetReset & CFD & OTD : Data",
    "GRActive & OTD & DetReset & EventOut & EventTime : Data",
    "Markers[2:1] & CalEvent & DetReset & EventOut : Data",
    N, N, N, N, N, N, N, N,
    // source 2
    "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & EventTime & EventOrReset & DetReset & RealEvent : ServoOut",
    "GRActiveA & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "000 & EventOrReset & RealEvent : ServoOut",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 & Height",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Aux1 & Height",
    "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Aux1 & Height",
    "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Aux1 & Height",
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Width & Height",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Width & Height",
    "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Width & Height",
    "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Width & Height",
    N, N, N, N, N, N, N, N,
    // source 4
    "Chan(3:0) & Valid : Chan(7:4) & ToSub.Height(13:2)",
    "Chan(3:0) & Valid : Chan(7:4) & ToSub.TimeStamp(11:0)",
    "Chan(3:0) & Valid : ToSub.Height(17:2)",
    "Chan(3:0) & Valid : 00 & ToSub.TimeStamp(13:0)",
    "Chan(3:0) & Valid : Chan(7:4) & EvIn.Height(13:2)",
    "Chan(3:0) & Valid : Chan(7:4) & EvIn.TimeStamp(11:0)",
    "Chan(3:0) & Valid : EvIn.Height(17:2)",
    "Chan(3:0) & Valid : 00 & EvIn.TimeStamp(13:0)",
    N, N, N, N, N, N, N, N,
    // source 5
    "WrCorr & NebPresent & DeleteEvent & EventRaw & Event : DataRaw",
    "DeleteServoOTD & ServoOTDRaw & ServoOTD & EventRaw & EventQ : DataRaw",
    "ServoMaskCond & ServoMaskUncond & DeleteEvent & EventRaw & EventQ : DataCorrected",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "DiscardNoise & DetReset & DeleteEvent & EventRaw & Event : DataCorrected",
    "DiscardServoOTD & DeleteServoOTD & ServoOTDRaw & ServoOTD & EventQ : DataCorrected",
    "DiscardNoise & DiscardServoOTD & DiscardEvent & DiscardFIFOFull & EventQ : DataCorrected",
    "ServoMaskCond & ServoMaskUncond & DeleteEvent & EventRaw & EventQ : DataCorrected",
    "000 & EventRaw & Event : DataCorrected",
    "AnyMidDiffError & TSDiffError & (DiscardServoOTDBad OR DiscardNoiseBad) & SkipBusy & EventQ : DataCorrected",
    "AnyMidDiffError & AnyMidTooLate & TSDiffError & ToSubTooLate & EventQ : DataCorrected",
    "CShrTrig[3..0] & EventQ : DataCorrected",
    "00 & CShrTrig[5..4] & EventQ : DataCorrected",
    N, N, N, N, N, N, N,
    // source 7
    "WrCorr & DetReset & DeleteEvent & EventRaw & Event : Corr",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 8
    "WrCorr & DetReset & DeleteEvent & EventRaw & Event : TimeStamp",
    "ResetFIFO2 & SkipBusy & DiscardNoiseBad & DiscardServoOTDBad & Event : TimeStamp",
    "TSDiffError & AnyMidDiffError & DiscardEvent & EventRaw & Event : Timestamp",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "ChanMapped(3:0) & Valid : ChanMapped(7:4) & Height(13 downto 2)",
    "ChanMapped(3:0) & Valid : ChanMapped(7:4) & TimeStamp(11 downto 0)",
    "ChanMapped(3:0) & Valid :  0000 & Height(13 downto 2)",
    "ChanMapped(3:0) & Valid : 00 & TimeStamp(13 downto 0)",
    "AnyMidDiffError & ResetFIFO1 & ChanMapped(3..2) & Valid :ChanMapped(1..0) & TimeStamp(13..0)",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    "MidDataReady(1..0) & MidTSValid(2..0) : MidTimeStamp",
    "MidDiffError(3..0) & ResetFIFO1 : MidTimeStamp",
    "MidDiffError(4..0) : MidTimeStamp",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    "Chan(3..0) & Valid : Chan(7..4) & Height(13..2)",
    "Chan(3..0) & Valid : Chan(7..4) & TimeStamp(11..0)",
    "Chan(3..0) & Valid : Height(17..2)",
    "Chan(3..0) & Valid : 00 & TimeStamp(13..0)",
    "AnyMidDiffError & ResetFIFO1 & Chan(3..2) & Valid : Chan(1..0) & Timestamp(13..0)",
    "AggResetStatus & AggCalEvent & AggDiffNegative & AggHist & Valid : Height(17..2)",
    "AggEventOut & AggUpdateDiff & AggDiffNegative & AggHist & Valid : Height(17..2)",
    "AggEnergy(29..26) & Valid : Height(17 downto 0)",
    N, N, N, N, N, N, N, N,
    // source 12
    "NoiseUpdateDiff & NoiseEventOut & NoiseDiffNegative & NoiseHistB & NoiseFIFOWrEN : NoiseEnergy",
    "NoiseUpdateDiff & NoiseEventOut & NoiseDiffNegative & NoiseHistB & NoiseFIFOWrEN : 00 & NoiseTimeStamp",
    "GlitchActiveA & GRActiveA & EventOrReset & Reset & Event : DataForDelete",
    "GlitchActiveA & GRActiveA & EventOrReset & Reset & Event : Average",
    "NoiseUpdateDiff & NoiseEventOut & NoiseDiffNegative & NoiseHistB & NoiseFIFOWrEN : PrevAverage",
    N, N, N, N, N, N, N, N, N, N, N,
    // source 13
    "0 & MeasGlitchActive & MeasGRActive & MeasDetReset & MeasEvent : Data",
    "MeasEvOrNeb(3..0) & MeasEvent : Data",
    "MeasEvOrNeb(7..4) & MeasEvent : Data",
    "MeasEvOrReset(3..0) & MeasEvent : Data",
    "MeasEvOrReset(7..4) & MeasEvent : Data",
    "MeasHist(3..0) & MeasEvent : Data",
    "MeasHist(7..4) & MeasEvent : Data",
    "MeasCShrStatus(3..0) & MeasEvent : Data",
    "MeasCShrStatus(7..4) & MeasEvent : Data",
    "MeasEvOutValid(3..0) & MeasEvent : Data",
    "MeasEvOutValid(7..4) & MeasEvent : Data",
    N, N, N, N, N,
    // source 14
    "ServoMaskUncond & OutDetReset & OutCShrNebTrig & OutCShrStatus & OutEvent : Data",
    "ServoMaskCond & OutDetReset & OutCShrNebTrig & OutCShrStatus & OutEvent : Data",
    "0 & CShrEventValid(2..0) & OutEvent : Data",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane4 and Kelvane3 V7, slots 12 and 13: 16 sources.
const char *const klv4_scope_alt_names_s12to13[256] = {
    // source 0
    "0 & 0 & Overflow & GlobRstActive & DetResetInput : DataInput",
    "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : DataAfterResetDetector",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "GRActive & ServoOTD & DetReset & CFD & OTD : Data",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 2
    "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut",
    "DetResetFixed & GlitchActive & EventOrReset & GlitchActive & RealEvent : ServoOut",
    "000 & EventOrReset & RealEvent & ServoOut",
    N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 & Height",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Aux1 & Height",
    "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Aux1 & Height",
    "Spare : Aux1 & Height",
    "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Width & Height",
    "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Width & Height",
    "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Width & Height",
    "Spare : Width & Height",
    N, N, N, N, N, N, N, N,
    // source 4
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 8
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 12
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 13
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 14
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 15
    "Digital",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Kelvane4 and Kelvane3 V7, charge-sharing sources: 12 sources.
const char *const klv4_scope_cshr_alt_name[192] = {
    // source 0
    "0 NebSel & FIFOWrEn(0) : TimeStamp",
    "0 NebNum & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : NebNum",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 1
    "0 NebSel & FIFOWrEn(0) : TimeStamp",
    "0 NebNum & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : NebNum",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 2
    "0 NebSel & FIFOWrEn(0) : TimeStamp",
    "0 NebNum & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : NebNum",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 3
    "0 NebSel & FIFOWrEn(0) : TimeStamp",
    "0 NebNum & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : NebNum",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 4
    "0 NebSel & FIFOWrEn(0) : TimeStamp",
    "0 NebNum & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : NebNum",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 5
    "0 NebSel & FIFOWrEn(0) : TimeStamp",
    "0 NebNum & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : NebNum",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 6
    "0 NebSel & FIFOWrEn(0) : TimeStamp",
    "0 NebNum & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : NebNum",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 7
    "0 NebSel & FIFOWrEn(0) : TimeStamp",
    "0 NebNum & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : NebNum",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 8
    "0 NebSel & FIFOWrEn(0) : TimeStamp",
    "0 NebNum & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : NebNum",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 9
    "0 NebSel & FIFOWrEn(0) : TimeStamp",
    "0 NebNum & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : TimeStamp",
    "ChanOfCard & FIFOWrEn(0) : NebNum",
    N, N, N, N, N, N, N, N, N, N, N, N,
    // source 10
    "Unused",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    // source 11
    "NebNum & FIFOWrEn & ValidOut : TimeStamp",
    "ChanOfCard & ValidOut : TimeStamp",
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// clang-format on
