#pragma once
// Data modules as images: a 2D module is one image, a 3D module a chain of
// frame images.  The images read the mapped module itself, so every read
// sees what the module's writer has put there; each read checks the
// module's current shape first, so a module reshaped or truncated by its
// writer is never read outside its data, and copies the elements into the
// image's window under the shared-memory guard (datamod/access.h), so a
// module truncated during the read is a refused read, never a fault.  No
// pointer into the mapping is handed out, and headers and labels are read
// as copies.

#include "datamod/mod_header.h"
#include "datamod/module_ref.h"
#include "vyld/store/image.h"

#include <cstddef>
#include <functional>
#include <vector>

struct MainWin;

// Links the module and makes (or refreshes) its image(s); the image number
// (frame 0's for a 3D module), or -1 after a message.  `headed` is not used.
int mod_defimg(const char *name, int headed, int disp_order);
// The 3D part of mod_defimg: takes over the link `mod_head` (released on
// failure).
int mod_defimg3d(const char *name, ko::datamod::ModuleRef mod, mh_com *mod_head, int disp_order);
// The frame image tf of the module shown in this order, or null.
IMAGE *search_mod_img3d(ko::datamod::ModuleRef mod, int disp_order, int tf);
// True for the image of a module of unsigned 32-bit words (data type 1),
// whose words above the signed range the integer read gives as the largest
// it holds; its double read gives them whole.
bool mod_unsigned_words(const IMAGE *img);
// Where img_read_words puts an unsigned module's words, kept from one call
// to the next by a caller that reads many runs.
struct WordBuffers {
    std::vector<double> values;
    std::vector<DLong> words;
};
// The 32-bit words of the run of num elements from (x, y) as the integer
// read gives them, but an unsigned module's words whole (read as doubles
// into `kept`): words to show bits of or to write as raw longs.  Null
// when the read fails.
const DLong *img_read_words(IMAGE *img, Coord x, Coord y, Coord num, WordBuffers &kept);
// Fills x_pos, y_pos and t_pos from the image's display order.
void mod_index_position(IMAGE *img);

DLong *mod23d_xy_getint(IMAGE *img, Coord x, Coord y, Coord num);
DFloat *mod23d_xy_getfloat(IMAGE *img, Coord x, Coord y, Coord num);
DLong *mod23d_nxy_getint(IMAGE *img, Coord x, Coord y, Coord num);
DFloat *mod23d_nxy_getfloat(IMAGE *img, Coord x, Coord y, Coord num);
// Rows y .. y + rows - 1 of the image, elements x .. x + num - 1 of each,
// as getintusr gives them (but an unsigned module's words through the
// image's scaling, as a 2D view draws them: word x float2i_m + float2i_c,
// 1 and 0 as the module was opened), in any display order, all read under one guard
// without a copy of the module: handed up to `group` at a time to
// visit(row, count, r), where row[0 .. count) are rows r .. r + count - 1
// (r counts from 0).  A row points into the module itself when its
// elements are the image's own 32-bit integers, else into `buf`
// (converted), and is good only during the call.  A module cut meanwhile
// reads as zeros until the guard ends, and the visit is then refused:
// false after the getter's message, and what was visited is not the
// module's.
using IntRowVisit = std::function<void(const DLong *const *row, Coord count, Coord r)>;
bool mod23d_visit_int_rows(IMAGE *img, Coord x, Coord y, Coord num, Coord rows, Coord group,
                           std::vector<DLong> &buf, const IntRowVisit &visit);
// The module's bytes under the image rectangle of rows y .. y + rows - 1,
// elements x .. x + num - 1 of each, in any display order: each run of
// them that lies contiguous in the module handed to visit(run, length), in
// the same order every time, under one guard and without a copy (the
// bytes are good only during the call).  What a cheap look at whether the
// rectangle's values changed digests.  False, quietly, when the rectangle
// does not lie in the module now or its data type changed (a read says
// why), and after the getter's message when the module was cut during the
// visit (what was visited is then not the module's).
using ByteRunVisit = std::function<void(const std::byte *run, std::size_t length)>;
bool mod23d_visit_rect_bytes(IMAGE *img, Coord x, Coord y, Coord num, Coord rows,
                             const ByteRunVisit &visit);
// The run as doubles, in any display order: doubles whole.
int mod23d_getdouble(IMAGE *img, Coord x, Coord y, Coord num, double *out);
// Brings the image's size and labels up to date with its module.  A module
// that no longer holds its header or data whole is refused (-1), said once
// on the standard output while the fault lasts; when the module's name
// names a new object of the same shape, the image shows that one from now
// on (of another shape: said once, with how to open it again).
int mod_update(IMAGE *img);
// Why the module image's last update was refused, or null.
const char *mod_fault(const IMAGE *img);
int mod_discard(IMAGE *img);
char *mod_getlabel(IMAGE *img, Coord row);

// The data-module menu: modules picked from /dev/shm (shown when the
// chooser asks for it), a numbered series asked for by a form, and fixed
// sets of modules.
int select_data_modules(MainWin *mwp);
int mod_several(MainWin *mwp);
int mod_tovik(int num);
int mod_tovik8(MainWin *mwp);
int mod_tovik16(MainWin *mwp);
