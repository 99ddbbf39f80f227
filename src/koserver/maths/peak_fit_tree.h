/*
 * Exposes the table of peak-fit commands and the handlers its rows call, each of which takes the
 * qualifier bits first and returns an int.
 */
#pragma once
// The `peak-fit` command tree of ko.server and its handlers.

#include "lang/parse_tree.h"

extern PARSE_TREE peak_fit_tree[];

int peak_fit_module(int quals, int cn, const char *source, const char *result, int first_row,
                    int last_row);
int peak_fit_unified(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2, int t2,
                     const char *result);
int peak_fit_set_debug(int quals, int cn, int level);
int peak_fit_set_max_threads(int quals, int cn, int threads);
