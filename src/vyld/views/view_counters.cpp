// The view counters the main loop reports, and the section-view refresh.
// No view of the kind VY_SECTION2D is made (the "2D Image + Sections"
// layout reports that it is not supported), so plot_section has nothing
// to draw.

#include "vyld/drawing/drawing.h"
#include "vyld/store/image.h"
#include "vyld/views/image2d/view2d.h"
#include "vyld/views/views.h"

int pop_1d_active = 0;
int fill_pixmap1d_count = 0, expose1d_count = 0, fill_pixmap2d_count = 0, expose2d_count = 0;

void plot_section(view *) {}
