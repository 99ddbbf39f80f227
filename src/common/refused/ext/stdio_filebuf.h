// Stands before the library's <ext/stdio_filebuf.h> for the sources of
// src/ (see common/refused_calls.h): a stream on a descriptor is made
// through common/user_file.h, never by the library's stdio_filebuf.
#include_next <ext/stdio_filebuf.h>
#pragma GCC poison stdio_filebuf
