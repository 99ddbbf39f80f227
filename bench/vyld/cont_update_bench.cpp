// vyld's continuous update at full load: a private X server, vyld on a free
// loopback port, and a 2048x2048 module of 32-bit values that a thread of
// this program (another process to vyld) rewrites without pause.  The
// module is shown with `module open ... display2d`; first, though,
//  - a graph of a still row of 2^20 floats, then one of the first row of a
//    2048x2048 module of floats, each in a vyld of its own (`module open ... display1d`), under
//    `display cont-update none` for the given seconds: the share of a core
//    vyld takes beside the passes alone and beside the plain read a pass
//    made of a graph's row before it had a change signal (the row read
//    twice as doubles, at 50 passes a second), and the time until a block
//    of the row changed at its start, middle and end shows (three rounds);
//  - before the module is shown, `display cont-update none` runs for the
//    given seconds and the share of a core the passes alone take is
//    measured;
//  - while the module is still, `display cont-update none` runs for the
//    given seconds and the share of a core vyld takes is measured, beside
//    the passes alone and the share a whole-module copy at every pass (50
//    a second, the plain full read) would take;
//  - still under continuous update, a block of 64x64 values is written in
//    the top, middle and bottom rows of the module in turn, and the time
//    until the view's pixel over it changes is measured;
//  - one redraw (`display update-image`) is timed beside a plain memcpy of
//    the module's 16 MiB, in the same run;
//  - `display cont-update none` runs the passes for the given seconds while
//    a session measures the round trip of a no-op command (`rem`);
//  - `display cont-update off` prints the run's statistics, from which the
//    passes per second and the time of one pass are taken.
//  - `display cont-update none` runs the passes for the given seconds with
//    no session traffic while the module changes, and vyld's CPU time per
//    redraw is set beside a plain draw from a mapping in this program: the
//    same pixels of the view (its size found on the X server) read straight
//    from the module, summed in the view's blocks, turned into colours and
//    put to a pixmap of the same X server (the CPU time of this program's
//    drawing thread, as vyld's is its CPU time).
// Goals: a still module, and a still graph, under 5 % of a core, each
// change to it shown within 0.25 s (judged on the median of the changes,
// since a loaded machine delays a few; the largest is reported beside it),
// at least 10 passes per second while the module changes, and a command
// answered within one pass (judged on the
// 99th percentile of the round trips, since a loaded machine delays a few
// of them; the largest is reported beside it).  The exit status is 0 when
// all are met.
//
//   vyld_cont_update_bench [path/to/vyld] [seconds (default 5)]

#include "common/unique_fd.h"
#include "datamod/mod_header.h"
#include "served_program.h"
#include "xkit/xkit.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kSide = 2048;
constexpr std::size_t kValues = std::size_t{kSide} * kSide;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A module, made and removed by this program: nx x ny elements of `type`
// (4 bytes each).
class Module {
  public:
    explicit Module(std::uint32_t nx = kSide, std::uint32_t ny = kSide, int type = DATA_LONG,
                    const std::string &tag = "")
        : name_("vyldbench_" + tag + std::to_string(::getpid())),
          bytes_(MOD_HEADER_SIZE + std::size_t{nx} * ny * 4) {
        fd_ = ko::unique_fd(::shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        if (!fd_) throw std::runtime_error("cannot make the module /" + name_);
        if (::ftruncate(fd_.get(), static_cast<off_t>(bytes_)) != 0)
            throw std::runtime_error("cannot size the module");
        void *p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
        if (p == MAP_FAILED) throw std::runtime_error("cannot map the module");
        base_ = static_cast<std::byte *>(p);
        auto *h = reinterpret_cast<mod_header *>(base_);
        h->data_type = type;
        h->disp_type = 3;
        h->num_x = static_cast<std::int32_t>(nx);
        h->num_y = static_cast<std::int32_t>(ny);
        h->aspect = -1.0;
        std::snprintf(h->title, MOD_LABEL_LEN, "%s", name_.c_str());
        std::snprintf(h->x_label, MOD_LABEL_LEN, "X");
        std::snprintf(h->y_label, MOD_LABEL_LEN, "Y");
        std::snprintf(h->z_label, MOD_LABEL_LEN, "Z");
    }
    ~Module() {
        ::munmap(base_, bytes_);
        ::shm_unlink(("/" + name_).c_str());
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    const std::string &name() const { return name_; }
    std::uint32_t *values() { return reinterpret_cast<std::uint32_t *>(base_ + MOD_HEADER_SIZE); }
    float *floats() { return reinterpret_cast<float *>(base_ + MOD_HEADER_SIZE); }

  private:
    std::string name_;
    std::size_t bytes_;
    ko::unique_fd fd_;
    std::byte *base_ = nullptr;
};

// CPU seconds of the calling thread so far.
double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The number after `label` in the text (its last occurrence), or -1.
double statistic(const std::string &text, const std::string &label) {
    const auto at = text.rfind(label);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + label.size());
}

// The view of the module and its size: the largest viewable window in the
// module's top-level window.
bool find_view(xkit::XConnection &x, const std::string &title, xkit::Window &id, int &width,
               int &height) {
    if (!x.wait_for_toplevels(title, 1)) return false;
    width = height = 0;
    for (const auto &top : x.toplevels(title))
        for (const xkit::ChildWindow &c : x.child_windows(top))
            if (!c.input_only && c.viewable && c.width * c.height > width * height)
                id = c.id, width = c.width, height = c.height;
    return width > 0 && height > 0;
}

// Image pixels summed into one shown pixel along an axis of `size` pixels
// showing `n`, as a view fitted to the whole image takes them (1: none).
int block_of(int size, int n) {
    if (n <= size) return 1;
    return std::max(2, static_cast<int>(static_cast<double>(n) / size + 0.999));
}

// The plain draw: the view's pixels read straight from the mapping, summed
// in blocks, scaled to 240 colours of a grey ramp and put to a pixmap of
// the X server a line at a time.
class MappingDraw {
  public:
    MappingDraw(const std::string &display, int width, int height)
        : dpy_(XOpenDisplay(display.c_str())), width_(width), height_(height) {
        if (!dpy_) throw std::runtime_error("cannot open the display " + display);
        const int screen = DefaultScreen(dpy_);
        pixmap_ = XCreatePixmap(dpy_, RootWindow(dpy_, screen), static_cast<unsigned>(width),
                                static_cast<unsigned>(height),
                                static_cast<unsigned>(DefaultDepth(dpy_, screen)));
        gc_ = XCreateGC(dpy_, pixmap_, 0, nullptr);
        pixels_.resize(static_cast<std::size_t>(width));
        image_ = XCreateImage(dpy_, DefaultVisual(dpy_, screen),
                              static_cast<unsigned>(DefaultDepth(dpy_, screen)), ZPixmap, 0,
                              reinterpret_cast<char *>(pixels_.data()),
                              static_cast<unsigned>(width), 1, 32, 0);
        if (!image_) throw std::runtime_error("cannot make an X image");
        for (unsigned c = 0; c < 256; ++c) colour_[c] = c << 16 | c << 8 | c;
    }
    ~MappingDraw() {
        image_->data = nullptr; // the pixels are the vector's
        XDestroyImage(image_);
        XFreeGC(dpy_, gc_);
        XFreePixmap(dpy_, pixmap_);
        XCloseDisplay(dpy_);
    }
    MappingDraw(const MappingDraw &) = delete;
    MappingDraw &operator=(const MappingDraw &) = delete;

    void draw(const std::uint32_t *values) {
        const int sx = block_of(width_, static_cast<int>(kSide));
        const int sy = block_of(height_, static_cast<int>(kSide));
        const int cols = std::min(width_, static_cast<int>(kSide) / sx);
        const int lines = std::min(height_, static_cast<int>(kSide) / sy);
        const std::int64_t top = std::int64_t{4096} * sx * sy;
        std::vector<std::int64_t> sums(static_cast<std::size_t>(cols));
        for (int i = 0; i < lines; ++i) {
            std::fill(sums.begin(), sums.end(), 0);
            for (int j = 0; j < sy; ++j) {
                const std::uint32_t *row = values + std::size_t(i * sy + j) * kSide;
                for (int b = 0; b < cols; ++b) {
                    std::int64_t sum = 0;
                    for (int k = b * sx; k < (b + 1) * sx; ++k) sum += row[k];
                    sums[std::size_t(b)] += sum;
                }
            }
            for (int k = 0; k < cols; ++k)
                pixels_[std::size_t(k)] =
                    colour_[std::min<std::int64_t>(239, sums[std::size_t(k)] * 239 / top)];
            XPutImage(dpy_, pixmap_, gc_, image_, 0, 0, 0, i, static_cast<unsigned>(width_), 1);
        }
        XSync(dpy_, False);
    }

  private:
    Display *dpy_;
    int width_, height_;
    Pixmap pixmap_ = 0;
    GC gc_ = nullptr;
    XImage *image_ = nullptr;
    std::vector<std::uint32_t> pixels_;
    std::uint32_t colour_[256] = {};
};

// The passes of `seconds` with no session traffic: vyld's CPU seconds and
// the run's statistics printed by `display cont-update off`.
struct PassRun {
    double cpu = 0, passes = 0, fills = 0;
};
PassRun quiet_passes(bench::ServedProgram &v, int seconds) {
    const std::size_t said = v.output().size();
    if (v.command("display cont-update none").find("* 0") == std::string::npos)
        throw std::runtime_error("cont-update would not start");
    const double cpu0 = bench::cpu_seconds(v.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    PassRun r;
    r.cpu = bench::cpu_seconds(v.pid()) - cpu0;
    v.command("display cont-update off");
    std::string out;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        out = v.output().substr(said);
        if (out.find(".. Number of expose2d     =") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    r.passes = statistic(out, "Number of passes of update=");
    r.fills = statistic(out, ".. Number of fill_pixmap2d=");
    return r;
}

// Writes a block of 64x64 values in the top, middle and bottom rows of the
// still module in turn, three times over, and measures for each the time
// until the view's pixel over the block changes (the view fits the whole
// module); the block is then put back as it was.  The times in seconds,
// sorted.
std::vector<double> change_latencies(xkit::XConnection &x, xkit::Window view, int width, int height,
                                     Module &m) {
    constexpr std::uint32_t kBlock = 64;
    const int sx = block_of(width, static_cast<int>(kSide));
    const int sy = block_of(height, static_cast<int>(kSide));
    std::vector<std::uint32_t> saved(std::size_t{kBlock} * kBlock);
    std::vector<double> times;
    // Waits until the pixel is not `was` (with `differ`) or is `was`.
    const auto wait_pixel = [&](int px, int py, std::int64_t was, bool differ) {
        for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
            if ((x.pixel(view, px, py) != was) == differ) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    for (int round = 0; round < 3; ++round)
        for (const std::uint32_t at : {0u, kSide / 2 - kBlock / 2, kSide - kBlock}) {
            const int px = static_cast<int>(at + kBlock / 2) / sx;
            const int py = static_cast<int>(at + kBlock / 2) / sy;
            const std::int64_t before = x.pixel(view, px, py);
            std::uint32_t *p = m.values();
            for (std::uint32_t j = 0; j < kBlock; ++j)
                for (std::uint32_t i = 0; i < kBlock; ++i) {
                    std::uint32_t &e = p[std::size_t{at + j} * kSide + at + i];
                    saved[std::size_t{j} * kBlock + i] = e;
                    e = before == 0xffffff ? 0 : 4095;
                }
            const auto t0 = Clock::now();
            if (!wait_pixel(px, py, before, true))
                throw std::runtime_error("a change to the still module was not shown");
            times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            for (std::uint32_t j = 0; j < kBlock; ++j)
                for (std::uint32_t i = 0; i < kBlock; ++i)
                    p[std::size_t{at + j} * kSide + at + i] = saved[std::size_t{j} * kBlock + i];
            if (!wait_pixel(px, py, before, false))
                throw std::runtime_error("the still module put back was not shown");
            // A few passes find the view still again.
            std::this_thread::sleep_for(200ms);
        }
    std::sort(times.begin(), times.end());
    return times;
}

// A graph of a still module's first row in a vyld of its own: the share of
// a core vyld takes under continuous update beside the passes alone, and
// the times until changes to the row show (sorted, in seconds).
struct GraphRun {
    double share = 0, alone = 0;
    std::vector<double> shown;
};
GraphRun still_graph(const xkit::Xvfb &x, const std::string &vyld_path, Module &m,
                     std::uint32_t row_length, int seconds) {
    bench::ServedProgram v(vyld_path, x.program_env());
    GraphRun r;
    const auto share_of_passes = [&] {
        const double cpu0 = bench::cpu_seconds(v.pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return (bench::cpu_seconds(v.pid()) - cpu0) /
               std::chrono::duration<double>(Clock::now() - t0).count();
    };
    if (v.command("display cont-update none").find("* 0") == std::string::npos)
        throw std::runtime_error("cont-update would not start");
    r.alone = share_of_passes();
    v.command("display cont-update off");
    const std::string opened = v.command("module open '" + m.name() + "' display1d");
    if (opened.rfind("* ", 0) != 0) throw std::runtime_error("module open: " + opened);
    xkit::XConnection xc{x.display()};
    xkit::Window view = 0;
    int w = 0, h = 0;
    // The graph's drawing area, once it is laid out.
    for (const auto deadline = Clock::now() + 20s;
         !find_view(xc, m.name(), view, w, h) || w < 300 || h < 200;
         std::this_thread::sleep_for(20ms))
        if (Clock::now() > deadline)
            throw std::runtime_error("no graph of the module on the X server");
    if (v.command("display cont-update none").find("* 0") == std::string::npos)
        throw std::runtime_error("cont-update would not start");
    std::this_thread::sleep_for(1s); // the first passes draw the graph
    r.share = share_of_passes();
    // A block of the row (a ramp from 0 to 1000) at its start, middle and
    // end set to the far end of the range in turn: the time until the graph
    // differs, then put back.  (Wide enough to show among the points of one
    // pixel column.)
    const std::uint32_t block = std::max<std::uint32_t>(64, row_length / 64);
    std::vector<float> saved(block);
    // The graph as it is now, read once (a grab waits for two that agree).
    Display *dpy = XOpenDisplay(x.display().c_str());
    if (!dpy) throw std::runtime_error("cannot open the display " + x.display());
    struct Close {
        Display *d;
        ~Close() { XCloseDisplay(d); }
    } close{dpy};
    const auto now_shown = [&] {
        std::vector<std::uint32_t> px;
        XImage *img = XGetImage(dpy, view, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                AllPlanes, ZPixmap);
        if (!img) return px;
        px.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                px.push_back(static_cast<std::uint32_t>(XGetPixel(img, i, j) & 0xffffff));
        XDestroyImage(img);
        return px;
    };
    const auto wait_grab = [&](const std::vector<std::uint32_t> &was, bool differ) {
        for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
            if ((now_shown() != was) == differ) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    for (int round = 0; round < 3; ++round)
        for (const std::uint32_t at : {0u, row_length / 2, row_length - 2 * block}) {
            const std::vector<std::uint32_t> before = xc.grab(view);
            if (before.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
                throw std::runtime_error("the graph cannot be grabbed");
            float *p = m.floats() + at;
            std::copy(p, p + block, saved.begin());
            const float far = p[0] < 500 ? 1000 : 0;
            const auto t0 = Clock::now();
            std::fill(p, p + block, far);
            if (!wait_grab(before, true))
                throw std::runtime_error("a change to the still graph was not shown");
            r.shown.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            std::copy(saved.begin(), saved.end(), p);
            if (!wait_grab(before, false))
                throw std::runtime_error("the still graph put back was not shown");
            std::this_thread::sleep_for(200ms);
        }
    std::sort(r.shown.begin(), r.shown.end());
    v.command("display cont-update off");
    try {
        v.command("shutdown");
    } catch (const std::exception &) {
        // The session ends with the program.
    }
    v.wait();
    return r;
}

// The plain baseline of a graph pass before it had a change signal: its
// row of n floats read twice as doubles (for the rescale and for the
// fingerprint) and its maximum found; milliseconds per pass.
double full_read_ms(const float *row, std::size_t n) {
    std::vector<double> buf(n);
    constexpr int kRepeats = 20;
    double sink = 0;
    const auto t0 = Clock::now();
    for (int r = 0; r < kRepeats; ++r)
        for (int twice = 0; twice < 2; ++twice) {
            for (std::size_t i = 0; i < n; ++i) buf[i] = row[i];
            sink += *std::max_element(buf.begin(), buf.end());
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
    if (sink < 0) std::printf(" ");
    return ms(Clock::now() - t0) / kRepeats;
}

} // namespace

int main(int argc, char **argv) {
#ifdef VYLD_PATH
    std::string vyld_path = VYLD_PATH;
#else
    std::string vyld_path = "vyld";
#endif
    if (argc > 1) vyld_path = argv[1];
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    try {
        xkit::Xvfb x;
        Module m;
        for (std::size_t i = 0; i < kValues; ++i)
            m.values()[i] = static_cast<std::uint32_t>(i % 4096);
        // Graphs of still modules of floats: a row of 2^20, and the first
        // row of a 2048x2048 module; each row a ramp from 0 to 1000.
        constexpr std::uint32_t kLong = 1u << 20;
        GraphRun long_graph, wide_graph;
        double row_read_ms = 0;
        {
            Module row(kLong, 1, DATA_FLOAT, "row_");
            for (std::uint32_t i = 0; i < kLong; ++i)
                row.floats()[i] = static_cast<float>(1000.0 * i / (kLong - 1));
            row_read_ms = full_read_ms(row.floats(), kLong);
            long_graph = still_graph(x, vyld_path, row, kLong, seconds);
        }
        {
            Module wide(kSide, kSide, DATA_FLOAT, "wide_");
            for (std::size_t i = 0; i < kValues; ++i)
                wide.floats()[i] = static_cast<float>(1000.0 * double(i % kSide) / (kSide - 1));
            wide_graph = still_graph(x, vyld_path, wide, kSide, seconds);
        }

        bench::ServedProgram v(vyld_path, x.program_env());
        // The passes alone, with no view.
        if (v.command("display cont-update none").find("* 0") == std::string::npos)
            throw std::runtime_error("cont-update would not start");
        double cpu0 = bench::cpu_seconds(v.pid());
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double alone_share = (bench::cpu_seconds(v.pid()) - cpu0) /
                                   std::chrono::duration<double>(Clock::now() - t0).count();
        v.command("display cont-update off");

        const std::string opened = v.command("module open '" + m.name() + "' display2d");
        if (opened.rfind("* ", 0) != 0) throw std::runtime_error("module open: " + opened);
        const std::string inum = std::to_string(std::atoi(opened.c_str() + 2));

        // The writer: every value rewritten, pass after pass, without pause.
        // The module still: the share of a core vyld takes with
        // continuous update on, beside what a pass that copied the whole
        // module (the plain baseline) would take at the same pace.
        std::vector<std::uint32_t> copy(kValues);
        constexpr int kRepeats = 20;
        t0 = Clock::now();
        for (int r = 0; r < kRepeats; ++r) {
            std::memcpy(copy.data(), m.values(), kValues * 4);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        const double memcpy_ms = ms(Clock::now() - t0) / kRepeats;
        if (v.command("display cont-update none").find("* 0") == std::string::npos)
            throw std::runtime_error("cont-update would not start");
        std::this_thread::sleep_for(1s); // the first passes draw the view
        cpu0 = bench::cpu_seconds(v.pid());
        t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double still_share = (bench::cpu_seconds(v.pid()) - cpu0) /
                                   std::chrono::duration<double>(Clock::now() - t0).count();
        // Changes to the still module: the time until each shows.
        xkit::XConnection xc{x.display()};
        xkit::Window view = 0;
        int view_w = 0, view_h = 0;
        if (!find_view(xc, m.name(), view, view_w, view_h))
            throw std::runtime_error("no view of the module on the X server");
        const std::vector<double> shown = change_latencies(xc, view, view_w, view_h, m);
        v.command("display cont-update off");
        std::string still_out;
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
            still_out = v.output();
            if (still_out.find(".. Number of expose2d     =") != std::string::npos) break;
            std::this_thread::sleep_for(20ms);
        }
        const double still_per_sec = statistic(still_out, ".. Passes per sec         =");
        // The plain baseline: a pass that copied the whole module, at the
        // pace of a screen (50 passes a second).
        const double copy_share = memcpy_ms * 50 / 1000;

        std::atomic<bool> stop{false};
        std::atomic<long> rewrites{0};
        std::thread writer([&] {
            for (std::uint32_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
                std::uint32_t *p = m.values();
                for (std::size_t i = 0; i < kValues; ++i)
                    p[i] = static_cast<std::uint32_t>((i + k * 64) % 4096);
                rewrites.fetch_add(1, std::memory_order_relaxed);
            }
        });
        struct Join {
            std::atomic<bool> &stop;
            std::thread &t;
            ~Join() {
                stop = true;
                if (t.joinable()) t.join();
            }
        } join{stop, writer};

        // One redraw beside a plain copy of the module, in this run.
        t0 = Clock::now();
        for (int r = 0; r < kRepeats; ++r) v.command("display update-image " + inum);
        const double redraw_ms = ms(Clock::now() - t0) / kRepeats;

        // A changing module: vyld's CPU time per redraw beside the plain
        // draw of the same pixels from the mapping.
        const PassRun changing = quiet_passes(v, seconds);
        MappingDraw plain(x.display(), view_w, view_h);
        const double plain_cpu0 = thread_cpu_seconds();
        for (int r = 0; r < kRepeats; ++r) plain.draw(m.values());
        const double plain_ms = 1000 * (thread_cpu_seconds() - plain_cpu0) / kRepeats;
        const double per_fill_ms = changing.fills > 0 ? 1000 * changing.cpu / changing.fills : -1;

        // Passes while a session measures its round trips.
        const std::string on = v.command("display cont-update none");
        if (on.find("* 0") == std::string::npos) throw std::runtime_error("cont-update: " + on);
        std::vector<double> trips;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            const auto t = Clock::now();
            v.command("rem");
            trips.push_back(ms(Clock::now() - t));
        }
        const std::string off = v.command("display cont-update off");
        std::string out;
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
            out = v.output();
            if (out.find(".. Number of expose2d     =") != std::string::npos) break;
            std::this_thread::sleep_for(20ms);
        }
        const double passes = statistic(out, "Number of passes of update=");
        const double per_sec = statistic(out, ".. Passes per sec         =");
        const double per_pass_ms = statistic(out, ".. Time per pass          =") * 1000;

        std::sort(trips.begin(), trips.end());
        const auto pct = [&](double q) {
            return trips.empty() ? 0.0
                                 : trips[std::min(trips.size() - 1, std::size_t(q * trips.size()))];
        };
        std::printf("module %ux%u 32-bit, %d s of passes, writer rewrote it %ld times\n", kSide,
                    kSide, seconds, rewrites.load());
        std::printf("still module: vyld took %.1f %% of a core at %.2f passes per second (the "
                    "passes with no view %.1f %%); a whole-module copy at 50 passes per second "
                    "alone would take %.1f %%\n",
                    100 * still_share, still_per_sec, 100 * alone_share, 100 * copy_share);
        const double shown_median = shown[shown.size() / 2];
        std::printf("changes to the still module (%zu): shown after %.0f ms (median), %.0f ms "
                    "(largest)\n",
                    shown.size(), 1000 * shown_median, 1000 * shown.back());
        std::printf("changing module, view %dx%d: vyld %.0f redraws in %.0f passes, %.2f ms of CPU "
                    "per redraw; plain draw of the same pixels from the mapping %.2f ms "
                    "(ratio %.2f)\n",
                    view_w, view_h, changing.fills, changing.passes, per_fill_ms, plain_ms,
                    per_fill_ms / plain_ms);
        std::printf("one redraw (display update-image): %8.2f ms\n", redraw_ms);
        std::printf("memcpy of the module's 16 MiB:     %8.2f ms\n", memcpy_ms);
        std::printf("passes: %.0f, %.2f per second, %.2f ms per pass (off replied %s)\n", passes,
                    per_sec, per_pass_ms, off.substr(0, off.find('\n')).c_str());
        std::printf("round trip of 'rem' during passes (%zu): median %.2f ms, 99%% %.2f ms, max "
                    "%.2f ms\n",
                    trips.size(), pct(0.5), pct(0.99), trips.empty() ? 0.0 : trips.back());
        const auto graph_line = [](const char *what, const GraphRun &g) {
            std::printf("still graph of %s: vyld took %.1f %% of a core (the passes with no view "
                        "%.1f %%); changes (%zu) shown after %.0f ms (median), %.0f ms (largest)\n",
                        what, 100 * g.share, 100 * g.alone, g.shown.size(),
                        1000 * g.shown[g.shown.size() / 2], 1000 * g.shown.back());
        };
        graph_line("a row of 2^20 floats", long_graph);
        std::printf("  plain baseline, the row read twice as doubles each pass: %.2f ms, %.1f %% "
                    "of a core at 50 passes per second\n",
                    row_read_ms, 100 * row_read_ms * 50 / 1000);
        graph_line("the first row of a 2048x2048 module", wide_graph);
        const bool graph_ok = long_graph.share < 0.05 && wide_graph.share < 0.05 &&
                              long_graph.shown[long_graph.shown.size() / 2] <= 0.25 &&
                              wide_graph.shown[wide_graph.shown.size() / 2] <= 0.25;
        std::printf("goal a still graph under 5 %% of a core, its changes shown within 0.25 s: "
                    "%s\n",
                    graph_ok ? "met" : "MISSED");
        const bool rate_ok = per_sec >= 10;
        const bool still_ok = still_share < 0.05;
        std::printf("goal a still module under 5 %% of a core: %s\n", still_ok ? "met" : "MISSED");
        const bool shown_ok = shown_median <= 0.25;
        std::printf("goal a change to a still module shown within 0.25 s: %s\n",
                    shown_ok ? "met" : "MISSED");
        const bool answer_ok = !trips.empty() && pct(0.99) <= per_pass_ms;
        std::printf("goal >= 10 passes per second: %s\n", rate_ok ? "met" : "MISSED");
        std::printf("goal command answered within one pass (99%% of round trips): %s\n",
                    answer_ok ? "met" : "MISSED");

        stop = true;
        try {
            v.command("shutdown");
        } catch (const std::exception &) {
            // The session ends with the program.
        }
        v.wait();
        return rate_ok && answer_ok && still_ok && shown_ok && graph_ok ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vyld_cont_update_bench: %s\n", e.what());
        return 2;
    }
}
