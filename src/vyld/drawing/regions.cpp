// Mouse regions and their dispatch.

#include "vyld/drawing/regions.h"

#include <algorithm>
#include <cstdio>
#include <memory>

// Keeps tables of clickable rectangles on a stack and sends GTK button events to them. ms_newreg
// and ms_oldreg push and pop; definitions, releases and hits work on the top table through
// `regions`, which is null while the stack is empty. ms_interp turns an event into layer
// coordinates, stores them in the mouse_ globals, finds the region under the pointer and calls its
// handler for that button. The tables own their regions, so a pointer from ms_get_reg is good only
// until its tag is released.
int reg_stack = -1;
ms_table *regions = nullptr;
int mouse_dx = 0, mouse_dy = 0, mouse_ux = 0, mouse_uy = 0, mouse_rux = 0, mouse_ruy = 0;
MS_REGION *ms_capture = nullptr;

namespace {

std::array<ms_table, MS_MAX_TABLES> reg_array{};

void release(MS_REGION *&slot) {
    // A capture must not outlive its region, or the next event in ms_interp would read freed
    // memory.
    if (slot == ms_capture) ms_capture = nullptr;
    std::unique_ptr<MS_REGION> gone(slot);
    slot = nullptr;
}

void empty_table(ms_table &t) {
    for (MS_REGION *&r : t)
        if (r) release(r);
}

void place(MS_REGION &r, int xl, int yl, int xr, int yu) {
    // Corners may come in either order; contains() relies on xl <= xr and yl <= yu.
    r.xl = std::min(xl, xr);
    r.xr = std::max(xl, xr);
    r.yl = std::min(yl, yu);
    r.yu = std::max(yl, yu);
}

int define_in(int tag, int xl, int yl, int xr, int yu) {
    auto r = std::make_unique<MS_REGION>();
    place(*r, xl, yl, xr, yu);
    (*regions)[static_cast<std::size_t>(tag)] = r.release();
    return tag;
}

bool contains(const MS_REGION &r, int x, int y) {
    return x >= r.xl && x <= r.xr && y >= r.yl && y <= r.yu;
}

ms_func handler(const MS_REGION &r, guint button, bool press) {
    switch (button) {
    case 1:
        return press ? r.b1d_func : r.b1u_func;
    case 2:
        return press ? r.b2d_func : r.b2u_func;
    case 3:
        return press ? r.b3d_func : r.b3u_func;
    default:
        return nullptr;
    }
}

MS_REGION *region_at(GtkWidget *area, int x, int y) {
    if (!regions) return nullptr;
    // Tags are searched upwards, so where regions overlap the lowest tag wins. ms_defreg fills
    // from tag 0 and ms_defrreg from 1999 down, so on a fresh table a later ms_defrreg region lies
    // over the earlier ones.
    for (MS_REGION *r : *regions)
        if (r && r->win_id.on_screen == area && contains(*r, x, y)) return r;
    return nullptr;
}

// Calls the region's handler of the event's button; 1 when there was one.
int call(const MS_REGION &r, GdkEventButton *event, bool press) {
    ms_func f = handler(r, event->button, press);
    // A region left with noaction still counts as handled: its pointer is set, so the result is 1.
    if (!f) return 0;
    f(r.arg, r.arg2, event);
    return 1;
}

} // namespace

int noaction(void *, void *, GdkEventButton *) {
    return 0;
}

void ms_reg_hide() {}
void ms_reg_show() {}

int ms_newreg() {
    if (reg_stack + 2 >= MS_MAX_TABLES) { // the 12th push is refused
        std::fprintf(stderr, "Too many regions stacks requested\n");
        return 1;
    }
    ++reg_stack;
    regions = &reg_array[static_cast<std::size_t>(reg_stack)];
    empty_table(*regions);
    return 0;
}

int ms_oldreg() {
    if (reg_stack < 0) {
        std::printf("Cannot release anny more regions stacks, reached bottom\n");
        return 1;
    }
    // Must come before the index drops, while `regions` still names the table being popped.
    empty_table(*regions);
    --reg_stack;
    regions = reg_stack >= 0 ? &reg_array[static_cast<std::size_t>(reg_stack)] : nullptr;
    return 0;
}

int ms_initreg() {
    if (regions) empty_table(*regions);
    return 0;
}

int ms_defreg(int xl, int yl, int xr, int yu) {
    if (regions)
        for (int tag = 0; tag < MS_MAX_TAGS; ++tag)
            if (!(*regions)[static_cast<std::size_t>(tag)]) return define_in(tag, xl, yl, xr, yu);
    std::fprintf(stderr, "No more regions available\n");
    return -1;
}

int ms_defrreg(int xl, int yl, int xr, int yu) {
    if (regions)
        for (int tag = MS_MAX_TAGS - 1; tag >= 0; --tag)
            if (!(*regions)[static_cast<std::size_t>(tag)]) return define_in(tag, xl, yl, xr, yu);
    std::fprintf(stderr, "No more regions available\n");
    return -1;
}

int ms_change_reg(int tag, int xl, int yl, int xr, int yu) {
    if (!regions || tag < 0 || tag >= MS_MAX_TAGS) return -1;
    MS_REGION *r = (*regions)[static_cast<std::size_t>(tag)];
    if (!r) return -1;
    place(*r, xl, yl, xr, yu);
    return 0;
}

int ms_relreg(int tag) {
    if (tag < 0 || tag >= MS_MAX_TAGS) {
        std::printf("ERROR: Tried to release invalid tag %d \n", tag);
        return 1;
    }
    if (regions && (*regions)[static_cast<std::size_t>(tag)])
        release((*regions)[static_cast<std::size_t>(tag)]);
    return 0;
}

MS_REGION *ms_get_reg(int x, int y, const WIN_ID &w) {
    return region_at(w.on_screen, x, y);
}

gint ms_interp(GtkWidget *widget, GdkEventButton *event, gpointer) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    const int h = a.height;
    const bool press = event->type == GDK_BUTTON_PRESS;
    const bool release = event->type == GDK_BUTTON_RELEASE;
    if (press) {
        mouse_dx = static_cast<int>(event->x);
        // GTK counts y from the top, regions from the bottom: with height 400, event y 0 becomes
        // 399 and y 399 becomes 0.
        mouse_dy = static_cast<int>(h - 1 - event->y);
    } else {
        mouse_ux = static_cast<int>(event->x);
        mouse_uy = static_cast<int>(h - 1 - event->y);
        mouse_rux = static_cast<int>(event->x_root);
        mouse_ruy = static_cast<int>(h - 1 - event->y_root);
    }

    if (ms_capture) {
        // Copied: the handler may release the region.
        const MS_REGION captured = *ms_capture;
        // The capture is good for one event: a press clears it too and then goes through the
        // normal search.
        ms_capture = nullptr;
        if (release) return call(captured, event, false);
    }
    if (!press && !release) return 0;
    const MS_REGION *r =
        press ? region_at(widget, mouse_dx, mouse_dy) : region_at(widget, mouse_ux, mouse_uy);
    if (!r) return 0;
    // A copy here too, since a handler may pop the whole table the region was found in.
    const MS_REGION hit = *r;
    return call(hit, event, press);
}
