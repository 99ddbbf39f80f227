#pragma once
// The address of an element of one of this library's modules: the readout
// threads' own way in, for filling a module in place under their guard sets
// (datamod/access.h GuardSet).  Code outside the hardware library does not
// include this header; it reads and writes modules through the guarded
// copies (datamod/module_rows.h), and its tests and benches may use it to
// look at a module they made themselves.

// The address of element (x, y, t) (t ignored on a 2D module), or null with
// the error text when the module's type is not 1 to 4, the coordinates lie
// outside the module or the element lies beyond the module's object now.
void *klv3_mod_get_ptr(void *mod, int x, int y, int t);
