#pragma once
// Graph windows: one drawing area inside a main window showing up to 130
// curves, each one row of an image, with decimal or binary axes, tick
// labels, axis titles and a title.  The whole graph is rendered into an
// off-screen pixmap (fill_pixmap1d); exposure only copies it.
//
// GUI thread only.

#include "vyld/drawing/drawing.h"
#include "vyld/frame/menus.h"
#include "vyld/output/write.h"
#include "vyld/store/derived.h"
#include "vyld/store/image.h"
#include "vyld/store/mem_image.h"
#include "vyld/views/common/still.h"
#include "vyld/views/common/views.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct MainWin;

// Plot types of a curve.
enum {
    PLOT_UNUSED0 = 0,
    PLOT_UNUSED1 = 1,
    PLOT_XY = 2,
    PLOT_NORMAL = 3,
    PLOT_DIG8 = 4,
    PLOT_DIG16 = 5,
    PLOT_DIG32 = 6,
    PLOT_PXR_TIMES = 7,
    PLOT_KLV2_MIXED = 8,
    PLOT_KLV3_MIXED = 9,
    PLOT_EMUL24_8 = 10,
    PLOT_XY_FORWARD_REQUEST = 18,
    PLOT_XY_FORWARD = 100,
};

enum NormType { Norm_None = 0, Norm_Mean = 1, Norm_Max = 2, Norm_Calib = 3 };

enum LegendType {
    SimpleBottom = 0,
    GridFull,
    GridShort,
    GridTrunc,
    RightFull,
    RightShort,
    RightTrunc,
    UnknownPartial,
    PartialBottom,
    PartialGridShort,
    PartialGridTrunc,
};

inline constexpr int WIN1D_TAGS = 20;
inline constexpr std::size_t WIN1D_TITLE_MAX = 11960;
// Screen coordinates computed from data are limited to this magnitude.
inline constexpr int GRAPH_SCREEN_LIMIT = 16381;

// One graph window.  The view record holds the kind, the update flags, the
// 130 curve slots (a slot is free while its image is null) and the shown y
// range (min_y, max_y); markers_on switches the marker lines.
struct WIN1D : view {
    int ps_xl = 0, ps_yl = 0, ps_xr = 0, ps_yu = 0; // the whole drawing area
    int cv_xl = 0, cv_yl = 0, cv_xr = 0, cv_yu = 0; // inside the axes, set at every rendering
    std::array<int, WIN1D_TAGS> win_tags{};
    int min_x = 0, max_x = 0, min_x_out = 0, max_x_out = 0;
    double fmin_x = 0, fmax_x = 0, fmin_x_out = 0, fmax_x_out = 0;
    double min_y_out = 0, max_y_out = 0;
    std::string title; // at most WIN1D_TITLE_MAX characters
    int auto_title = 1;
    int legend_on = 1;
    int x_binary = 0, y_binary = 0;
    double mark_xl = 0, mark_xr = 0, mark_yl = 0, mark_yu = 0;
    int normalise = Norm_None;
    int norm_min_x = 0, norm_max_x = 0, norm_row = -1;
    int flat_field_inum = -1, flat_field_row = 0;
    int bg_inum = -1, bg_row = 0;
    float bg_scale = 0;
    int bg_scale_min_x = -1, bg_scale_max_x = 0;
    int smooth = 0;
    int log_y = 0;
    double log_min = 1;
    int analyze_norm = 0, analyze_ff = 0, analyze_bg = 0;
    WIN_ID win_id;
    LegendType legend_type = SimpleBottom;
    int legend_x = 0, legend_y = 0, legend_dy = 0, legend_cols = 0, legend_maxlen = 0;
    int flags = 0;               // bit 0: a frame-timing curve is present
    int logic_analyser_mode = 1; // 0 "Overlay", 1 "Normal", 2 "bottom"
    // Messages of the last rendering, and of the one under way.
    std::vector<std::string> said, said_now;
    // Buffers of the rendering and of the continuous update's fingerprint,
    // kept from pass to pass: they grow only when the rows read do.
    struct Buffers {
        std::vector<double> values, raw, x, digest;
        std::vector<float> flat, back;
    } buffers;
    // Continuous update's look at a still graph: the digest of its settings
    // when it last read its rows (0: none), the largest finite value of its
    // first curve then (what rescaling fits), and the bands of each module
    // row it reads (graph_rows_still).
    std::uint64_t rt_source = 0;
    double rt_max = 0;
    std::vector<StillBands> rt_rows;

    void release() override;
    int drop_curves_of(IMAGE *img) override;
};

// Writes a message of a rendering to the error stream unless the window's
// last rendering met it too: the continuous update renders many times a
// second, and a fault that lasts is reported once, and again only after a
// rendering without it.
void say_once(WIN1D *wd, const char *message);

struct PXRTimesInfo {
    int num_tf = 0;
    double max_t = 0;
    float *fptr = nullptr;
    int num_x = 0;             // values per row at fptr
    std::vector<float> values; // the 8 rows, copied at the time-axis step
};

// A set of curve slots.
struct CurveSet {
    std::array<std::uint32_t, 5> cbits{};
};
int clr_curve_set(CurveSet *set);
int set_curve_set(CurveSet *set, int slot);
int get_curve_set(const CurveSet *set, int slot);

// A graph window of the view, or null for another kind of view.
WIN1D *as_graph(view *w);

// Colours shared by every graph window.
extern int col_grf_back, col_grf_text, col_grf_axes;
extern int cont1d_on;
// The graph window the menu operations act on.
extern WIN1D *cur_win1d;

// ---- The window.

// A window over the corners (screen size checked), its drawing area
// connected but not packed; null after a message.
std::unique_ptr<WIN1D> create_1d(MainWin *mwp, int xl, int yl, int xr, int yu);
gint delete_event1d(GtkWidget *widget, GdkEvent *event, gpointer data);
void destroy1d(GtkWidget *widget, WIN1D *wd);
void rel_1d(WIN1D *wd);
int resize1d(WIN1D *wd, int corner);
// Renders into the pixmap: 0, 1 for a null window or a picture area too
// small, -1 when the frame-timing axis or a buffer cannot be had.
int fill_pixmap1d(WIN1D *wd);
int plot_marker(int ix, int iy, const CURVE_DEF *cd);

// ---- Curves.

int first_curve(WIN1D *wd, IMAGE *img, int row, int scale_type, int plot_type);
int add_curve(WIN1D *wd, IMAGE *img, int row, int scale_type, int plot_type);
int change_curve(WIN1D *wd, IMAGE *img, int row, int scale_type, int cnum);
int get_free_c(WIN1D *wd);
// Frees every curve of the image; the number of curves left.
int del_curve_by_image(WIN1D *wd, IMAGE *img);
int hide_cont1d();
int show_cont1d();

// ---- Corrections of curve values.

int need_corr_buff(WIN1D *wd, int enb_corr);
float *get_corrected1d(WIN1D *wd, int c, int start_x, int num, int enb_corr, float *y_buff);
// The same values in double precision, read as doubles from sources that
// hold them (a module of doubles keeps its whole range): `num` values into
// out; false when the curve cannot be read.
bool get_corrected1d_values(WIN1D *wd, int c, int start_x, int num, int enb_corr,
                            std::vector<double> &out);

// ---- Scaling, zoom and coordinates.

int auto_scale_1d(WIN1D *wd);
int man_scale_1d(WIN1D *wd);
int zarea_1d(WIN1D *wd, int sx1, int sy1, int sx2, int sy2);
int zoom_1d(WIN1D *wd, double mag, int sx, int sy);
int rezoom_1d(WIN1D *wd, double cent_x, double cent_y, double dx, double dy);
int zall_1d(WIN1D *wd);
int scrn2graph(WIN1D *wd, int sx, int sy, double *x, double *y);
int graph2scrn(WIN1D *wd, double x, double y, int *gx, int *gy);
// The mapping of graph values to drawing-area positions as the graph is
// drawn: x * mx + cx and y * my + cy, y in log10 units on a log axis; ymin
// and ymax are the y range it spans (likewise in log10 units).  With
// single_precision_y the y range is first rounded to float.
struct GraphMapping {
    double mx = 0, cx = 0, my = 0, cy = 0;
    double ymin = 0, ymax = 0;
    double sx(double x) const { return x * mx + cx; }
};
GraphMapping graph_mapping(const WIN1D *wd, bool single_precision_y);
// The y range drawn (log10 of it on a log axis): min_y to max_y, or, when
// they are equal (a manual scaling of Min Y = Max Y), a range widened
// around the value, so that the frame, the axes and the curves still show.
void graph_y_range(const WIN1D *wd, bool single_precision_y, double &ymin, double &ymax);
// Whether a y range from lo to hi can be drawn: finite ends, and a finite
// span, widened as above when the ends are equal, that still maps onto a
// window's height in finite pixels.
bool graph_y_range_drawable(double lo, double hi);
// The pointer position as a graph position in the status label.
int show_graph_posn(int mx, int my, void *vp);
// The status label's text for a pointer at (mx, my).
std::string graph_posn_text(WIN1D *wd, int mx, int my);

// ---- Axes, legend and frame timing.

int axes(WIN1D *wd);
int strip_sp(char *str);
// Tick intervals of an axis spanning `span` units at px_per_unit: the first
// candidate at least min_px long, in steps of 1, 2, 5 (with minor ticks of
// a fifth, a half, a fifth) or in powers of two (report: print each try).
struct TickInterval {
    double major = 0, minor = 0;
    bool found = false;
};
TickInterval decimal_interval(double span, double px_per_unit, double min_px);
TickInterval binary_interval(double span, double px_per_unit, double min_px, bool report,
                             int digits);
// Digits a label needs beyond the interval's: ceil(log10(largest / interval)).
int tick_digits(double largest, double interval);
// Significant digits that tell every tick label of an axis from its
// neighbours: 6 (as "%g") up to 16, more as the interval is smaller
// beside the largest value.
int tick_precision(double largest, double interval);
void plot_1d_setup_legend(WIN1D *wd);
int count_grid_rows(WIN1D *wd, int max_cols);
// The legend entries of every curve (or, without a legend, the release of
// their mouse regions): a step of the rendering.
void plot_1d_legend(WIN1D *wd);
int legend_down(void *win, void *unused, GdkEventButton *event);
int legend_up(void *win, void *curve, GdkEventButton *event);
// The text of a legend line of curve c for the current layout.
std::string legend_line_text(const WIN1D *wd, const CURVE_DEF &cd);
// The trigger text of a paused frame phase's output word.
std::string pxr_trigger_text(std::uint32_t word);
float *pxr_times_t_axis(WIN1D *wd, int cnum, PXRTimesInfo *info);
int plot_pxr_times(WIN1D *wd, int cnum, PXRTimesInfo *info);

// ---- Measurements and markers.

extern MENU calc_menu1d[];
extern MENU markers_menu1d[];
// Lets the user drag a box over cur_win1d: 0 with its two x positions
// (graph units, not ordered), 1 when abandoned with the right button.
int get_region(int drag_kind, int *x1, int *x2);
// Channels x1..x2 of curve c (x1 -1: the whole curve), with the
// corrections the window applies to measurements; 0, or -1.
int analyze_peak_1d(WIN1D *wd, int c, int x1, int x2, ANS_PEAK *ans);
int analyze_flat_1d(WIN1D *wd, int c, int x1, int x2, ANS_FLAT *ans);
// Measure a picked curve over x1..x2 (x2 negative: the whole curve) and
// show the result; 0, or 1.
int anal_peak(MainWin *mwp, int x1, int x2);
int anal_flat(MainWin *mwp, int x1, int x2);
// The same over a range the user drags; the repeated modes measure until
// the right button ends them (1).  The 2D views' measurements of the same
// names are in box2d.h.
namespace graph1d {
int anal_peak_area(MainWin *mwp);
int anal_flat_area(MainWin *mwp);
int anal_peak_mode(MainWin *mwp);
int anal_flat_mode(MainWin *mwp);
} // namespace graph1d
int anal_man_once(MainWin *mwp);
int anal_man_mode(MainWin *mwp);
int man_set_markers(MainWin *mwp);
int drag_set_markers(MainWin *mwp);
int hide_markers(MainWin *mwp);

// ---- Plot options and curve options.

extern MENU curve_process[];
extern MENU write_menu1d[];
// The plot options dialog: 0, -1 on Cancel, a negative form result.
int plot_options(MainWin *mwp);
// Reads a new title from the terminal; 1 at the end of input.
int chng_title(MainWin *mwp);
int curve_opt_pxr_times(MainWin *mwp);
int curve_options_dialog_top(MainWin *mwp);

// ---- Opening windows.

inline constexpr int VECTOR_LIST_MAX = VY_MAX_CURVES + 1;

// ---- Curves made from curves, and writing curves.

// Normalised and superimposed curves of picked curves, and the sum,
// difference, product or quotient (function 0 to 3) of picked curves with
// a picked row, each shown as a new curve.
int normalise1d(MainWin *mwp);
int superimpose1d(MainWin *mwp);
int binary_op(MainWin *mwp, int function);
// The Write Images dialog for one image, one curve, all curves, or the
// picked curves as the rows of one image.
int write_one_image(MainWin *mwp);
int write_one(MainWin *mwp);
int write_all_curves(MainWin *mwp);
int write_several(MainWin *mwp);

// A graph window of the row (-1: every row); or in one of the plot types.
int dis_1d(int inum, int row);
int dis_1d_special(int inum, int row, int plot_type);
int _dis_1d(int inum, int row, int check_existing, int maximise, int plot_type);
int pop_1d(int inum, int row, int default_box);
int dis_1d_list(const Vector *clist, int replace, MainWin *mwp, int plot_type);
int dis_1d_list_alt0(const Vector *clist, int replace, MainWin *mwp, int plot_type, int alt0);
int gtk_dis_1d_list(const Vector *clist, MainWin *mwp, int check_existing, int maximise,
                    int plot_type, int alt0);
int status1d();
int chng_1dr_fixed();
int chng_1dr_jump();
int chng_1dr_smooth();
int chng_1drc_fixed();
int chng_1drc_jump();
int chng_1drc_smooth();
// Curves picked by the user: images (get_multi_inum), then rows of each;
// the number of entries, or -1 when no image was chosen.
int get_curve_list(Vector *clist, MainWin *mwp);
// One row of the image (from 0), -1 for "ALL ROWS", -2 when cancelled.
int get_row(IMAGE *img, int suggest, MainWin *mwp);

// ---- Mouse, menus and curve pickers.

int dis_1d_opt(MainWin *mwp);
int dis_1d_add(MainWin *mwp);
int dis_1d_xy_opt(MainWin *mwp);
int dis_1d_xy_add(MainWin *mwp);

extern MENU menubar1d[];
extern MENU graph_menu[];
// The Window menu's "1D Curve displays".
extern MENU disp1d_menu[];
int menu_1d(WIN1D *wd);
int start_rect1d(void *win, void *unused, GdkEventButton *event);
using image_filter = int (*)(IMAGE *img);
int get_curve(WIN1D *wd, image_filter filter, MainWin *owner);
int get_one_image(WIN1D *wd, image_filter filter, MainWin *owner);
int get_curves(WIN1D *wd, image_filter filter, MainWin *owner, CurveSet *set);
// The 1D window the operations of a main window act on (cur_win1d when
// none is given), or null.
WIN1D *graph_of(MainWin *mwp);
int zin1d(MainWin *mwp);
int zout1d(MainWin *mwp);
int recalculate1d(MainWin *mwp);
int clear1d(MainWin *mwp);
int disp_par_pal(MainWin *mwp);
int del_curve(MainWin *mwp);
int copy_curve(MainWin *mwp, int append);
int add_next_opt(MainWin *mwp, int scale_type);
int add_any_opt(MainWin *mwp, int scale_type);
int chng_next_opt(MainWin *mwp, int scale_type);
int chng_any_opt(MainWin *mwp, int scale_type);
int logic_analyser(MainWin *mwp, int plot_type);
int colour_cyclic4(MainWin *mwp);
int chng_scale_auto(MainWin *mwp);
int chng_scale_manual(MainWin *mwp);
int win_close1d(MainWin *mwp);

// ---- Update and scaling from menus, toolbar and commands.

int win1d_update(view *w);
int win1d_autoscale(view *w);
int plot_1d(view *w);
// A digest of everything a graph view's picture is drawn from: its ranges,
// size and options, its curves and the values of their rows (and of the
// rows its corrections use); never 0.  Equal digests draw equal pictures.
std::uint64_t graph_fingerprint(view *w);
// Continuous update's cheap look at a graph drawn from module rows alone,
// made every pass: true when the graph was drawn in continuous update
// (rt_drawn), its settings are those it was last read in and no band of
// its rows' bytes changed (StillBands), so that its rows need not be read;
// *maximum is then the largest finite value of its first curve as last
// read.  graph_rows_taken takes the bands just before the rows are read
// (none when a row is not a module's, or for a frame-timing plot: such a
// graph is read every pass); graph_rows_read records the settings and the
// maximum once they have been read.
bool graph_rows_still(view *w, StillBands::Clock::time_point now, double *maximum);
void graph_rows_taken(view *w, StillBands::Clock::time_point now);
void graph_rows_read(view *w, double maximum);
CURVE_DEF *get_first_c(view *w);

int update1d(MainWin *mwp);
int zall1d(MainWin *mwp);

// ---- The graph toolbar.

GtkWidget *create_toolbar1d(MainWin *mwp, IMAGE *img);
void toolbar_set_row(MainWin *mwp, int row);
void toolbar_set_img(MainWin *mwp, IMAGE *img);
int chng_row1d(MainWin *mwp, int n, int relative);
int chng_img1d(MainWin *mwp, int n, int relative);
