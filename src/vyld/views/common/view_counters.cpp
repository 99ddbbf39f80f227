// The view counters the main loop reports, and the section-view refresh.
// No view of the kind VY_SECTION2D is made (the "2D Image + Sections"
// layout reports that it is not supported), so plot_section has nothing
// to draw; continuous update draws and measures one only when what it
// shows changed, as it does the other views.

#include "vyld/drawing/drawing.h"
#include "vyld/store/image.h"
#include "vyld/views/common/digest.h"
#include "vyld/views/common/views.h"

#include <vector>

int pop_1d_active = 0;
int fill_pixmap1d_count = 0, expose1d_count = 0, fill_pixmap2d_count = 0, expose2d_count = 0;

void plot_section(view *w) {
    // Whatever is drawn here outside continuous update may differ from
    // what it last drew: its next pass draws the view afresh.
    if (w) w->rt_drawn = 0;
}

bool plot_section_if_changed(view *w) {
    if (!w) return false;
    Digest d;
    d.add(w->img), d.add(w->min_disp), d.add(w->max_disp);
    if (IMAGE *img = w->img) {
        d.add(img->num_y);
        std::vector<double> row;
        for (int r = 0; r < img->num_y; ++r) d.row(img, r, row);
    }
    const std::uint64_t fingerprint = d.value();
    if (fingerprint == w->rt_drawn) return false;
    plot_section(w);
    w->rt_drawn = fingerprint;
    return true;
}
