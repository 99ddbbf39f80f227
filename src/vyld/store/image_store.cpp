// The image store: the table of images, creation and destruction with the
// parent/child links, the read windows, the integer/float conversions, and
// the maximum/minimum and row/column readers every view uses.

#include "vyld/store/image.h"
#include "vyld/store/mod_image.h"

#include "vyld/forms/pick_list.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Maps image numbers to records and hands out their data as integers or floats. img_create fills a
// free slot and img_discard empties it after cutting the links to other images. Reads go through
// the operations stored in the image, and region keeps one cached window of elements for each of
// the two types. Windows come from sfmalloc, which calls back into img_evict_windows, so code that
// holds a window pointer across an allocation must have its image in img_used or pinned. Refreshes
// run through refresh_image, which remembers results within a RefreshRound.
IMAGE *images[VY_MAX_IMAGES];
// Eviction skips the images listed here. The readers below borrow slot 0 for the length of a scan,
// and img_discard clears entries that name the image it removes.
IMAGE *img_used[IMG_USED_SLOTS];

namespace {

// Images whose windows a running conversion holds pointers into: eviction
// leaves them alone as it does the images in img_used.
std::vector<const IMAGE *> pinned;

// The destructor removes the last entry, whichever image it is, so pins must end in the reverse
// order of their creation, as local objects do. A copy would remove an entry too many, hence the
// deleted copy operations.
struct Pin {
    explicit Pin(const IMAGE *img) { pinned.push_back(img); }
    ~Pin() { pinned.pop_back(); }
    Pin(const Pin &) = delete;
    Pin &operator=(const Pin &) = delete;
};

// Lists the image in slot 0 of img_used while a reader scans it, and gives
// the slot back as it was on every exit.
struct UsedSlot0 {
    // Readers can nest: the inner one puts back the outer one's image, which therefore stays
    // protected for the rest of its scan.
    IMAGE *before;
    explicit UsedSlot0(IMAGE *img) : before(img_used[0]) { img_used[0] = img; }
    ~UsedSlot0() { img_used[0] = before; }
    UsedSlot0(const UsedSlot0 &) = delete;
    UsedSlot0 &operator=(const UsedSlot0 &) = delete;
};

// The image must not be null: a null pointer would match an empty slot of img_used and count as
// protected.
bool protected_image(const IMAGE *img) {
    return std::find(std::begin(img_used), std::end(img_used), img) != std::end(img_used) ||
           std::find(pinned.begin(), pinned.end(), img) != pinned.end();
}

bool valid_inum(int inum) {
    return inum >= 0 && inum < VY_MAX_IMAGES;
}

// ---- Defaults of a new image's operations.

const char *title_of(const IMAGE *img) {
    return img ? img->title : "";
}

// The null result is what the readers below take as a failed read, so an image whose source set no
// reader fails cleanly after the message.
DLong *missing_int(IMAGE *img, Coord, Coord, Coord) {
    std::fprintf(stderr, "Missing image function called for image title %s\n", title_of(img));
    return nullptr;
}

DFloat *missing_float(IMAGE *img, Coord, Coord, Coord) {
    std::fprintf(stderr, "Missing image function called for image title %s\n", title_of(img));
    return nullptr;
}

// Returns 0, not a negative value, so img_refresh counts an image that still has this update
// operation as refreshed.
int missing(IMAGE *img) {
    std::fprintf(stderr, "Missing image function called for image title %s\n", title_of(img));
    return 0;
}

// Besides doing nothing, its address is the mark by which img_recalculates recognizes an image
// without a recalculation of its own.
int not_required(IMAGE *) {
    return 0;
}

// ---- Read windows: the integer and the float window differ only in the
// fields they use.

template <class T> struct Window {
    // The members name fields of IMAGE, so region and release_window are written once for both
    // types. base is the image element held at the start of the buffer, size is a count of
    // elements, and freeable is nonzero when the store may release the buffer.
    T *IMAGE::*ptr;
    int IMAGE::*base;
    int IMAGE::*freeable;
    int IMAGE::*size;
    int (*IMAGE::*hook)(IMAGE *);
    const char *discard_format;
};

constexpr Window<DLong> int_window{
    &IMAGE::int_ptr,  &IMAGE::int_base, &IMAGE::int_freeable,
    &IMAGE::int_size, &IMAGE::int_free, "Discarding int buffer for image %d, size %d\n"};
constexpr Window<DFloat> float_window{
    &IMAGE::float_ptr,      &IMAGE::float_base,
    &IMAGE::float_freeable, &IMAGE::float_size,
    &IMAGE::float_free,     "Discarding float buffer for image %d, size %d bytes\n"};

// Releases a window the store owns (the source's hook, or sffree) and
// resets it; `report` prints the discard line.
template <class T> void release_window(IMAGE *img, const Window<T> &w, bool report) {
    // A buffer with freeable at 0 belongs to the image's source and is left untouched, fields
    // included.
    if (!(img->*w.freeable) || !(img->*w.ptr)) return;
    if (report && debug_mem > 0) std::printf(w.discard_format, img->inum, img->*w.size * 4);
    // The hook takes the place of sffree, it does not add to it. The fields are reset afterwards
    // in both cases, so the hook still finds the pointer and size in place.
    if (img->*w.hook)
        (img->*w.hook)(img);
    else
        sffree(img->*w.ptr);
    img->*w.ptr = nullptr;
    img->*w.base = -1;
    img->*w.size = 0;
    img->*w.freeable = 0;
}

// Finds or makes room for elements src_off to src_off + num - 1. A result of 1 means *ret_ptr is
// room that the caller must fill. A result of 0 means either that the window already holds the run
// or, with *ret_ptr null, that the request failed. Callers therefore fill on 1 and otherwise pass
// the pointer on.
template <class T>
int region(IMAGE *img, const Window<T> &w, int src_off, int num, int max_buff, T **ret_ptr) {
    *ret_ptr = nullptr;
    if (!img) return 0;
    // The product is taken in 64 bits: 50000 by 50000 is 2,500,000,000 elements, more than a
    // 32-bit int holds.
    const std::int64_t a = std::int64_t{img->num_x} * img->num_y;
    // A window holds elements of the image only: a run that starts or
    // ends outside it could never be filled.
    if (num < 1 || src_off < 0 || src_off + std::int64_t{num} > a) {
        std::printf("Read of %d elements from element %d is outside image %d of %lld elements\n",
                    num, src_off, img->inum, static_cast<long long>(a));
        return 0;
    }
    if (max_buff > a) max_buff = static_cast<int>(a);
    if (max_buff < num) {
        std::printf(" Requested %d words, but max buffer=%d words\n", num, max_buff);
        return 0;
    }
    T *buf = img->*w.ptr;
    // A window with base 100 and size 50 holds elements 100 to 149. A run of 10 from element 140
    // is found at buf + 40, while a run of 10 from 145 is not held and needs a refill.
    if (buf && img->*w.freeable && img->*w.base <= src_off &&
        src_off + std::int64_t{num} <= std::int64_t{img->*w.base} + img->*w.size) {
        *ret_ptr = buf + (src_off - img->*w.base);
        return 0;
    }
    // A buffer of exactly the wanted size is kept and refilled. One of another size is released
    // before its replacement is allocated, so the two do not count against the memory budget
    // together.
    if (buf && (!(img->*w.freeable) || img->*w.size != max_buff)) {
        if (img->*w.freeable)
            release_window(img, w, false);
        else
            img->*w.ptr = nullptr; // the source's own buffer is not ours to fill
    }
    if (!(img->*w.ptr)) {
        // sfmalloc takes its size as an int, so a larger request counts as failed and is halved
        // like a refused one. With max_buff 1,000,000 and num 300,000 the loop tries 1,000,000 and
        // 500,000, then gives up at 250,000. The reduced size stays in glob_maxbuff until a reader
        // sets it again.
        for (;;) {
            const std::int64_t bytes = std::int64_t{max_buff} * static_cast<int>(sizeof(T));
            void *p = bytes <= INT_MAX ? sfmalloc(static_cast<int>(bytes)) : nullptr;
            if (p) {
                img->*w.ptr = static_cast<T *>(p);
                break;
            }
            max_buff /= 2;
            glob_maxbuff = max_buff;
            if (max_buff < num) return 0;
        }
        img->*w.size = max_buff;
        img->*w.freeable = 1;
    }
    T *const window = img->*w.ptr;
    // A window that would run past the image is moved back to end on its last element. With 1000
    // elements, max_buff 400 and src_off 800, base becomes 600 and the run starts at window + 200.
    if (src_off + std::int64_t{max_buff} > a) {
        img->*w.base = static_cast<int>(a - max_buff);
        *ret_ptr = window + (src_off - img->*w.base);
    } else {
        img->*w.base = src_off;
        *ret_ptr = window;
    }
    return 1;
}

// The row buffer of img_dmaxmin, kept from call to call: continuous update
// rescales its graphs from it many times a second.  vyld starts no thread
// (its store and drawing run on the GUI thread), so this is one buffer;
// thread_local keeps it sound should a thread ever read rows too.  It is
// not an image's own: the store frees images without running destructors,
// and one buffer serves every image.  A row longer than kKeptRow doubles
// is read into a buffer of that call only: reading it costs more.
constexpr std::size_t kKeptRow = std::size_t{1} << 20;
thread_local std::vector<double> row_scratch;

// A window whose filling failed holds nothing.
void invalidate(IMAGE *img) {
    // The base moves to the element count, past the last element: for 1000 elements it becomes
    // 1000, and since the highest offset is 999, region finds no run in the window. Pointer and
    // size stay, so the buffer can be refilled without a new allocation.
    const std::int64_t a = std::int64_t{img->num_x} * img->num_y;
    img->int_base = img->float_base = static_cast<int>(std::min<std::int64_t>(a, INT_MAX));
}

// Element (10, 3) of an image 512 wide is 10 + 512 * 3 = 1546. Only the range of int is checked
// here; region refuses offsets outside the image.
int offset_of(const IMAGE *img, Coord x, Coord y, int *off) {
    const std::int64_t o = x + std::int64_t{img->num_x} * y;
    if (o < INT_MIN || o > INT_MAX) return -1;
    *off = static_cast<int>(o);
    return 0;
}

} // namespace

// Casting a NaN or an out-of-range value to an integer is undefined in C++, so these are settled
// before the cast. The cast itself drops the fraction: 2.9 gives 2 and -2.9 gives -2.
DLong float_to_dlong(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<DLong>(v);
}

// Accepts the -1 of an empty link and gives null for it, which lets the code that follows parent,
// child and frame links pass the stored number straight in.
IMAGE *get_image(int inum) {
    return valid_inum(inum) ? images[inum] : nullptr;
}

void img_set_text(char (&dst)[IMG_LABEL_LEN], const char *src, std::size_t src_max) {
    // At most IMG_LABEL_LEN - 2 characters are copied and the rest is zeroed, so the text ends in
    // at least two zero bytes. src may lack a terminator if src_max gives its length, and a null
    // src empties the label.
    const std::size_t n = src ? strnlen(src, std::min<std::size_t>(src_max, IMG_LABEL_LEN - 2)) : 0;
    if (n) std::memcpy(dst, src, n);
    std::memset(dst + n, 0, IMG_LABEL_LEN - n);
}

// Gives the lowest free number but does not reserve it: the slot stays free until the caller
// stores a record there.
int img_getfree() {
    for (int i = 0; i < VY_MAX_IMAGES; ++i) {
        if (!images[i]) {
            std::printf("Allocating image number %d\n", i);
            return i;
        }
    }
    return -1;
}

// Only the pointers are cleared. Records and windows stay allocated and counted in total_ram_used;
// img_discard is what releases an image.
void img_reset() {
    std::fill(std::begin(images), std::end(images), nullptr);
}

IMAGE *img_create() {
    void *p = sfmalloc(static_cast<int>(sizeof(IMAGE)));
    if (!p) return nullptr;
    const int n = img_getfree();
    if (n < 0) {
        std::fprintf(stderr, "Cannot allocate any more images\n");
        sffree(p);
        return nullptr;
    }
    std::memset(p, 0, sizeof(IMAGE));
    // sfmalloc returns raw memory, so the object is started by placement new. img_discard hands it
    // back through sffree without a destructor call, so IMAGE must not gain members that rely on
    // one.
    IMAGE *img = new (p) IMAGE{};
    images[n] = img;
    // A new image is time frame 0 of a series of its own, and the next_inum of -1 ends that series
    // for search_for_tf.
    img->inum = img->inum_tf0 = n;
    img->next_inum = -1;
    img->image_type = 0;
    img->disp_type = 1;
    img->num_x = img->num_y = 1;
    img->inc_type = 2;
    img->cal_inum = img->time_inum = -1;
    img->time_mode = ImgTime_None;
    img->float2i_m = img->float2i_c = 1.0;
    img->aspect = -1.0;
    img_set_text(img->x_label, "X");
    img_set_text(img->y_label, "Y");
    img_set_text(img->z_label, "Z");
    img_set_text(img->t_label, "TF");
    std::snprintf(img->title, sizeof img->title, "IMAGE  = %d", n);
    // The links must be -1 when empty, because the zero left by initialization would name image 0.
    std::fill(std::begin(img->child), std::end(img->child), -1);
    std::fill(std::begin(img->parent), std::end(img->parent), -1);
    img->int_base = img->float_base = -1;
    // From here on getintusr, getfloat and update can be called without a null test, as several
    // readers below do. A source that replaces them must keep them non-null.
    img->getintusr = img->getintsys = img->getintonb = missing_int;
    img->getfloat = missing_float;
    img->update = missing;
    img->discard = missing;
    img->recalculate = img->recollect = img->stop_collect = not_required;
    return img;
}

int img_discard(int inum) {
    if (!valid_inum(inum)) {
        std::fprintf(stderr, "ERROR: Invalid image number %d\n", inum);
        return -1;
    }
    IMAGE *img = images[inum];
    if (!img) {
        std::fprintf(stderr, "ERROR: None existant image number %d\n", inum);
        return -1;
    }
    // The order matters. Views are released while the image is still complete and in the table.
    // The discard operation runs near the end, when the windows and the table entry are gone but
    // the record can still be read, and the record itself is freed last.
    release_views_of(img);
    for (int p : img->parent) {
        IMAGE *parent = get_image(p);
        if (!parent) continue;
        for (int &c : parent->child)
            if (c == inum) c = -1;
    }
    // Children are not discarded with their parent; they live on with this link set to -1.
    for (int c : img->child) {
        IMAGE *child = get_image(c);
        if (!child) continue;
        for (int &p : child->parent)
            if (p == inum) p = -1;
    }
    release_window(img, int_window, true);
    release_window(img, float_window, true);
    images[inum] = nullptr;
    // img_getfree hands the number out again, so a reference left behind would silently point to
    // whichever image takes the slot next.
    for (IMAGE *other : images) {
        if (!other) continue;
        if (other->cal_inum == inum) other->cal_inum = -1;
        if (other->time_inum == inum) other->time_inum = -1;
    }
    // A discarded image is listed nowhere any more.
    for (IMAGE *&used : img_used)
        if (used == img) used = nullptr;
    if (img->discard) img->discard(img);
    sffree(img);
    return 0;
}

void img_evict_windows(int mal_size) {
    int next = 0;
    // Makes a single pass in slot order, regardless of recent use, so low-numbered images lose
    // their windows first. It stops once the new block fits the budget. If the pass ends before
    // that, it simply returns and sfmalloc still tries the allocation, so max_ram_to_use is a
    // target and not a hard limit.
    while (std::int64_t{total_ram_used} + mal_size > max_ram_to_use) {
        while (next < VY_MAX_IMAGES && !images[next]) ++next;
        if (next >= VY_MAX_IMAGES) return;
        IMAGE *img = images[next++];
        if (protected_image(img)) continue;
        release_window(img, int_window, true);
        release_window(img, float_window, true);
    }
}

int new_region(IMAGE *img, int src_off, int num, int max_buff, DLong **ret_ptr) {
    return region(img, int_window, src_off, num, max_buff, ret_ptr);
}

int new_fltreg(IMAGE *img, int src_off, int num, int max_buff, DFloat **ret_ptr) {
    return region(img, float_window, src_off, num, max_buff, ret_ptr);
}

// A caller that got 1 from new_region or new_fltreg and then cannot fill the run needs this, since
// region has already recorded the run as held. It affects the integer and the float window alike.
void img_invalidate_windows(IMAGE *img) {
    if (img) invalidate(img);
}

bool img_read_doubles(IMAGE *img, Coord x, Coord y, Coord num, double *out) {
    if (!img || !out || num < 1) return false;
    // The image's own double reader comes first, so its values do not pass through DFloat. It
    // reports success as 0, which is turned into true here.
    if (img->getdouble) return img->getdouble(img, x, y, num, out) == 0;
    const DFloat *p = img->getfloat ? img->getfloat(img, x, y, num) : nullptr;
    if (!p) return false;
    std::copy(p, p + num, out);
    return true;
}

DFloat *img_int2flt(IMAGE *img, Coord x, Coord y, Coord num) {
    int off = 0;
    if (!img || offset_of(img, x, y, &off) < 0) return nullptr;
    // Reading the integers may allocate, and the eviction that comes with it could free the float
    // window that out points into. The pin rules that out until the function returns.
    const Pin pin(img);
    DFloat *out = nullptr;
    // Asking for max_buff equal to num makes a new window exactly as long as the run. On a result
    // of 0, out is either the cached run or null, and both are returned as they are.
    if (new_fltreg(img, off, num, num, &out) == 1) {
        const DLong *in = img->getintusr(img, x, y, num);
        if (!in) {
            invalidate(img);
            return nullptr;
        }
        // The window lies from element `off` onwards: every run lies inside the image.
        for (Coord i = 0; i < num; ++i) out[i] = static_cast<DFloat>(in[i]);
    }
    return out;
}

DLong *img_float2int(IMAGE *img, Coord x, Coord y, Coord num) {
    int off = 0;
    if (!img || offset_of(img, x, y, &off) < 0) return nullptr;
    const Pin pin(img);
    DLong *out = nullptr;
    if (new_region(img, off, num, num, &out) == 1) {
        // The window was requested with max_buff equal to num, so n equals num here and window
        // starts at element off.
        const int n = img->int_size;
        DLong *window = img->int_ptr;
        const DFloat *in = img->getfloat(img, x, y, n);
        if (!in) {
            invalidate(img);
            return nullptr;
        }
        // The scaling is done in double and then limited by float_to_dlong. With the factors set
        // by img_create, 2.5 becomes 2.5 * 1 + 1 = 3.5 and is stored as 3.
        for (int i = 0; i < n; ++i)
            window[i] =
                float_to_dlong(static_cast<double>(in[i]) * img->float2i_m + img->float2i_c);
    }
    return out;
}

int img_imaxmin(IMAGE *img, Coord row, DLong *maxp, DLong *minp) {
    if (!img) return 1;
    // The source's own routine is called before the row is checked, so it has to deal with row
    // numbers outside the image itself.
    if (img->imaxmin) return img->imaxmin(img, row, maxp, minp);
    if (row < -1 || row >= img->num_y) return 1;
    glob_maxbuff = max_img_buffer;
    const UsedSlot0 used(img);
    DLong max = 0, min = INT_MAX;
    // Row -1 means the whole image; another row is scanned alone. If a row cannot be read, the
    // function returns 1 and leaves *maxp and *minp unchanged.
    const Coord first = row < 0 ? 0 : row, last = row < 0 ? img->num_y - 1 : row;
    for (Coord r = first; r <= last; ++r) {
        const DLong *p = img->getintusr(img, 0, r, img->num_x);
        if (!p) return 1;
        for (Coord i = 0; i < img->num_x; ++i) {
            max = std::max(max, p[i]);
            min = std::min(min, p[i]);
        }
    }
    *maxp = max;
    *minp = min;
    return 0;
}

int img_fmaxmin(IMAGE *img, Coord row, DFloat *maxp, DFloat *minp, int *int_as_float) {
    if (!img) return 1;
    if (img->fmaxmin) return img->fmaxmin(img, row, maxp, minp, int_as_float);
    if (row < -1 || row >= img->num_y) return 1;
    glob_maxbuff = max_img_buffer;
    const UsedSlot0 used(img);
    // The start values are deliberately the wrong way round, so ordinary data replaces both. If no
    // finite value is found they are returned as they are, with the maximum below the minimum.
    DFloat max = -1.0e29f, min = 1.0e29f;
    bool fraction = false;
    const Coord first = row < 0 ? 0 : row, last = row < 0 ? img->num_y - 1 : row;
    for (Coord r = first; r <= last; ++r) {
        const DFloat *p = img->getfloat(img, 0, r, img->num_x);
        if (!p) return 1;
        for (Coord i = 0; i < img->num_x; ++i) {
            if (!std::isfinite(p[i])) continue; // no scale can show it
            max = std::max(max, p[i]);
            min = std::min(min, p[i]);
            if (p[i] > 0 && p[i] < 1) fraction = true;
        }
    }
    *maxp = max;
    *minp = min;
    // Nonzero when nothing is negative, the maximum is at most 2147483648 and no value lies
    // strictly between 0 and 1. Other fractions do not count: 2.5 passes, 0.5 does not. The
    // pointer may be null when the caller has no use for the answer.
    if (int_as_float)
        *int_as_float = min >= 0 && static_cast<double>(max) <= 2147483648.0 && !fraction;
    return 0;
}

namespace {
void note_unavailable_in_round();
} // namespace

namespace {
bool pass_working = false;
} // namespace

// The previous value is kept in outer_, so when nested objects end, the flag goes back to what the
// enclosing one had set. While it is set, img_unavailable prints its message and opens no dialog.
PassWork::PassWork() : outer_(std::exchange(pass_working, true)) {}

PassWork::~PassWork() {
    pass_working = outer_;
}

bool PassWork::active() {
    return pass_working;
}

// The short title is preferred when it is not empty. A null answer from mod_fault just leaves the
// reason off.
std::string unavailable_text(IMAGE *img) {
    const char *name = img->stitle[0] ? img->stitle : img->title;
    // A module image says what its module lacks.
    const char *why = (img->image_type == IMG_TYPE_MODULE || img->image_type == IMG_TYPE_MODULE3D)
                          ? mod_fault(img)
                          : nullptr;
    std::string text = std::string("Image is ") + name + " no longer available";
    if (why) text += std::string(": ") + why;
    return text;
}

void img_unavailable(IMAGE *img, MainWin *mw) {
    if (!img) return;
    // Noted before the early returns below, so said_unavailable also reports a failure whose
    // message was held back because it had been shown before.
    note_unavailable_in_round();
    const std::string text = unavailable_text(img);
    // When this call takes the message, unavailable_shown is not set, so a later failure is
    // reported there again. The text goes through "%s" because a title may contain percent signs.
    if (!pass_working && tell_command_session("%s", text.c_str())) return;
    // One message per loss: the flag is set before the dialog opens, and img_refresh clears it
    // after the next successful update, so a later loss is reported anew.
    if (img->unavailable_shown) return;
    img->unavailable_shown = 1;
    if (pass_working)
        std::printf("%s\n", text.c_str());
    else
        dialog_box(mw, "OK", nullptr, nullptr, nullptr, "%s", text.c_str());
}

// Only a negative result of update is a failure. An image with no update operation counts as up to
// date.
int img_refresh(IMAGE *img, MainWin *mw, bool say) {
    if (!img) return -1;
    if (img->update && img->update(img) < 0) {
        if (say) img_unavailable(img, mw);
        return -1;
    }
    img->unavailable_shown = 0;
    return 0;
}

int img_dmaxmin(IMAGE *img, Coord row, double *maxp, double *minp) {
    if (!img || row < -1 || row >= img->num_y || img->num_x < 1) return 1;
    glob_maxbuff = max_img_buffer;
    const UsedSlot0 used(img);
    const auto n = static_cast<std::size_t>(img->num_x);
    std::vector<double> long_row;
    std::vector<double> &buffer = n <= kKeptRow ? row_scratch : long_row;
    if (buffer.size() < n) buffer.resize(n);
    // The kept buffer does not shrink and may still be longer from a wider image, so the scan is
    // limited to the n values of this row.
    const std::span<const double> v(buffer.data(), n);
    bool found = false;
    double max = 0, min = 0;
    const Coord first = row < 0 ? 0 : row, last = row < 0 ? img->num_y - 1 : row;
    for (Coord r = first; r <= last; ++r) {
        if (!img_read_doubles(img, 0, r, img->num_x, buffer.data())) return 1;
        for (double d : v) {
            if (!std::isfinite(d)) continue;
            // The first finite value sets both limits, so no start value can leak into the result.
            // If there is none, both limits are returned as 0 with a result of 0.
            max = found ? std::max(max, d) : d;
            min = found ? std::min(min, d) : d;
            found = true;
        }
    }
    *maxp = max;
    *minp = min;
    return 0;
}

// dst needs room for num_x values. A failed refresh gives -1 and a failed read gives 1, and in
// both cases dst is left unwritten.
int img_hozsec(IMAGE *img, int y, float *dst) {
    if (!img) return 1;
    glob_maxbuff = max_img_buffer;
    const UsedSlot0 used(img);
    if (img_refresh(img) < 0) return -1;
    const DFloat *p = img->getfloat(img, 0, y, img->num_x);
    if (!p) return 1;
    std::copy(p, p + img->num_x, dst);
    return 0;
}

int img_vertsec(IMAGE *img, int x, float *dst) {
    if (!img) return 1;
    glob_maxbuff = max_img_buffer;
    const UsedSlot0 used(img);
    img->update(img);
    // The elements of a column are num_x apart in the image, so they are read one by one. Each
    // value is copied out before the next call, which may refill the window p points into. A
    // failure part way leaves the earlier rows in dst.
    for (Coord i = 0; i < img->num_y; ++i) {
        const DFloat *p = img->getfloat(img, x, i, 1);
        if (!p) return 1;
        dst[i] = *p;
    }
    return 0;
}

// The default operation set by img_create counts as having none.
bool img_recalculates(const IMAGE *img) {
    return img && img->recalculate && img->recalculate != not_required;
}

int img_recollect_parent(IMAGE *img) {
    if (!img) return 1;
    // Only the first parent is asked. A missing parent, or one without the operation, still gives
    // 0.
    IMAGE *parent = get_image(img->parent[0]);
    if (parent && parent->recollect) parent->recollect(parent);
    return 0;
}

// The pointer leads into the image record, so it must not be kept beyond the life of the image.
const char *image_title(int inum) {
    const IMAGE *img = get_image(inum);
    return img ? img->title : "Bad Image Number";
}

// Compares identity, not content, and two null pointers do not count as the same image.
int img_same(const IMAGE *i1, const IMAGE *i2) {
    return i1 && i2 && i1 == i2;
}

int img_checksum(IMAGE *img) {
    if (!img) return -1;
    std::printf("Image address 0x%x, number %d\n",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(img)), img->inum);
    std::printf("Image Title = %s\n", img->title);
    if (valid_inum(img->inum) && images[img->inum] == img)
        std::printf("images[img->inum] == img.  OK\n");
    else
        std::printf("ERROR: Image/inum pointer not consistent\n");
    // Adds up the bytes of the whole record as signed values, 0xFF counting as -1. Pointers and
    // window fields are included, so the sum changes when a window is loaded or evicted, even if
    // the image data stays the same.
    int sum = 0;
    const auto *bytes = reinterpret_cast<const signed char *>(img);
    for (std::size_t i = 0; i < sizeof(IMAGE); ++i) sum += bytes[i];
    std::printf("Checksum = 0x%X\n", static_cast<unsigned>(sum));
    return 0;
}

void set_col_time(IMAGE *img, const IMAGE *parent) {
    if (!img || !parent) return;
    switch (parent->time_mode) {
    case ImgTime_ColTime:
        img->time_mode = ImgTime_ColTime;
        img->col_time = parent->col_time;
        break;
    case ImgTime_None:
        img->time_mode = ImgTime_None;
        break;
    // The running time of the parent is frozen into a fixed one. If the parent was cleared 90
    // seconds ago, the child gets a col_time of 90 and keeps it while the parent's time goes on.
    case ImgTime_SinceClear:
        img->time_mode = ImgTime_ColTime;
        img->col_time = std::difftime(std::time(nullptr), parent->last_clear);
        break;
    }
}

// fs must be a printf format that takes one double. With a col_time of 20, a num of 500 prints as
// 25. Without a time mode, or with a col_time of 0, nothing is printed.
int counts_as_rate(IMAGE *img, const char *fs, double num) {
    if (!img || !fs) return 0;
    switch (img->time_mode) {
    case ImgTime_None:
        break;
    case ImgTime_ColTime:
        if (img->col_time != 0) std::printf(fs, num / img->col_time);
        break;
    case ImgTime_SinceClear:
        std::printf(fs, num / std::difftime(std::time(nullptr), img->last_clear));
        break;
    default:
        std::printf(fs, 0.0);
        break;
    }
    return 0;
}

// The walk starts at frame 0 of the series, whichever of its frames inum names. In a series of
// images 4, 7 and 9, tf 2 gives 9. A tf of 5 gives 9 as the last frame if stop_at_last is set, and
// -1 otherwise.
int search_for_tf(int inum, int tf, int stop_at_last) {
    const IMAGE *img = inum >= 0 && inum < VY_MAX_IMAGES ? get_image(inum) : nullptr;
    if (!img) {
        std::printf("Bad Image Number %d\n", inum);
        return -1;
    }
    const IMAGE *frame = get_image(img->inum_tf0);
    if (!frame) {
        std::printf("Bad Image Number %d for time frame 0\n", img->inum_tf0);
        return -1;
    }
    for (int i = 0; i < tf; ++i) {
        if (frame->next_inum < 0 && stop_at_last) return frame->inum;
        frame = get_image(frame->next_inum);
        if (!frame) return -1;
    }
    // The number of steps decides the result; the frame's own tf is only compared, and a
    // difference leads to a message, not a failure.
    if (frame->tf != tf)
        std::printf("Counted correct number of time frames, but Time Frame does not match, "
                    "returning value anyway\n");
    return frame->inum;
}

namespace {

// The innermost open round, or null outside one. It points into a RefreshRound object, so it must
// be put back before that object is gone.
RefreshRound::State *round_now = nullptr;

bool holds(const std::vector<const IMAGE *> &list, const IMAGE *img) {
    return std::find(list.begin(), list.end(), img) != list.end();
}

void note_unavailable_in_round() {
    if (round_now) round_now->said = true;
}

} // namespace

// With join, an object created inside an open round uses that round and owns nothing. Otherwise it
// opens its own round and remembers the outer one, so rounds have to end in the reverse order of
// their start.
RefreshRound::RefreshRound(Kind kind) {
    if (kind == join && round_now) return;
    outer_ = round_now;
    round_now = &own_;
    owner_ = true;
}

RefreshRound::~RefreshRound() {
    if (owner_) round_now = outer_;
}

// An object that joined reads the enclosing round, so it also sees failures noted before it was
// created.
bool RefreshRound::said_unavailable() const {
    return owner_ ? own_.said : round_now && round_now->said;
}

int refresh_image(IMAGE *img, MainWin *mw, bool say) {
    if (!img) return -1;
    // Once an image's result is listed in the round, it is repeated without another update, and a
    // repeated failure brings no second message. Outside a round nothing is remembered and the
    // update runs on each call.
    if (round_now && holds(round_now->done, img)) return 0;
    if (round_now && holds(round_now->failed, img)) return -1;
    const int r = img_refresh(img, mw, say);
    if (round_now) (r < 0 ? round_now->failed : round_now->done).push_back(img);
    return r;
}

namespace {

// Initialized at compile time, so handlers registered during the start-up of other static objects
// are not overwritten later.
constinit image_views shown_by{};

} // namespace

// Null members leave the present handler in place, so separate callers can each register their
// part. For the same reason a handler cannot be removed through this function.
void set_image_views(const image_views &views) {
    const auto name = [](auto &member, auto given) {
        if (given) member = given;
    };
    name(shown_by.graph, views.graph);
    name(shown_by.graph_as, views.graph_as);
    name(shown_by.pop_graph, views.pop_graph);
    name(shown_by.image2d, views.image2d);
    name(shown_by.release, views.release);
}

int show_graph(int inum, int row) {
    // A result of -1 also stands for a view that has not been registered; the other show functions
    // follow the same rule.
    return shown_by.graph ? shown_by.graph(inum, row) : -1;
}

int show_graph_as(int inum, int row, int plot_type) {
    return shown_by.graph_as ? shown_by.graph_as(inum, row, plot_type) : -1;
}

int pop_graph(int inum, int row) {
    return shown_by.pop_graph ? shown_by.pop_graph(inum, row, 1) : -1;
}

int show_image2d(int inum, int autoscale, int replace, MainWin *mw) {
    return shown_by.image2d ? shown_by.image2d(inum, autoscale, replace, mw) : -1;
}

// img_discard calls this before it changes the image, so the handler still finds its links and
// windows.
void release_views_of(IMAGE *img) {
    if (shown_by.release) shown_by.release(img);
}
