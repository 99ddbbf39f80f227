#pragma once
// Disk files shown as images: raw files of 32-bit integers and ASCII tables
// of numbers, what the file sources share (the File menu entries, the
// recognition of a file already open, the choice of 1D or 2D display, the
// size picker, byte order) and the reads of whole buffers.
//
// GUI thread only.

#include "vyld/store/image.h"

#include <cstdint>

struct MainWin;

// File menu entries: 1 when cancelled, else the image number (file_ascii: 0).
int file_long(MainWin *mwp);
int file_ascii(MainWin *mwp);

// Shows the image: a graph for one row or num_d 1 (low 16 bits), else 2D.
int display_file(int inum, int num_d);
// The size picker: 0 with a size (ys -1: as many rows as the file holds),
// 1 when abandoned.
int get_size(int *xs, int *ys);

// A raw file of 32-bit integers (type 1); ny < 0: as many rows as it holds.
int file_defimg(MainWin *mwp, const char *name, int type, int nx, int ny);
// An ASCII file: reclen -1 asks how to read a single column, 0 keeps one
// row per column, a positive value is the row length.
int asc_defimg(const char *name, int reclen);

IMAGE *search_for_file(const char *name, int type, int tf);
int save_file_details(const char *name, IMAGE *img);
int delete_file_details(IMAGE *img);
// Reads until n bytes arrived or the file ended; the bytes read, or the
// negative error number.
int read_wrapped(int fd, void *buffer, int n);

std::uint32_t vy_swab_val(std::uint32_t word);
int vy_bswap(const void *src, void *dst, int count);
int vy_bswap16(const void *src, void *dst, int count);
