#pragma once
// vyld's main loop: waits for GTK events, or, while continuous update is
// on, runs passes that bring every shown image up to date and redraw every
// view, rescaling as it goes.

#include "vyld/store/image.h"
#include "vyld/views/common/update.h"

struct view;

// Runs until stop_app is set; 0 then.
int rt_gtk_main();
int rt_stop();
int update_img_list();
int add_image(IMAGE *img);

// The y range of a graph after one pass, from the maximum of its first curve.
double rt_rescale_graph_max(int mode, double max_y, double maximum);
// The display maximum of a 2D view after one pass, from its measured maximum.
int rt_rescale_2d_max(int mode, int max_disp, int max_meas);
// Rescales one graph view from its first curve, whose largest finite value
// goes to *maximum (0 when not rescaling); -1 when the maximum of that
// curve's image cannot be read (the view is then left as it was).
int rt_rescale_graph(view *w, double *maximum);
// Rescales one 2D view (and its sibling, for a context master).
void rt_rescale_2d(view *w);
// One pass over the views; `clear` recollects every image first.  The
// result says whether the next pass clears.
bool rt_pass(bool clear);
// While continuous update is on, a pass (at most one per pass interval)
// for a command that waits, so that the display goes on meanwhile: it
// serves no event (no menu or command runs inside the waiting one), and
// what it draws reaches the screen through the window's pending updates.
// Nothing inside a pass of its own.  rt_gtk_main names it to the waits for
// a run index's lock.
void rt_pass_while_waiting();
