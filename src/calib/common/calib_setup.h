#pragma once
// Scope capture set-ups of the calibration measurements: each routine points
// the scope streams of every card of a path at the signals one kind of
// measurement needs (per hardware generation), copies the selection into the
// path's scope module and says where the channels and their digital marks
// lie.  Every routine returns 0, or -1 after one "! " line on session `cn`,
// the selections written so far staying in the electronics.
//
// The capture pass (kelvane3_calib_capture) is the one loop every measure
// command runs: run flags saved and set for the scope read, each needed half
// set up, passes started, waited for and read, the command's accumulation
// called per card, and the run flags written back.
//
// Run flag policy: the saved run flags are written back however a
// measurement ends (completed, failed or stopped), so that no card is left
// in scope mode: by the capture pass, or by the measurement's own
// ScopeReadFlags when it keeps them over several captures.

#include <functional>
#include <span>
#include <vector>

// ADC input of every channel with its reset mark.
int kelvane3_calib_setup_inp(int cn, int path, int upper4, int *first_stream, int *last_stream,
                             int *reset_bit_offset, int *need_upper4, int sync_boxes);
// ADC inputs plus one stream with the reset marks of all channels.
int kelvane3_calib_setup_inp_all_resets(int cn, int path, int upper4, int *first_stream,
                                        int *last_stream, int *all_dig_stream, int *reset_mask,
                                        int *need_upper4, int sync_boxes);
// The reset-mark bits of channels first_chan..last_chan on every card of the
// path (reset_mask holds one entry per card).  Computes only.
int kelvane3_calib_setup_inp_all_masks(int cn, int path, int first_chan, int last_chan,
                                       std::span<int> reset_mask);
// Trigger-B output (or servo output with `with_servo`) of every channel with
// its event marks.
int kelvane3_calib_setup_trig_or_servo(int cn, int path, int upper4, int with_servo,
                                       int *first_stream, int *last_stream, int *otd_offset,
                                       int *cfd_offset, int *trig_c_offset, int *reset_bit_offset,
                                       int *gr_bit_offset, int *need_upper4, int fine_time,
                                       int sync_boxes);
// ADC inputs only, as many channels as the streams hold.
int kelvane3_calib_setup_inp_only(int cn, int path, int do_upper, int *first_stream,
                                  int *last_stream, int *need_upper4, int *first_chan,
                                  int sync_boxes);
// One channel of every card at its servo output, gradient feedback and
// gradient estimate, optionally with a second channel (other_chan >= 0) or
// all servo outputs (other_chan == -2).
int kelvane3_calib_setup_servo_grad(int cn, int path, int chan_of_card, int other_chan,
                                    int *out_stream, int *grad_err_stream, int *grad_est_stream,
                                    int *other_stream, int *event_offset, int *accum_d_offset,
                                    int *reset_bit_offset, int *other_event_offset,
                                    int *servo_otd_offset, int *event_or_reset_offset,
                                    int *gr_offset, int sync_boxes);
// Whether capture half `upper4` is needed for channels first_chan..last_chan
// (only first-generation cards are captured in two halves).
int kelvane3_need_this_half(int path, int card, int first_chan, int last_chan, int upper4,
                            int chans_per_card);

namespace ko::calib {

// What a measure command asks of the capture pass.
struct CapturePass {
    int cn = 0;
    int path = 0;
    int first_chan = 0;
    int last_chan = 0;
    int chans_per_card = 1;
    int num_pass = 1;
    // Wait for the capture by a fixed 2-second sleep instead of the scope
    // wait of the library.
    bool fixed_wait = false;
    // Read every card of the range in turn rather than all cards at once.
    bool read_per_card = false;
    // The wait of fixed_wait.
    int fixed_wait_ms = 2000;
    // When not empty: the cards to read (card k when read_cards[k]), in
    // place of the cards of the channel range.
    std::vector<bool> read_cards;
    // After each card read in turn (read_cards or read_per_card): false
    // after an error line ends the capture before the next card is read.
    std::function<bool(int card)> card_read;
    // The line of a failed read ends in a blank before the line end.
    bool read_error_blank = false;
    // The set-up of one half: 0, or negative after its own error line.
    std::function<int(int upper4)> setup;
    // Before each pass (the playback line): false after an error line ends
    // the capture.
    std::function<bool(int pass)> before_pass;
    // The accumulation of one card of one pass: false after an error line
    // ends the capture.
    std::function<bool(int upper4, int pass, int card)> card_done;
    // The caller has set the scope streams of half 0 and keeps the run
    // flags (saved before, written back after all its captures): only
    // passes of that set-up are run, setup is not called.
    bool caller_set_up = false;
    // The accumulation of one whole pass (every card at once), after the
    // cards' accumulations: false ends the capture as a failure (the hook
    // has said why, or the caller knows it stopped).
    std::function<bool(int pass)> pass_done;
};

enum class CaptureResult { Done, Failed, Interrupted };

// Saves the path's run flags and sets them again with the scope-read flag
// (Klv3Run_Scope): false after a "! " line.
bool scope_read_flags(int cn, int path, int &saved);
// Writes saved run flags back: false after a "! " line.
bool restore_run_flags(int cn, int path, int saved);

// The run flags saved and set for the scope read (scope_read_flags) while
// it lives, written back when it ends unless restore() has.
class ScopeReadFlags {
  public:
    ScopeReadFlags(int cn, int path) : cn_(cn), path_(path) {
        set_ = scope_read_flags(cn, path, saved_);
    }
    ~ScopeReadFlags() {
        if (set_) restore_run_flags(cn_, path_, saved_);
    }
    ScopeReadFlags(const ScopeReadFlags &) = delete;
    ScopeReadFlags &operator=(const ScopeReadFlags &) = delete;

    // False when they could not be saved and set (after a "! " line).
    bool ok() const { return set_; }
    // Writes them back now: false after a "! " line.
    bool restore() {
        set_ = false;
        return restore_run_flags(cn_, path_, saved_);
    }

  private:
    int cn_, path_, saved_ = 0;
    bool set_ = false;
};
// One capture of the current set-up: start, wait (the library's scope wait
// or the fixed wait) and read (the cards asked for or of the channel range
// in turn, or all at once).  False after a "! " line.
bool capture_once(const CapturePass &p);

// A number of passes must be at least 1: otherwise an error line and false.
bool check_num_pass(int cn, int num_pass);

// Runs the passes; the run flags follow the policy above (with
// caller_set_up they are not touched).
CaptureResult capture(const CapturePass &p);

} // namespace ko::calib
