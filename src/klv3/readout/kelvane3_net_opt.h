#pragma once
// Where the library's receive threads run: the CPU set of each card's
// scope-data thread and of each channel's histogramming thread, kept in the
// path records.  An empty set means no choice (the scheduler's default).
// Each call refuses a path outside 0..33 or not open with -2 before it
// touches the table.

#include <sched.h>

// Stores the set of a card's scope-data thread (taken when that thread next
// starts).  0; -2 bad path, -3 bad card, -4 unresolved card path, -1 no set.
int klv3_scope_cpu_set(int path, int card, const cpu_set_t *set);
// Stores the set of one system channel's histogramming thread (chan -1:
// every channel 0 .. max_num_chan - 1, the last result returned) and, on a
// farm-mode system, applies a non-empty set to the running thread at once.
int klv3_hist_cpu_set(int path, int chan, const cpu_set_t *set);
// Applies the stored sets again (after the threads were restarted).
int klv3_hist_cpu_set_update(int path, int chan);
