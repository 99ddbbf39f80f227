#pragma once
// Continuous update's switch: whether it runs, how it rescales, and the
// statistics of its run.  The views' menus and the commands switch it; the
// main loop (views/main_loop.h) runs its passes.

// Rescale modes.
enum { RT_JUMP = 1, RT_NONE = 2, RT_AUTO = 3 };

extern int enb_rt;
extern int rescale_type;
extern double col_seconds;
extern int realtime_count;

void dis_rt(int rs_type, double seconds);
void dis_rt_start();
// Switches continuous update off and prints the statistics of the run.
void dis_rt_stop();

// For the main loop: the run's statistics begun afresh; whether continuous
// update started since the last call; the starts so far (a pass during
// which it started afresh is not counted in the new run).
void reset_update_statistics();
bool update_started();
int update_starts();
