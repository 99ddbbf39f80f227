#pragma once
// In-memory images: a block of elements the program computed itself
// (derived images, test images, images of other servers), owned by the
// image from mal_create on and released when the image is discarded.  The
// block must come from sfmalloc.

#include "vyld/store/image.h"

// A new in-memory image over the block (nx x ny elements of data_type: 1
// 32-bit int, 2 16-bit int, 3 float, 4 double); null when no image can be
// made, the block then still being the caller's.
IMAGE *mal_create(int nx, int ny, int data_type, int disp_type, void *data_ptr, const char *title,
                  double aspect);
DLong *mal_getint(IMAGE *img, Coord x, Coord y, Coord num);
DFloat *mal_getfloat(IMAGE *img, Coord x, Coord y, Coord num);
int mal_update(IMAGE *img);
int mal_free(IMAGE *img);
// Appends one row of num elements of the image's own type (1 or 3); 0, or
// 1 when refused or out of memory (the image is then unchanged).
int mal_addrow(IMAGE *img, int num, const void *ptr);

// Puts a new block of the given element count into an in-memory image:
// the new block is allocated first, so that on failure (1) the image keeps
// its block and values; 0 after the old block was released.
int mal_replace_block(IMAGE *img, int elements, int element_size);

// The integer of a float element under the image's float-to-integer
// mapping, limited to the 32-bit range (NaN gives 0).
DLong mal_float_to_int(const IMAGE *img, double v);
