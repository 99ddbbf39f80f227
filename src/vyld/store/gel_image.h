#pragma once
// TIFF images and gel files (TIFF files of gel scanners, whose 16-bit
// samples are square-root encoded or linear, with a pixel scale in private
// tags) as images, read one scan line at a time through libtiff.
//
// GUI thread only.

#include "vyld/store/image.h"

struct MainWin;

// The private tags of gel files.
enum : unsigned {
    GEL_TAG_FILETAG = 33445,    // 2: square-root encoded samples, else linear
    GEL_TAG_SCALEPIXEL = 33446, // rational
    GEL_TAG_COLORTABLE = 33447,
    GEL_TAG_LABNAME = 33448,
    GEL_TAG_SAMPLEINFO = 33449,
    GEL_TAG_PREPDATE = 33450,
    GEL_TAG_PREPTIME = 33451,
    GEL_TAG_FILEUNITS = 33452,
};

// Makes the gel tags known to libtiff (once per process; later calls do
// nothing).  Readers and writers of gel files call it before TIFFOpen.
void gel_register_tags();

// File menu entries: 1 when cancelled, else the image number.
int file_gel(MainWin *mwp);
int file_tiff(MainWin *mwp);

// Opens a TIFF or gel file; the image number or -1.  `type` is not used.
int gel_defimg(const char *name, int type);
DLong *gel_getint(IMAGE *img, Coord x, Coord y, Coord num);
// Converts the first `pixels` pixels of a scan line into integers.
void gel_to_int(const unsigned char *buffer, DLong *intbuf, int pixels, int type, int bits, int md,
                double scaling, int samples);
int gel_update(IMAGE *img);
int gel_discard(IMAGE *img);
