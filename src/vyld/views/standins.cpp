// Stand-ins for the parts of vyld that come later:
// section views.  Each keeps the interface
// the core calls, so that the real parts replace them one by one.

#include "vyld/drawing/drawing.h"
#include "vyld/store/image.h"
#include "vyld/views/view2d.h"
#include "vyld/views/views.h"

// ---- Views: counters and the section views (none can be made yet).

int pop_1d_active = 0;
int fill_pixmap1d_count = 0, expose1d_count = 0, fill_pixmap2d_count = 0, expose2d_count = 0;

void plot_section(view *) {}

