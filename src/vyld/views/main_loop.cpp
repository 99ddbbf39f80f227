// The main loop and continuous update.

#include "vyld/views/main_loop.h"

#include "session_api/session_api.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/output/file_index.h"
#include "vyld/store/derived.h"
#include "vyld/views/common/derived_still.h"
#include "vyld/views/common/views.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <gtk/gtk.h>
#include <limits>
#include <string>
#include <vector>

namespace {

int got_stop = 0;
std::vector<IMAGE *> img_list;

// Passes begin at most this often: the pace of a screen.
constexpr auto kPassInterval = std::chrono::milliseconds(20);

// Serves events until `until`, or until continuous update or the program
// is stopped meanwhile.
void serve_events_until(std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until || !enb_rt || stop_app) return;
        if (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
            continue;
        }
        bool due = false;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        const guint timer = g_timeout_add(
            static_cast<guint>(std::max<long long>(ms, 1)),
            [](gpointer p) -> gboolean {
                *static_cast<bool *>(p) = true;
                return FALSE;
            },
            &due);
        gtk_main_iteration_do(TRUE);
        if (!due) g_source_remove(timer);
    }
}

// False while a pass runs for a command that waits: then no event is
// served, and drawings go to the screen at once.
bool serving_events = true;

void handle_pending_events() {
    if (!serving_events) {
        gdk_window_process_all_updates();
        gdk_flush();
        return;
    }
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// A display maximum as an int, whatever the product.
int clamp_int(double v) {
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// The images of the view that continuous update reads.
template <class F> void each_image_of(const view *w, F f) {
    if (w->wtype == VY_GRAPH) {
        for (const auto &c : w->curve)
            if (c.img) f(c.img);
    } else if (w->img) {
        f(w->img);
    }
}

// Says a fault of the view once while it lasts: on `stream` and in the
// status text of its main window.  A fault whose text changes while it
// lasts (a module another process cuts to one size after another) is the
// same fault: the status text follows it, the stream is not told again.
// An empty `fault` ends the one said, and the view is drawn afresh.  True
// while the view has a fault: it is then left as it was drawn.
bool say_view_fault(view *w, const std::string &fault, std::FILE *stream) {
    if (fault == w->rt_fault) return !fault.empty();
    const bool lasting = !fault.empty() && !w->rt_fault.empty();
    w->rt_fault = fault;
    MainWin *mw = main_win_of(w);
    if (mw && mw->status) gtk_label_set_text(GTK_LABEL(mw->status), fault.c_str());
    if (fault.empty()) {
        w->rt_drawn = 0;
        return false;
    }
    if (lasting) return true;
    std::fprintf(stream, "%s\n", fault.c_str());
    std::fflush(stream);
    return true;
}

// The fault of a view one of whose images was not brought up to date in
// this pass, or empty.
std::string view_fault(const view *w, const std::vector<IMAGE *> &failed) {
    std::string fault;
    each_image_of(w, [&](IMAGE *img) {
        if (fault.empty() && std::find(failed.begin(), failed.end(), img) != failed.end())
            fault = unavailable_text(img);
    });
    return fault;
}

} // namespace

int rt_stop() {
    for (IMAGE *img : img_list)
        if (img->stop_collect) img->stop_collect(img);
    got_stop = 1;
    return static_cast<int>(img_list.size());
}

int add_image(IMAGE *img) {
    if (!img) return -1;
    if (std::find(img_list.begin(), img_list.end(), img) == img_list.end() &&
        img_list.size() < VY_MAX_IMAGES)
        img_list.push_back(img);
    return 0;
}

int update_img_list() {
    img_list.clear();
    for (auto &w : win_list) {
        if (!w) continue;
        if (w->wtype == VY_IMAGE2D) {
            add_image(w->img);
            if (w->sibling && w->sibling->context_master == 1) hide_cont2d(w.get());
        } else if (w->wtype == VY_SECTION2D) {
            add_image(w->img);
        } else if (w->wtype == VY_GRAPH) {
            for (auto &c : w->curve)
                if (c.img) add_image(c.img);
        }
    }
    return 0;
}

double rt_rescale_graph_max(int mode, double max_y, double maximum) {
    // Up to the largest double: any finite maximum keeps a finite range.
    constexpr double kLargest = std::numeric_limits<double>::max();
    const double fitted = maximum > 0 ? std::min(maximum * 1.01, kLargest) : 1.0;
    if (mode == RT_AUTO) return fitted;
    if (mode == RT_JUMP) {
        if (maximum > max_y) max_y = std::min(max_y * 2, kLargest);
        if (max_y / 10 > maximum) max_y = fitted;
    }
    return max_y;
}

int rt_rescale_2d_max(int mode, int max_disp, int max_meas) {
    if (mode == RT_AUTO) return clamp_int(max_meas * 1.05);
    if (mode == RT_JUMP) {
        if (max_meas > max_disp) max_disp = clamp_int(max_disp * 2.0);
        if (max_meas < max_disp / 10) max_disp = clamp_int(max_meas * 1.05);
    }
    return max_disp;
}

int rt_rescale_graph(view *w, double *maximum) {
    *maximum = 0;
    if (rescale_type == RT_NONE) return 0;
    CURVE_DEF *c = get_first_c(w);
    if (!c) return 0;
    // In double precision, whatever the type: a module of doubles keeps
    // its range, one of unsigned 32-bit words its values above 2^31.
    double minimum = 0;
    if (img_dmaxmin(c->img, c->row, maximum, &minimum) != 0) return -1;
    w->max_y = rt_rescale_graph_max(rescale_type, w->max_y, *maximum);
    return 0;
}

void rt_rescale_2d(view *w) {
    if (rescale_type == RT_NONE) return;
    const bool master = w->sibling && w->context_master == 1;
    if (!w->sibling || master) {
        w->max_disp = rt_rescale_2d_max(rescale_type, w->max_disp, w->max_meas);
        if (master) w->sibling->max_disp = w->max_disp;
    }
    w->min_disp = 0;
}

bool rt_pass(bool clear) {
    const int run = update_starts();
    update_img_list();
    if (clear) {
        std::printf("Doing Clears\n");
        for (IMAGE *img : img_list)
            if (img->recollect) img->recollect(img);
    }
    // Each image is brought up to date once in the pass: the drawing of
    // the views below joins this round and reads what it fetched.  A fault
    // is said by the views that show it, never in a message box.
    const RefreshRound round(RefreshRound::fresh);
    std::vector<IMAGE *> failed;
    {
        const PassWork work;
        const auto now = std::chrono::steady_clock::now();
        derived_pass_begins(img_list);
        for (IMAGE *img : img_list) {
            if (refresh_image(img, nullptr, false) < 0) {
                failed.push_back(img);
                continue;
            }
            // A derived image reads its parents through this round too;
            // one whose modules are still under what it reads is left.
            if (img->recalculate) pass_recalculate(img, now);
        }
    }
    const bool next_clear = got_stop != 0;
    if (got_stop) got_stop = 2;

    // Graphs: every view is read afresh, since the events handled between
    // views may open or close others.
    for (std::size_t v = 0; v < win_list.size(); ++v) {
        view *w = win_list[v].get();
        if (!w || w->wtype != VY_GRAPH || (w->rt_flags & VY_RT_EXCLUDE) || !get_first_c(w))
            continue;
        {
            const PassWork work;
            // A view with a fault is left out of the pass; the others go on.
            const std::string unavailable = view_fault(w, failed);
            if (!unavailable.empty()) {
                say_view_fault(w, unavailable, stdout);
                continue;
            }
            // Rows found still are not read again while they stay so and
            // the settings stay those they were read in; rescaling fits the
            // maximum they had then.  A view with a fault said is read, so
            // that it is said to be over and drawn again.
            const auto now = std::chrono::steady_clock::now();
            double maximum = 0;
            if (w->rt_fault.empty() && graph_rows_still(w, now, &maximum) &&
                (rescale_type == RT_NONE ||
                 rt_rescale_graph_max(rescale_type, w->max_y, maximum) == w->max_y))
                continue;
            graph_rows_taken(w, now);
            if (rt_rescale_graph(w, &maximum) < 0) {
                say_view_fault(w, "Error reading max / min", stderr);
                continue;
            }
            say_view_fault(w, {}, stderr);
            // A graph whose data and settings are as they were when it was
            // last drawn here would be drawn the same: it is left as it is.
            const std::uint64_t drawn_from = graph_fingerprint(w);
            graph_rows_read(w, maximum);
            if (drawn_from == w->rt_drawn) continue;
            plot_1d(w);
            if (win_list[v].get() == w) w->rt_drawn = drawn_from;
        }
        handle_pending_events();
    }

    if (debug_2d) std::printf("Trying 2d\n");
    for (std::size_t v = 0; v < win_list.size() && got_stop != 1; ++v) {
        view *w = win_list[v].get();
        if (!w || (w->wtype != VY_IMAGE2D && w->wtype != VY_SECTION2D) ||
            (w->rt_flags & VY_RT_EXCLUDE))
            continue;
        if (const PassWork work; !say_view_fault(w, view_fault(w, failed), stdout)) {
            if (w->wtype == VY_SECTION2D) {
                // Measured again only when what it shows changed.
                if (plot_section_if_changed(w)) img_imaxmin(w->img, -1, &w->max_meas, &w->min_meas);
            } else {
                if (debug_2d) std::printf("Calling plot_2d\n");
                // As for graphs: a view that would be drawn as it is stays.
                if (plot_2d_if_changed(w) && w->markers_on && w->markers)
                    for (const MARKER &m : *w->markers) draw_marker(w, m);
            }
            rt_rescale_2d(w);
        }
        if (!enb_rt || sv_should_stop()) break;
        handle_pending_events();
    }
    handle_pending_events();
    if (run != update_starts()) return next_clear;
    ++realtime_count;
    if (debug_1d || debug_2d) std::printf("Cont. update %d\n", realtime_count);
    return next_clear;
}

void rt_pass_while_waiting() {
    static bool inside = false;
    static std::chrono::steady_clock::time_point last{};
    if (inside || !enb_rt || stop_app) return;
    if (std::chrono::steady_clock::now() - last < kPassInterval) return;
    inside = true;
    serving_events = false;
    rt_pass(false);
    serving_events = true;
    inside = false;
    last = std::chrono::steady_clock::now();
}

int rt_gtk_main() {
    set_index_wait_display(rt_pass_while_waiting);
    stop_app = 0;
    enb_rt = 0;
    reset_update_statistics();
    std::printf("Options:\n Quit, Clear, Autoscale, Jump rescale, Manual Scale, Persistance\n");
    bool clear = false;
    while (!stop_app) {
        if (update_started()) clear = col_seconds > 0;
        got_stop = 0;
        if (!enb_rt) {
            gtk_main_iteration_do(TRUE);
            continue;
        }
        const auto began = std::chrono::steady_clock::now();
        clear = rt_pass(clear);
        serve_events_until(began + kPassInterval);
    }
    return 0;
}
