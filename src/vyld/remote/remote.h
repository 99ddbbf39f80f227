#pragma once
// Remote images: images of the store whose data live in another command
// server as one of its unified handles.  The shape comes from the server's
// "unif-get-*" commands; every read of pixels becomes a "read" command on
// the server whose values arrive over the reverse data port, a block of
// rows (or a widened band of columns) at a time.  The images can be
// cleared, stopped and started on the server.
//
// Single-threaded: the GUI thread only; each read blocks until the server
// has sent the data and its reply.

#include "vyld/store/image.h"

struct MainWin;

inline constexpr int VY_MAX_REMOTE_SYS = 100;

// Conversion of integer values to float.
enum BRXSpecialI2F { QzsOff = 0, QzsUnsigned14 = 1, QzsSigned14 = 2 };

// One (server, handle) pair that has images.
struct RemoteSysDesc {
    int valid = 0;
    int client = 0;
    int handle = 0;
};
extern RemoteSysDesc remote[VY_MAX_REMOTE_SYS];

// Opens the handle's images: one per frame (chained), or one 1D image of
// every frame for a one-row source.  aspect_type 0: 1.0, 1: ny/nx, 2:
// free; max_tf > 0 limits the frames.  The first image's number, or -1.
int remote_open_image(int client, int handle, int aspect_type, const char *title_start,
                      const char *title_short, int max_tf, BRXSpecialI2F special);
IMAGE *search_remote_image(int tf, int client, int handle);

DLong *remote_getint(IMAGE *img, Coord x, Coord y, Coord num);
DFloat *remote_getfloat(IMAGE *img, Coord x, Coord y, Coord num);
// num values from (x, y) as the server transferred them, or null.
std::uint32_t *remote_get_native(IMAGE *img, Coord x, Coord y, Coord num);
int remote_free(IMAGE *img);
int remote_img_disable(IMAGE *img);
int stp_clrone_str(IMAGE *img);

// The Remote menu's acquisition entries, on every remote system.
int remote_stp_clr0_str(MainWin *mwp);
int remote_stp_clra_str(MainWin *mwp);
int remote_clear_tf0(MainWin *mwp);
int remote_clear_all(MainWin *mwp);
int remote_enab(MainWin *mwp);
int remote_disb(MainWin *mwp);
