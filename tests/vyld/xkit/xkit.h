#pragma once
// The X test kit of vyld's tests: a private X server (Xvfb on a display of
// its own, no window manager), top-level windows found by title and their
// child windows, pixel grabs, window-manager close requests, and keys and
// buttons pressed through xdotool.  Run vyld with GDK_NATIVE_WINDOWS=1 so
// that every GTK window (drawing areas, buttons' input windows) is an X
// window of its own and shows up in child_windows.

#include "ko_test/tempdir.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace xkit {

using namespace std::chrono_literals;

// An X window id (Xlib's Window); the kit keeps Xlib's macros out of tests.
using Window = unsigned long;

// An Xvfb server (a screen of 1280x1024x24 unless told otherwise, as
// Xvfb's "-screen" takes it) on the first free display, stopped when the
// object goes, and a home folder of its own for the programs shown on it,
// removed with it.
class Xvfb {
  public:
    explicit Xvfb(const std::string &screen = "1280x1024x24");
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;
    // ":<n>", for DISPLAY.
    const std::string &display() const { return display_; }
    // What a GTK program (vyld, or the test's own process) runs with on
    // this server, as "NAME=value": DISPLAY, every GTK window an X window
    // (GDK_NATIVE_WINDOWS), and HOME and the XDG folders in the server's
    // home folder, so that GTK's recent files, settings and caches neither
    // read nor write the machine's home folder.
    const std::vector<std::string> &program_env() const { return env_; }
    const std::filesystem::path &home() const { return home_.path(); }

  private:
    ko_test::TempDir home_;
    std::vector<std::string> env_;
    int pid_ = -1;
    std::string display_;
};

// One window below a top-level window.
struct ChildWindow {
    Window id = 0;
    int x = 0, y = 0; // relative to the top-level window
    int width = 0, height = 0;
    bool input_only = false;
    bool viewable = false;
};

// A connection to the test's X server.
class XConnection {
  public:
    explicit XConnection(const std::string &display);
    ~XConnection();
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;
    // Position (relative to the root) and size of a window; false when it is gone.
    bool geometry(Window w, int &x, int &y, int &width, int &height);

    // Viewable top-level windows (children of the root) whose name is `title`.
    std::vector<Window> toplevels(const std::string &title);
    // Viewable top-level windows of any name (menus and pop-ups included).
    std::vector<Window> viewable_toplevels();
    // Waits until exactly `count` viewable top-level windows carry `title`.
    bool wait_for_toplevels(const std::string &title, std::size_t count,
                            std::chrono::milliseconds timeout = 20s);
    // Every window below `top`, depth first, with positions relative to it.
    std::vector<ChildWindow> child_windows(Window top);
    std::string name(Window w);
    // Raises the window and grabs its pixels (0xRRGGBB) once two grabs in a
    // row agree; empty when they never do within `timeout`.
    std::vector<std::uint32_t> grab(Window w, int *width = nullptr, int *height = nullptr,
                                    std::chrono::milliseconds timeout = 10s);
    // The pixel (0xRRGGBB) at (x, y) of the window as it is now, read alone
    // (cheap enough to poll); -1 when it cannot be read.
    std::int64_t pixel(Window w, int x, int y);
    // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
    void send_delete(Window w);

  private:
    _XDisplay *dpy_ = nullptr;
};

// Runs xdotool with the arguments on the display; true when it succeeded.
bool xdotool(const std::string &display, const std::vector<std::string> &args);
// Chooses row `row` (from 1, dividers not counted) of the File menu of
// vyld's window `top` with keys (5 Print, 6 Save-Excel); true when every
// xdotool call succeeded.
bool choose_file_menu_row(const std::string &display, Window top, int row);

} // namespace xkit
