#pragma once
// Display forwarding: which display actions this server passes on to the
// display program (sub-server CLIENT_VYLD).

// Bits of `vyld_enabled`.
enum : int {
    VYLD_CONFIG = 1,       // configuration commands
    VYLD_SET_SHAPE = 2,    // automatic set-shape commands from open commands
    VYLD_OPEN_DISPLAY = 4, // the display option on open commands
    VYLD_DISPLAY = 8,      // explicit display commands (module get-remote)
    VYLD_PXR = 16,         // automatic display of the PXR set-up
};
// `all` sets every bit of the mask.
inline constexpr int VYLD_ALL = ~0;

// The forwarded actions (0 at start).  Main thread only.
extern int vyld_enabled;
