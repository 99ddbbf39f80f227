// The frame-timing plot: an image of 8 rows with one column per time
// frame (a data module or a VKM 004 file) drawn as a timing diagram: time
// in seconds along x, the frame number as a staircase over time in the
// upper half, the veto line and the eight user outputs as logic traces
// below, and the trigger each paused phase waits for.
//
// Rows of a column (frame i): 0 dead duration, 1 live duration, 4 frame
// start, 5 live start (seconds), 6 and 7 the output words of the dead and
// the live phase.  Output word: bits 0-7 USER0-7, bit 16 pause, bits 17-20
// trigger source, bit 21 falling polarity.

#include "vyld/views/graph/graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kRows = 8;

// By trigger source; the four-bit field reaches entries 0 to 15.
const char *const trig_short_names[17] = {
    "Software", "Beam Circ",   "ADC0",     "ADC1",     "ADC2",   "ADC3",
    "ADC4",     "ADC5",        "TTL0",     "TTL1",     "TTL2",   "TTL3",
    "LVDS",     "CTF1/Vthres", "Comb TF2", "Comb TF3", "Vthres",
};

int to_screen(double v) {
    if (!(v > -GRAPH_SCREEN_LIMIT)) return -GRAPH_SCREEN_LIMIT;
    if (v > GRAPH_SCREEN_LIMIT) return GRAPH_SCREEN_LIMIT;
    return static_cast<int>(v);
}

std::uint32_t word_of(float v) {
    // The word is the value taken as a 32-bit integer.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0f) return 0xffffffffu;
    return static_cast<std::uint32_t>(v);
}

void hline(int x1, int x2, int y, int width) {
    ACsetlinewidth(width > 1 ? width : 0);
    ACmove_to(x1, y);
    ACline_to(x2, y);
    ACsetlinewidth(0);
}

void vline(int x, int y1, int y2) {
    ACmove_to(x, y1);
    ACline_to(x, y2);
}

} // namespace

std::string pxr_trigger_text(std::uint32_t word) {
    const unsigned source = (word >> 17) & 0xf;
    if (source == 0) return "Software";
    return std::string(trig_short_names[source]) + " " + ((word >> 21) & 1 ? "Falling" : "Rising");
}

float *pxr_times_t_axis(WIN1D *wd, int cnum, PXRTimesInfo *info) {
    if (!wd || cnum < 0 || cnum >= VY_MAX_CURVES) return nullptr;
    IMAGE *img = wd->curve[static_cast<std::size_t>(cnum)].img;
    if (!img) return nullptr;
    img_used[2] = img;
    img_used[0] = img_used[1] = nullptr;
    if (img->image_type != IMG_TYPE_MODULE && img->image_type != IMG_TYPE_MODULE3D &&
        img->image_type != IMG_TYPE_VKM) {
        say_once(wd, "Unexpected image time for pxr_times mode\n");
        return nullptr;
    }
    // Every row of the plot is read: an image of fewer rows cannot serve.
    if (img->num_y < kRows || img->num_x < 1) {
        say_once(wd, "Expected a VKM 004 file with 8 rows\n");
        return nullptr;
    }
    const int nx = img->num_x;
    const float *all = img->getfloat(img, 0, 0, kRows * nx);
    if (!all) return nullptr;
    info->values.assign(all, all + static_cast<std::size_t>(kRows) * static_cast<std::size_t>(nx));
    info->num_x = nx;
    const float *v = info->values.data();
    auto at = [&](int row, int i) { return v[static_cast<std::size_t>(row * nx + i)]; };
    int frames = 0;
    double end = 0;
    if (img->image_type == IMG_TYPE_VKM) {
        frames = nx;
        end = static_cast<double>(at(1, nx - 1)) + at(5, nx - 1);
    } else {
        // The last column with a live start; it closes the frame before it.
        int last = nx - 1;
        while (last >= 0 && !(at(5, last) > 0)) --last;
        frames = std::max(last, 0);
        end = last >= 0 ? at(5, last) : 0;
    }
    // A module without any frame keeps axes of one second and one frame.
    const double axis_end = end > 0 ? end : 1;
    const int axis_frames = frames > 0 ? frames : 1;
    if (wd->fmax_x_out != axis_end) {
        wd->fmax_x_out = wd->fmax_x = axis_end;
        wd->fmin_x = wd->fmin_x_out = 0;
    }
    wd->min_y_out = 0;
    if (wd->max_y_out != axis_frames) {
        wd->max_y_out = wd->max_y = axis_frames;
        wd->min_y = 0;
    }
    info->num_tf = frames;
    info->max_t = end;
    info->fptr = info->values.data();
    return info->fptr + static_cast<std::size_t>(5) * static_cast<std::size_t>(nx);
}

int plot_pxr_times(WIN1D *wd, int, PXRTimesInfo *info) {
    if (!wd || !info || !info->fptr || info->num_x < 1) return 0;
    const int nx = info->num_x;
    const float *v = info->fptr;
    auto at = [&](int row, int i) { return v[static_cast<std::size_t>(row * nx + i)]; };

    const double mx = (wd->cv_xr - wd->cv_xl) / (wd->fmax_x - wd->fmin_x);
    const double cx = wd->cv_xl - wd->fmin_x * mx;
    const double my = 0.5 * (wd->cv_yu - wd->cv_yl) / (wd->max_y - wd->min_y);
    const double cy = 0.5 * (wd->cv_yu - wd->cv_yl) + wd->cv_yl - wd->min_y * my;
    const int sep = (wd->cv_yu - wd->cv_yl) / 20, h = 7 * sep / 10;
    const int veto_y = wd->cv_yl + 19 * sep;
    const int trig_y = wd->cv_yl + 8 * sep + 2;
    auto user_y = [&](int j) { return wd->cv_yl + (7 - j) * sep + 2; };
    ACtextorg(3);

    bool prev_live = false;
    std::uint32_t prev_word = 0;
    int prev_stair = to_screen(cy);
    double x1 = 0;
    for (int i = 0; i < info->num_tf && i < nx; ++i) {
        for (int live = 0; live < 2; ++live) {
            double x2;
            bool exists;
            std::uint32_t word;
            if (!live) {
                x2 = at(5, i);
                exists = at(0, i) > 0;
                word = word_of(at(6, i));
            } else {
                x2 = i + 1 < nx ? at(4, i + 1) : info->max_t;
                exists = at(1, i) > 0;
                word = word_of(at(7, i));
            }
            const int stair = to_screen(i * my + cy);
            if (exists && x1 <= wd->fmax_x && x2 >= wd->fmin_x) {
                const int ix1 = to_screen(x1 * mx + cx), ix2 = to_screen(x2 * mx + cx);
                const int colour = live ? 247 : 245;
                // Veto: high while live, thick while dead.
                ACpencolour(247);
                const int prev_level = veto_y + (prev_live ? h : 0),
                          level = veto_y + (live ? h : 0);
                if (prev_level != level) vline(ix1, prev_level, level);
                hline(ix1, ix2, level, live ? 1 : 3);
                // The frame staircase.
                ACpencolour(colour);
                if (prev_stair != stair) vline(ix1, prev_stair, stair);
                hline(ix1, ix2, stair, 1);
                // User outputs.
                for (int j = 0; j < 8; ++j) {
                    ACpencolour(245 + j);
                    const unsigned was = (prev_word >> j) & 1, now = (word >> j) & 1;
                    if (was != now) vline(ix1, user_y(j), user_y(j) + h);
                    if (now)
                        hline(ix1, ix2, user_y(j) + h, 1);
                    else
                        hline(ix1, ix2, user_y(j), 3);
                }
                // A phase that waits for its trigger.
                if (word & (1u << 16)) {
                    ACpencolour(colour);
                    ACtextcol(colour, col_grf_back);
                    vline(ix1 + 1, wd->cv_yl, wd->cv_yu);
                    vline(ix1 + 3, wd->cv_yl, wd->cv_yu);
                    ACplotcurs(ix1 + 4, trig_y);
                    ACputs(pxr_trigger_text(word).c_str());
                }
            }
            if (exists) {
                prev_live = live;
                prev_word = word & 0xff;
                prev_stair = stair;
            }
            x1 = x2;
        }
    }
    ACtextcol(247, col_grf_back);
    ACplotcurs(wd->cv_xl + 10, veto_y + 2);
    ACputs("Veto");
    for (int j = 0; j < 8; ++j) {
        ACtextcol(245 + j, col_grf_back);
        ACplotcurs(wd->cv_xl + 10, user_y(j));
        ACprintf("USER%d", j);
    }
    return 0;
}
