#pragma once
// The lock of a channel's Histogram record: the receive threads read the
// geometry and the software look-up tables under it while counting.

#include "klv3/kelvane3.h"

#include <pthread.h>

namespace klv3 {

class HistogramLock {
  public:
    explicit HistogramLock(Histogram &h) : m_(h.mutex) { pthread_mutex_lock(&m_); }
    ~HistogramLock() { pthread_mutex_unlock(&m_); }
    HistogramLock(const HistogramLock &) = delete;
    HistogramLock &operator=(const HistogramLock &) = delete;

  private:
    pthread_mutex_t &m_;
};

} // namespace klv3
