#pragma once
// Hardcopy of a graph window: an HP-GL/2 plot, wrapped for a PCL printer,
// written to "plot.hp" in the working directory.  Plotter user units are
// the window's own pixel coordinates (x to the right, y upwards), scaled
// onto a fixed area of the page; the plot has the window's axes, labels,
// title, legend, curves (ordinary and logic-analyser traces) and markers.
//
// GUI thread only; one hardcopy is written at a time.

#include <string>

struct WIN1D;

// How the plot file is wrapped and printed.  The program uses the built-in
// values only.
struct HPGLOptions {
    int num_pens = 1;  // 1: curve colours 245..253 become line types
    int from_ps = 0;   // "%!" first, ESC DEL "0" last: a printer starting in PostScript
    int from_lj3 = 1;  // ESC "%1B" first, ESC "%1A!" last: in and out of HP-GL/2 on PCL
    int form_feed = 1; // a form feed before the end
    // Run on the closed file (with a blank and the file name appended)
    // when not empty; the whole command holds at most 80 characters.
    std::string lpr_command;
};
extern HPGLOptions HPGLopts;

inline constexpr const char *HPGL_FILE = "plot.hp";
// errno of the last failed opening of the plot file; 0 once it opened.
extern int hpgl_open_errno;

// Writes the whole plot: 0; 1 for a null window or a picture area too
// small; -1 when "plot.hp" cannot be opened or written, or a curve cannot
// be read: the old file then stays as it was, and `why` (when given) takes
// the line that says so, naming the file and the reason.  Values that are
// not finite are left out (the line breaks there) with one line saying how
// many.  The window's curve area is left as the screen had it; curves
// whose row lies beyond their image are removed from the window.
int hpgl_plot_1d(WIN1D *wd, std::string *why = nullptr);
// The axes, ticks, labels and title of the plot; narrows the window's
// curve area for them.  0, or 1 when there is no room.
int hpgl_axes(WIN1D *wd);

// The plot stream.  Each call returns the bytes written, or -1 while no
// plot file is open.
int HPGLstart(int x1, int y1, int x2, int y2); // -1 when the file cannot be opened
int HPGLstop();
int HPGLclip(int x1, int y1, int x2, int y2);
int HPGLpencolour(int colour);
int HPGLtextcol(int colour);
int HPGLmove_to(double x, double y);
int HPGLplotcurs(double x, double y);
int HPGLline_to(double x, double y);
int HPGLline_by(double dx, double dy);
int HPGL_LO(int origin);
int HPGLputs(const char *text);
int HPGLputsR(const char *text);
int HPGLdashdot();
int HPGLsolid();
