#pragma once
// The opening step of the scope measurements: the path's channels, cards,
// channels per card and generation, and the path's scope module, each
// refused the way its command has always refused it.

#include "klv3/readout/kelvane3_scope_read.h"

namespace ko::calib {

// What a scope measurement knows of its path.
struct ScopePath {
    int num_chan = 0;
    int cards = 1;          // at least 1
    int chans_per_card = 1; // at least 1
    // Card 0's generation, read only under a generation rule: a failed
    // read would replace the library message later refusals quote.
    int generation = -1;
    KLV3ScopeModule *scope = nullptr;
};

// The line refusing a path whose channels cannot be read.
enum class NoChannelsWording {
    CannotRead, // "! ERROR: Cannot read num_chan from path <path>, <library message>"
    Getting,    // "! ERROR getting of number of channels: <library message>"
    BadPath,    // "! Bad KELVANE3 Path : <library message>"
};

// The line refusing a path without a scope module.
enum class NoScopeWording {
    NotAvailable,    // "! ERROR: Scope data module not available :<library message>"
    CannotDetermine, // "! ERROR: Cannot determine scope module pointer for path <path> : ..."
};

// The generations a measurement serves: the resets measurements are split
// by generation, each refusing the other's with a pointer to it.
enum class GenerationRule {
    Any,
    OnlyGen3, // refused: "please use the new ... resets2 command"
    NotGen3,  // refused: "please use the original ... resets command"
};

struct ScopePathRules {
    NoChannelsWording no_channels = NoChannelsWording::CannotRead;
    // The fewest channels accepted (some commands accept an empty path).
    int min_num_chan = 1;
    // The cards and channels per card are refused with the channels (by
    // the BadPath line) when either is below 1.
    bool check_cards = false;
    GenerationRule generation = GenerationRule::Any;
    NoScopeWording no_scope = NoScopeWording::NotAvailable;
};

// Reads the path in the order the measurements always have (channels,
// cards, channels per card, scope module, generation) and refuses it in
// that order, the generation before a missing scope module.  False after the line; `sp` holds what
// was read so far (a command that reports the channel count's own negative value finds it in
// sp.num_chan).
bool open_scope_path(int cn, int path, const ScopePathRules &rules, ScopePath &sp);

} // namespace ko::calib
