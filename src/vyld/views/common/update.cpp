// Continuous update's switch and the statistics of its run.

#include "vyld/views/common/update.h"

#include "vyld/views/common/views.h"

#include <cstdio>
#include <sys/time.h>

int enb_rt = 0;
int rescale_type = RT_NONE;
double col_seconds = 0;
int realtime_count = 0;

namespace {

int first_rt = 0;
// Starts of continuous update so far: a pass during which it started
// afresh (its statistics reset) is not counted in the new run.
int rt_starts = 0;
timeval start_time{};

} // namespace

void reset_update_statistics() {
    realtime_count = 0;
    fill_pixmap1d_count = expose1d_count = fill_pixmap2d_count = expose2d_count = 0;
    gettimeofday(&start_time, nullptr);
}

bool update_started() {
    const bool started = first_rt != 0;
    first_rt = 0;
    return started;
}

int update_starts() {
    return rt_starts;
}

void dis_rt_start() {
    enb_rt = 1;
    reset_update_statistics();
    first_rt = 1;
    ++rt_starts;
    // The first pass draws every view.
    for (auto &w : win_list)
        if (w) w->rt_drawn = 0;
}

void dis_rt(int rs_type, double seconds) {
    col_seconds = seconds;
    rescale_type = rs_type;
    dis_rt_start();
}

void dis_rt_stop() {
    enb_rt = 0;
    timeval now{};
    gettimeofday(&now, nullptr);
    const double seconds = static_cast<double>(now.tv_sec - start_time.tv_sec) +
                           static_cast<double>(now.tv_usec - start_time.tv_usec) / 1e6;
    std::printf("Number of passes of update=%d\n", realtime_count);
    std::printf(".. Seconds of run         =%g\n", seconds);
    std::printf(".. Passes per sec         =%g\n", seconds > 0 ? realtime_count / seconds : 0.0);
    std::printf(".. Time per pass          =%g\n",
                realtime_count > 0 ? seconds / realtime_count : 0.0);
    std::printf(".. Number of fill_pixmap1d=%d\n", fill_pixmap1d_count);
    std::printf(".. Number of expose1d     =%d\n", expose1d_count);
    std::printf(".. Number of fill_pixmap2d=%d\n", fill_pixmap2d_count);
    std::printf(".. Number of expose2d     =%d\n", expose2d_count);
}
