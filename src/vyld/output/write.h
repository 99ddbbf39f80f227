#pragma once
// Writing images to files: the "Write Images" dialog and its writers (raw
// 32-bit integers, ASCII in three layouts, det, 8-bit TIFF and 16-bit
// GEL), locally or, for raw, ASCII and det files, by FTP.  The writers
// take the output path from `outname` (write_state.h).
//
// GUI thread only.

#include <gtk/gtk.h>

struct MainWin;
struct FTP;
// One curve of a list: an image's row (-1: every row) and how it is plotted.
struct Vector {
    int inum;
    int row;
    signed char plot_type;
    char plot_options;
};
struct tiff;
using TIFF = tiff;

// Runs the dialog for the list (ended by image number -1) and the region
// (all -1: none) and writes one file per image.  0 when every file was
// written; 1 cancelled, refused list or region, or too long a name; 1000
// when an overwrite was declined; else the first failing writer's result.
int write_image(Vector *clist, int x1, int y1, int x2, int y2, MainWin *mwp);
// "WRITE IMAGES" / "WRITE ANY IMAGE": 1 when no image was picked.
int write_funcs(MainWin *mwp);
int build_radio_buttons(GtkWidget *container, const char *label, int n, const char *const *strings,
                        GtkWidget **buttons);
// -1 when the file exists and the user declined to overwrite it, else 0.
int check_exists(const char *name, MainWin *mwp);

// Raw 32-bit integers: 0, or -1.
int output_long(int inum, int x1, int y1, int x2, int y2, int use_ftp);
// ASCII, options 0 Plain, 1 Excel, 2 Labelled: 0, 1 on failure, -1 when the
// image is gone or FTP failed.
int output_ascii(int inum, int x1, int y1, int x2, int y2, int use_ftp, int options);
// The failure exit of an FTP transfer: prints the error, resets the
// library's error, closes the connection; -1.
int ftperror(FTP *ftp);

// det file (as float, or by the image's type): 0, 1 local failure, -1 FTP
// failure or image gone.
int write_det(int inum, const char *name, int x1, int y1, int x2, int y2, int use_ftp,
              const char *host, const char *user, const char *passwd, const char *rdir,
              int as_float);
// 8-bit TIFF after the range form: 0, 1 cancelled or failed, -1 cannot
// open, too wide or image gone.
int write_tiff(int inum, const char *name, int x1, int y1, int x2, int y2);
// 16-bit GEL: 0, 1 failure, -1 image gone.
int write_gel(int inum, const char *name, int x1, int y1, int x2, int y2);
// The tags of the two TIFF kinds; 0.
int setup_tiff(TIFF *tif, int width, int height, const char *title, int add_col, int pal,
               int invert_pal);
int setup_gel(TIFF *tif, int width, int height, const char *title, int colortabmax, int x1, int y1,
              int x2, int y2);
