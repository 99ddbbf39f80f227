#pragma once
// Operations of the older, non-GTK display layer that views and forms
// still call: a separate section window, contour windows, the status line
// and banner, block copies, cursor shapes, pop-up save areas, palette save
// and restore and screen dumps.  In this program they do nothing; only
// pop_open, scrn_dump_get_message and prerr give results.

struct view;

// Never set by this program, so 0: the top of the usable screen (ACstartY,
// drawing.h) and the key or button state tested while filling 2D pixmaps.
extern int mouse_key;

// ---- Drawing layer.
void ACstipple(int pattern);
void ACautopan(int on);
void ACcopyblock(int x1, int y1, int x2, int y2, int dx, int dy);
void ACrwp(int page);
void ACtextoverwritten(int flag);
void _ACdl2copy(void *copy);
void AChidemouse();
void ACshowmouse();
void ACwait();
void ACwriteblock(int x, int y, int width, int height, const void *data);
void ACreadblock(int x, int y, int width, int height, void *data);
void _ACcommand(int command);
void ACcolcor(int on);
void ACmode(int mode);
void _ACflush();

// ---- Palette.
void PALrestore();
void PALsave();
int packrgb(int r, int g, int b);
int unpackred(int rgb);
int unpackgreen(int rgb);
int unpackblue(int rgb);
void pal_release();
void pal_show();
void pal_off();

// ---- Pointer.
void mouse(int *x, int *y, int *buttons);
void mouse_setshape(int shape);
void ms_highlight_reg(int reg, int on);

// ---- Pop-up save areas: pop_open succeeds (0) and saves nothing.
int pop_open(int x, int y, int width, int height);
void pop_close();

// ---- Section views.
void menu2ds(view *w);
void fit_2ds(view *w);
void rel_2ds(view *w);
void plot_2dsec(view *w);
void upd_sec(view *w);
void fit_2dsec(view *w);
void win2ds_update(view *w);
void win2ds_autoscale(view *w);

// ---- Contour and full-screen windows.
void window_close(int win);
void window_set_state(int win, int state);
void window_set_size(int win, int width, int height);
void contour_init_window(int win);
void contour_add_image(int win, int inum);
void window_auto_scale_2d(int win);
void window_menu2d(int win);
void window_plot(int win);

// ---- Status line and banner: hint texts are not shown.
void puts_status(const char *text);
void posn_puts(const char *text);
void old_status();
void banner(const char *text);
void rel_banner();

// ---- Screen dumps: no message (null).
const char *scrn_dump_get_message();

// Writes "Errno = %d\n" with the number to the descriptor.
void prerr(int fd, int errnum);

// ---- Printer and calibration options: the value is accepted.
void set_psp(const char *value);
void set_cpsp(const char *value);
void set_hpgl(const char *value);
void cal_chan_config(const char *value);
