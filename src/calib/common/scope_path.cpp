// The opening step of the scope measurements.

#include "calib/common/scope_path.h"

#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"

#include <algorithm>

namespace ko::calib {

namespace {

// The library message is fetched while printing, so this has to run before another library call
// can replace the message of the failed read.
void refuse_channels(int cn, int path, NoChannelsWording wording) {
    switch (wording) {
    case NoChannelsWording::CannotRead:
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        break;
    case NoChannelsWording::Getting:
        sv_printf(cn, "! ERROR getting of number of channels: %s\n", klv3_get_error_message());
        break;
    case NoChannelsWording::BadPath:
        sv_printf(cn, "! Bad KELVANE3 Path : %s\n", klv3_get_error_message());
        break;
    }
}

// Quotes the library message of the moment, like refuse_channels. Only the second wording names
// the path.
void refuse_scope(int cn, int path, NoScopeWording wording) {
    if (wording == NoScopeWording::NotAvailable)
        sv_printf(cn, "! ERROR: Scope data module not available :%s\n", klv3_get_error_message());
    else
        sv_printf(cn, "! ERROR: Cannot determine scope module pointer for path %d : %s\n", path,
                  klv3_get_error_message());
}

// False after the line when the generation is not one the rule serves.
bool generation_served(int cn, GenerationRule rule, int generation) {
    // The two rules mirror each other: generation 3 passes OnlyGen3 and fails NotGen3, and another
    // value does the reverse. Any matches neither test and passes.
    if (rule == GenerationRule::OnlyGen3 && generation != KelvaneGen3) {
        sv_printf(cn, "! ERROR: Please use the new kelvane3 calib resets2 command for Kelvane3 "
                      "virtex-7 onwards systems\n");
        return false;
    }
    if (rule == GenerationRule::NotGen3 && generation == KelvaneGen3) {
        sv_printf(cn, "! ERROR: Please use the original kelvane3 calib resets command for "
                      "Kelvane3 systems\n");
        return false;
    }
    return true;
}

} // namespace

// Fills `sp` step by step. When the channels are refused, the cards, generation and scope fields
// have not been written yet.
bool open_scope_path(int cn, int path, const ScopePathRules &rules, ScopePath &sp) {
    sp.num_chan = klv3_get_num_chan(path);
    int cards = 0, chans_per_card = 0;
    if (rules.check_cards) {
        // All three are read before the one refusal, which quotes the
        // library message of the last read.
        cards = klv3_get_num_cards(path);
        chans_per_card = klv3_get_chans_per_card(path);
        // One bad count is enough: 8 channels with 0 cards are refused here, while without
        // check_cards the same path goes on with the card count raised to 1.
        if (sp.num_chan < rules.min_num_chan || cards < 1 || chans_per_card < 1) {
            refuse_channels(cn, path, rules.no_channels);
            return false;
        }
    } else {
        // Refused before the cards are read, so that the line quotes the message left by the
        // channel read.
        if (sp.num_chan < rules.min_num_chan) {
            refuse_channels(cn, path, rules.no_channels);
            return false;
        }
        cards = klv3_get_num_cards(path);
        chans_per_card = klv3_get_chans_per_card(path);
    }
    // A count below 1 becomes 1. The channels per card serve as a divisor when a channel is placed
    // on its card, as in captured_place, and must not be 0.
    sp.cards = std::max(cards, 1);
    sp.chans_per_card = std::max(chans_per_card, 1);
    // The pointer is tested only at the end, because a path that fails both tests has to be
    // refused for its generation.
    sp.scope = klv3_scope_get_module(path);
    if (rules.generation != GenerationRule::Any) {
        sp.generation = klv3_get_generation(path, 0);
        if (!generation_served(cn, rules.generation, sp.generation)) return false;
    }
    // Under rule Any no library call comes between fetching the module and this line, so the
    // message quoted is that of the fetch.
    if (!sp.scope) {
        refuse_scope(cn, path, rules.no_scope);
        return false;
    }
    return true;
}

} // namespace ko::calib
