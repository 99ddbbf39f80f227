#pragma once
// 2D views: one image of the store shown as a raster of colour indices in
// a drawing area, fitted to it, replicated or summed in blocks, zoomed and
// panned with the mouse.  The record lives in the view table (views.h);
// its drawing area's destroy handler removes it from there.

#include "vyld/drawing/drawing.h"
#include "vyld/frame/menus.h"
#include "vyld/store/image.h"
#include "vyld/views/common/still.h"
#include "vyld/views/common/views.h"

#include <chrono>
#include <cstdint>
#include <gtk/gtk.h>
#include <memory>
#include <vector>

struct MainWin;
struct Vector;

inline constexpr int VY_VIEW_TAGS = 20;
// Highest colour index that image data use.
inline constexpr int VY_MAX_IMAGE_COLOUR = 239;

enum MarkerDrag { MD_None = 0, MD_Draw = 1, MD_Move = 2, MD_Find = 3 };

struct WIN2D : view {
    int tags[VY_VIEW_TAGS];
    int float_flags = 0; // 1 force integer as float, 2 float scaling chosen here
    MarkerDrag marker_drag = MD_None;
    int wxl = 0, wyl = 0, wxr = 0, wyu = 0;
    int xl = 0, yl = 0, xr = 0, yu = 0, yd = 0;
    int width = 0, height = 0;
    int img_x = 0, img_y = 0;
    int img_wid = 0, img_hgt = 0;
    int x_rep = 1, y_rep = 1, x_rep_out = 1, y_rep_out = 1;
    double img_asp = -1;
    double x_mag = 1, y_mag = 1, x_mag_out = 1, y_mag_out = 1;
    WIN_ID win_id;
    int not_first = 0;
    // The values of the latest drawing and its colour indices, kept from
    // drawing to drawing: they grow only when the area does.
    std::vector<std::int64_t> values;
    std::vector<guchar> line;
    // A row of a module converted to integers, and the column sums of a
    // line of blocks.
    std::vector<DLong> block_rows;
    std::vector<std::int64_t> column_sums;
    // The picture as pixels of the screen, when they can be written here.
    GdkImage *picture = nullptr;
    // The view's settings when continuous update last found its values
    // as it had drawn them (0: none), and when it looks at them again:
    // until then, in the same settings, the image is not read.
    std::uint64_t rt_source = 0;
    std::chrono::steady_clock::time_point rt_next_look{};
    // Of a derived image's view: the image's count of changes
    // (derived_changes) when the view last read it; 0 for other images.
    std::uint64_t rt_changes = 0;
    // Of a module's view under continuous update: the bands of the
    // module's bytes under the rectangle read, taken just before its
    // values were read.  No bands: not a module, or not read whole.
    StillBands still;

    void release() override;
};

// A 2D view of the table entry, or null for another kind.
WIN2D *as_win2d(view *v);

// True when the view's image is scaled as real values are, through the
// image's scaling (float2i_m, float2i_c) rather than the display range
// alone: an image of real values, and one of unsigned 32-bit words once
// autoscale found words beyond the signed range, which the integer
// element and range cannot hold (float_flags 2 set then).
bool scales_as_real(const WIN2D *wd);

// ---- The view and its rendering.

void win2d_update(view *w);
void win2d_autoscale(view *w);
void plot_2d(view *w, int clear, int cont);
// Continuous update's drawing of a 2D view: drawn only when what it shows
// (its image's values, zoom, range, palette, markers) is not what the
// update last drew it from (rt_drawn); true when drawn.
bool plot_2d_if_changed(view *w);

// A new view of img with its drawing area (not yet sized), or null.  frame
// is the GTK frame of a tile, or null; the placement integers are unused.
std::unique_ptr<WIN2D> create_2d(MainWin *mwp, GtkWidget *frame, int xl, int yl, int xr, int yu,
                                 IMAGE *img);
// 0, -1 without view or image or when the image can no longer be read, 1
// when a line cannot be read.  With drawn_from (continuous update), the
// view is left as it is and 2 returned when the fingerprint of what it
// would draw (values read, placement, range, palette, markers) equals
// *drawn_from; a whole drawing stores its fingerprint there, any other 0.
// While the view's settings stay those it was drawn in (rt_source), a
// module's values are read again only when the digest of a band of the
// module's bytes under the view changed (StillBands): a change anywhere is
// seen within VY_STILL_SWEEP.  A derived image's values are read again
// when a pass found them changed (derived_changes), which it does within
// a sweep of a change of its modules.  The values of other images, when a
// look finds them still, are looked at again only after VY_STILL_SHARE
// times as long as that look took, and at the latest after VY_STILL_WAIT.
inline constexpr int VY_STILL_SHARE = 80;
inline constexpr std::chrono::seconds VY_STILL_WAIT{5};
int fill_pixmap(WIN2D *wd, int clr_rep, std::uint64_t *drawn_from = nullptr);
int check_image_size(IMAGE *img, WIN2D *wd, int force_check);
void plot2d_text(WIN2D *wd);
void rel_2d(WIN2D *wd);
int find_rep(int is, int ws);

// One line through the colour scale into the picture, at row dy: the
// values are taken as they come (block sums in the summing path, so
// 64-bit), each limited to 0..maxcol and painted x_rep times, the line
// y_rep times.  The picture is `image` when set (pixels: pixel_of each
// colour index, rows `pitch` pixels apart), else `line` (colour indices,
// width by height).  draw_lines puts the picture's rows above dy into the
// pixmap, in one call.
struct gtk_copy {
    const std::int64_t *DLaddr = nullptr;
    unsigned npoints = 0;
    std::int64_t max = 0, min = 0;
    std::uint64_t mulcon = 0;
    unsigned shift = 24; // index = (v - subcon) x mulcon >> shift
    std::int64_t subcon = 0, scalmax = 0;
    unsigned maxcol = VY_MAX_IMAGE_COLOUR;
    unsigned x_rep = 1, y_rep = 1;
    int width = 0, height = 0;
    GdkPixmap *pixmap = nullptr;
    GdkGC *gc = nullptr;
    GdkRgbCmap *cmap = nullptr;
    int dx = 0, dy = 0;
    guchar *line = nullptr; // width x height indices
    GdkImage *image = nullptr;
    guint32 *pixels = nullptr;
    std::size_t pitch = 0;
    guint32 pixel_of[256] = {};
};
// Sets mulcon and shift for a display range of `range` (max - min) times
// the block size; a range that is not positive leaves mulcon 0.
void set_scale(gtk_copy &t, std::int64_t range);
// The colour index of one value.
unsigned colour_index(const gtk_copy &t, std::int64_t v);
int ACdl2copy(gtk_copy &t);
void draw_lines(const gtk_copy &t);
// Prints the scale fields of a copy table (a diagnostic).
void show_table(const gtk_copy &t);
// Sums blocks of sum_x x sum_y values from (img_x, img_y) into num_pix
// sums; 0, or 1 when a line cannot be read.
int reduce(IMAGE *img, int img_x, int img_y, int sum_x, int sum_y, int num_pix,
           std::int64_t *dst_base, int check_max, DLong *max);

// ---- Zoom, pan and the mapping between view and image.

int hide_cont2d(view *w);
void img2scrn(view *w, int x, int y, int *sx, int *sy);
// Image-to-view conversion: offsets from the image area's left and top edges.
using img2scrn_fn = void (*)(view *w, int x, int y, int *sx, int *sy);
// Draws one marker into the view's pixmap (shown afterwards), or with
// eor_mode on the screen in invert mode so that drawing it twice erases
// it; colour 255 is drawn as entry 241.  0, or -1 for a marker not set.
int draw_marker(const MARKER *m, img2scrn_fn conv, view *w, int eor_mode, int colour);
// The plain drawing of a view's replot: into the pixmap, colour 255.
void draw_marker(view *w, const MARKER &m);

int mag2rep(double mag);
int zoom_2d(WIN2D *wd, double mag, int wcx, int wcy);
int zarea_2d(WIN2D *wd, int x1, int y1, int x2, int y2);
void pan_2d(WIN2D *wd, int wcx, int wcy);
int zall_2d(WIN2D *wd);
int scrn2img(WIN2D *wd, int wx, int wy, int *ix, int *iy);
int cont_zoom_2d(WIN2D *wd, double mag, int wcx, int wcy, WIN2D *swd);
int cont_zarea_2d(WIN2D *wd, int x1, int y1, int x2, int y2, WIN2D *swd);
void cont_pan_2d(WIN2D *wd, int wcx, int wcy, WIN2D *swd);
int show_cont2d(view *slave);
// Shows `img` in the 2D view and in its sibling (which takes the view's
// colour range), contours hidden round the sibling's redraw.
void show_in_view_and_sibling(WIN2D *wd, IMAGE *img);
void show_rect2d(WIN2D *wd, int x1, int y1, int x2, int y2);
void show_hozsec(WIN2D *wd, int y1);
void show_vertsec(WIN2D *wd, int x1);

// ---- Layouts and the view table.

int dis_2d_pal(int inum, int autoscale, int replace, MainWin *mw);
int display_multi2d(MainWin *mw, int tile, int inum, int autoscale, int layout);

int dis_2d_single(int inum, MainWin *mwp, int check_existing, int maximise, int show_pal,
                  int autoscale);
void show_posn(int mx, int my, void *vp);
// 1 shows the position readout in hexadecimal.
extern int posn2d_hex;
// 1 after a single or tiled layout.
extern int multiple_win;

// ---- Mouse, view commands and scaling.

// The view the latest menu command, button or command addresses.
extern WIN2D *cur_win;
extern int menu_mx, menu_my;
int menu2d(WIN2D *wd);
int select_cur_win2d(WIN2D *wd);
int m2d_but1d(void *vp, void *, GdkEventButton *event);
int m2d_but1u(void *vp, void *, GdkEventButton *event);
int m2d_but2d(void *vp, void *, GdkEventButton *event);
int m2d_but2u(void *vp, void *, GdkEventButton *event);
int m2d_but3d(void *vp, void *, GdkEventButton *event);
int m2d_but3u(void *vp, void *, GdkEventButton *event);
int zin2d(MainWin *mwp);
int zout2d(MainWin *mwp);
int zall2d(MainWin *mwp);
int update2d(MainWin *mwp);
int recalculate(MainWin *mwp);
int win_close(MainWin *mwp);
int replot_2d(int do_update, int do_recalculate, int replot_context);
int auto_scale_2d(WIN2D *wd);
// The colour scale's labels for the view: its display range, or for a
// scaled float image the data values at the scale's ends.
void pal_label_view(MainWin *mwp, const WIN2D *wd);
// Asks for a display range; -1 when no form can be shown.
int manual_scale_2d(WIN2D *wd);
// Multiplies the addressed view's range by scale (a float image under its
// own conversion keeps its zero colour) and redraws.
int rescale(MainWin *mwp, double scale);
int rescale_auto(MainWin *mwp);
int rescale_manual(MainWin *mwp);
int rescale_x10(MainWin *mwp);
int rescale_x2(MainWin *mwp);
int rescale_div10(MainWin *mwp);
int rescale_div2(MainWin *mwp);
int force_int_as_float_on(MainWin *mwp);
int force_int_as_float_off(MainWin *mwp);
int chng_img_same(MainWin *mwp);
int chng_img_auto(MainWin *mwp);
int redisp_2d_pal(MainWin *mwp);
// One 2D image chosen from a list of the images; -1 when cancelled or
// when there is none.
int pick_one_2d_image(MainWin *mw);

// ---- Links between views and the position radix.

// Bit 1 links scaling, bit 2 zoom, over every 2D view.
extern int link_state;
int link_both(MainWin *mwp);
int link_scaling(MainWin *mwp);
int link_zoom(MainWin *mwp);
int link_off(MainWin *mwp);
int enb_hex_posn(MainWin *mwp);
int dis_hex_posn(MainWin *mwp);
int write_all(MainWin *mwp);
int write_reg(MainWin *mwp);

// ---- Menus of 2D views and the 2D layouts of the Window menu.

extern MENU menubar2d[];
extern MENU image_menu[];
// 1 when the latest view laid out has an image that can be cleared.
extern int clearable;
int dis_2dp_auto(MainWin *mwp);
int dis_2dp_man(MainWin *mwp);
int dis_2d_add(MainWin *mwp);
int dis_multi2d(int autoscale, int scrn_type, MainWin *mwp);
// Runs entry `entry` (in menu order, the manual-scale entries after the
// others) of the Window menu's 2D layouts.
void window_menu_2d(int entry, MainWin *mwp);
// Layouts of the older single-screen layer, bound to no menu entry: the
// images are asked for, then nothing is shown (-1; the contour layout
// releases every view and returns 0).
int dis_2dbig_auto(MainWin *mwp);
int dis_contour_auto(MainWin *mwp);
int dis_contour(const int *inum_list, int autoscale);
// The multiple-image picker: the count of images written to inum_list
// and the replace box in *replace; -1 when there are none or cancelled.
int get_inum_multi_win(int *inum_list, int *replace, int display_type, MainWin *mwp);
int win_contains_images(MainWin *mwp, const Vector *clist);
int win_contains_inum(MainWin *mwp, int inum);
void dis_free();
void hide_posn(MainWin *mwp);

// The view a menu command, button or command of the main window addresses:
// its current view (which becomes cur_win), or cur_win without a window.
WIN2D *addressed_2d(MainWin *mwp);

// ---- Time frames.

// Shows another time frame of the addressed view's image series in the
// view, keeping its colour range and zoom: the frame delta_t on from the
// shown one (relative 1) or frame delta_t; 0, or -1 when there is no such
// frame or it is of another size.
int chng_timeframe_same(MainWin *mwp, int delta_t, int relative);
int chng_img_tfp1(MainWin *mwp);
int chng_img_tfm1(MainWin *mwp);
int chng_img_tfp10(MainWin *mwp);
int chng_img_tfm10(MainWin *mwp);
