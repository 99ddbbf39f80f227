#pragma once
// The image store: everything vyld shows is an IMAGE, a num_x x num_y array
// of elements read through the operations its source installs.  The store
// keeps the table of images by number, their parent/child and time-frame
// links, the cached read windows through which sources hand out elements,
// and the budgeted allocator that all image memory comes from.
//
// Single-threaded: the store is used from the GUI thread only.

#include "datamod/module_ref.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

inline constexpr int VY_MAX_IMAGES = 2400;
inline constexpr int IMG_LABEL_LEN = 82; // 80 characters are stored, the 81st is 0
inline constexpr int IMG_MAX_CHILD = 20;
inline constexpr int IMG_MAX_PARENT = 4;
inline constexpr int IMG_USED_SLOTS = 5;

using Coord = std::int32_t; // coordinates and counts
using DLong = std::int32_t; // integer elements
using DFloat = float;       // float elements

enum ImgTime { ImgTime_None = 0, ImgTime_ColTime = 1, ImgTime_SinceClear = 2 };

// How the axes of a data module are laid onto an image: the first letter
// names the module axis along the image's x, the second along its y; the
// third axis is the frame index.
enum ModDisplayOrder {
    DispModXY = 0,
    DispModXT = 1,
    DispModYX = 2,
    DispModYT = 3,
    DispModTX = 4,
    DispModTY = 5,
};

// Source kinds (image_type).
enum {
    IMG_TYPE_MALLOC = 3,
    IMG_TYPE_MODULE = 4,
    IMG_TYPE_RAW_FILE = 5,
    IMG_TYPE_TIFF = 8,
    IMG_TYPE_ASCII = 9,
    IMG_TYPE_DET = 12,
    IMG_TYPE_VKM = 14,
    IMG_TYPE_REMOTE = 18,
    IMG_TYPE_KLV3_SCOPE = 19,
    IMG_TYPE_MODULE3D = 21,
    IMG_TYPE_KLV3_MCA = 22,
};

struct _image;
using IMAGE = _image;
struct view;
struct MMap;
struct mod_link;
struct KLV3ScopeModule;
struct DETFILE;
struct MainWin;

// Private state of each source kind; a source uses only its own member.
union img_priv_t {
    // Data modules: the linked module, the library's link record, the
    // module's own data-type code, the display order and which module axis
    // (0 x, 1 y, 2 t) receives the image's x, y and frame index.  `link`
    // is the counted link that every image of one opening shares.
    struct {
        ko::datamod::ModuleRef module;
        MMap *mod_head;
        int extended_data_type;
        ModDisplayOrder disp_order;
        int x_pos, y_pos, t_pos;
        mod_link *link;
    } mod;
    // Raw and ASCII files: the raw file's descriptor; the ASCII file's
    // stream, the data line it stands before and its number of columns.
    struct {
        int fd;
        std::FILE *stream;
        int cur_line;
        int num_col;
    } file;
    // det files: the handle shared by the file's frame images, its
    // descriptor, whether the data are byte-swapped, the element offset of
    // the image's first element in the data, the number of 16384-element
    // lines a folded row is shown in (1: not folded) and the file's width.
    struct {
        DETFILE *det;
        int fd;
        int byte_swap;
        std::int64_t tf_offset;
        int num_chunks;
        int width;
    } det_file;
    // Integral and centroid images: the box (ordered), 1 when summed or
    // centred along x, the number of bands, the centroid threshold scale.
    struct {
        int x1, y1, x2, y2;
        int int_wrt_x;
        int num_regions;
        double thres_scale;
    } int_area;
    // Section images: the position of each of the first 20 rows, 1 vertical.
    struct {
        int xy[20];
        int vert;
    } section;
    // Cut rectangles: inclusive corners in the parent.
    struct {
        int x1, y1, x2, y2;
    } rectangle;
    // Row copies: where each of the first 10 rows came from.
    struct {
        struct {
            int parent;
            int row;
        } row[10];
    } copy;
    // Curves derived from curves: bin range, source row, two integer
    // arguments and a double.
    struct {
        int x1, x2, row, intarg1, intarg2;
        double dblarg;
    } gen1dto1d;
    // Kelvane3 scope streams (views/klv3/scope_view.h): the scope module
    // (the hardware library's handle, read only through its guarded
    // copies), the system number, card and stream, the card's selection words when
    // the name was made (only the first of each for the small header), 1 for
    // signed samples.
    struct {
        KLV3ScopeModule *scope;
        int path, card, stream;
        std::uint32_t chan_sel[2], src_sel[2], alternate[2];
        int is_signed;
    } kelvane3_scope;
    // Kelvane3 spectra (views/klv3/mca_view.h): the library path, channel,
    // 1 for diagnostic spectra, auxiliary bins per energy bin, the frame of
    // an auxiliary image and whether the last shaping pass made it.
    struct {
        int path, chan, debug, nbins_aux, t, just_created;
    } kelvane3_mca;
    // Sector masks: centre (from 0) and the sector's angles in degrees.
    struct {
        int xc, yc, start_ang, stop_ang;
    } sect_mask;
    // Sector integrals: the image number of their mask.
    struct {
        int mask;
    } sect_int;
    // Test images that change on every update: serial number, step, passes.
    struct {
        int serial, step, pass;
    } dynamic;
    // Data files of a VKM header: the descriptor shared by the file's frame
    // images and whether its words are byte-swapped.
    struct {
        int fd;
        int byte_swap;
    } vkm_file;
    // TIFF and gel files: the open TIFF, 1 for a gel file, bits and samples
    // per pixel, the gel encoding (2: square root) and pixel scale, and a
    // buffer of one scan line.
    struct {
        void *tif;
        int type;
        int bits;
        int samples;
        int md_scaling;
        double scaling;
        unsigned char *buffer;
    } tiff_file;
    // Images of another server's unified handle: client code, handle, the
    // buffer of values as transferred (32-bit integers or floats), its
    // size in values, the window it holds and the integer-to-float
    // conversion (0 plain, 1 low 14 bits, 2 low 14 bits signed).
    struct {
        int client;
        int handle;
        std::uint32_t *native_buff;
        int native_size;
        std::uint32_t x, y, dx, dy;
        int special_to_float;
    } remote;
};

struct _image {
    int inum;       // index in `images`
    int data_type;  // 1 32-bit int, 2 16-bit int, 3 float, 4 double
    int image_type; // source kind
    int disp_type;  // low 4 bits: 1 2D, 2 1D with X values, 3 1D; higher bits: module flags
    Coord num_x, num_y;
    int version;
    int updated;
    int inc_type;
    int auto_correct;
    int tf;
    int cal_inum, time_inum;
    int y_is_tf;
    int inum_tf0;  // frame 0 of the chain
    int next_inum; // next frame of the chain, -1 at the last
    int nbits_dig, bpos_dig;
    img_priv_t img_priv;
    dev_t file_dev;
    ino_t file_ino;
    // Operations of the source.
    DLong *(*getintusr)(IMAGE *, Coord x, Coord y, Coord num);
    DLong *(*getintsys)(IMAGE *, Coord x, Coord y, Coord num);
    DLong *(*getintonb)(IMAGE *, Coord x, Coord y, Coord num);
    DFloat *(*getfloat)(IMAGE *, Coord x, Coord y, Coord num);
    int (*update)(IMAGE *);
    int (*recalculate)(IMAGE *);
    int (*recollect)(IMAGE *);
    int (*stop_collect)(IMAGE *);
    int (*discard)(IMAGE *);
    int (*int_free)(IMAGE *);
    int (*float_free)(IMAGE *);
    int (*imaxmin)(IMAGE *, Coord row, DLong *max, DLong *min);
    int (*fmaxmin)(IMAGE *, Coord row, DFloat *max, DFloat *min, int *int_as_float);
    int (*generate_markers)(IMAGE *, view *);
    char *(*getlabel)(IMAGE *, Coord row);
    // num values of the run from (x, y) as doubles into out, for sources
    // whose elements a float cannot hold (doubles, large integers); 0, or
    // -1 when the run cannot be read.  Null: the float read serves.
    int (*getdouble)(IMAGE *, Coord x, Coord y, Coord num, double *out);
    void *data_ptr;
    int data_base;
    // Read windows: buffer, element offset of its first element, 1 when the
    // store owns the buffer, length in elements.
    DLong *int_ptr;
    int int_base, int_freeable, int_size;
    DFloat *float_ptr;
    int float_base, float_freeable, float_size;
    double float2i_m, float2i_c; // integer = truncate(float x m + c)
    char x_label[IMG_LABEL_LEN], y_label[IMG_LABEL_LEN], z_label[IMG_LABEL_LEN],
        t_label[IMG_LABEL_LEN], title[IMG_LABEL_LEN], stitle[IMG_LABEL_LEN];
    double aspect; // height/width, -1.0 free
    int child[IMG_MAX_CHILD];
    int parent[IMG_MAX_PARENT];
    double col_time;
    std::time_t last_clear;
    ImgTime time_mode;
    // 1 while the message box of img_unavailable has been shown for a
    // fault that lasts.
    int unavailable_shown;
    // A digest of the problem lines continuous update last said of this
    // image's recalculation (0: none since it last went well).
    std::uint64_t recalc_said;
};

// The table of images by number; null = free.
extern IMAGE *images[VY_MAX_IMAGES];
// Images whose windows must not be evicted (null = empty slot).
extern IMAGE *img_used[IMG_USED_SLOTS];

// The image numbered inum, or null when there is none or inum is out of range.
IMAGE *get_image(int inum);

IMAGE *img_create();
int img_discard(int inum);
int img_getfree();
void img_reset();

// The window protocol of every source: 1 when *ret_ptr points at element
// src_off inside a window the caller must now fill completely; 0 when the
// window already holds the run (*ret_ptr set) or the request cannot be met
// (*ret_ptr null).
int new_region(IMAGE *img, int src_off, int num, int max_buff, DLong **ret_ptr);
int new_fltreg(IMAGE *img, int src_off, int num, int max_buff, DFloat **ret_ptr);

// Says that image `img` is no longer available: "Image is %s no longer
// available", naming it by its short title (its title when it has none).
// While a command from the command port runs, to that command's session as
// an "! " line; otherwise in a message box on `mw` (null: none), once for
// a fault that lasts: not again until an update through img_refresh has
// succeeded (the continuous update draws many times a second).  While the
// continuous update works (a PassWork lives) no message box opens: the
// text goes to the standard output, once while the fault lasts.
void img_unavailable(IMAGE *img, MainWin *mw = nullptr);
// The text img_unavailable says of the image, with what its module lacks.
std::string unavailable_text(IMAGE *img);
// Lives while the code runs for a pass of continuous update, never while
// the pass serves events (a user's menu or a command may run then), and
// while a view is drawn again because its window was resized: no fault
// found meanwhile opens a message box, which would hold every view until
// someone clicks it.
class PassWork {
  public:
    PassWork();
    ~PassWork();
    PassWork(const PassWork &) = delete;
    PassWork &operator=(const PassWork &) = delete;
    static bool active();

  private:
    bool outer_;
};
// Calls the image's update operation: 0, or -1 after img_unavailable (or
// without it when `say` is false: no view of the caller shows the fault).
int img_refresh(IMAGE *img, MainWin *mw = nullptr, bool say = true);

// truncate(v) toward zero, limited to the range of DLong (NaN gives 0).
DLong float_to_dlong(double v);

// Forgets what both read windows hold, so the next read fetches the data
// again (sources whose data change under them call it on update).
void img_invalidate_windows(IMAGE *img);

DFloat *img_int2flt(IMAGE *img, Coord x, Coord y, Coord num);
// num values of the run from (x, y) as doubles into out: the source's
// double read, else its float read widened; false when it cannot be read.
bool img_read_doubles(IMAGE *img, Coord x, Coord y, Coord num, double *out);
DLong *img_float2int(IMAGE *img, Coord x, Coord y, Coord num);

// Maximum and minimum of one row (row -1: the whole image); 0, or 1 when
// they cannot be read.
int img_imaxmin(IMAGE *img, Coord row, DLong *maxp, DLong *minp);
int img_fmaxmin(IMAGE *img, Coord row, DFloat *maxp, DFloat *minp, int *int_as_float = nullptr);
// The largest and smallest finite values of a row (-1: of every row) in
// double precision (0 and 0 when none is finite); 0, or 1 when the image
// cannot be read.
int img_dmaxmin(IMAGE *img, Coord row, double *maxp, double *minp);
// Row y (num_x floats) or column x (num_y floats) into dst; 0, or 1 (-1
// when the image is no longer available).
int img_hozsec(IMAGE *img, int y, float *dst);
int img_vertsec(IMAGE *img, int x, float *dst);

int img_recollect_parent(IMAGE *img);
// True when the image recomputes itself from its parents (a derived image
// with a recalculate operation of its own).
bool img_recalculates(const IMAGE *img);
const char *image_title(int inum);
int img_same(const IMAGE *i1, const IMAGE *i2);
int img_checksum(IMAGE *img);
void set_col_time(IMAGE *img, const IMAGE *parent);
int counts_as_rate(IMAGE *img, const char *fs, double num);

// Copies at most 80 characters of src (which need not end within
// `src_max` bytes) into an image text field.
void img_set_text(char (&dst)[IMG_LABEL_LEN], const char *src, std::size_t src_max = IMG_LABEL_LEN);

// ---- The budgeted allocator.

struct MemSegment {
    void *ptr;
    int size;
};
inline constexpr int MEM_SEG_BLOCK = 1024;
inline constexpr int MEM_SEG_BLOCKS = 100;

extern int total_ram_used;
extern int losing_segments;

// The image number of time frame tf of image inum's chain (with
// stop_at_last: the last frame when the chain is shorter), or -1.
int search_for_tf(int inum, int tf, int stop_at_last);
// Allocates from the budget, evicting the read windows of images not in
// img_used while it is exceeded (the budget is soft); null when the
// segment table is full or memory is exhausted.
void *sfmalloc(int mal_size);
// Gives back a block of sfmalloc; 0, or -1 (after a message, nothing freed)
// for a pointer the allocator does not know.
int sffree(void *ptr);
MemSegment *new_segment();
// Drops the owned read windows of images, in number order, until
// `mal_size` more bytes fit the budget or every image was visited.
void img_evict_windows(int mal_size);

// ---- Images brought up to date once per command.

// While a round is open each image is updated once: refresh_image brings
// it up to date (img_refresh) the first time and later answers as that did
// (a failure is said once).  A command that updates its images and then
// scales and draws their views opens a fresh round, so that every step of
// it sees the same data and no image is read twice; the views' own steps
// open rounds that join the one under way.  Outside a round refresh_image
// is img_refresh.
class RefreshRound {
  public:
    enum Kind { join, fresh };
    explicit RefreshRound(Kind kind = join);
    ~RefreshRound();
    RefreshRound(const RefreshRound &) = delete;
    RefreshRound &operator=(const RefreshRound &) = delete;
    // True when an image was said to be no longer available during the
    // round, also by a view's drawing after its image came up to date (its
    // module cut in between): the command that drew fails.
    bool said_unavailable() const;
    struct State {
        std::vector<const IMAGE *> done, failed;
        bool said = false;
    };

  private:
    State own_;
    State *outer_ = nullptr;
    bool owner_ = false;
};
// `say` as for img_refresh: a fault found quietly is not said later in the
// round either.
int refresh_image(IMAGE *img, MainWin *mw = nullptr, bool say = true);

// ---- Showing images.

// The store opens images and the views, a layer above it, show them: each
// kind of view names its openers here wherever it is linked (the graphs
// and the 2D views), and the view table the release (as in every program
// and test that makes views).  Without them nothing is shown (-1) and an
// image has no views to release.
struct image_views {
    int (*graph)(int inum, int row) = nullptr;
    int (*graph_as)(int inum, int row, int plot_type) = nullptr;
    int (*pop_graph)(int inum, int row, int default_box) = nullptr;
    int (*image2d)(int inum, int autoscale, int replace, MainWin *mw) = nullptr;
    void (*release)(IMAGE *img) = nullptr;
};
// Names the members given; those left null stay as they were named.
void set_image_views(const image_views &views);
// A new graph window of the row (-1: every row), maximised; or in one of
// the graph views' plot types.
int show_graph(int inum, int row);
int show_graph_as(int inum, int row, int plot_type);
// A graph of the row as a pop-up beside the window it came from.
int pop_graph(int inum, int row);
// A 2D view of the image with its palette.
int show_image2d(int inum, int autoscale, int replace, MainWin *mw);
// Before an image is destroyed: every view lets go of it.
void release_views_of(IMAGE *img);
