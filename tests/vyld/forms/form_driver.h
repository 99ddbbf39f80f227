#pragma once
// Runs vyld's form dialogs in the test's process under the private X
// server while a script of steps drives them through X: each step runs
// from a timeout inside the form's own nested main loop and returns true
// when it is done (false: try again at the next tick).

#include "gtk_in_process.h"
#include "vyld/drawing/regions.h"
#include "vyld/forms/form_state.h"
#include "vyld/forms/pick_form.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace forms_test {

using namespace std::chrono_literals;
using Step = std::function<bool()>;

// Palette entries the forms draw with, as the program loads them at start.
inline void load_form_colours() {
    PALsetcol(0, 0, 0, 0);
    PALsetcol(240, 100, 100, 100);
    PALsetcol(241, 255, 255, 255);
    PALsetcol(242, 0, 0, 50);
    PALsetcol(254, 0, 0, 0);
    PALsetcol(255, 255, 255, 255);
}
inline constexpr std::uint32_t kGrey = 0x646464, kWhite = 0xffffff, kBlue = 0x000032,
                               kBlack = 0x000000;

struct Script {
    std::vector<Step> steps;
    std::size_t next = 0;
    std::chrono::steady_clock::time_point deadline;
    bool timed_out = false;
};

inline gboolean tick(gpointer data) {
    auto *s = static_cast<Script *>(data);
    while (s->next < s->steps.size() && s->steps[s->next]()) ++s->next;
    if (s->next >= s->steps.size()) return FALSE;
    if (std::chrono::steady_clock::now() > s->deadline) {
        s->timed_out = true;
        wait_for_form_close();
        leave_form_loop();
        return FALSE;
    }
    return TRUE;
}

// Runs `body` (which runs a form) while the steps drive it; false when a
// step never finished within 30 s.
inline bool drive(const std::function<void()> &body, std::vector<Step> steps) {
    Script s{std::move(steps), 0, std::chrono::steady_clock::now() + 30s, false};
    const guint id = g_timeout_add(20, tick, &s);
    body();
    if (s.next < s.steps.size() && !s.timed_out) g_source_remove(id);
    return s.next >= s.steps.size() && !s.timed_out;
}

// ---- Steps on the running (innermost) form.

// The form's window is up, drawn and focused for keys.
inline Step shown() {
    return [] {
        if (!local || !local->configured || !local->win_id.on_screen) return false;
        GdkWindow *w = gtk_widget_get_window(local->win_id.on_screen);
        if (!w || !gdk_window_is_viewable(w)) return false;
        return gtkx::xdo({"windowfocus", "--sync", gtkx::xid(local->win_id.window)});
    };
}

inline int area_height() {
    GtkAllocation a;
    gtk_widget_get_allocation(local->win_id.on_screen, &a);
    return a.height;
}

// xdotool on the form's drawing area at layer (x, y).
inline Step mouse(int x, int y, std::vector<std::string> then) {
    return [=] {
        std::vector<std::string> args{"mousemove", "--window", gtkx::xid(local->win_id.on_screen),
                                      std::to_string(x), std::to_string(area_height() - 1 - y)};
        args.insert(args.end(), then.begin(), then.end());
        return gtkx::xdo(args);
    };
}
inline Step click(int x, int y, int button = 1) {
    return mouse(x, y, {"click", std::to_string(button)});
}
// Clicks at the end of a text entry row (after its label).
inline Step click_entry(int row) {
    return [row] {
        const FORM &f = local->form[row];
        return click(local->form_x + f.pos_x + static_cast<int>(std::strlen(f.text)) * 10 + 25,
                     local->form_y + f.pos_y + 8)();
    };
}

// Clicks the middle of a row (a button or check box).
inline Step click_row(const FORM &f) {
    return [&f] {
        return click(local->form_x + f.pos_x + std::min(f.size_x, 20) / 2,
                     local->form_y + f.pos_y + 8)();
    };
}
inline Step keys(std::vector<std::string> names) {
    return [=] {
        std::vector<std::string> args{"key", "--delay", "15"};
        args.insert(args.end(), names.begin(), names.end());
        return gtkx::xdo(args);
    };
}
// A letter released while control is held, as a person types it.
inline Step ctrl(char letter) {
    return [=] {
        return gtkx::xdo({"keydown", "ctrl", "key", std::string(1, letter), "keyup", "ctrl"});
    };
}
inline Step type(const std::string &text) {
    return [=] { return gtkx::xdo({"type", "--delay", "15", text}); };
}
// Waits until the condition holds.
inline Step until(std::function<bool()> cond) {
    return cond;
}
// Runs an action once.
inline Step act(std::function<void()> f) {
    return [=] {
        f();
        return true;
    };
}

// The form's pixmap, read now.
inline gtkx::Pixels form_pixels() {
    return gtkx::read(local->win_id.pixmap);
}

} // namespace forms_test
