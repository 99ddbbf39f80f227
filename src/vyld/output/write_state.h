#pragma once
// What the Write Images dialog, its writers and its numbering controls
// share: the output path, the remembered FTP account, the numbering
// request and the widgets of the open dialog.
//
// GUI thread only.

#include "vyld/output/file_index.h"

#include <gtk/gtk.h>

inline constexpr int WRITE_PATH_MAX = 4096;

// The path of the file being written.
extern char outname[WRITE_PATH_MAX + 1];
// The output directory in use (on the server with FTP).
extern char cur_dir[WRITE_PATH_MAX + 2];
// The FTP account of the last write by FTP: at most 12, 6 and 16 characters.
extern char ftp_host[13], ftp_user[7], ftp_passwd[17];
// Set after every successful FTP login of a writer.
extern int password_ok;
extern FileIndexOptions fi_opts;

// The widgets of the open dialog; all null while none is open.
struct write_widgets {
    GtkWidget *dialog = nullptr;
    GtkWidget *file_type[6] = {};
    GtkWidget *ascii_type[3] = {};
    GtkWidget *region[3] = {};    // "Whole Image", "Row 0 Only", "User"
    GtkWidget *reg_entry[4] = {}; // Left, Right, Top, Bottom
    GtkWidget *use_ftp = nullptr, *ftp_frame = nullptr;
    GtkWidget *host = nullptr, *user = nullptr, *passwd = nullptr;
    GtkWidget *dir_combo = nullptr, *dir_entry = nullptr;
    GtkWidget *numbering[3] = {}; // None, Next, Current
    GtkWidget *prefix_label = nullptr, *prefix_field = nullptr;
    GtkWidget *seq_label = nullptr, *seq_field = nullptr;
    GtkWidget *setup_button = nullptr;
    GtkWidget *name_label = nullptr, *name_field = nullptr;
};
extern write_widgets ww;

// ---- What every writer does around its reads.

#include "vyld/forms/pick_list.h"
#include "vyld/frame/program.h"
#include "vyld/store/image.h"

#include <utility>

// A region of an image: x1 -1 means the whole image, otherwise the corners
// are put in order (the region is not clipped).
struct write_region {
    int x1, y1, x2, y2;
    int width() const { return x2 - x1 + 1; }
    int height() const { return y2 - y1 + 1; }
};
inline write_region order_region(const IMAGE *img, int x1, int y1, int x2, int y2) {
    if (x1 == -1) return {0, 0, img->num_x - 1, img->num_y - 1};
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    return {x1, y1, x2, y2};
}

// Calls the image's update; false (after the message) when the image is
// gone or its update fails.
inline bool refresh_for_write(IMAGE *img) {
    if (img) return img_refresh(img) >= 0;
    dialog_box(nullptr, "OK", nullptr, nullptr, nullptr, "Image is no longer available");
    return false;
}

// The image is the first entry of img_used, and read windows are of the
// full size, while a writer reads it.
struct image_in_use {
    explicit image_in_use(IMAGE *img) {
        img_used[0] = img;
        img_used[1] = img_used[2] = nullptr;
        glob_maxbuff = max_img_buffer;
    }
    ~image_in_use() { img_used[0] = nullptr; }
    image_in_use(const image_in_use &) = delete;
    image_in_use &operator=(const image_in_use &) = delete;
};
