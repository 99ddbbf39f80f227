/*
 * Gives the header's extern mask its one definition, no bit set.
 */
#include "client/vyld_forward.h"

int vyld_enabled = 0;
