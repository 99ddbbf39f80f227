// Reset correction and detector, glitch detector, glitch stretch and
// reset-crosstalk padding: keywords checked, words built
// (klv3/card/kelvane3_chan_words.h) and written.

#include "koserver/klv3cmd/channel/reset_cmds.h"

#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_chan_requests.h"
#include "klv3/card/kelvane3_chan_words.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "klv3/transport/kelvane3_fields.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/fetch/write_get.h"
#include "unified/handles/unif_types.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

using namespace klv3::card;

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// Channels a command works on; rc != 0 after its own refusal.
struct Range {
    // The defaults describe an empty range: a loop from 0 to -1 runs no pass, so a refused Range
    // touches no channel even before rc is looked at.
    int first = 0, last = -1, rc = 0;
};

// Turns the chan argument into an inclusive first..last. A negative chan means all channels: with
// 8 channels, -1 gives 0..7, 3 gives 3..3, and 8 is refused with the numbers 8 and 7. The two
// texts are printf formats supplied by the caller, so count_fail must take one string and
// out_of_range two ints.
Range channels(int cn, int path, int chan, const char *count_fail, const char *out_of_range) {
    Range r;
    const int n = klv3_get_num_chan(path);
    if (n < 0) {
        sv_printf(cn, count_fail, klv3::error_text().c_str());
        // The negative count is itself the error code and is passed on, whereas a channel out of
        // range gives -1.
        r.rc = n;
        return r;
    }
    if (chan >= n) {
        sv_printf(cn, out_of_range, chan, n - 1);
        r.rc = -1;
        return r;
    }
    r.first = chan < 0 ? 0 : chan;
    r.last = chan < 0 ? n - 1 : chan;
    return r;
}

// ---- set-reset-corr ----

constexpr const char *kRC = kKlv3SetResetCorrArgs;
// Bits and indexes are worked out at compile time from the signature string, so moving a keyword
// there moves them here too. The bit tests whether the keyword was typed; the index finds its
// argument in Qualifier.
constexpr int RC_DELAY = pt_qual_bit(kRC, "delay");
constexpr int RC_REQ_THRES = pt_qual_bit(kRC, "req-thres");
constexpr int RC_EXTEND = pt_qual_bit(kRC, "extend");
constexpr int RC_TAIL_SUB = pt_qual_bit(kRC, "tail-sub");
constexpr int kRcDelayQual = pt_qual_index(kRC, "delay");
constexpr int kRcReqThresQual = pt_qual_index(kRC, "req-thres");
constexpr int kRcExtendQual = pt_qual_index(kRC, "extend");
// Index of the first keyword in the signature's data-source group; unified_write_get receives it
// to find the source of the tail table.
constexpr int kRcSourceQual = pt_qual_index(kRC, "binary");
constexpr int kTailWords = 1024;
constexpr int kTailRegion = 2;
// Limit for the reset correction stretch. The servo commands have a constant of the same name with
// the value 511; both sit in unnamed namespaces, so they do not clash, but they are not
// interchangeable.
constexpr int kMaxResetStretch = 1023;
constexpr int kMax16 = 65535;

// ---- set-reset-det ----

constexpr const char *kRD = kKlv3SetResetDetArgs;
constexpr int RD_SEP = pt_qual_bit(kRD, "sep");
constexpr int RD_DIFF_THRES = pt_qual_bit(kRD, "diff-thres");
constexpr int RD_DATA_DELAY = pt_qual_bit(kRD, "data-delay");
constexpr int RD_SUM2 = pt_qual_bit(kRD, "sum2");
constexpr int RD_SUM4 = pt_qual_bit(kRD, "sum4");
constexpr int RD_FIXED = pt_qual_bit(kRD, "fixed");
constexpr int RD_DIFF = pt_qual_bit(kRD, "diff");
constexpr int RD_LEVEL = pt_qual_bit(kRD, "level");
constexpr int RD_HOLD_OFF = pt_qual_bit(kRD, "hold-off");
constexpr int RD_LONG_HOLD_OFF = pt_qual_bit(kRD, "long-hold-off");

// The request of set-reset-det's qualifiers.
ResetDetRequest reset_det_request(int quals) {
    // Yields a value only when the keyword was typed. An explicit 0 therefore stays distinct from
    // an absent keyword, and Qualifier is not read for a keyword that was not given.
    const auto arg = [quals](int bit, int index) -> std::optional<int> {
        if (!(quals & bit)) return std::nullopt;
        return Qualifier[index].IntArg;
    };
    ResetDetRequest r;
    r.sep = arg(RD_SEP, pt_qual_index(kRD, "sep"));
    r.diff_thres = arg(RD_DIFF_THRES, pt_qual_index(kRD, "diff-thres"));
    r.data_delay = arg(RD_DATA_DELAY, pt_qual_index(kRD, "data-delay"));
    r.sum2 = quals & RD_SUM2;
    r.sum4 = quals & RD_SUM4;
    r.fixed = arg(RD_FIXED, pt_qual_index(kRD, "fixed"));
    r.diff = arg(RD_DIFF, pt_qual_index(kRD, "diff"));
    r.level = arg(RD_LEVEL, pt_qual_index(kRD, "level"));
    r.hold_off = arg(RD_HOLD_OFF, pt_qual_index(kRD, "hold-off"));
    r.long_hold_off = arg(RD_LONG_HOLD_OFF, pt_qual_index(kRD, "long-hold-off"));
    return r;
}

// ---- set-glitch ----

constexpr const char *kGL = kKlv3SetGlitchArgs;
constexpr int GL_TIME = pt_qual_bit(kGL, "glitch-time");
constexpr int GL_THRES = pt_qual_bit(kGL, "glitch-thres");
constexpr int GL_PRE_TIME = pt_qual_bit(kGL, "pre-time");
constexpr int GL_LONG_DIFF = pt_qual_bit(kGL, "long-diff");
constexpr int GL_MASK_EVENT = pt_qual_bit(kGL, "mask-glitch-event");
constexpr int GL_COUNT_TIME = pt_qual_bit(kGL, "count-glitch-time");
constexpr int GL_RE_TRIG = pt_qual_bit(kGL, "re-trig");
constexpr int GL_MASK_BOG = pt_qual_bit(kGL, "mask-bog-event");
constexpr int GL_BGE_STRETCH = pt_qual_bit(kGL, "bge-stretch");
constexpr int GL_SUM2 = pt_qual_bit(kGL, "sum2");
constexpr int GL_SUM4 = pt_qual_bit(kGL, "sum4");
constexpr int GL_SEP = pt_qual_bit(kGL, "sep");
constexpr int GL_FORCE_EVENT = pt_qual_bit(kGL, "force-event");
constexpr int GL_GLOBAL_EDGE = pt_qual_bit(kGL, "global-edge");
constexpr int GL_GLOBAL_LEVEL = pt_qual_bit(kGL, "global-level");
constexpr int GL_BGE_EXTEND = pt_qual_bit(kGL, "bge-extend");
constexpr int GL_SHORT_PADDING = pt_qual_bit(kGL, "short-padding");
constexpr int GL_BGE_LOOKAHEAD = pt_qual_bit(kGL, "bge-lookahead");

// The request of set-glitch's qualifiers.
GlitchRequest glitch_request(int quals) {
    const auto arg = [quals](int bit, int index) -> std::optional<int> {
        if (!(quals & bit)) return std::nullopt;
        return Qualifier[index].IntArg;
    };
    GlitchRequest r;
    r.time = arg(GL_TIME, pt_qual_index(kGL, "glitch-time"));
    r.thres = arg(GL_THRES, pt_qual_index(kGL, "glitch-thres"));
    r.pre_time = arg(GL_PRE_TIME, pt_qual_index(kGL, "pre-time"));
    r.re_trig = arg(GL_RE_TRIG, pt_qual_index(kGL, "re-trig"));
    r.mask_bog = arg(GL_MASK_BOG, pt_qual_index(kGL, "mask-bog-event"));
    r.bge_stretch = arg(GL_BGE_STRETCH, pt_qual_index(kGL, "bge-stretch"));
    r.sep = arg(GL_SEP, pt_qual_index(kGL, "sep"));
    // These keywords carry no argument, so the presence of the bit is the whole information.
    r.long_diff = quals & GL_LONG_DIFF;
    r.mask_event = quals & GL_MASK_EVENT;
    r.count_time = quals & GL_COUNT_TIME;
    r.global_edge = quals & GL_GLOBAL_EDGE;
    r.global_level = quals & GL_GLOBAL_LEVEL;
    r.sum2 = quals & GL_SUM2;
    r.sum4 = quals & GL_SUM4;
    r.force_event = quals & GL_FORCE_EVENT;
    r.bge_extend = quals & GL_BGE_EXTEND;
    r.short_padding = quals & GL_SHORT_PADDING;
    r.bge_lookahead = quals & GL_BGE_LOOKAHEAD;
    return r;
}

// ---- set-glitch-stretch, set-rst-xtk ----

constexpr int GS_FROM_TRIG = pt_qual_bit(kKlv3SetGlitchStretchArgs, "from-trig");
constexpr const char *kRX = kKlv3SetRstXtkArgs;
constexpr int RX_EDGE = pt_qual_bit(kRX, "edge");
constexpr int RX_PRE_TIME = pt_qual_bit(kRX, "pre-time");
constexpr int kRxPreTimeQual = pt_qual_index(kRX, "pre-time");
constexpr int kRxFirstChanQual = pt_qual_index(kRX, "c0");
// The channel mask below and the loop in kelvane3_set_rst_xtk both reach cN by adding N to the
// index of c0. The build stops if the sixteen keywords no longer span consecutive places in the
// signature.
static_assert(pt_qual_index(kRX, "c15") == kRxFirstChanQual + 15);
// Sixteen ones shifted up to the bit of c0, so one test tells whether any channel keyword was
// given.
constexpr int RX_CHANNELS = 0xFFFF << kRxFirstChanQual;
constexpr int kMaxRstXtkStretch = 511;
constexpr int kMaxGlitchStretch = 63;

} // namespace

// ---------------------------------------------------------------------------

int kelvane3_set_reset_corr(int quals, int cn, int path, int chan, int stretch) {
    const Range r = channels(cn, path, chan, "! ERROR setting reset options: '%s'\n",
                             "! ERROR: setting reset options chan=%d > %d\n");
    if (r.rc != 0) return r.rc;
    int result = 0;
    for (int ch = r.first; ch <= r.last; ++ch) {
        std::uint32_t a = 0, b = 0, c = 0;
        if (const int rc = klv3_get_reset(path, ch, &a, &b, &c); rc != 0) {
            sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
            return rc;
        }
        // The arguments are the same on every pass, so a bad value is caught on the first channel,
        // before anything has been written.
        if (stretch < 0 || stretch > kMaxResetStretch) {
            sv_printf(cn, "! ERROR in reset stretch time %d, expected 0..%d\n", stretch,
                      kMaxResetStretch);
            return -1;
        }
        // Starts from the defaults of ResetA and not from the word just read, so a delay or
        // threshold set earlier does not survive a call that omits its keyword.
        ResetA ra;
        ra.stretch = stretch;
        if (quals & RC_DELAY) {
            ra.delay = Qualifier[kRcDelayQual].IntArg;
            if (ra.delay < 0 || ra.delay > 15) {
                sv_printf(cn, "! ERROR : Expected reset delay in range 0.. 15 not %d\n", ra.delay);
                return -1;
            }
        }
        if (quals & RC_REQ_THRES) {
            ra.req_thres = Qualifier[kRcReqThresQual].IntArg;
            if (ra.req_thres < 0 || ra.req_thres > kMax16) {
                sv_printf(cn, "! ERROR : Expected reset request Threshold in range 0..%d not %d\n",
                          kMax16, ra.req_thres);
                return -1;
            }
        }
        if (quals & RC_EXTEND) {
            const int v = Qualifier[kRcExtendQual].IntArg;
            if (v < 0 || v > kMax16) {
                sv_printf(cn, "! ERROR : Expected extend (over-range ADC value) in range 0..%d not %d\n",
                          kMax16, v);
                return -1;
            }
            // The extend option is spread over two words: the flag goes into word a through ra,
            // while the 16-bit value is packed into word c. Both have to be set together.
            ra.extend = true;
            if (!klv3::fields::pack("set-reset-corr", c, {{klv3::fields::kResetCExtend, v}})) {
                sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
                return -1;
            }
        }
        a = reset_a_word(ra);

        // Fresh zeros for each channel. Without tail-sub this all-zero table is still written
        // below, which clears a tail loaded by an earlier command.
        std::array<std::uint32_t, kTailWords> tail{};
        if (quals & RC_TAIL_SUB) {
            // Fetches 1024 items of 32 bits into tail, seen as raw bytes. A nonzero result ends
            // the command before this channel's table or words are written.
            if (unified_write_get(quals, cn, kRcSourceQual, kTailWords, UNIF_LONG,
                                  std::as_writable_bytes(std::span(tail))) != 0) {
                sv_printf(cn, "! Unified write system returned error\n");
                return -1;
            }
        }
        if (klv3::card::write_chan_table(path, ch, kTailRegion, 0, tail.data(), kTailWords) != 0)
            sv_printf(cn, "! ERROR writing reset tail BRAM: %s\n", klv3::error_text().c_str());
        result = klv3_set_reset(path, ch, a, b, c);
        if (result != 0) sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
    }
    return result;
}

// Owns word b and part of word c; word a, which set-reset-corr builds, is written back as read.
// Calling it with no keyword switches detection off.
int kelvane3_set_reset_det(int quals, int cn, int path, int chan) {
    const Range r = channels(cn, path, chan, "! ERROR setting reset options: '%s'\n",
                             "! ERROR: setting reset options chan=%d > %d\n");
    if (r.rc != 0) return r.rc;
    int result = 0;
    for (int ch = r.first; ch <= r.last; ++ch) {
        std::uint32_t a = 0, b = 0, c = 0;
        if (const int rc = klv3_get_reset(path, ch, &a, &b, &c); rc != 0) {
            sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
            return rc;
        }
        // Asked for each channel in turn, because reset_det_settings needs the kind of the
        // detector it is choosing settings for.
        const int kind = klv3_has_reset_det(path, ch);
        if (kind < 0) {
            sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
            return kind;
        }
        // The old detector settings are dropped here. With no keywords the zero stays and is what
        // disables detection; otherwise the word is built anew below.
        b = 0;
        if (quals == 0) {
            sv_printf(cn, "# Disabling Reset detection: Reset_a=%08X, Reset_b=%08X, Reset_c=%08x\n",
                      a, b, c);
        } else {
            ResetDet d;
            // An empty string means the request was accepted and d has been filled in; otherwise
            // the string is the reason to print, and the channel is not written.
            if (const std::string why = reset_det_settings(reset_det_request(quals), kind, d);
                !why.empty()) {
                sv_printf(cn, "! %s\n", why.c_str());
                return -1;
            }
            b = reset_b_word(d);
            // Built on the c just read, since that word also holds the extend value of
            // set-reset-corr.
            c = reset_c_word(c, d);
            sv_printf(cn, "# Enabling Reset detection: Reset_a=%08X, Reset_b=%08X, Reset_c=%08x\n",
                      a, b, c);
        }
        result = klv3_set_reset(path, ch, a, b, c);
        if (result != 0) sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
    }
    return result;
}

// Works without a channel loop: chan, negative for all channels, goes straight to klv3_set_glitch.
// Nothing is read back first, so both words are replaced whole. A stretch from set-glitch-stretch
// or a pre-time from set-rst-xtk must therefore be set after this command, not before it.
int kelvane3_set_glitch(int quals, int cn, int path, int chan) {
    int limit = 0;
    // Channel 0 answers for the whole card. Both the kind and the limit filled in here are handed
    // to glitch_settings for its checks.
    const int kind = klv3_has_glitch_det(path, 0, &limit, nullptr);
    if (kind < 0) {
        sv_printf(cn, "! ERROR setting glitch detector:%s\n", klv3::error_text().c_str());
        return kind;
    }
    Glitch g;
    if (const std::string why = glitch_settings(glitch_request(quals), kind, limit, g);
        !why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        return -1;
    }
    // Only a warning: the combination is still written.
    if (g.force_event && g.bge_stretch != 0)
        sv_printf(cn,
                  "# WARNING: GLITCH CHAN %d, Don't normally combine BGE stretch=%d with "
                  "FORCE event\n",
                  chan, g.bge_stretch);

    const std::uint32_t a = glitch_a_word(g);
    const std::uint32_t b = glitch_b_word(g);
    if (chan < 0)
        sv_printf(cn, "# Setting glitch control = %08X for all channels\n", a);
    else
        sv_printf(cn, "# Setting glitch control = %08X , control_b=%08X for channel %d\n", a, b,
                  chan);
    const int rc = klv3_set_glitch(path, chan, a, b);
    if (rc != 0) {
        sv_printf(cn, "! ERROR Setting glitch detector:%s\n", klv3::error_text().c_str());
        return rc;
    }
    return 0;
}

// Changes one field of glitch word b and keeps everything else that set-glitch wrote. The stretch
// comes from the argument or, with from-trig, from each channel's own trigger setup, so channels
// may end up with different values.
int kelvane3_set_glitch_stretch(int quals, int cn, int path, int chan, int stretch) {
    const int n = klv3_get_num_chan(path);
    if (n < 0) {
        sv_printf(cn, "! EROR: Cannot get number of channels: %s\n", klv3::error_text().c_str());
        return -1;
    }
    // The stretch is a field of the glitch detector: firmware without one
    // cannot take it.
    const int kind = klv3_has_glitch_det(path, 0, nullptr, nullptr);
    if (kind < 0) {
        sv_printf(cn, "! ERROR setting glitch detector:%s\n", klv3::error_text().c_str());
        return kind;
    }
    if (kind == 0) {
        sv_printf(cn, "! ERROR: Requesting glitch stretch, but firmware has no glitch detector\n");
        return -1;
    }
    const bool from_trig = quals & GS_FROM_TRIG;
    // With from-trig the stretch argument is not used, so it is not checked either.
    if (!from_trig && (stretch < 0 || stretch > kMaxGlitchStretch)) {
        sv_printf(cn,
                  "! ERROR: Expected glitch stretch time near event time in range 0 to %d not "
                  "%d\n",
                  kMaxGlitchStretch, stretch);
        return -1;
    }
    const int first = chan < 0 ? 0 : chan;
    const int last = chan < 0 ? n - 1 : chan;
    int result = 0;
    for (int ch = first; ch <= last; ++ch) {
        int s = stretch;
        if (from_trig) {
            Kelvane3_TriggerB t{};
            if (klv3_get_trigger_b(path, ch, &t) != 0) {
                sv_printf(cn, "! ERROR extracting trigger b setup on chan %d: %s\n", ch,
                          klv3_get_error_message());
                return -1;
            }
            // One more than the event time, capped at the field's maximum: an event time of 20
            // gives 21, while 63 or 100 both give 63.
            s = std::min(t.event_time + 1, kMaxGlitchStretch);
        }
        std::uint32_t a = 0, b = 0;
        if (const int rc = klv3_get_glitch(path, ch, &a, &b); rc != 0) {
            sv_printf(cn, "! ERROR Getting glitch detector:%s\n", klv3::error_text().c_str());
            return rc;
        }
        result = klv3_set_glitch(path, ch, a, glitch_b_with_stretch(b, s));
        if (result != 0)
            sv_printf(cn, "! ERROR Setting glitch detector:%s\n", klv3::error_text().c_str());
    }
    return result;
}

// Two settings in two places: the crosstalk word holds the triggering channels, edge and stretch,
// while the pre-time lives in glitch word a. The pre-time is written first, channel by channel,
// and the crosstalk word last in a single call.
int kelvane3_set_rst_xtk(int quals, int cn, int path, int chan, int stretch) {
    const int n = klv3_get_num_chan(path);
    if (n < 0) {
        sv_printf(cn, "! ERROR: Cannot read number of channels: '%s'\n",
                  klv3::error_text().c_str());
        return -1;
    }
    int padding = 0;
    const int kind = klv3_has_glitch_det(path, 0, nullptr, &padding);
    if (kind < 0) {
        sv_printf(cn, "! ERROR setting glitch detector:%s\n", klv3::error_text().c_str());
        return kind;
    }
    // Neither a pre-time nor a channel means switch off, done by writing 0. The edge keyword alone
    // is not in this mask, so it also ends here. The test comes before the firmware check, so
    // switching off is not refused for lack of padding support.
    if (!(quals & (RX_PRE_TIME | RX_CHANNELS))) {
        const int rc = klv3_set_rst_xtk(path, chan, 0);
        if (rc < 0)
            sv_printf(cn, "# ERROR: Seting reset crosstalk : '%s'\n", klv3::error_text().c_str());
        return rc;
    }
    if (kind == 0 || !padding) {
        sv_printf(cn, "! ERROR: Requesting Reset Crosstalk padding, but firmware does not "
                      "support it\n");
        return -1;
    }
    if (stretch < 0 || stretch > kMaxRstXtkStretch) {
        sv_printf(cn, "! ERROR: Expected reset Stretch time in range 0...%d, not %d\n",
                  kMaxRstXtkStretch, stretch);
        return -1;
    }
    unsigned selected = 0;
    // Collects the mask of triggering channels: c0 and c5 give 0x21. With 8 channels, c9 is
    // refused before any register is written. A chan of -1 matches no i, so the own-channel
    // warning appears only for a single channel.
    for (int i = 0; i < 16; ++i) {
        if (!(quals & (1 << (kRxFirstChanQual + i)))) continue;
        if (i == chan)
            sv_printf(cn,
                      "# WARNING: Setting reset crosstalk trigger on own channel %d. Is that what "
                      "you want?\n",
                      i);
        if (i >= n) {
            sv_printf(cn, "! ERROR: Channel %d out of range 0..%d\n", i, n - 1);
            return -1;
        }
        selected |= 1u << i;
    }
    // Given without channel keywords this still goes on to the write at the end, with selected at
    // 0.
    if (quals & RX_PRE_TIME) {
        const int p = Qualifier[kRxPreTimeQual].IntArg;
        if (p < 0 || p > glitch_max_pre_time(kind)) {
            sv_printf(cn, "! ERROR: Expected reset time to be 0..%d not %d\n",
                      glitch_max_pre_time(kind), p);
            return -1;
        }
        // The largest pre-time and its encoding both depend on the detector kind. The line printed
        // below shows the code, not the number typed.
        const int code = glitch_pre_time_code(kind, p);
        const int first = chan < 0 ? 0 : chan;
        const int last = chan < 0 ? n - 1 : chan;
        for (int ch = first; ch <= last; ++ch) {
            std::uint32_t a = 0, b = 0;
            if (const int rc = klv3_get_glitch(path, ch, &a, &b); rc != 0) {
                sv_printf(cn, "! ERROR Getting glitch detector:%s\n", klv3::error_text().c_str());
                return rc;
            }
            // Word a is read and changed in this one field so that the thresholds and flags of
            // set-glitch survive; b is written back as read.
            a = glitch_a_with_pre_time(a, code);
            sv_printf(cn, "# Setting channel %d Glitch pre-time=%d, glithc_a=%08X\n", ch, code, a);
            if (klv3_set_glitch(path, ch, a, b) != 0) {
                sv_printf(cn, "! ERROR Setting glitch pre-time : '%s'\n",
                          klv3::error_text().c_str());
                return -1;
            }
        }
    }
    // Here only a negative result is reported as an error, and the result is returned as it is.
    const int rc = klv3_set_rst_xtk(path, chan, rst_xtk_word(selected, quals & RX_EDGE, stretch));
    if (rc < 0)
        sv_printf(cn, "# ERROR: Seting reset crosstalk : '%s'\n", klv3::error_text().c_str());
    return rc;
}
