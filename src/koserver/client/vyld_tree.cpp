// The `vyld` command table: display forwarding switches.

#include "koserver/client/vyld_tree.h"

using ko::lang::pt_qual_bit;

namespace {

// The table row hands this same string to the parser, and vyld_enable derives its bits from it, so
// a keyword added or moved here shifts both together.
constexpr char kEnableArgs[] = " reset all config set-shape auto-display display pxr = %d";

} // namespace

int vyld_enable(int quals, int) {
    if (quals & pt_qual_bit(kEnableArgs, "reset")) vyld_enabled = 0;
    // An assignment rather than an OR, so it replaces the whole mask whatever was set before. The
    // keywords below only add: "reset config" leaves just VYLD_CONFIG, while "config" alone keeps
    // the earlier bits too.
    if (quals & pt_qual_bit(kEnableArgs, "all")) vyld_enabled = VYLD_ALL;
    if (quals & pt_qual_bit(kEnableArgs, "config")) vyld_enabled |= VYLD_CONFIG;
    if (quals & pt_qual_bit(kEnableArgs, "set-shape")) vyld_enabled |= VYLD_SET_SHAPE;
    if (quals & pt_qual_bit(kEnableArgs, "auto-display")) vyld_enabled |= VYLD_OPEN_DISPLAY;
    if (quals & pt_qual_bit(kEnableArgs, "display")) vyld_enabled |= VYLD_DISPLAY;
    if (quals & pt_qual_bit(kEnableArgs, "pxr")) vyld_enabled |= VYLD_PXR;
    return 0;
}

// clang-format off
PARSE_TREE vyld_tree[] = {
    PT_COMMAND("enable", "Enable Vyld Viewer commands",
               "Reset all first/Enable All/Enable Config commands (e.g. brelox)/Enable automatic set-shape commands from open commands/Enable display option on open commands/Enable explicit Display commands/Enable auto display of PXR setup",
               kEnableArgs, vyld_enable),
    PT_END,
};
// clang-format on
