// The X test kit.

#include "xkit/xkit.h"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Starts a private X server for a test, then inspects and drives the windows shown on it. The Xvfb
// constructor lays out a home folder, spawns the server and learns its display number through a
// pipe; that number then selects the server for XConnection and for the xdotool helpers.
// XConnection asks the server through Xlib, polling where windows or pixels may still be changing,
// and treats a failed call as a window that has gone. Keys and pointer moves run as xdotool child
// processes, started by the same spawn helper as the server.
extern char **environ;

namespace xkit {

namespace {

// Spawns argv with `extra_env` added; returns the pid.
int spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
          posix_spawn_file_actions_t *actions) {
    // An inherited entry is left out when extra_env sets the same name, so the child does not get
    // two values for it: with "DISPLAY=:7" in extra_env, an inherited "DISPLAY=:0" is dropped.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Including the "=" in the prefix keeps "HOME" from matching an entry such as
        // "HOME_DIR=...".
        for (const auto &x : extra_env) replaced = replaced || x.rfind(name + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // These arrays only borrow the characters: argv and env must stay alive and unchanged until
    // posix_spawnp has returned. Both arrays have to end in a null pointer.
    std::vector<char *> a, e;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (const auto &s : env) e.push_back(const_cast<char *>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, so any value but 0 is a
    // failure. Callers see it as a pid of -1.
    if (::posix_spawnp(&pid, a[0], actions, nullptr, a.data(), e.data()) != 0) return -1;
    return pid;
}

// X errors (a window that went away between listing and asking) are expected.
int ignore_errors(Display *, XErrorEvent *) {
    // Xlib's default handler would end the process. With this one the failed call just returns
    // zero or null, which the callers below test for.
    return 0;
}

} // namespace

Xvfb::Xvfb(const std::string &screen) {
    // The home folder, its XDG folders owner-only (as GLib wants the
    // runtime folder) ...
    const std::filesystem::path &home = home_.path();
    env_ = {"HOME=" + home.string()};
    // The first element is spelled std::pair so that the braced list has a type; the other
    // elements convert to it.
    for (const auto &[name, folder] : {std::pair{"XDG_DATA_HOME", ".local/share"},
                                       {"XDG_CONFIG_HOME", ".config"},
                                       {"XDG_CACHE_HOME", ".cache"},
                                       {"XDG_RUNTIME_DIR", "run"}}) {
        std::filesystem::create_directories(home / folder);
        std::filesystem::permissions(home / folder, std::filesystem::perms::owner_all);
        env_.push_back(std::string(name) + "=" + (home / folder).string());
    }
    // ... and GTK's settings folder: GTK 2's file chooser loses (leaks) its
    // name when it has to create it to save its settings, so it is there, as
    // in any home where GTK has run.
    std::filesystem::create_directories(home / ".config/gtk-2.0");

    // The server picks a free display itself and writes its number and a newline to descriptor 3,
    // which is the write end of this pipe in the child.
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, p[1], 3);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // No key repeats: a loaded machine may hold a typed key down long
    // enough for the server to repeat it (one Tab too many).
    pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                  "-ardelay", "60000", "-arinterval", "60000"},
                 {}, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(p[1]);
    // The parent has closed its own write end by now, so a server that dies early gives end of
    // file here instead of a wait until the deadline.
    std::string number;
    // A loaded machine may take many seconds to start it (it runs the
    // keyboard compiler first).
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd pf{p[0], POLLIN, 0};
        // The 200 ms limit brings the loop back to its deadline test. A timeout and an interrupted
        // poll are both simply tried again.
        if (::poll(&pf, 1, 200) <= 0) continue;
        char c;
        if (::read(p[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    ::close(p[0]);
    // A failed spawn (pid -1 skips the loop), a server that ended early and a passed deadline all
    // arrive here with no digits read. Otherwise "12" followed by a newline becomes the display
    // ":12".
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;

    env_.insert(env_.begin(), {"DISPLAY=" + display_, "GDK_NATIVE_WINDOWS=1"});
}

Xvfb::~Xvfb() {
    // Without this test a pid of -1 would go to kill, where it means every process the user may
    // signal.
    if (pid_ <= 0) return;
    // A server that has not ended 5 s after SIGTERM is killed, so that a
    // test process never waits for it for ever at its exit.
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // WNOHANG makes waitpid return 0 while the server still runs. Its pid (ended and reaped) or -1
    // (an error) leaves the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        // SIGKILL cannot be caught, so the blocking wait after it is short; that wait also reaps
        // the process, leaving no zombie.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

XConnection::XConnection(const std::string &display) {
    // The handler belongs to the whole process, not to this connection, so it also replaces one
    // that a toolkit in the same process has set.
    XSetErrorHandler(ignore_errors);
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open display " + display);
}

XConnection::~XConnection() {
    if (dpy_) XCloseDisplay(dpy_);
}

std::string XConnection::name(Window w) {
    char *n = nullptr;
    std::string s;
    // A window that has no name and one that is gone both give an empty string.
    if (XFetchName(dpy_, w, &n) && n) s = n;
    if (n) XFree(n);
    return s;
}

std::vector<Window> XConnection::viewable_toplevels() {
    std::vector<Window> found;
    Window root_return, parent;
    Window *children = nullptr;
    unsigned int n = 0;
    // The round trip sends requests still queued on this connection and waits until the server has
    // handled them, before the tree is read.
    XSync(dpy_, False);
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &n))
        return found;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        // A child may vanish after XQueryTree has listed it; its attributes then cannot be read
        // and it is left out.
        if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable)
            found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
}

std::vector<Window> XConnection::toplevels(const std::string &title) {
    std::vector<Window> found;
    for (Window w : viewable_toplevels())
        if (name(w) == title) found.push_back(w);
    return found;
}

bool XConnection::wait_for_toplevels(const std::string &title, std::size_t count,
                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The test comes before the deadline check, so even a timeout of zero looks once. A count
        // of 0 waits for the windows of that title to go away.
        if (toplevels(title).size() == count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<ChildWindow> XConnection::child_windows(Window top) {
    std::vector<ChildWindow> out;
    struct pending {
        Window w;
        int x, y;
    };
    // Each entry carries its window's offset from the top-level window, to which the children's
    // own positions are added: a child at (10, 20) holding one at (5, 6) reports the inner one at
    // (15, 26).
    std::vector<pending> stack{{top, 0, 0}};
    while (!stack.empty()) {
        const pending p = stack.back();
        stack.pop_back();
        Window root_return, parent;
        Window *children = nullptr;
        unsigned int n = 0;
        // The window went away after it was put on the stack: its subtree is skipped, while the
        // entry already listed for it stays.
        if (!XQueryTree(dpy_, p.w, &root_return, &parent, &children, &n)) continue;
        // Depth first, in stacking order from the bottom.
        for (unsigned int i = n; i-- > 0;) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy_, children[i], &a)) continue;
            stack.push_back({children[i], p.x + a.x, p.y + a.y});
        }
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy_, children[i], &a)) continue;
            out.push_back({children[i], p.x + a.x, p.y + a.y, a.width, a.height,
                           a.c_class == InputOnly, a.map_state == IsViewable});
        }
        if (children) XFree(children);
    }
    return out;
}

std::vector<std::uint32_t> XConnection::grab(Window w, int *width, int *height,
                                             std::chrono::milliseconds timeout) {
    // Raised first because the contents of a covered part of a window are not reliable in a grab.
    XRaiseWindow(dpy_, w);
    XSync(dpy_, False);
    std::vector<std::uint32_t> last;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy_, w, &a)) return {};
        // XGetImage fails for a window that is not viewable or reaches past the screen's edge; the
        // result is then empty at once, without waiting for the timeout.
        XImage *img = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(a.width),
                                static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (!img) return {};
        // Row by row from the top: in a window 100 wide, the pixel at (3, 2) is element 203. The
        // mask drops whatever the server keeps above the 24 colour bits.
        std::vector<std::uint32_t> px(static_cast<std::size_t>(a.width) *
                                      static_cast<std::size_t>(a.height));
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                px[static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width) +
                   static_cast<std::size_t>(x)] =
                    static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xffffff);
        XDestroyImage(img);
        // Two equal grabs 50 ms apart count as a window that has finished drawing. Width and
        // height are written only on this path.
        if (!last.empty() && px == last) {
            if (width) *width = a.width;
            if (height) *height = a.height;
            return px;
        }
        last = std::move(px);
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

std::int64_t XConnection::pixel(Window w, int x, int y) {
    XImage *img = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    // A pixel has at most 24 bits, so -1 cannot be mistaken for a colour.
    if (!img) return -1;
    const auto p = static_cast<std::int64_t>(XGetPixel(img, 0, 0) & 0xffffff);
    XDestroyImage(img);
    return p;
}

bool XConnection::geometry(Window w, int &x, int &y, int &width, int &height) {
    XWindowAttributes a;
    // The four outputs keep their old values when this fails.
    if (!XGetWindowAttributes(dpy_, w, &a)) return false;
    x = a.x;
    y = a.y;
    width = a.width;
    height = a.height;
    return true;
}

void XConnection::send_delete(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    // Xlib takes format 32 data as longs, also where a long has 64 bits.
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window.
    // The XSync after it covers delivery only; the program closes the window in its own time, so a
    // test has to wait for that.
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XSync(dpy_, False);
}

bool xdotool(const std::string &display, const std::vector<std::string> &args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int pid = spawn(argv, {"DISPLAY=" + display}, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) return false;
    int status = 0;
    // A signal arriving in this process may interrupt the wait without the child having ended, so
    // it is taken up again.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    // An xdotool ended by a signal counts as a failure, just like a non-zero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The focus has to be on the window before any key is sent, as the keys name no window. The
// pointer goes to the bottom right pixel of the default 1280x1024 screen.
bool choose_file_menu_row(const std::string &display, Window top, int row) {
    // The pointer away from where menus open, so that only keys choose.
    if (!xdotool(display, {"windowfocus", "--sync", std::to_string(top)}) ||
        !xdotool(display, {"mousemove", "1279", "1023"}))
        return false;
    // Row 3, for example, sends F10, Down, Down, Down, Return in one xdotool call, 40 ms apart.
    std::vector<std::string> keys{"key", "--delay", "40", "F10"};
    for (int i = 0; i < row; ++i) keys.push_back("Down");
    keys.push_back("Return");
    return xdotool(display, keys);
}

} // namespace xkit
