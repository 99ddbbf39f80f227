// In-memory images: reads straight from the block when its type matches
// the request, and through exact-length windows otherwise.

#include "vyld/store/mem_image.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Bytes per element of an image data type; 0 marks a type that in-memory images do not hold.
int element_size(int data_type) {
    switch (data_type) {
    case 1:
    case 3:
        return 4;
    case 2:
        return 2;
    case 4:
        return 8;
    default:
        return 0;
    }
}

// The linear offset of a run of num elements from (x, y), or -1 (after a
// message) when the run does not lie inside the image.
int run_offset(const IMAGE *img, Coord x, Coord y, Coord num) {
    // Worked out in 64 bits, since 50000 x 50000 elements already exceed a 32-bit int.
    const std::int64_t a = std::int64_t{img->num_x} * img->num_y;
    const std::int64_t off = x + std::int64_t{img->num_x} * y;
    // x is not held against num_x, so a run may go on into the next rows. In a 10 x 5 image, 4
    // elements from (8,2) start at offset 28 and take the last two of row 2 and the first two of
    // row 3.
    if (num < 1 || x < 0 || y < 0 || off + num > a) {
        std::fprintf(stderr, "Read of %d elements at (%d,%d) is outside image %d\n", num, x, y,
                     img->inum);
        return -1;
    }
    return static_cast<int>(off);
}

// The image types that mal_getfloat and mal_update accept; mal_getint and mal_free take
// IMG_TYPE_MALLOC alone.
bool holds_block(const IMAGE *img) {
    return img->image_type == IMG_TYPE_MALLOC || img->image_type == IMG_TYPE_MODULE ||
           img->image_type == IMG_TYPE_MODULE3D;
}

} // namespace

// Negative results are kept here, unlike for the float elements in mal_getint: with factor 10 and
// offset 5, -2 gives -15.
DLong mal_float_to_int(const IMAGE *img, double v) {
    return float_to_dlong(v * img->float2i_m + img->float2i_c);
}

IMAGE *mal_create(int nx, int ny, int data_type, int disp_type, void *data_ptr, const char *title,
                  double aspect) {
    IMAGE *img = img_create();
    if (!img) return nullptr;
    img->image_type = IMG_TYPE_MALLOC;
    img->data_type = data_type;
    img->disp_type = disp_type;
    img->num_x = nx;
    img->num_y = ny;
    img->data_ptr = data_ptr;
    img_set_text(img->title, title);
    img->aspect = aspect;
    img->inc_type = 2;
    img->getintusr = img->getintsys = img->getintonb = mal_getint;
    img->getfloat = mal_getfloat;
    img->update = mal_update;
    img->discard = mal_free;
    // Elements of the block's own type are read in place, so this size counts the whole block and
    // not a window.
    if (data_type == 1) img->int_size = nx * ny;
    if (data_type == 3) img->float_size = nx * ny;
    return img;
}

// For type 1 the result points into the block itself and is good only until mal_addrow,
// mal_replace_block or mal_free releases that block. The other types are converted into the
// image's integer window.
DLong *mal_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    if (!img) return nullptr;
    if (img->image_type != IMG_TYPE_MALLOC) {
        std::fprintf(stderr, "Wrong image type, expected malloced");
        return nullptr;
    }
    if (!img->data_ptr) return nullptr;
    const int off = run_offset(img, x, y, num);
    if (off < 0) return nullptr;
    if (img->data_type == 1) return static_cast<DLong *>(img->data_ptr) + off;
    // Refused before a window is made, which leaves type 4 as the only one to reach the default
    // case below.
    if (img->data_type < 2 || img->data_type > 4) return nullptr;
    DLong *out = nullptr;
    // Only a result of 1 asks for filling; otherwise out is returned as new_region left it. The
    // loop goes by the window's own base and size: with base 205, w[3] comes from element 208.
    if (new_region(img, off, num, num, &out) == 1) {
        DLong *w = img->int_ptr;
        const int base = img->int_base;
        for (int i = 0; i < img->int_size; ++i) {
            const int k = base + i;
            switch (img->data_type) {
            case 2:
                w[i] = static_cast<const std::int16_t *>(img->data_ptr)[k];
                break;
            case 3: {
                const double v =
                    static_cast<const float *>(img->data_ptr)[k] * img->float2i_m + img->float2i_c;
                // Floats below zero show as 0; NaN as well.
                w[i] = v > 0 ? float_to_dlong(v) : 0;
                break;
            }
            default:
                w[i] = mal_float_to_int(img, static_cast<const double *>(img->data_ptr)[k]);
                break;
            }
        }
    }
    return out;
}

// Works as mal_getint does, with type 3 as the one read in place and the float window for the
// rest.
DFloat *mal_getfloat(IMAGE *img, Coord x, Coord y, Coord num) {
    if (!img) return nullptr;
    if (!holds_block(img)) {
        std::fprintf(stderr, "Wrong image type, expected malloc or module");
        return nullptr;
    }
    if (!img->data_ptr) return nullptr;
    const int off = run_offset(img, x, y, num);
    if (off < 0) return nullptr;
    if (img->data_type == 3) return static_cast<DFloat *>(img->data_ptr) + off;
    if (img->data_type < 1 || img->data_type > 4) return nullptr;
    DFloat *out = nullptr;
    if (new_fltreg(img, off, num, num, &out) == 1) {
        DFloat *w = img->float_ptr;
        const int base = img->float_base;
        for (int i = 0; i < img->float_size; ++i) {
            const int k = base + i;
            switch (img->data_type) {
            case 1:
                // A float holds whole numbers exactly only up to 2^24, so 16777217 reads as
                // 16777216.
                w[i] = static_cast<DFloat>(static_cast<const std::int32_t *>(img->data_ptr)[k]);
                break;
            case 2:
                w[i] = static_cast<const std::int16_t *>(img->data_ptr)[k];
                break;
            default:
                w[i] = static_cast<DFloat>(static_cast<const double *>(img->data_ptr)[k]);
                break;
            }
        }
    }
    return out;
}

// Nothing is fetched here. Dropping the windows makes the next converted read go back to the
// block, so code that writes into the block must call this afterwards; reads in place see the
// change at once.
int mal_update(IMAGE *img) {
    if (!img || !holds_block(img)) {
        std::printf("MAL_UPDATE: Image is not malloced or data module, I cannot update it\n");
        return -1;
    }
    img_invalidate_windows(img);
    return 0;
}

int mal_free(IMAGE *img) {
    if (!img || img->image_type != IMG_TYPE_MALLOC) {
        std::printf("MAL_FREE: Image is not malloced, I cannot free it\n");
        return 1;
    }
    sffree(img->data_ptr);
    // The image outlives its block here, and the null pointer makes later reads return null
    // instead of using released memory.
    img->data_ptr = nullptr;
    return 0;
}

// The image's dimensions and type stay as they are, and run_offset checks reads against num_x *
// num_y, so the caller has to keep these in step with the new element count.
int mal_replace_block(IMAGE *img, int elements, int element_size) {
    if (!img || elements < 1) return 1;
    const std::int64_t bytes = std::int64_t{elements} * element_size;
    // sfmalloc is given an int, so 600,000,000 elements of 4 bytes are refused.
    if (bytes > INT32_MAX) return 1;
    void *p = sfmalloc(static_cast<int>(bytes));
    if (!p) return 1;
    std::memset(p, 0, static_cast<std::size_t>(bytes));
    sffree(img->data_ptr);
    img->data_ptr = p;
    if (img->data_type == 1) img->int_size = elements;
    if (img->data_type == 3) img->float_size = elements;
    img_invalidate_windows(img);
    return 0;
}

int mal_addrow(IMAGE *img, int num, const void *ptr) {
    if (!img || !ptr) return 1;
    if (num != img->num_x) {
        std::printf("New row must be same length as others\n");
        return 1;
    }
    if (img->data_type != 1 && img->data_type != 3) {
        std::printf("ERROR:  Cannot add row for data type %d\n", img->data_type);
        return 1;
    }
    const std::int64_t old_n = std::int64_t{img->num_x} * img->num_y;
    // A 100 x 50 image needs (5000 + 100) * 4 = 20400 bytes, and its new row starts at byte 20000.
    const std::int64_t bytes = (old_n + img->num_x) * element_size(img->data_type);
    void *p = bytes <= INT32_MAX ? sfmalloc(static_cast<int>(bytes)) : nullptr;
    if (!p) {
        std::printf("Cannot make new image\n");
        return 1;
    }
    // Both types let through above have 4-byte elements, hence the plain 4 here and in the row
    // copy.
    const std::size_t old_bytes = static_cast<std::size_t>(old_n) * 4;
    if (img->data_ptr) std::memcpy(p, img->data_ptr, old_bytes);
    // The row is copied before the old block is released, so ptr may point into the image's own
    // block, as a row returned by mal_getint can.
    std::memcpy(static_cast<char *>(p) + old_bytes, ptr, static_cast<std::size_t>(num) * 4);
    img->num_y += 1;
    sffree(img->data_ptr);
    img->data_ptr = p;
    // Relies on num_y having been raised already, so that the size includes the new row.
    if (img->data_type == 1) img->int_size = img->num_x * img->num_y;
    if (img->data_type == 3) img->float_size = img->num_x * img->num_y;
    img_invalidate_windows(img);
    return 0;
}
