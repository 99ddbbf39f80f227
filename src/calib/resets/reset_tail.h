#pragma once
// Reset-tail measurement: for every channel of a path, the average signal
// around the end of a detector reset, captured in scope mode.  Phase 1
// averages every usable reset; phase 2 subtracts that average from each new
// reset window, looks for X-ray events in the remainder (a two-difference
// trigger with an optional glitch detector) and averages only the resets
// without events, each relative to its own end level; optionally by the
// coarse ADC range of the reset, and from sample-to-sample differences with
// the events masked out.  Then the table files and the set-reset-corr
// script (reset_tail_files.h).  The command prints to session cn
// and returns 0, or -1 after a "! " line.

#include "datamod/mod_header.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ko::calib {

struct MeasureResetTail {
    int pre = 120, post = 1168;
    std::optional<std::string> persist;
    std::string average = "reset_tail";
    int num_pass = 1;
    int scale_reset = 8;
    int col_sat = 0;
    int event_thres = 0;
    int rise_time = 33;
    std::optional<int> src;
    std::optional<std::string> debug_trig;
    int glitch_thres = 0;
    std::optional<std::string> files, script;
    int search_delay = -1;
    std::optional<std::string> multi_ave;
    bool offset_multi = false;
    std::optional<int> first, last;
    int glitch_sep = 4;
    bool sum2 = false, sum4 = false;
    bool no_collect = false;
    std::optional<int> fit_ramp;
    double scale_sigma = 1.5;
    std::optional<int> by_end_level;
    bool diffs = false;
    std::optional<std::string> playback;
    int min_level = -1;
};

int measure_reset_tail(int cn, int path, const MeasureResetTail &m);

// One channel's samples in the capture: sample t of the ADC at ana[t x inc]
// and its flags at dig[t x inc]; the reset flag is reset_mask.
struct TailStream {
    const std::uint16_t *ana = nullptr;
    const std::uint16_t *dig = nullptr;
    int inc = 1;
    int num_t = 0;
    std::uint16_t reset_mask = 0;
};

// A channel to scan and its samples.
struct TailChannel {
    int chan = 0;
    TailStream stream;
};

// The modules and working state of one measurement; the phase scan of one
// channel's capture is usable on its own (tests, benchmarks).
class ResetTail {
  public:
    ResetTail(int cn, const MeasureResetTail &m, int num_chan);
    ~ResetTail();
    ResetTail(const ResetTail &) = delete;
    ResetTail &operator=(const ResetTail &) = delete;

    // Makes the modules (cleared unless no-collect): false when one
    // cannot be made (the module library has said why).
    bool make_modules();
    // Scans the resets of one channel in phase 0 (unfiltered) or 1 (events
    // removed), pass `pass`; phase 1's first pass takes the channel's
    // search start and end level from the phase-0 average.
    void scan(int phase, int pass, int chan, const TailStream &s);
    // The same for the channels of one capture, scanned together: each
    // channel's lines are printed after the scan, channel by channel, each
    // followed by finish() when finish_each is set.
    void scan(int phase, int pass, std::span<const TailChannel> chans, bool finish_each);
    // The channel's division after its scan: phase 0 always, phase 1 after
    // its last pass.
    void finish(int phase, int chan);
    // Files and script (as asked): false after a "! " line.
    bool output(int path, int first, int last);

    // Resets counted in the last scan, every channel's (used or not).
    int resets() const { return resets_; }
    // The capture has changed: the indexes of its mark streams are stale.
    void new_capture() { marks_.clear(); }

  private:
    struct Modules;
    // Where the mark words of a stream change (positions p with word p !=
    // word p - 1), found up to `done`; built once per capture and shared by
    // the channels whose marks the stream holds.
    struct Marks {
        const std::uint16_t *dig = nullptr;
        int inc = 1, num_t = 0;
        std::vector<int> at;
        int done = 1;
        std::uint16_t prev = 0; // the word at done - 1
    };
    // Lines of one channel's scan, kept until the scan ends.
    struct Said {
        std::string text;
        std::vector<std::size_t> ends;
    };
    // Where one channel's scan stands.
    struct Cursor {
        int chan = 0;
        TailStream stream;
        Marks *marks = nullptr;
        // i: where the search for the next reset end starts; range: the
        // coarse ADC range of the reset (-1 not known); start: where the
        // event search starts in the window; resets: those taken so far.
        int i = 0, range = -1, start = 0, resets = 0;
        // The phase-1 average's end level, taken off it.
        double end_level = 0;
        bool done = false;
        Said *said = nullptr;
        // The mark change the search for the end after scan_i goes on
        // from (while i is scan_i): each change is looked at once, however
        // many stretches the search waits for.
        std::size_t scan_k = 0;
        int scan_i = -1;
    };
    Marks &marks(const TailStream &s);
    static void index_to(Marks &m, int to);
    // Takes the channel's resets while the mark index reaches beyond what
    // each one reads; done once every reset is taken.
    void advance(int phase, Cursor &c);
    static std::size_t change_from(const Cursor &c, int t);
    int next_reset_end(Cursor &c, int lim);
    void note_range(Cursor &c) const;
    int second_reset(const Cursor &c) const;
    void accumulate_unfiltered(const Cursor &c);
    void take_filtered(Cursor &c);
    int search_events(const Cursor &c, int &event_at);
    void accumulate_diffs(const Cursor &c);
    void accumulate_filtered(const Cursor &c);
    void say(const char *f, ...) __attribute__((format(printf, 2, 3)));
    int check_events(int i, int reset_no, int from, int z, int &event_at);
    template <int NS> int event_scan(int z, int reset_no, int &event_at);

    int cn_;
    const MeasureResetTail &m_;
    int n_;
    int w_, rt_, ns_, ext_;
    std::unique_ptr<Modules> mods_;
    std::vector<int> work_, mask_;
    // The window of the reset being examined and what the event search
    // reads beyond it, one sample after another.
    std::vector<std::uint16_t> copy_;
    std::vector<std::unique_ptr<Marks>> marks_;
    std::vector<Said> saids_; // one a channel, kept from scan to scan
    Said *said_ = nullptr;
    std::vector<int> search_start_;
    std::vector<double> end_level_;
    int resets_ = 0;
};

} // namespace ko::calib
