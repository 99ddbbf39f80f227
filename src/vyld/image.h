#pragma once
// The image store as the rest of vyld sees it: image records with their
// per-source operations, found by image number.  Until the store lands
// this is its stand-in: the table is empty.

#include <string>

inline constexpr int VY_MAX_IMAGES = 2400;

struct _image;
using IMAGE = _image;

struct _image {
    int inum = -1;
    int data_type = 1; // 3 and 4 are floating point
    std::string title;
    int tf = 0;        // time frame this image carries
    int tf_first = -1; // image number of the first time frame of its chain
    int tf_next = -1;  // image number of the next time frame, -1 at the last
    // Operations of the image's source; each may be null.
    int (*update)(IMAGE *) = nullptr;
    int (*recalculate)(IMAGE *) = nullptr;
    int (*recollect)(IMAGE *) = nullptr;
    int (*stop_collect)(IMAGE *) = nullptr;
};

// The image numbered inum, or null when there is none (or inum is out of range).
IMAGE *get_image(int inum);
// Maximum and minimum of one row (row -1: the whole image); -1 when they
// cannot be read.
int img_imaxmin(IMAGE *img, int row, int *max, int *min);
int img_fmaxmin(IMAGE *img, int row, float *max, float *min);
