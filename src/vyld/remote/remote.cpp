// Remote images (see remote.h).

#include "vyld/remote/remote.h"

#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/remote/clients.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>

// Turns handles of other command servers into images of the store and fetches their pixels on
// demand. remote_open_image enters the client and handle in the shared table, asks the server for
// the shape and installs the remote functions as the image's hooks; the table then tells the menu
// functions which systems to clear, stop and start. remote_getint and remote_getfloat go through
// remote_get_native, which keeps one window of the image in a buffer and sends a "read" command
// when a request falls outside it. A clear marks that window and the store's own windows as
// holding nothing, so the next read asks the server again.
RemoteSysDesc remote[VY_MAX_REMOTE_SYS];

namespace {

// The highest frame number whose images a new opening discards.
constexpr int kMaxFrame = 4095;

// Null is accepted and counts as not remote, so the hooks and the loops over images can test any
// pointer with this before they touch img_priv.remote.
bool is_remote(const IMAGE *img) {
    return img && img->image_type == IMG_TYPE_REMOTE;
}

// A read of num values from (x, y), running on over row ends, stays in the image.
bool inside(const IMAGE *img, Coord x, Coord y, Coord num) {
    // The end of the read is worked out in 64 bits, so a large image cannot overflow the sum. In
    // an image of 100 by 50, a read of 10 from (90,49) ends at 90 + 4900 + 10 = 5000, the pixel
    // count, and passes; 11 values from there fail.
    if (num >= 1 && x >= 0 && y >= 0 && x < img->num_x && y < img->num_y &&
        x + std::int64_t{y} * img->num_x + num <= std::int64_t{img->num_x} * img->num_y)
        return true;
    std::printf("remote: read of %d values from (%d,%d) is outside image %d\n", num, x, y,
                img->inum);
    return false;
}

// The values arrive in the byte order of "intel".
void from_little_endian(std::uint32_t *v, std::size_t n) {
    // The swap works on raw 32-bit words, so it serves floats as well as integers. On a
    // little-endian machine nothing is compiled in but the two casts.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < n; ++i) v[i] = __builtin_bswap32(v[i]);
    } else {
        (void)v;
        (void)n;
    }
}

// Forgets the window the native buffer holds.
void forget_window(IMAGE *img) {
    // Row num_y lies below the image, and inside() lets no request start there, so the test "uy >=
    // r.y" in remote_get_native fails until a new read has set the window. The buffer itself stays
    // allocated for that read.
    img->img_priv.remote.y = static_cast<std::uint32_t>(img->num_y);
}

// Pointer and size change together: remote_get_native allocates when the pointer is null and
// otherwise trusts native_size to be the room it has.
void free_native(IMAGE *img) {
    auto &r = img->img_priv.remote;
    sffree(r.native_buff);
    r.native_buff = nullptr;
    r.native_size = 0;
    forget_window(img);
}

// The image's update hook, which mark_cleared calls too. It keeps the memory and only makes the
// contents count as stale.
int remote_update(IMAGE *img) {
    if (!is_remote(img)) {
        std::fprintf(stderr, "remote: update called on a none remote image %d\n",
                     img ? img->inum : -1);
        return -1;
    }
    forget_window(img);
    // The pixel count is one past the last offset of the image, so a window based there covers no
    // pixel.
    const int all = img->num_x * img->num_y;
    if (img->int_ptr) img->int_base = all;
    if (img->float_ptr) img->float_base = all;
    return 0;
}

// The discard hook gives back only the native buffer; it leaves the integer and float windows
// alone.
int remote_discard(IMAGE *img) {
    if (!is_remote(img)) {
        std::fprintf(stderr, "remote: discard called on a none remote image %d\n",
                     img ? img->inum : -1);
        return 1;
    }
    free_native(img);
    return 0;
}

// Every remote image of the client and handle.
template <class F> void for_images(int client, int handle, F f) {
    for (IMAGE *img : images) {
        if (is_remote(img) && img->img_priv.remote.client == client &&
            img->img_priv.remote.handle == handle)
            f(img);
    }
}

// The update hook runs here so that counts buffered before the clear are not shown as if collected
// after it.
void mark_cleared(IMAGE *img) {
    img->time_mode = ImgTime_SinceClear;
    img->last_clear = std::time(nullptr);
    img->update(img);
}

// All frames get the same stop time, taken once before the loop. Only images still counting since
// a clear are changed, so a second stop keeps the first result: cleared at 100 s and stopped at
// 160 s gives 60, and another stop at 200 s leaves 60.
void mark_stopped(int client, int handle) {
    const std::time_t now = std::time(nullptr);
    for_images(client, handle, [&](IMAGE *img) {
        if (img->time_mode != ImgTime_SinceClear) return;
        img->time_mode = ImgTime_ColTime;
        img->col_time = std::difftime(now, img->last_clear);
    });
}

// Sends commands of the form "enable 5" and hands back what send_wait returned.
int send_handle(int client, const char *command, int handle) {
    char line[64];
    std::snprintf(line, sizeof line, "%s %d", command, handle);
    return send_wait(client, line);
}

// Clears frame tf (-1: every frame) of a remote system.
int clear_tf(const RemoteSysDesc &sys, int tf) {
    std::printf("remote: clear_tf client %d handle %d tf %d\n", sys.client, sys.handle, tf);
    char line[64];
    // With handle 5, tf -1 sends "clear 5" and tf 0 sends "clear 5 0 1".
    if (tf == -1)
        std::snprintf(line, sizeof line, "clear %d", sys.handle);
    else
        std::snprintf(line, sizeof line, "clear %d %d 1", sys.handle, tf);
    // The images are marked only after the server took the command; otherwise their times and
    // buffered data stay as they were.
    if (send_wait(sys.client, line) != 0) return -1;
    for_images(sys.client, sys.handle, [&](IMAGE *img) {
        if (tf == -1 || img->tf == tf) mark_cleared(img);
    });
    return 0;
}

// Stop, clear (frame 0 or all), start.
int stop_clear_start(int tf) {
    // A system that does not take "disable" is left out, so it is not cleared while running. The
    // result of the clear is not tested, so "enable" follows even when the clear failed and the
    // acquisition does not stay stopped.
    for (const RemoteSysDesc &sys : remote) {
        if (!sys.valid) continue;
        if (send_handle(sys.client, "disable", sys.handle) != 0) continue;
        clear_tf(sys, tf);
        send_handle(sys.client, "enable", sys.handle);
    }
    return 0;
}

// The image of frame tf of the client and handle, made when there is none.
IMAGE *reuse_or_create(int tf, int client, int handle) {
    // An image that already exists is used again under its number; the caller then sets its shape,
    // texts and hooks anew.
    IMAGE *img = search_remote_image(tf, client, handle);
    if (img) {
        // The source may have changed shape: nothing buffered stays.
        free_native(img);
        img_invalidate_windows(img);
        return img;
    }
    img = img_create();
    if (!img) return nullptr;
    img->image_type = IMG_TYPE_REMOTE;
    // The zeroed fields give a null native_buff, which makes the first read allocate one. Client,
    // handle and tf must be filled in here, because search_remote_image finds the image by these
    // three.
    img->img_priv.remote = {};
    img->img_priv.remote.client = client;
    img->img_priv.remote.handle = handle;
    img->tf = tf;
    return img;
}

// Both ends of the range are included. The search is repeated for each frame until it returns
// null, so several images of one frame all go.
void discard_frames(int client, int handle, int first, int last) {
    for (int tf = first; tf <= last; ++tf) {
        IMAGE *img;
        while ((img = search_remote_image(tf, client, handle)) != nullptr) img_discard(img->inum);
    }
}

// Call this after num_y is set: the window's row is put at num_y, which marks the buffer as
// holding nothing for the new shape. The hooks installed here are how the store reaches this code.
void set_common(IMAGE *img, int data_type, int client, int handle, BRXSpecialI2F special) {
    img->image_type = IMG_TYPE_REMOTE;
    img->data_type = data_type;
    img->version = 0;
    img->auto_correct = 0;
    auto &r = img->img_priv.remote;
    r.client = client;
    r.handle = handle;
    r.special_to_float = special;
    r.y = static_cast<std::uint32_t>(img->num_y);
    img->inc_type = 2;
    img->float2i_m = 1.0;
    img->float2i_c = 0.0;
    img->cal_inum = exp_config.cal_chan.inum;
    img->getintusr = img->getintsys = img->getintonb = remote_getint;
    img->getfloat = remote_getfloat;
    img->update = remote_update;
    img->recollect = stp_clrone_str;
    img->stop_collect = remote_img_disable;
    img->discard = remote_discard;
}

} // namespace

// Gives the first match in the order of the store, or null.
IMAGE *search_remote_image(int tf, int client, int handle) {
    for (IMAGE *img : images) {
        if (is_remote(img) && img->tf == tf && img->img_priv.remote.client == client &&
            img->img_priv.remote.handle == handle)
            return img;
    }
    return nullptr;
}

// The order matters: first a table entry, then the four questions to the server, and only with a
// valid shape are old images dropped and new ones made. A server that fails to answer therefore
// leaves the images of an earlier opening in place.
int remote_open_image(int client, int handle, int aspect_type, const char *title_start,
                      const char *title_short, int max_tf, BRXSpecialI2F special) {
    std::printf("remote_open_image: client %d handle %d\n", client, handle);
    int sys = -1;
    // A handle opened before keeps its entry, so the menu functions send each command once per
    // handle, however often it was opened.
    for (int i = 0; i < VY_MAX_REMOTE_SYS && sys < 0; ++i)
        if (remote[i].valid && remote[i].client == client && remote[i].handle == handle) sys = i;
    bool taken_now = false;
    if (sys < 0) {
        for (int i = 0; i < VY_MAX_REMOTE_SYS && sys < 0; ++i)
            if (!remote[i].valid) sys = i;
        if (sys < 0) {
            std::printf("Run out of remote memory system definitions. Pleas tidy up\n");
            return -1;
        }
        remote[sys] = {1, client, handle};
        taken_now = true;
    }
    // Only an entry taken by this call is given back. An older one still has images that the menu
    // functions must reach.
    auto fail = [&] {
        if (taken_now) remote[sys].valid = 0;
        return -1;
    };

    // The answers are read below by position, 0 to 3, so the order of these rows must match those
    // lines.
    struct {
        const char *command, *what;
        int value;
    } ask[] = {{"unif-get-nx", "X size", 0},
               {"unif-get-ny", "Y size", 0},
               {"unif-get-nt", "T size", 0},
               {"unif-get-type", "Data Type", 0}};
    for (auto &a : ask) {
        char line[64];
        std::snprintf(line, sizeof line, "%s %d", a.command, handle);
        a.value = send_wait(client, line);
        // A negative reply is a failure; zero passes here and is refused by the shape check.
        if (a.value < 0) {
            std::printf("Error reading %s from client %d, handle %d\n", a.what, client, handle);
            return fail();
        }
    }
    const int nx = ask[0].value, ny = ask[1].value, type = ask[3].value;
    int nt = ask[2].value;
    // The product is formed in 64 bits: 50000 by 50000 gives 2500000000, above INT32_MAX, and is
    // refused before it can overflow the int arithmetic used for the 2D images.
    if (nx < 1 || ny < 1 || nt < 1 || std::int64_t{nx} * ny > INT32_MAX) {
        std::printf("Remote source of client %d, handle %d has no data (%d x %d x %d)\n", client,
                    handle, nx, ny, nt);
        return fail();
    }
    // The value 3 makes remote_get_native ask for "float" and 1 for "long".
    const int data_type = (type == 4 || type == 6 || type == 7) ? 3 : 1;
    // A max_tf of zero or less sets no limit. The second cap keeps the highest frame number at
    // kMaxFrame, the last one discard_frames looks at.
    if (max_tf > 0 && max_tf < nt) nt = max_tf;
    nt = std::min(nt, kMaxFrame + 1);
    const char *start = title_start ? title_start : "";
    const char *shrt = title_short ? title_short : "";
    char text[256];

    // The frames of a one-row source become the rows of a single image: 1024 points and 10 frames
    // give an image of 1024 by 10. Frame 0 is used again, and images of later frames from an
    // earlier opening go.
    if (ny == 1) {
        discard_frames(client, handle, 1, kMaxFrame);
        IMAGE *img = reuse_or_create(0, client, handle);
        if (!img) return fail();
        img->num_x = nx;
        img->num_y = nt;
        img->tf = 0;
        img->disp_type = 3;
        img->y_is_tf = 1;
        img->inum_tf0 = img->inum;
        img->next_inum = -1;
        // A reused image may still carry remote_free from an opening as 2D frames.
        img->int_free = nullptr;
        img_set_text(img->x_label, "X");
        img_set_text(img->y_label, "Time Frame");
        img_set_text(img->z_label, "Counts");
        // num_from_one shifts the shown numbers only: 10 frames read "1 to 10" when it is 1 and "0
        // to 9" when it is 0.
        std::snprintf(text, sizeof text, "%s %s %d to %d", start, "Time Frame", num_from_one,
                      nt - 1 + num_from_one);
        img_set_text(img->title, text, sizeof text);
        std::snprintf(text, sizeof text, "%s-%s%d..%d", shrt, "TF", num_from_one,
                      nt - 1 + num_from_one);
        img_set_text(img->stitle, text, sizeof text);
        img->aspect = -1.0;
        set_common(img, data_type, client, handle, special);
        return img->inum;
    }

    std::printf("Opening remote images 2-d for %d time-frames\n", nt);
    // Only frames beyond the new count go; lower ones are used again. A source that shrank from 10
    // frames to 4 loses 4 to 9 here.
    discard_frames(client, handle, nt, kMaxFrame);
    IMAGE *prev = nullptr;
    int first = -1;
    for (int f = 0; f < nt; ++f) {
        IMAGE *img = reuse_or_create(f, client, handle);
        if (!img) {
            if (prev) prev->next_inum = -1;
            // Frames made before the failure stay, and so does their table entry. Only when not
            // even frame 0 could be made is the entry given back.
            return first >= 0 ? -1 : fail();
        }
        if (f == 0) first = img->inum;
        img->num_x = nx;
        img->num_y = ny;
        img->tf = f;
        img->disp_type = 1;
        img->y_is_tf = 0;
        // Every frame carries the number of frame 0, and next_inum leads from each to the next,
        // with -1 at the end.
        img->inum_tf0 = first;
        img->next_inum = -1;
        if (prev) prev->next_inum = img->inum;
        img->int_free = remote_free;
        img_set_text(img->x_label, "X");
        img_set_text(img->y_label, "Y");
        img_set_text(img->z_label, "Counts");
        std::snprintf(text, sizeof text, "%s %s=%d", start, "TF", f + num_from_one);
        img_set_text(img->title, text, sizeof text);
        std::snprintf(text, sizeof text, "%s-%s%d", shrt, "TF", f + num_from_one);
        img_set_text(img->stitle, text, sizeof text);
        // For ny 64 and nx 128, type 1 gives 0.5; the cast keeps the division from being done in
        // integers. A type other than 0, 1 or 2 leaves the aspect as it was.
        if (aspect_type == 0)
            img->aspect = 1.0;
        else if (aspect_type == 1)
            img->aspect = static_cast<double>(ny) / nx;
        else if (aspect_type == 2)
            img->aspect = -1.0;
        set_common(img, data_type, client, handle, special);
        prev = img;
    }
    return first;
}

// The result points into the image's own buffer, so the caller must not free it, and a later read
// of the same image may overwrite or free it. A request inside the buffered window is answered
// without the server; otherwise the buffer is fitted, a window around the request is chosen and
// the server is asked for it.
std::uint32_t *remote_get_native(IMAGE *img, Coord x, Coord y, Coord num) {
    auto &r = img->img_priv.remote;
    if (num > glob_maxbuff) {
        std::fprintf(stderr, "remote:remote_get_native: max buffer is smaller than requested "
                             "size so impossible\n");
        return nullptr;
    }
    if (!inside(img, x, y, num)) return nullptr;
    const std::int64_t area = std::int64_t{img->num_x} * img->num_y;
    // Counted in values, not bytes. Since num passed both checks above, it is at most max.
    int max = static_cast<int>(std::min<std::int64_t>(glob_maxbuff, area));

    // Whole rows for a request that runs over its row's end or fills the
    // buffer; else a band of columns.
    int start_off = 0, min_rows = 1, width = num;
    // With rows of 100, a read of 20 from x = 90 gives start_off 90 and min_rows (90 + 20 - 1) /
    // 100 + 1 = 2, and the window then starts at column 0. Full rows are needed because the caller
    // reads on over the row's end, which works only if the next row follows directly in memory.
    const bool whole_rows = x + num > img->num_x || num == max;
    if (whole_rows) {
        start_off = x;
        min_rows = (x + num - 1) / img->num_x + 1;
        x = 0;
        width = img->num_x;
    }
    const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
    // The reach of the request, in columns of its first row and in rows.
    const std::uint32_t reach = static_cast<std::uint32_t>(whole_rows ? width : num);
    if (r.native_buff && ux >= r.x && ux + reach <= r.x + r.dx && uy >= r.y &&
        uy + static_cast<std::uint32_t>(min_rows) <= r.y + r.dy)
        return r.native_buff + start_off + (uy - r.y) * r.dx - r.x + ux;

    // A buffer of the wrong size goes; so does one too small for the rows
    // this request needs.
    if (r.native_buff && (r.native_size > max || r.native_size < max / 4 || r.native_size < num ||
                          std::int64_t{r.native_size} < std::int64_t{width} * min_rows))
        free_native(img);
    if (!r.native_buff) {
        int rows = max / num;
        // A request can need more than max once it is rounded up to full rows. With max 1000 and
        // rows of 500, 600 values from x = 450 touch 3 rows, so the buffer becomes 1500.
        if (rows < min_rows) {
            rows = min_rows;
            max = width * rows;
        }
        // Rows that run over their end need whole rows in the buffer.
        max = std::max(max, width * min_rows);
        for (;;) {
            r.native_buff = static_cast<std::uint32_t *>(sfmalloc(max * 4));
            if (r.native_buff) break;
            rows /= 2;
            // With fewer rows than min_rows the request itself would not fit, so the read gives
            // up.
            if (rows < min_rows) {
                std::printf("remote: Read: Out of memory\n");
                return nullptr;
            }
            max = width * rows;
            // glob_maxbuff is shared, so the new value also bounds later reads of other images.
            glob_maxbuff = max;
        }
        std::printf(".. Allocated buffer size %d for %dx%d points at 0x%08X\n", max, width, rows,
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(r.native_buff)));
        r.native_size = max;
    }

    // Widen a narrow band to as many columns as the buffer holds for every row.
    if (std::int64_t{img->num_y} * width <= 32767 &&
        std::int64_t{img->num_y} * width < r.native_size) {
        // Once every row fits, spare room goes into more columns. With 100 rows, a width of 10 and
        // room for 10000 values the band grows to 100 columns; with room for more than 32767 it
        // becomes 32768 / 100 = 327. It is then cut at the right edge of the image.
        width = r.native_size > 32767 ? 32768 / img->num_y : r.native_size / img->num_y;
        if (x + width > img->num_x) width = img->num_x - x;
    }
    const int rows = std::min(r.native_size / width, img->num_y);
    r.x = ux;
    r.dx = static_cast<std::uint32_t>(width);
    r.dy = static_cast<std::uint32_t>(rows);
    // Near the bottom the window slides up to stay full: with 100 rows in the image and 30 in the
    // window, a request at row 90 loads rows 70 to 99.
    r.y = y + rows > img->num_y ? static_cast<std::uint32_t>(img->num_y - rows) : uy;

    // The rows of a one-row source's image are its frames.
    char line[160];
    const char *type = img->data_type == 3 ? "float" : "long";
    // The command gives the start in x, y and frame, then the extent in the same order. Eight
    // frames from frame 2 of a 1024-point source on handle 5 are "read 0 0 2 1024 1 8 from 5 intel
    // long".
    if (img->y_is_tf)
        std::snprintf(line, sizeof line, "read %u %d %u %u %d %u from %d %s %s", r.x, 0, r.y, r.dx,
                      1, r.dy, r.handle, "intel", type);
    else
        std::snprintf(line, sizeof line, "read %u %u %d %u %u %d from %d %s %s", r.x, r.y, img->tf,
                      r.dx, r.dy, 1, r.handle, "intel", type);
    // The command must not wait for its reply here, because the values have to be taken from the
    // data port first. The reply is collected after them, even when the data failed, so that it is
    // not left over for the next command.
    if (send_nowait(r.client, line) != 0) {
        forget_window(img);
        return nullptr;
    }
    const int want = static_cast<int>(r.dx * r.dy * 4);
    int got = 0;
    const int data = clients_get_data(r.client, r.native_buff, want, &got);
    const int reply = wait_for(r.client);
    if (data != 0 || got < want || reply < 0) {
        // What came is not the window: the next read asks again.
        std::printf("Remote read returned error \n");
        // r.x, r.dx and r.dy already describe the new window, so without this a later request
        // could be answered from a half-filled buffer.
        forget_window(img);
        return nullptr;
    }
    // Swapped once, on arrival; a request answered from the buffer finds the values already in
    // native order.
    from_little_endian(r.native_buff, r.dx * r.dy);
    // The wanted row's distance from the window's first row, times the window's width, plus the
    // column. With the window at row 10, 100 wide, a whole-row request for (90,12) gives 90 + 2 *
    // 100 = 290.
    return r.native_buff + start_off + (uy - r.y) * r.dx - r.x + ux;
}

DLong *remote_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    if (!is_remote(img)) {
        std::printf("remote called on none remote image %d\n", img ? img->inum : -1);
        return nullptr;
    }
    // Integer data are handed out directly from the native buffer, without a copy. Float data need
    // converting and go into a region of the store instead.
    if (img->data_type != 3) return reinterpret_cast<DLong *>(remote_get_native(img, x, y, num));
    if (!inside(img, x, y, num)) return nullptr;
    DLong *out = nullptr;
    // A result of 0 means that the region already holds these values; otherwise it must be filled
    // below.
    if (new_region(img, x + img->num_x * y, num, num, &out) == 0) return out;
    const std::uint32_t *native = remote_get_native(img, x, y, num);
    if (!native) {
        // The region has been set up but not filled, so it is dropped; otherwise the next call
        // could take it for valid data.
        img_invalidate_windows(img);
        return nullptr;
    }
    for (int i = 0; i < num; ++i) {
        // The copy takes the word's bits as a float without breaking the aliasing rules. With
        // float2i_m 10 and float2i_c 0, a value of 2.5 becomes 25.
        float f;
        std::memcpy(&f, native + i, sizeof f);
        out[i] = float_to_dlong(f * img->float2i_m + img->float2i_c);
    }
    return out;
}

// The mirror of remote_getint: here float data come directly from the native buffer and integers
// are converted into a region.
DFloat *remote_getfloat(IMAGE *img, Coord x, Coord y, Coord num) {
    if (!is_remote(img)) {
        std::printf("remote called on none remote image %d\n", img ? img->inum : -1);
        return nullptr;
    }
    if (img->data_type == 3) return reinterpret_cast<DFloat *>(remote_get_native(img, x, y, num));
    if (!inside(img, x, y, num)) return nullptr;
    DFloat *out = nullptr;
    if (new_fltreg(img, x + img->num_x * y, num, num, &out) == 0) return out;
    const std::uint32_t *native = remote_get_native(img, x, y, num);
    if (!native) {
        img_invalidate_windows(img);
        return nullptr;
    }
    const int special = img->img_priv.remote.special_to_float;
    for (int i = 0; i < num; ++i) {
        const std::uint32_t v = native[i];
        // The 14-bit kinds ignore the bits above bit 13. Signed, bit 13 is the sign: 0x1FFF gives
        // 8191, 0x2000 gives -8192 and 0x3FFF gives -1. Unsigned, 0x3FFF gives 16383. Without
        // either, the whole word is a signed 32-bit number.
        if (special == QzsSigned14)
            out[i] = static_cast<DFloat>((v & 0x2000u) ? static_cast<std::int32_t>(v | ~0x3FFFu)
                                                       : static_cast<std::int32_t>(v & 0x3FFFu));
        else if (special == QzsUnsigned14)
            out[i] = static_cast<DFloat>(v & 0x3FFFu);
        else
            out[i] = static_cast<DFloat>(static_cast<std::int32_t>(v));
    }
    return out;
}

int remote_free(IMAGE *img) {
    if (!is_remote(img)) {
        std::fprintf(stderr, "remote: remote_free passed a NULL pointer or invalid image.\n");
        return -1;
    }
    std::printf("Freeing buffer for remote system image %s\n", img->title);
    free_native(img);
    // The store calls this in place of freeing the integer window itself.
    sffree(img->int_ptr);
    // remote_update tests this pointer, so it must not keep the freed address.
    img->int_ptr = nullptr;
    return 0;
}

// "disable" stops the whole handle, so every frame of it is marked as stopped, not just the image
// passed in.
int remote_img_disable(IMAGE *img) {
    if (!is_remote(img)) return -1;
    const auto &r = img->img_priv.remote;
    send_handle(r.client, "disable", r.handle);
    mark_stopped(r.client, r.handle);
    return 0;
}

// The recollect hook clears the frame of this image only. The three commands must run in this
// order, and the first failure ends the call.
int stp_clrone_str(IMAGE *img) {
    if (!is_remote(img)) return -1;
    const auto &r = img->img_priv.remote;
    char line[64];
    if (send_handle(r.client, "disable", r.handle) < 0) return -1;
    std::snprintf(line, sizeof line, "clear %d %d 1", r.handle, img->tf);
    if (send_wait(r.client, line) < 0) return -1;
    if (send_handle(r.client, "enable", r.handle) < 0) return -1;
    // Marked last, so that the collection time counts from the restart.
    mark_cleared(img);
    return 0;
}

int remote_stp_clr0_str(MainWin *) {
    return stop_clear_start(0);
}

int remote_stp_clra_str(MainWin *) {
    // -1 is the value clear_tf takes for every frame.
    return stop_clear_start(-1);
}

// Unlike remote_stp_clr0_str, this clears without stopping the acquisition around it.
int remote_clear_tf0(MainWin *) {
    for (const RemoteSysDesc &sys : remote)
        if (sys.valid) clear_tf(sys, 0);
    return 0;
}

int remote_clear_all(MainWin *) {
    for (const RemoteSysDesc &sys : remote)
        if (sys.valid) clear_tf(sys, -1);
    return 0;
}

// Enabling leaves the images' times alone; one that was marked as stopped counts again only after
// a clear.
int remote_enab(MainWin *) {
    for (const RemoteSysDesc &sys : remote)
        if (sys.valid) send_handle(sys.client, "enable", sys.handle);
    return 0;
}

// The result is that of the last valid system, or 0 when there is none.
int remote_disb(MainWin *) {
    int result = 0;
    for (const RemoteSysDesc &sys : remote) {
        if (!sys.valid) continue;
        result = send_handle(sys.client, "disable", sys.handle);
        mark_stopped(sys.client, sys.handle);
    }
    return result;
}
