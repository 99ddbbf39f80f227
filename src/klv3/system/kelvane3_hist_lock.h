#pragma once
// Scoped holds of the pthread mutexes of the channel records.  The lock of
// a channel's Histogram record: the receive threads read the geometry and
// the software look-up tables under it while counting.

#include "klv3/system/kelvane3.h"

#include <pthread.h>

namespace klv3 {

// Holds `m` from construction to destruction.
class MutexLock {
  public:
    explicit MutexLock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexLock() { pthread_mutex_unlock(&m_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

  private:
    pthread_mutex_t &m_;
};

class HistogramLock : public MutexLock {
  public:
    explicit HistogramLock(Histogram &h) : MutexLock(h.mutex) {}
};

} // namespace klv3
