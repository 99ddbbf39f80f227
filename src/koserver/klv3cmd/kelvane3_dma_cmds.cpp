// The `kelvane3 dma` subtree: debug and DMA commands of the cards.

#include "koserver/klv3cmd/kelvane3_chan_cmds.h"
#include "koserver/klv3cmd/kelvane3_config_cmds.h"
#include "koserver/klv3cmd/kelvane3_tree.h"

// clang-format off
PARSE_TREE kelvane3_dma_tree[] = {
    PT_COMMAND("set-trigger-regs-b", "Setup channel triggers B registers", "path/channel/thres/timea/timeb/fast", kKlv3SetTriggerRegsBArgs, kelvane3_set_trigger_regs_b),
    PT_COMMAND("set-trigger-regs-c", "Setup channel triggers", "path/channel/time OTD for servo/Trig C thresh if available", kKlv3SetTriggerRegsCArgs, kelvane3_set_trigger_regs_c),
    PT_COMMAND("set-reset-reg", "Setup channel resets", "path/channel/reseta/resetb/resetc", kKlv3SetThreeRegsArgs, kelvane3_set_reset_regs),
    PT_COMMAND("set-glitch-reg", "Setup channel glitchs", "path/channel/glitcha/glitchb", kKlv3SetTwoRegsArgs, kelvane3_set_glitch_regs),
    PT_COMMAND("set-servo-regs", "Setup channel servos", "path/channel/servoa/servob/servoc", kKlv3SetThreeRegsArgs, kelvane3_set_servo_regs),
    PT_COMMAND("set-ppc-debuglevel", "Set debug level for ppc1 and/or ppc2", "Path/card (-1 for all card)/PPC1/PPC2/no messages/very few messages/normal messages/verbose messages", kKlv3SetPpcDebugArgs, kelvane3_set_ppc_debuglevel),
    PT_END,
};
// clang-format on
