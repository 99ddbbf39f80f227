// The alternative-name tables of the scope sources: every table's size, its
// number of named entries and the text of each, the tables that differ from
// another one only in a few entries checked as those differences, so a row
// copied wrongly shows up.  Texts keep the firmware's odd spacing.

#include "klv3/scope/kelvane3_scope_mode.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// One row of expected data, addressed by the pair (src, alt) that the flat tables fold into the
// index src * 16 + alt. The row {7, 1, ...} stands for index 7 * 16 + 1 = 113. In a full list it
// says what the table holds; in a difference list it says what to replace, add or remove.
struct Entry {
    // alt has to stay within 0 to 15, because a row has sixteen slots. A pair such as (0, 16)
    // would fold to index 16, which the test reads back as (1, 0), so the entry would be counted
    // as expected but never looked up.
    int src, alt;
    const char *text; // null: the alternative does not exist
};

// The expectation for one table, given in one of two ways. Either `like` is null and `own` lists
// everything, or `like` names another table and `changes` lists what differs from it. expected()
// reads only the list that goes with the way chosen, so rows put in the other list have no effect.
// The initialisers below are positional, so the order of these fields matters.
struct Table {
    // Serves two purposes: it labels failures in the test trace, and it is the key that `like` is
    // matched against. It must therefore be spelled exactly as other rows refer to it, and be
    // unique, since with two equal names the later row would win.
    const char *name;
    // Points at the first slot of the real table under test. The array length is lost in this
    // pointer, which is why `size` has to be carried beside it.
    const char *const *names;
    // Number of slots, not of sources: 64 is 4 rows of 16 and 192 is 12 rows of 16. It is written
    // by hand and bounds the loop that reads `names`, so it must not exceed the real array length.
    // It also decides which inherited rows expected() drops.
    std::size_t size;
    // Count of slots with a text, kept as a separate hand-written number so that it can be held
    // against both the expected set and the real table. For a table built from another one it
    // follows from the differences: 34 named entries less one removed gives 33 for
    // klv3_scope_alt_names_s5.
    int named;
    // Matched by text against `name`, so the position of the two rows in the list does not matter.
    // The chain has to end at a table with a null `like`; a table that led back to itself would
    // make expected() recurse without end.
    const char *like;           // the table this one differs from, or null
    // The text must not be null here, since expected() assigns it straight to a std::string. An
    // alternative that does not exist is simply left out of the list, and the test then requires a
    // null pointer in its slot.
    std::vector<Entry> own;     // every named entry (like == null)
    // A text replaces the inherited entry or adds a new one, and a null text removes it. Entries
    // not mentioned are taken over unchanged, so an edit to the base table's list also changes
    // what is expected of each table that builds on it.
    std::vector<Entry> changes; // the differences from `like`
};

// Hands out one shared list, which both the test loop and the name lookup in expected() walk. To
// add a table, add a row here and raise the count asserted at the start of the first test.
const std::vector<Table> &tables() {
    // Built once, on the first call, and constant from then on. Each row reads: name, array,
    // slots, named entries, base table or null, full list, differences. Where a text is split over
    // several lines the adjacent literals join with nothing between them, so a space at the break
    // has to be inside one of the quotes.
    static const std::vector<Table> t = {
        {"klv3_scope_alt_names_s0",
         klv3_scope_alt_names_s0,
         64,
         4,
         nullptr,
         {{0, 0, "Normal"}, {1, 0, "Normal"}, {2, 0, "Normal"}, {3, 0, "Normal"}},
         {}},
        {"klv3_scope_alt_names_s123",
         klv3_scope_alt_names_s123,
         64,
         17,
         nullptr,
         {{0, 0, "Overflow & GlobRstActive & DetResetInput & DataInput"},
          {0, 1, "DiffLTThres & DataLTThres & DetResetAfterResetDetector & DataAfterResetDetector"},
          {1, 0, "DetReset & CFD & OTD & Data"},
          {1, 1, "ServoOTD & CFD & OTD & Data"},
          {1, 2, "DetReset & CFD & OTD & Fine & D[11:0]"},
          {1, 3, "ServoOTD & CFD & OTD & Fine & D[11:0]"},
          {1, 4, "GlobRst & CFD & OTD : Data"},
          {1, 5, "GlobRst & CFD & OTD : Fine & Data"},
          {2, 0, "EventOrReset & DetReset & RealEvent"},
          {2, 1, "EventOrReset & DetResetFixed & RealEvent"},
          {2, 2, "UserTSSync & GRActive & RealEvent : Data"},
          {3, 0, "ScopeHist & RunAve_hist & eng_sel_in_range"},
          {3, 1, "ScopeHist & ScopeHistMaskedRes & eng_sel_in_range"},
          {3, 2, "ScopeHist & HistDataValid & HistFIFOFull"},
          {3, 3, "HistFIFORdEn & HistDataValid & HistFIFOProgFull"},
          {3, 4, "HistEnable & FIFO1Full & RunAveHist : Energy"},
          {3, 5, "ResetStatus & ResetDummy & RunAveHist : Energy"}},
         {}},
        {"klv3_scope_alt_names_s4",
         klv3_scope_alt_names_s4,
         256,
         34,
         nullptr,
         {{0, 0, "Overflow & GlobRstActive & DetResetInput & DataInput"},
          {0, 1, "DiffLTThres & DataLTThres & DetResetAfterResetDetector & DataAfterResetDetector"},
          {1, 0, "DetReset & CFD & OTD & Data"},
          {1, 1, "ServoOTD & CFD & OTD & Data"},
          {1, 2, "DetReset & CFD & OTD & Fine & D[11:0]"},
          {1, 3, "ServoOTD & CFD & OTD & Fine & D[11:0]"},
          {1, 4, "GlobRst & CFD & OTD : Data"},
          {1, 5, "GlobRst & CFD & OTD : Fine & Data"},
          {2, 0, "EventOrReset & DetReset & RealEvent"},
          {2, 1, "EventOrReset & GlitchActive & RealEvent"},
          {2, 2, "EventOrReset & EventOrRstExCal & RealEvent"},
          {2, 3, "EventOrReset & DetReset & GlitchActive"},
          {2, 4, "UserTSSync & GRActive & RealEvent : Data"},
          {3, 0, "GRActive & Load & Veto"},
          {3, 1, "DetReset & Load & Veto"},
          {4, 0, "Trigger & Armed & NotIdle & Diff1"},
          {4, 1, "Armed & PollEnd & PollScaled & Diff1"},
          {4, 2, "Trigger & Armed & NotIdle & FastDiff1"},
          {4, 3, "FastOverArm & OverArm & PollScaled & FastDiff1"},
          {5, 0, "Trigger & Armed & NotIdle & Diff2[15..0]"},
          {5, 1, "Trigger & Armed & NotIdle &Diff2[22..7]"},
          {6, 0, "AccumUpdORGlA & EventDelD & AccumGradD & Grad Feedback to 1/4 of ADC LSB"},
          {7, 0, "EventDelD & UpdateGradEst & AccumGradD & Grad * 64k"},
          {7, 1, "EventDelD & UpdateGradEst & AccumGradD & Grad * 256"},
          {7, 2, "AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 64k"},
          {7, 3, "AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256"},
          {7, 4, "GradBadQ & UpdateGradEst & AccumGradD & Grad * 64k"},
          {7, 5, "GradBadQ & UpdateGradEst & AccumGradD & Grad * 256"},
          {7, 6, "AccumOverThrA & AccumEvOrRstA & AccumGradD  & Grad * 64k"},
          {7, 7, "AccumOverThrA & AccumEvOrRstA & AccumGradD  & Grad * 256"},
          {8, 0, "DiffLTThres & DataLTThres & ResetFromDiff & Diff"},
          {9, 0, "TrigPositive & TrigNegative & RawOverThres & Diff"},
          {15, 0,
           "Trigger Framing PollFirst Paused Running Finished TimerTC FrameTC Markers TTL_OUT "
           "TTL_IN[1:0]"},
          {15, 1,
           "Trigger Framing PollFirst Paused Running Finished TimerTC FrameTC TTL_OUT "
           "TTL_IN[3:0]"}},
         {}},
        {"klv3_scope_alt_names_s5",
         klv3_scope_alt_names_s5,
         256,
         33,
         "klv3_scope_alt_names_s4",
         {},
         {{15, 0, "Time Frame"}, {15, 1, nullptr}}},
        {"klv3m_scope_alt_names_s0",
         klv3m_scope_alt_names_s0,
         256,
         39,
         nullptr,
         {{0, 0, "0 & 0 & Overflow & GlobRstActive & DetResetInput : DataInput"},
          {0, 1,
           "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : "
           "DataAfterResetDetector"},
          {0, 2, "Markers & GlobRstActive & DetResetInput : DataInput"},
          {1, 0, "EventOut & ServoOTD & DetReset & CFD & OTD : Data"},
          {1, 1, "MaskOTD & ServoOTD & EventOut & CFD & OTD : Data"},
          {1, 2, "FineTime(3:2) & EventOut & CFD & OTD : Data"},
          {1, 3, "FineTime(3:0) & CFD : Data"},
          {1, 4, "MaskOTD & EventOut & EventTime & CFD & OTD : Data"},
          {1, 5, "EventOut & EventTime & DetReset & CFD & OTD: Data"},
          {1, 6, "Markers[2:1] & CalEvent & DetReset & EventOut : Data"},
          {2, 0, "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut"},
          {2, 1,
           "DetResetFixed & GlitchActive & EventOrReset & GlitchActive & RealEvent : ServoOut"},
          {2, 2, "DetResetFixed & EventTime & EventOrReset & GlitchActive & RealEvent : ServoOut"},
          {2, 3, "000 & EventOrReset & RealEvent & ServoOut"},
          {3, 0,
           "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 "
           "& Height"},
          {3, 1,
           "HistFIFORdEn & HistDataValid & HistProgFull & HistFIFOFull & ScopeHist : Aux1 & "
           "Height "},
          {3, 2,
           "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : "
           "Width & Height"},
          {3, 3,
           "HistFIFORdEn & HistDataValid & HistProgFull & HistFIFOFull & ScopeHist : Width & "
           "Height "},
          {3, 4,
           "HistFIFOWrEn & HistDataValid & HistDataEOFMarker & HistEnable & ScopeHist : Aux1 & "
           "Height"},
          {4, 0,
           "PollEnd & OverReArmThres & OverThrEvTrim & PollScaledR1 & PollScaledNorm : Diff1"},
          {4, 1, "FastOverArm & OverArm & Trigger & Armed & NotIdle : FastDiff1"},
          {5, 0, "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[15..0]"},
          {5, 1, "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[22..7]"},
          {6, 0,
           "AccumOverThrA & AccumEvOrRstA & AccumUpdORGlA & EventDelD & AccumGradD : Grad Feedback "
           "to 1/4 of ADC LSB"},
          {7, 0,
           "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD : Grad * 64k"},
          {7, 1,
           "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD & Grad * 256"},
          {7, 2,
           "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad * 64k"},
          {7, 3,
           "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256"},
          {7, 4, "000 & EventDel1D & AccumGradD : Grad * 64k"},
          {7, 5, "000 & EventDel1D & AccumGradD : Grad * 256"},
          {8, 0, "0 & DetReset & DiffLTThres & DataLTThres & ResetFromDiff : Diff"},
          {9, 0, "00 & TrigPositive & TrigNegative & RawOverThres : Diff"},
          {10, 0, "0 & DetReset & GRActive & Load & Veto : Diff"},
          {11, 0, "00 & EventInternal & UpdateDiff & Hist : Average"},
          {11, 1, "00 & EventInternal & UpdateDiff & Hist : PreAverage"},
          {12, 0, "Unused"},
          {13, 0, "Unused"},
          {14, 0, "Unused"},
          {15, 0,
           "Trigger Framing PollFirst Paused Running Finished TimerTC FrameTC Markers TTL_OUT "
           "TTL_IN[1:0]"}},
         {}},
        {"klv3m_scope_alt_names_s1",
         klv3m_scope_alt_names_s1,
         256,
         37,
         "klv3m_scope_alt_names_s0",
         {},
         {{0, 2, nullptr},
          {1, 6, nullptr},
          {15, 0, "PollFirst & TriggerMux & Paused & Running & HistEnable : TimeFrame"}}},
        {"klv3m_scope_alt_names_s2to4",
         klv3m_scope_alt_names_s2to4,
         192,
         33,
         "klv3m_scope_alt_names_s0",
         {},
         {{0, 2, nullptr},
          {1, 6, nullptr},
          {12, 0, nullptr},
          {13, 0, nullptr},
          {14, 0, nullptr},
          {15, 0, nullptr}}},
        {"klv3m_scope_alt_names_s5",
         klv3m_scope_alt_names_s5,
         256,
         16,
         nullptr,
         {{0, 0, "000 : DataInput"},
          {1, 0, "Digital"},
          {2, 0, "Digital"},
          {3, 0, "Digital"},
          {4, 0, "Digital"},
          {5, 0, "Digital"},
          {6, 0, "Digital"},
          {7, 0, "Digital"},
          {8, 0, "Digital"},
          {9, 0, "Digital"},
          {10, 0, "Digital"},
          {11, 0, "Digital"},
          {12, 0, "Digital"},
          {13, 0, "Digital"},
          {14, 0, "Digital"},
          {15, 0, "Digital"}},
         {}},
        {"klv4_scope_alt_names_s0",
         klv4_scope_alt_names_s0,
         256,
         63,
         nullptr,
         {{0, 0, "GRReqIn & GRReqOut & Overflow & GlobRstActive & DetResetInput : DataInput"},
          {0, 1,
           "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : "
           "DataAfterResetDetector"},
          {0, 2, "Markers & GlobRstActive & DetResetInput : DataInput"},
          {1, 0, "GRActive & ServoOTD & DetReset & CFD & OTD : Data"},
          {1, 1, "MaskOTD & ServoOTD & EventOut & CFD & OTD : Data"},
          {1, 2, "FineTime(3:2) & EventOut & CFD & OTD : Data"},
          {1, 3, "FineTime(3:0) & CFD : Data"},
          {1, 4, "MaskOTD & EventOut & EventTime & CFD &OTD : Data"},
          {1, 5, "EventOut & EventTime & DetReset & CFD & OTD : Data"},
          {1, 6, "GRActive & OTD & DetReset & EventOut & EventTime : Data"},
          {1, 7, "XtkEvent & XtkCFD & Pileup & CFD & OTD : Data"},
          {1, 8, "XtkMaskOTD & XtkEvent & XtkEventTime & XtkCFD & OTD : Data"},
          {1, 9, "XtkEvent & XtkEventTime & DetReset & CFD & OTD : Data"},
          {1, 10, "XtkPileup & Pileup & XtkCFD & CFD & OTD : Data"},
          {1, 11, "Markers[2:1] & CalEvent & DetReset & EventOut : Data"},
          {2, 0, "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut"},
          {2, 1, "DetResetFixed & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut"},
          {2, 2, "DetResetFixed & EventTime & EventOrReset & DetReset & RealEvent : ServoOut"},
          {2, 3, "GRActiveA & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut"},
          {2, 4, "000 & EventOrReset & RealEvent : ServoOut"},
          {3, 0,
           "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 "
           "& Height"},
          {3, 1,
           "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Aux1 & "
           "Height"},
          {3, 2,
           "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Aux1 & "
           "Height"},
          {3, 3,
           "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Aux1 & Height"},
          {3, 4,
           "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : "
           "Width & Height"},
          {3, 5,
           "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Width & "
           "Height"},
          {3, 6,
           "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Width & "
           "Height"},
          {3, 7,
           "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Width & Height"},
          {3, 8, "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[15:0]"},
          {3, 9, "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[31:16]"},
          {3, 10, "FirstWrite & NewTSTop & WrTSTop & WrFIFO1 & RunAve_hist : TS[47:32]"},
          {4, 0,
           "PollEnd & OverReArmThres & OverThrEvTrim & PollScaledR1 & PollScaledNorm : Diff1"},
          {4, 1, "FastOverArm & OverArm & Trigger & Armed & NotIdle : FastDiff1"},
          {5, 0, "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[15..0]"},
          {5, 1, "PollEnd & PollScaled(All) & Trigger & Armed & NotIdle : Diff2[22..7]"},
          {6, 0,
           "AccumOverThrA & AccumEvOrRstA & AccumUpdORGlA & EventDelD & AccumGradD : Grad Feedback "
           "to 1/4 of ADC LSB"},
          {6, 1,
           "GRActive & MaskGlitch & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad Feedback to "
           "1/4 of ADC LSB"},
          {6, 2,
           "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad "
           "Feedback"},
          {7, 0,
           "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD : Grad * 64k"},
          {7, 1,
           "AccumOverThrA & AccumUpdGlA & EventDelD & UpdateGradEst & AccumGradD & Grad * 256"},
          {7, 2,
           "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD : Grad * 64k"},
          {7, 3,
           "GradBadQ & AccumOverThrA & AccumUpdORGlA & AccumEvOrRstA & AccumGradD & Grad * 256"},
          {7, 4,
           "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 64k"},
          {7, 5,
           "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 256"},
          {7, 6, "000 & EventDel1D & AccumGradD : Grad * 64k"},
          {7, 7, "000 & EventDel1D & AccumGradD : Grad * 256"},
          {8, 0, "0 & DetReset & DiffLTThres & DataLTThres & ResetFromDiff : Diff"},
          {9, 0, "MinWidth & Trimmed & TrigPositive & TrigNegative & RawOverThres : Diff"},
          {10, 0, "0 & DetReset & GRActive & Load & Veto : Diff"},
          {11, 0, "DiscardNoise & DetReset & DeleteEvent & EventRaw & Event : DataCorrected"},
          {11, 1,
           "DiscardServoOTD & DeleteServoOTD & ServoOTDRaw & ServoOTD & EventQ : DataCorrected"},
          {11, 2,
           "DiscardNoise & DiscardServoOTD & DiscardEvent & DiscardFIFOFull & EventQ : "
           "DataCorrected"},
          {11, 3,
           "ServoMaskCond & ServoMaskUncond & DeleteEvent & EventRaw & EventQ : DataCorrected"},
          {11, 4, "000 & EventRaw & Event : DataCorrected"},
          {11, 5,
           "AnyMidDiffError & TSDiffError & (DiscardServoOTDBad OR DiscardNoiseBad) & SkipBusy & "
           "EventQ : DataCorrected"},
          {11, 6,
           "AnyMidDiffError & AnyMidTooLate & TSDiffError & ToSubTooLate & EventQ : DataCorrected"},
          {11, 7, "CShrTrig[3..0] & EventQ : DataCorrected"},
          {11, 8, "00 & CShrTrig[5..4] & EventQ : DataCorrected"},
          {12, 0, "Unused"},
          {13, 0, "Unused"},
          {14, 0, "Unused"},
          {15, 0,
           "Trigger Framing PollFirst Paused Running Finished TimerTC FrameTC Markers TTL_OUT "
           "TTL_IN[1:0]"},
          {15, 1,
           "Trigger Framing PollFirst Paused Running Finished TimerTC FrameTC Markers TTL_OUT[1:0] "
           "TTL_IN[3:0]"}},
         {}},
        {"klv4_scope_alt_names_s1",
         klv4_scope_alt_names_s1,
         256,
         62,
         "klv4_scope_alt_names_s0",
         {},
         {{7, 4, "000 & EventDel1D & AccumGradD : Grad * 64k"},
          {7, 5, "000 & EventDel1D & AccumGradD : Grad * 256"},
          {7, 6,
           "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 64k"},
          {7, 7,
           "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 256"},
          {15, 0, "Time Frame"},
          {15, 1, nullptr}}},
        {"klv4_scope_alt_names_s2to5",
         klv4_scope_alt_names_s2to5,
         192,
         58,
         "klv4_scope_alt_names_s0",
         {},
         {{7, 4, "000 & EventDel1D & AccumGradD : Grad * 64k"},
          {7, 5, "000 & EventDel1D & AccumGradD : Grad * 256"},
          {7, 6,
           "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 64k"},
          {7, 7,
           "AccumXtkCondA & AccumXtkUncondA & AccumEvOrRstA & EventDelD & AccumGradD : Grad * 256"},
          {12, 0, nullptr},
          {13, 0, nullptr},
          {14, 0, nullptr},
          {15, 0, nullptr},
          {15, 1, nullptr}}},
        {"klv4_scope_alt_names_s6to11",
         klv4_scope_alt_names_s6to11,
         240,
         83,
         nullptr,
         {{0, 0, "GRReqIn & GRReqOut & Overflow & GlobRstActive & DetResetInput : DataInput"},
          {0, 1,
           "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : "
           "DataAfterResetDetector"},
          {0, 2, "Markers & GlobRstActive & DetResetInput : DataInput"},
          {1, 0, "GRActive & ServoOTD & DetReset & CFD & OTD : Data"},
          {1, 1, "MaskOTD & ServoOTD & EventOut & CFD & OTD : Data"},
          {1, 2, "FineTime(3:2) & EventOut & CFD & OTD : Data"},
          {1, 3, "FineTime(3:0) & CFD : Data"},
          {1, 4, "MaskOTD & EventOut & EventTime & CFD &OTD : Data"},
          {1, 5, "EventOut & EventTime & DetReset & CFD & OTD : Data"},
          {1, 6, "GRActive & OTD & DetReset & EventOut & EventTime : Data"},
          {1, 7, "Markers[2:1] & CalEvent & DetReset & EventOut : Data"},
          {2, 0, "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut"},
          {2, 1, "DetResetFixed & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut"},
          {2, 2, "DetResetFixed & EventTime & EventOrReset & DetReset & RealEvent : ServoOut"},
          {2, 3, "GRActiveA & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut"},
          {2, 4, "000 & EventOrReset & RealEvent : ServoOut"},
          {3, 0,
           "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 "
           "& Height"},
          {3, 1,
           "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Aux1 & "
           "Height"},
          {3, 2,
           "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Aux1 & "
           "Height"},
          {3, 3,
           "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Aux1 & Height"},
          {3, 4,
           "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : "
           "Width & Height"},
          {3, 5,
           "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Width & "
           "Height"},
          {3, 6,
           "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Width & "
           "Height"},
          {3, 7,
           "DiffNegative & RunAve_hist & CShareStatus & ScopeHistRaw & ScopeHist : Width & Height"},
          {4, 0, "Chan(3:0) & Valid : Chan(7:4) & ToSub.Height(13:2)"},
          {4, 1, "Chan(3:0) & Valid : Chan(7:4) & ToSub.TimeStamp(11:0)"},
          {4, 2, "Chan(3:0) & Valid : ToSub.Height(17:2)"},
          {4, 3, "Chan(3:0) & Valid : 00 & ToSub.TimeStamp(13:0)"},
          {4, 4, "Chan(3:0) & Valid : Chan(7:4) & EvIn.Height(13:2)"},
          {4, 5, "Chan(3:0) & Valid : Chan(7:4) & EvIn.TimeStamp(11:0)"},
          {4, 6, "Chan(3:0) & Valid : EvIn.Height(17:2)"},
          {4, 7, "Chan(3:0) & Valid : 00 & EvIn.TimeStamp(13:0)"},
          {5, 0, "WrCorr & NebPresent & DeleteEvent & EventRaw & Event : DataRaw"},
          {5, 1, "DeleteServoOTD & ServoOTDRaw & ServoOTD & EventRaw & EventQ : DataRaw"},
          {5, 2,
           "ServoMaskCond & ServoMaskUncond & DeleteEvent & EventRaw & EventQ : DataCorrected"},
          {6, 0, "DiscardNoise & DetReset & DeleteEvent & EventRaw & Event : DataCorrected"},
          {6, 1,
           "DiscardServoOTD & DeleteServoOTD & ServoOTDRaw & ServoOTD & EventQ : DataCorrected"},
          {6, 2,
           "DiscardNoise & DiscardServoOTD & DiscardEvent & DiscardFIFOFull & EventQ : "
           "DataCorrected"},
          {6, 3,
           "ServoMaskCond & ServoMaskUncond & DeleteEvent & EventRaw & EventQ : DataCorrected"},
          {6, 4, "000 & EventRaw & Event : DataCorrected"},
          {6, 5,
           "AnyMidDiffError & TSDiffError & (DiscardServoOTDBad OR DiscardNoiseBad) & SkipBusy & "
           "EventQ : DataCorrected"},
          {6, 6,
           "AnyMidDiffError & AnyMidTooLate & TSDiffError & ToSubTooLate & EventQ : DataCorrected"},
          {6, 7, "CShrTrig[3..0] & EventQ : DataCorrected"},
          {6, 8, "00 & CShrTrig[5..4] & EventQ : DataCorrected"},
          {7, 0, "WrCorr & DetReset & DeleteEvent & EventRaw & Event : Corr"},
          {8, 0, "WrCorr & DetReset & DeleteEvent & EventRaw & Event : TimeStamp"},
          {8, 1,
           "ResetFIFO2 & SkipBusy & DiscardNoiseBad & DiscardServoOTDBad & Event : TimeStamp"},
          {8, 2, "TSDiffError & AnyMidDiffError & DiscardEvent & EventRaw & Event : Timestamp"},
          {9, 0, "ChanMapped(3:0) & Valid : ChanMapped(7:4) & Height(13 downto 2)"},
          {9, 1, "ChanMapped(3:0) & Valid : ChanMapped(7:4) & TimeStamp(11 downto 0)"},
          {9, 2, "ChanMapped(3:0) & Valid :  0000 & Height(13 downto 2)"},
          {9, 3, "ChanMapped(3:0) & Valid : 00 & TimeStamp(13 downto 0)"},
          {9, 4,
           "AnyMidDiffError & ResetFIFO1 & ChanMapped(3..2) & Valid :ChanMapped(1..0) & "
           "TimeStamp(13..0)"},
          {10, 0, "MidDataReady(1..0) & MidTSValid(2..0) : MidTimeStamp"},
          {10, 1, "MidDiffError(3..0) & ResetFIFO1 : MidTimeStamp"},
          {10, 2, "MidDiffError(4..0) : MidTimeStamp"},
          {11, 0, "Chan(3..0) & Valid : Chan(7..4) & Height(13..2)"},
          {11, 1, "Chan(3..0) & Valid : Chan(7..4) & TimeStamp(11..0)"},
          {11, 2, "Chan(3..0) & Valid : Height(17..2)"},
          {11, 3, "Chan(3..0) & Valid : 00 & TimeStamp(13..0)"},
          {11, 4,
           "AnyMidDiffError & ResetFIFO1 & Chan(3..2) & Valid : Chan(1..0) & Timestamp(13..0)"},
          {11, 5,
           "AggResetStatus & AggCalEvent & AggDiffNegative & AggHist & Valid : Height(17..2)"},
          {11, 6,
           "AggEventOut & AggUpdateDiff & AggDiffNegative & AggHist & Valid : Height(17..2)"},
          {11, 7, "AggEnergy(29..26) & Valid : Height(17 downto 0)"},
          {12, 0,
           "NoiseUpdateDiff & NoiseEventOut & NoiseDiffNegative & NoiseHistB & NoiseFIFOWrEN : "
           "NoiseEnergy"},
          {12, 1,
           "NoiseUpdateDiff & NoiseEventOut & NoiseDiffNegative & NoiseHistB & NoiseFIFOWrEN : 00 "
           "& NoiseTimeStamp"},
          {12, 2, "GlitchActiveA & GRActiveA & EventOrReset & Reset & Event : DataForDelete"},
          {12, 3, "GlitchActiveA & GRActiveA & EventOrReset & Reset & Event : Average"},
          {12, 4,
           "NoiseUpdateDiff & NoiseEventOut & NoiseDiffNegative & NoiseHistB & NoiseFIFOWrEN : "
           "PrevAverage"},
          {13, 0, "0 & MeasGlitchActive & MeasGRActive & MeasDetReset & MeasEvent : Data"},
          {13, 1, "MeasEvOrNeb(3..0) & MeasEvent : Data"},
          {13, 2, "MeasEvOrNeb(7..4) & MeasEvent : Data"},
          {13, 3, "MeasEvOrReset(3..0) & MeasEvent : Data"},
          {13, 4, "MeasEvOrReset(7..4) & MeasEvent : Data"},
          {13, 5, "MeasHist(3..0) & MeasEvent : Data"},
          {13, 6, "MeasHist(7..4) & MeasEvent : Data"},
          {13, 7, "MeasCShrStatus(3..0) & MeasEvent : Data"},
          {13, 8, "MeasCShrStatus(7..4) & MeasEvent : Data"},
          {13, 9, "MeasEvOutValid(3..0) & MeasEvent : Data"},
          {13, 10, "MeasEvOutValid(7..4) & MeasEvent : Data"},
          {14, 0,
           "ServoMaskUncond & OutDetReset & OutCShrNebTrig & OutCShrStatus & OutEvent : Data"},
          {14, 1, "ServoMaskCond & OutDetReset & OutCShrNebTrig & OutCShrStatus & OutEvent : Data"},
          {14, 2, "0 & CShrEventValid(2..0) & OutEvent : Data"}},
         {}},
        {"klv4_scope_alt_names_s12to13",
         klv4_scope_alt_names_s12to13,
         256,
         26,
         nullptr,
         {{0, 0, "0 & 0 & Overflow & GlobRstActive & DetResetInput : DataInput"},
          {0, 1,
           "0 ResetFromDiff & DiffLTThres & DataLTThres & DetResetAfterResetDetector : "
           "DataAfterResetDetector"},
          {1, 0, "GRActive & ServoOTD & DetReset & CFD & OTD : Data"},
          {2, 0, "EventOrRstExCal & GlitchActive & EventOrReset & DetReset & RealEvent : ServoOut"},
          {2, 1,
           "DetResetFixed & GlitchActive & EventOrReset & GlitchActive & RealEvent : ServoOut"},
          {2, 2, "000 & EventOrReset & RealEvent & ServoOut"},
          {3, 0,
           "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : Aux1 "
           "& Height"},
          {3, 1,
           "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Aux1 & "
           "Height"},
          {3, 2,
           "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Aux1 & "
           "Height"},
          {3, 3, "Spare : Aux1 & Height"},
          {3, 4,
           "HistDataValid & RunAve_hist & eng_sel_in_range & ScopeHistMaskedRes & ScopeHist : "
           "Width & Height"},
          {3, 5,
           "HistFIFORdEn & HistDataValid & HistFIFOProgFull & HistFIFOFull & ScopeHist : Width & "
           "Height"},
          {3, 6,
           "DiffNegative & RunAve_hist & eng_sel_in_range & ScopeHistRaw & ScopeHist : Width & "
           "Height"},
          {3, 7, "Spare : Width & Height"},
          {4, 0, "Digital"},
          {5, 0, "Digital"},
          {6, 0, "Digital"},
          {7, 0, "Digital"},
          {8, 0, "Digital"},
          {9, 0, "Digital"},
          {10, 0, "Digital"},
          {11, 0, "Digital"},
          {12, 0, "Digital"},
          {13, 0, "Digital"},
          {14, 0, "Digital"},
          {15, 0, "Digital"}},
         {}},
        {"klv4_scope_cshr_alt_name",
         klv4_scope_cshr_alt_name,
         192,
         43,
         nullptr,
         {{0, 0, "0 NebSel & FIFOWrEn(0) : TimeStamp"},
          {0, 1, "0 NebNum & FIFOWrEn(0) : TimeStamp"},
          {0, 2, "ChanOfCard & FIFOWrEn(0) : TimeStamp"},
          {0, 3, "ChanOfCard & FIFOWrEn(0) : NebNum"},
          {1, 0, "0 NebSel & FIFOWrEn(0) : TimeStamp"},
          {1, 1, "0 NebNum & FIFOWrEn(0) : TimeStamp"},
          {1, 2, "ChanOfCard & FIFOWrEn(0) : TimeStamp"},
          {1, 3, "ChanOfCard & FIFOWrEn(0) : NebNum"},
          {2, 0, "0 NebSel & FIFOWrEn(0) : TimeStamp"},
          {2, 1, "0 NebNum & FIFOWrEn(0) : TimeStamp"},
          {2, 2, "ChanOfCard & FIFOWrEn(0) : TimeStamp"},
          {2, 3, "ChanOfCard & FIFOWrEn(0) : NebNum"},
          {3, 0, "0 NebSel & FIFOWrEn(0) : TimeStamp"},
          {3, 1, "0 NebNum & FIFOWrEn(0) : TimeStamp"},
          {3, 2, "ChanOfCard & FIFOWrEn(0) : TimeStamp"},
          {3, 3, "ChanOfCard & FIFOWrEn(0) : NebNum"},
          {4, 0, "0 NebSel & FIFOWrEn(0) : TimeStamp"},
          {4, 1, "0 NebNum & FIFOWrEn(0) : TimeStamp"},
          {4, 2, "ChanOfCard & FIFOWrEn(0) : TimeStamp"},
          {4, 3, "ChanOfCard & FIFOWrEn(0) : NebNum"},
          {5, 0, "0 NebSel & FIFOWrEn(0) : TimeStamp"},
          {5, 1, "0 NebNum & FIFOWrEn(0) : TimeStamp"},
          {5, 2, "ChanOfCard & FIFOWrEn(0) : TimeStamp"},
          {5, 3, "ChanOfCard & FIFOWrEn(0) : NebNum"},
          {6, 0, "0 NebSel & FIFOWrEn(0) : TimeStamp"},
          {6, 1, "0 NebNum & FIFOWrEn(0) : TimeStamp"},
          {6, 2, "ChanOfCard & FIFOWrEn(0) : TimeStamp"},
          {6, 3, "ChanOfCard & FIFOWrEn(0) : NebNum"},
          {7, 0, "0 NebSel & FIFOWrEn(0) : TimeStamp"},
          {7, 1, "0 NebNum & FIFOWrEn(0) : TimeStamp"},
          {7, 2, "ChanOfCard & FIFOWrEn(0) : TimeStamp"},
          {7, 3, "ChanOfCard & FIFOWrEn(0) : NebNum"},
          {8, 0, "0 NebSel & FIFOWrEn(0) : TimeStamp"},
          {8, 1, "0 NebNum & FIFOWrEn(0) : TimeStamp"},
          {8, 2, "ChanOfCard & FIFOWrEn(0) : TimeStamp"},
          {8, 3, "ChanOfCard & FIFOWrEn(0) : NebNum"},
          {9, 0, "0 NebSel & FIFOWrEn(0) : TimeStamp"},
          {9, 1, "0 NebNum & FIFOWrEn(0) : TimeStamp"},
          {9, 2, "ChanOfCard & FIFOWrEn(0) : TimeStamp"},
          {9, 3, "ChanOfCard & FIFOWrEn(0) : NebNum"},
          {10, 0, "Unused"},
          {11, 0, "NebNum & FIFOWrEn & ValidOut : TimeStamp"},
          {11, 1, "ChanOfCard & ValidOut : TimeStamp"}},
         {}},
    };
    // A reference is enough because the static list lives until the program ends. Table references
    // taken from it, including those held across the recursive calls in expected(), therefore stay
    // valid.
    return t;
}

using Texts = std::map<std::pair<int, int>, std::string>;

// What a table should hold, following `like` chains.
Texts expected(const Table &t) {
    // Works in three steps whose order matters: collect the base set or the full list, apply the
    // differences, then cut off what lies beyond the table's size. The map is keyed by (src, alt),
    // so each slot has one text and a repeated row overwrites the earlier one. Such a repeat
    // leaves the map smaller than the number of rows written, which the comparison with `named`
    // can show.
    Texts e;
    // `like` alone selects the branch. A table with a base starts from that base's complete
    // expected set; a table without one starts from an empty map and takes everything from `own`.
    if (t.like) {
        // Names are compared as std::string, since comparing the two pointers would compare
        // addresses and not text. The recursive call returns a fresh map, so the changes below
        // never touch the base's expectation. If no name matches, the map stays empty and only the
        // changes fill it; for klv3_scope_alt_names_s5 that would give 1 entry against the 33
        // stated, and the count check fails.
        for (const Table &b : tables())
            if (std::string(b.name) == t.like) e = expected(b);
        // Has to run after the base set is in place, as that assignment replaces the whole map.
        // For klv4_scope_alt_names_s1 the first four changes overwrite (7, 4) to (7, 7) and the
        // fifth overwrites (15, 0), which leaves the count alone; the null for (15, 1) removes one
        // entry, so 63 becomes 62. Removing a pair that the base does not have does nothing.
        for (const Entry &c : t.changes) {
            if (c.text)
                e[{c.src, c.alt}] = c.text;
            else
                e.erase({c.src, c.alt});
        }
    } else {
        // Each row becomes one map entry holding its own copy of the text. A pair that is missing
        // from the list is missing from the map, and the test reads that as a slot that must be
        // null.
        for (const Entry &c : t.own) e[{c.src, c.alt}] = c.text;
    }
    // Rows beyond the table's sources do not exist.
    std::erase_if(e, [&](const auto &kv) {
        // Folds the pair into the table's flat index and compares it with the slot count. With a
        // size of 192, (11, 15) gives 191 and stays, while (12, 0) gives 192 and goes. The cast
        // makes the comparison unsigned like `size`. The cut uses this table's size, and each base
        // in a chain has already been cut to its own, so a row lost there can come back only
        // through `changes`.
        return static_cast<std::size_t>(kv.first.first * 16 + kv.first.second) >= t.size;
    });
    // The result is computed anew on each call and nothing is cached, so the caller may keep or
    // alter its copy freely.
    return e;
}

// Compares each real table with its expected set slot by slot, in both directions: a text where
// none is expected fails just as a missing or different one does. The counts before and after the
// loop tie the hand-written number to both sides.
TEST(ScopeAltNames, EveryTableHoldsExactlyItsNamedAlternatives) {
    // Guards against a row being dropped from the list, which would otherwise make the loop below
    // pass while checking less. The number has to be changed together with the list.
    ASSERT_EQ(tables().size(), 14u);
    // The tables are checked independently, and the EXPECT checks let the loop go on, so one run
    // can report wrong entries in several tables. Only a failing ASSERT ends the whole test at
    // once.
    for (const Table &t : tables()) {
        // Adds the table's name to each failure reported until the end of this pass. The messages
        // below give only source and alternative, which would not tell the tables apart.
        SCOPED_TRACE(t.name);
        // Built once per table, before the slots are walked. Being const, it can be searched only
        // with find(), so looking up an absent pair cannot insert an empty entry and distort the
        // set.
        const Texts e = expected(t);
        // Checks the test data against itself before the real table is looked at. A forgotten row,
        // a repeated pair or a misspelled base shows up here as a wrong count. The cast to int
        // matches the type of `named`.
        EXPECT_EQ(static_cast<int>(e.size()), t.named);
        // Counts what the real table holds, independently of the expected set.
        int named = 0;
        // Walks every slot and not just the expected ones, which is what catches stray texts.
        // klv4_scope_alt_names_s6to11 has 240 slots and 83 named entries, so 157 slots must prove
        // to be null.
        for (std::size_t i = 0; i < t.size; ++i) {
            // Reverses the folding in expected(): the quotient is the source and the remainder the
            // alternative. Index 118 gives 118 / 16 = 7 and 118 % 16 = 6, so the pair is (7, 6).
            // The casts make the pair's type match the map's key of two ints.
            const auto key = std::make_pair(static_cast<int>(i / 16), static_cast<int>(i % 16));
            // Reaching the end of the map means that the alternative should not exist, which is a
            // valid expectation and not an error.
            const auto it = e.find(key);
            // A slot counts as named when its pointer is not null, whatever the text says. The
            // count is taken before the checks so that unexpected entries are included as well.
            if (t.names[i]) ++named;
            if (it == e.end()) {
                // The pointer itself is compared with null here, so any text in this slot fails,
                // and the message gives the pair to look up in the lists above.
                EXPECT_EQ(t.names[i], nullptr) << "source " << key.first << " alt " << key.second;
            } else {
                // This one has to be an ASSERT, because the next statement builds a std::string
                // from the pointer and a null there is undefined behaviour. The price is that a
                // missing text ends the test, and the remaining slots and tables are not checked
                // in that run.
                ASSERT_NE(t.names[i], nullptr) << "source " << key.first << " alt " << key.second;
                // The texts are compared by content and exactly, so a doubled space, a missing
                // space or one at the end counts as a difference. Correcting the spacing in only
                // one of the two places makes this fail.
                EXPECT_EQ(std::string(t.names[i]), it->second)
                    << "source " << key.first << " alt " << key.second;
            }
        }
        // Closes the loop between the two counts: the expected set was held against `named` above,
        // and now the real table is too. An extra text therefore fails twice, once at its slot and
        // once here.
        EXPECT_EQ(named, t.named);
    }
}

// Works on the arrays directly and does not go through tables(), so it stays independent of the
// sizes and texts written there. std::size takes the length from the array's declared type and
// would not compile for a plain pointer. Code that indexes by source * 16 + alternative relies on
// these lengths being whole rows.
TEST(ScopeAltNames, SizesAreTheSourceCountsTheDialogsIndexBy) {
    // Rows of 16: 4 sources for the first Kelvane3 streams, 12 for the
    // slot groups without sources 12..15, 15 for slots 6..11.
    EXPECT_EQ(std::size(klv3_scope_alt_names_s0), 4u * 16);
    // With 64 slots the valid sources are 0 to 3, and the last slot is 3 * 16 + 15 = 63.
    EXPECT_EQ(std::size(klv3_scope_alt_names_s123), 4u * 16);
    // 192 slots end at source 11, alternative 15, which is index 191. Its base table has 256
    // slots, so sources 12 to 15 of that base have no place here.
    EXPECT_EQ(std::size(klv3m_scope_alt_names_s2to4), 12u * 16);
    // Cut at the same point as the table above: the entries its base has for sources 12 to 15
    // would start at index 192, one past the end.
    EXPECT_EQ(std::size(klv4_scope_alt_names_s2to5), 12u * 16);
    // Twelve sources as well, although only 43 of the 192 slots carry a text. The length depends
    // on the number of sources, not on how many alternatives each one has.
    EXPECT_EQ(std::size(klv4_scope_cshr_alt_name), 12u * 16);
    // 240 slots cover sources 0 to 14. Source 15 would start at index 240, just past the end, so a
    // caller has to keep it out before indexing this table.
    EXPECT_EQ(std::size(klv4_scope_alt_names_s6to11), 15u * 16);
    // All sixteen sources are present, so the 256 slots accept any source and alternative from 0
    // to 15.
    EXPECT_EQ(std::size(klv4_scope_alt_names_s12to13), 16u * 16);
    // Spot checks of the spacing kept from the firmware.
    EXPECT_STREQ(klv3_scope_alt_names_s4[5 * 16 + 1], "Trigger & Armed & NotIdle &Diff2[22..7]");
    // Index 118 is source 7, alternative 6, and the text has two spaces before the last ampersand.
    // EXPECT_STREQ compares the characters and reports a null pointer as a mismatch, so no
    // separate null check is needed. Because the text is repeated here, tidying the spacing in
    // both the table and the list above would still fail.
    EXPECT_STREQ(klv3_scope_alt_names_s4[7 * 16 + 6],
                 "AccumOverThrA & AccumEvOrRstA & AccumGradD  & Grad * 64k");
    // Index 49 is source 3, alternative 1. The two literals join into one text that ends in a
    // space after Height, which is easy to lose when an editor or a person trims it.
    EXPECT_STREQ(klv3m_scope_alt_names_s0[3 * 16 + 1],
                 "HistFIFORdEn & HistDataValid & HistProgFull & HistFIFOFull & ScopeHist : Aux1 & "
                 "Height ");
}

} // namespace
