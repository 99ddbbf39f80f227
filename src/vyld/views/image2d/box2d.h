#pragma once
// The 2D box mode (a point, line or rectangle taken from the mouse on the
// addressed view, the right button leaving it) and the commands built on
// it: sections, integrals, centroids and cut rectangles of the shown
// image, their graph pop-ups, the measurements of a spot, a flood field
// or a distance, and outlines of where children were taken.

struct MainWin;
struct _image;

// 1 while sections of a run are appended.
extern int section_append;

// Runs the box mode on cur_win with the rubber band `drag_type` (0 none,
// 1 rectangle, 2 line, 4 circles ...): 0 with the image coordinates of
// the press and of the release, 1 when left with the right button (or
// when no mode can be set up).
int get_box(int drag_type, int *x1, int *y1, int *x2, int *y2);

int start_sections(MainWin *mwp);
int start_cutrect(MainWin *mwp, int rect_replace);
// dir 1 sums along x, 0 along y; box_type 0 dragged, 1 dragged and
// widened along the result, 2 the whole image.
int integrate2d(MainWin *mwp, int dir, int box_type);

int new_sect(MainWin *mwp);
int app_sect(MainWin *mwp);
int pop_x_sect(MainWin *mwp);
int pop_y_sect(MainWin *mwp);
int pop_wrt_x(MainWin *mwp);
int pop_wrt_y(MainWin *mwp);
int int_by_form(MainWin *mwp);
int centroid_by_form(MainWin *mwp);
int replace_rect(MainWin *mwp);
int another_rect(MainWin *mwp);
int replace_man_rect(MainWin *mwp);
int another_man_rect(MainWin *mwp);

// ---- Measurements and outlines.

int anal_peak(MainWin *mwp, _image *img, int x1, int y1, int x2, int y2);
int anal_flat(MainWin *mwp, _image *img, int x1, int y1, int x2, int y2);
int meas_dist(MainWin *mwp, _image *img, int x1, int y1, int x2, int y2);
int anal_peak_area(MainWin *mwp);
int anal_peak_img(MainWin *mwp);
int anal_peak_mode(MainWin *mwp);
int anal_flat_area(MainWin *mwp);
int anal_flat_img(MainWin *mwp);
int anal_flat_mode(MainWin *mwp);
int anal_dist_once(MainWin *mwp);
int anal_dist_mode(MainWin *mwp);
int show_int_wrtx(MainWin *mwp);
int show_int_wrty(MainWin *mwp);
int show_cutrect(MainWin *mwp);
int show_sec_vert(MainWin *mwp);
int show_sec_hoz(MainWin *mwp);

// ---- Markers and Clear.

// Places a new marker of the type by the mouse; 0 after the mode, -1 when
// the table is full (or no mode can be set up).
int marker_start(MainWin *mwp, int type);
int marker_add_rect(MainWin *mwp);
int marker_add_line(MainWin *mwp);
int marker_add_circle(MainWin *mwp);
int marker_add_bomb(MainWin *mwp);
int marker_move(MainWin *mwp);
int marker_test(MainWin *mwp);
int marker_show(MainWin *mwp);
int marker_hide(MainWin *mwp);
int marker_del(MainWin *mwp);
int marker_del_all(MainWin *mwp);
// Asks the shown image's source to start collecting afresh.
int clear_this(MainWin *mwp);

// ---- Sector integration.

int sect_int_by_form(MainWin *mwp);
// Runs the sector form; 1 when cancelled or the centre drag was left,
// else the graph pop-up's result (0 without it).
int sect_integrate_form(_image *img, int (*get_box)(int, int *, int *, int *, int *), MainWin *mwp);
// Makes or replaces the mask (child 15) and the radial profile (child 14)
// about (xc, yc) over the sector start_ang..stop_ang (equal: the whole
// circle); 0, 1 when out of memory (the images keep their blocks) or -1.
int sect_integrate(_image *img, int xc, int yc, int start_ang, int stop_ang, int replace);
int sect_create_mask(_image *mask);
int sect_reintegrate(_image *integral);
