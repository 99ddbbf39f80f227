// The `kelvane3 dma` subtree: debug and DMA commands of the cards.

#include "koserver/klv3cmd/kelvane3_config_cmds.h"
#include "koserver/klv3cmd/kelvane3_tree.h"

// clang-format off
PARSE_TREE kelvane3_dma_tree[] = {
    PT_COMMAND("set-ppc-debuglevel", "Set debug level for ppc1 and/or ppc2", "Path/card (-1 for all card)/PPC1/PPC2/no messages/very few messages/normal messages/verbose messages", kKlv3SetPpcDebugArgs, kelvane3_set_ppc_debuglevel),
    PT_END,
};
// clang-format on
