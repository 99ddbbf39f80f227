#pragma once
// The drawing layer of vyld: windows with a drawing area and a backing
// pixmap, one current drawing target with a pen, lines, rectangles, circles
// and points, raster modes, the 256-entry palette and the 72 graph colours,
// Pango text, rubber-band figures that follow the pointer and per-area
// show/hide call-backs on pointer motion.
//
// Layer coordinates count x to the right and y upwards from the bottom row
// of the current target: layer row y is screen row (target height - y - 1).

#include <cstdint>
#include <gtk/gtk.h>
#include <pango/pango.h>

struct MainWin;

// One drawing area of the layer, passed by value.
struct WIN_ID {
    GtkWidget *window = nullptr;    // its top-level window (or the container holding the area)
    GtkWidget *on_screen = nullptr; // the drawing area
    GdkPixmap *pixmap = nullptr;    // its backing pixmap, made by the owner's configure handler
    GtkWidget *frame = nullptr;     // the owner's frame, may be null
    GtkWidget *label = nullptr;     // the owner's label, may be null
    MainWin *main_win = nullptr;    // the owning main window, may be null
};

// Screen size used to place and size windows.
extern int _ACmaxX, _ACmaxY;
// Height of the program's top bar.
extern int ACstartY;
extern PangoFontDescription *ACfont_normal;
extern PangoFontDescription *ACfont_menu;

// The current target.
extern GtkWidget *_ACcur_widget;
extern GdkDrawable *_ACcur_pixmap;
extern int _ACwin_width, _ACwin_height;
extern int _ACcurX, _ACcurY;
extern GdkGC *_ACgc, *_ACgc_text;
extern int cur_line_width;
extern int _ACcur_text_org;

// The palette: 256 GDK colours, the same packed as 0xRRGGBB, the colour map
// they are allocated in and the RGB colour map of indexed images.
inline constexpr int AC_NUM_COLOURS = 256;
inline constexpr int AC_NUM_GRAPH_COLOURS = 72;
extern GdkColor _ACcolours[AC_NUM_COLOURS];
extern std::uint32_t palcolour[AC_NUM_COLOURS];
extern GdkColormap *_ACcolormap;
extern GdkRgbCmap *_ACrgb_cmap;
extern GdkColor _ACgraphcolours[AC_NUM_GRAPH_COLOURS];

using ac_configure_cb = gboolean (*)(GtkWidget *, GdkEventConfigure *, gpointer);
using ac_expose_cb = gboolean (*)(GtkWidget *, GdkEventExpose *, gpointer);
using ac_button_cb = gint (*)(GtkWidget *, GdkEventButton *, gpointer);
// Pointer-motion call-backs: layer x, layer y and the registered data.
using ac_show_cb = void (*)(int x, int y, void *data);

// ---- Windows and targets.

// Screen size and default font; 0.
int ACopen();
// A top-level window of default size (xr - xl + 1) x (yu - yl + 1) holding a
// new drawing area; not shown.  add_menu and move are not used.  Both
// window and on_screen are null when no window could be made.
WIN_ID ACopen_win(int xl, int yl, int xr, int yu, void *add_menu, ac_configure_cb configure,
                  ac_expose_cb expose, ac_button_cb button, void *move, gpointer data);
// A drawing area with its events connected; null when none can be made.
GtkWidget *ACopen_drawing_area(ac_configure_cb configure, ac_expose_cb expose, ac_button_cb button,
                               void *move, gpointer data);
void ACset_resizeable(const WIN_ID &w, int flag);
// Makes the backing pixmap (ACset_win) or the on-screen window
// (ACset_onscreen) of the record the current target: black, copy mode,
// solid lines of width 0.  A record without drawing area, pixmap or window
// is reported and leaves no target (drawing does nothing until the next
// target is set); -1 then, else 0.
int ACset_win(const WIN_ID &w);
int ACset_onscreen(const WIN_ID &w);
void ACunset_win();
void ACrepaint_win(const WIN_ID &w);
void ACrepaint_rect(const WIN_ID &w, int x, int y, int width, int height);
// Keeps the record's backing pixmap at the size of its drawing area
// `widget` (width x height), for a configure handler: a pixmap of another
// size is dropped and a new one made.
void fit_backing_pixmap(WIN_ID &w, GtkWidget *widget, int width, int height);
// Copies the exposed rectangle of a backing pixmap onto its drawing area,
// for an expose handler.
void expose_from_pixmap(GtkWidget *widget, GdkPixmap *pixmap, const GdkRectangle &area);

// ---- Pen and shapes.

void ACmove_to(int x, int y);
void ACmove_by(int x, int y);
void ACline_to(int x, int y);
void ACline_by(int x, int y);
void ACrect_to(int x, int y);
void ACrect_by(int x, int y);
void ACfilledrect_to(int x, int y);
void ACfilledrect_by(int x, int y);
void ACcircle(int r);
void ACdot();
void ACplotcurs(int x, int y);
void ACposcurs(int row, int col);
// 0 copy, 1 or, 3 exclusive-or, 8 not-and, 9 invert.
void ACsetdrawmode(int mode);
void ACsetlinewidth(int width);
void ACdotted();
void ACsolid();
void ACdashdot();
// Lines, shapes and points (not text) stay inside the rectangle with
// corners (xl, yl) and (xr, yu), both included, until ACclipoff or the next
// target is set.  ACclipin is the same.
void ACclip(int xl, int yl, int xr, int yu);
void ACclipin(int xl, int yl, int xr, int yu);
void ACclipoff();
void ACflush();
// Reports a call that this program does not offer.
void AC_NYI(const char *name);

// ---- Colours and palette.

void ACpencolour(int c);
void ACpen1(int c);
void ACtextcol(int fg, int bg);
void ACgraphcolour(int c, int bg, int bold, int reverse);
int ACsetgraphcolours();
int PALsetcol(int c, int r, int g, int b);
int PALsetblock(int first, int num, const std::uint8_t *rgb);
int PALgetcol(int c, int *r, int *g, int *b);
GdkRgbCmap *ACget_rgb_cmap();

// ---- Text.

void ACtextorg(int org);
void ACputs(const char *text);
// The text turned a quarter counter-clockwise (it reads upwards), placed
// by the text origin along the turned text; the pen moves up by its length.
void ACputsR(const char *text);
void ACputchar(int c);
void ACprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int ACtext_len(const char *text);
int ACget_text_width(GtkWidget *widget, const char *text);
// The pixel height of the text laid out in the widget's font.
int ACget_text_height(GtkWidget *widget, const char *text);
PangoAttrList *ACBold();
PangoAttrList *ACNormal();

// ---- Rubber band and pointer call-backs.

// Starts a drag figure on the record's drawing area: 0 none, 1 rectangle,
// 2 line, 3 cross-hair, 4 circles, 5 rectangle with diagonals; 0, or -1
// (reported, nothing changed) for another kind.
int ACsetdrag(int form, const WIN_ID &w, int x1, int y1, int x2, int y2);
void ACdrag_notify_close(GtkWidget *widget);
gboolean ACmovedrag(GtkWidget *widget, GdkEventMotion *event, gpointer data);
void ACtoggledrag(int x, int y);
// Registers show and hide for the record's drawing area (both null: removes
// them); 0, or -1.
int ACregister_usershow(const WIN_ID &w, void *data, ac_show_cb show, ac_show_cb hide);

// Pushes the first mouse-region table at start-up (regions.h).
int ms_newreg();
