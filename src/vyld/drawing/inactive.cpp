// The older display layer's operations: present, and doing nothing.

#include "vyld/drawing/inactive.h"

#include <cstdio>

// Lets callers of an older display interface run without effect: bodies are empty or return a
// constant, so arguments are ignored and nothing is remembered between calls. The exception is
// prerr, which writes to a descriptor.
int mouse_key = 0;

void ACstipple(int) {}
void ACautopan(int) {}
void ACcopyblock(int, int, int, int, int, int) {}
void ACrwp(int) {}
void ACtextoverwritten(int) {}
void _ACdl2copy(void *) {}
void AChidemouse() {}
void ACshowmouse() {}
void ACwait() {}
void ACwriteblock(int, int, int, int, const void *) {}
void ACreadblock(int, int, int, int, void *) {}
void _ACcommand(int) {}
void ACcolcor(int) {}
void ACmode(int) {}
void _ACflush() {}

void PALrestore() {}
void PALsave() {}
// Packing gives 0 whatever the colour, and the unpack calls match it, so a colour does not survive
// the round trip.
int packrgb(int, int, int) {
    return 0;
}
int unpackred(int) {
    return 0;
}
int unpackgreen(int) {
    return 0;
}
int unpackblue(int) {
    return 0;
}
void pal_release() {}
void pal_show() {}
void pal_off() {}

// Writes nothing through its pointers, so callers must set the three values beforehand.
void mouse(int *, int *, int *) {}
void mouse_setshape(int) {}
void ms_highlight_reg(int, int) {}

int pop_open(int, int, int, int) {
    return 0;
}
void pop_close() {}

void menu2ds(view *) {}
void fit_2ds(view *) {}
void rel_2ds(view *) {}
void plot_2dsec(view *) {}
void upd_sec(view *) {}
void fit_2dsec(view *) {}
void win2ds_update(view *) {}
void win2ds_autoscale(view *) {}

void window_close(int) {}
void window_set_state(int, int) {}
void window_set_size(int, int, int) {}
void contour_init_window(int) {}
void contour_add_image(int, int) {}
void window_auto_scale_2d(int) {}
void window_menu2d(int) {}
void window_plot(int) {}

void puts_status(const char *) {}
void posn_puts(const char *) {}
void old_status() {}
void banner(const char *) {}
void rel_banner() {}

const char *scrn_dump_get_message() {
    return nullptr;
}

// Bypasses stdio buffering, so the line can appear ahead of printf output still waiting in a
// buffer.
void prerr(int fd, int errnum) {
    dprintf(fd, "Errno = %d\n", errnum);
}

void set_psp(const char *) {}
void set_cpsp(const char *) {}
void set_hpgl(const char *) {}
void cal_chan_config(const char *) {}
