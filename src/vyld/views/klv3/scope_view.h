#pragma once
// Kelvane3 systems as vyld sees them: their scope modules (linked by name,
// "klv3_scope<n>", and kept for the run), the scope streams of each card as
// 1D images read straight from the module, the scope set-up dialog
// (klv3_scope_dialog.cpp) and the spectra read through the hardware
// library's own handle (klv3/mca_view.h).
//
// GUI thread only.  The modules are written by ko.server's readout in
// another process; they are read without a lock, so a redraw during a
// readout may mix old and new samples until the next update.

#include "klv3/scope/kelvane3_scope_mode.h"
#include "vyld/store/image.h"

#include <array>

struct MainWin;

inline constexpr int KELVANE3_MAX_SYS = 34;

struct Kelvane3Sys {
    KLV3ScopeModule *scope_mod = nullptr; // linked once, kept for the run
    mh_com *scope_link = nullptr;
    int scope_num_x = 0; // samples per image row; 16384 when first used
    int path = -1;       // the spectrum view's library handle
    int valid = 0;       // 1 once that handle is open
};

extern std::array<Kelvane3Sys, KELVANE3_MAX_SYS> kelvane3_sys;
// The current system number (-1: none yet), and the linked numbers in the
// order the "System Number" lists show them.
extern int kelvane3_sys_num;
extern std::array<int, KELVANE3_MAX_SYS> kelvane3_sys_numbers;

// Links every scope module not linked yet; the number of systems linked.
// *first_valid receives the first linked number when it is still -1.
int kelvane3_find_modules(int *first_valid);
// The modal "System Number" choice among the linked systems, titled
// `title`: 0 with the chosen one current, -1 on Cancel.
int kelvane3_choose_system(const char *title, MainWin *mwp, int num_systems);

// The Hardware > KELVANE3 menu.
int kelvane3_scope_display(MainWin *mwp);
int kelvane3_scope_dialog(MainWin *mwp);
int kelvane4_scope_dialog(MainWin *mwp);
int kelvane3_mca_display(MainWin *mwp);
int kelvane3_diag_mca_display(MainWin *mwp);

// (Re)makes the scope images of a system and shows those of `card` (-1:
// every card): 0, or -1 for a card out of range.
int kelvane3_scope_config(int sys, MainWin *mwp, int card);
// The image of card 0's first present stream, or -1.
int kelvane3_scope_set_shape(int sys);
IMAGE *kelvane3_scope_search_image(const KLV3ScopeModule *mod, int card, int stream);
// Renames the image when its card's selection changed (always with
// `force`); -1 for an image that is not a scope image.
int kelvane3_scope_update_name(IMAGE *img, int force);

// Read operations of scope images: the stream's samples from (x, y) on,
// with its digital bits above bit 16 for integer reads.
DLong *kelvane3_scope_getint(IMAGE *img, Coord x, Coord y, Coord num);
DFloat *kelvane3_scope_getfloat(IMAGE *img, Coord x, Coord y, Coord num);
int kelvane3_scope_update(IMAGE *img);

// The hooks and defaults of an image the electronics fill (scope streams
// and MCA histograms): read through `getint` and `getfloat`, refreshed by
// `update`, nothing to stop, discard or re-collect; axis labels x, y, z.
void kelvane3_live_image_setup(IMAGE *img, DLong *(*getint)(IMAGE *, Coord, Coord, Coord),
                               DFloat *(*getfloat)(IMAGE *, Coord, Coord, Coord),
                               int (*update)(IMAGE *), const char *x, const char *y, const char *z);

// A copy of a scope module's header (either form); false with a message
// when it cannot be read.
struct Klv3ScopeHead {
    int layout = -1;
    int num_cards = 0;
    int num_t = 0;
    bool large = false;
    klv3_scope_module_head small{};
    klv4_scope_module_head big{};
};
bool kelvane3_read_head(KLV3ScopeModule *mod, Klv3ScopeHead &h);
