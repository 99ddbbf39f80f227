#pragma once
// Server-side module constructors and utilities: command handlers make their
// result modules through these calls, which report to the calling session.
//
// `data_float` chooses the data type: 0 unsigned 32-bit (type 1), 2 double
// (type 4), any other value float (type 3).  Existing modules are accepted by
// the size rule of every constructor: a dimension n > 0 must match exactly,
// n < 0 accepts at least |n|, 0 accepts any size.  A module created here is
// linked a second time, so this process keeps it mapped until it ends.

#include "datamod/mod_header.h"

// The data-type code of a `data_float` selector.
int app_data_type(int data_float);

// The 2D module `name`, existing or made; `*mod_head` (or a local handle
// when null) keeps one link for the caller.  Null after an error line.
MOD_IMAGE *app_mkmod_head(int cn, const char *name, int num_x, int num_y, const char *x_lab,
                          const char *y_lab, int data_float, mh_com **mod_head);
// The 3D module `name` with optional row labels (null-terminated array or null).
MOD_IMAGE3D *app_mkmod3d(int cn, const char *name, int num_x, int num_y, int num_t,
                         const char *x_lab, const char *y_lab, const char *t_lab,
                         const char *const *labels, int data_float, mh_com **mod_head);
// Make sure a matching module exists; no link is kept for the caller.  0 or -1.
int mkmod_head(int cn, const char *name, int num_x, int num_y, const char *x_lab, const char *y_lab,
               int data_float);
int mkmod_head3d(int cn, const char *name, int num_x, int num_y, int num_t, const char *x_lab,
                 const char *y_lab, const char *t_lab, int data_float);
// A module without header of `size` 32-bit words (an existing one is accepted
// unchecked).  0 or -1.
int mkmod_nohead(int cn, const char *name, int size);

// Zeroes the data of a headed module.
void clear_mod(void *mod);
// (A command that clears a large module asks its stop as the clear goes:
// clear_mod_unless_asked_to_end, datamod/mod_header.h.)
// Multiplies every element of a headed module by `scaling`.  Integer results
// are truncated toward zero and held at the limits of the element type.
// Modules of the detector-word types (32, 33) and of unknown types are left
// unchanged.
void scale_mod(void *mod, double scaling);
// Changes the shape of a headed module within its object.  0 or -1.
int app_mod_resize(int cn, void *mod, int num_x, int num_y, int num_t);
