// Stand-ins for the parts of vyld that come later:
// section views, the table of other servers and row copies.  Each keeps the interface
// the core calls, so that the real parts replace them one by one.

#include "vyld/drawing/drawing.h"
#include "vyld/store/image.h"
#include "vyld/views/graph.h"
#include "vyld/views/view2d.h"
#include "vyld/views/views.h"

// ---- Views: counters and the section views (none can be made yet).

int pop_1d_active = 0;
int fill_pixmap1d_count = 0, expose1d_count = 0, fill_pixmap2d_count = 0, expose2d_count = 0;

void clients_init() {}

void plot_section(view *) {}

void draw_marker(view *, const MARKER &) {}

// Row copies come with the derived images.
int img_copy(IMAGE *, int, int, MainWin *) {
    AC_NYI("img_copy");
    return 1;
}
