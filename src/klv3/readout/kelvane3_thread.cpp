// Start, cooperative stop and join of the library's receive threads.

#include "klv3/readout/kelvane3_thread.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace klv3 {

namespace {

// Runs the receive threads from two tables indexed by card path and channel, one with stop
// requests and one with the body last started. Starting arms the slot before the thread exists, so
// a request left from an earlier run cannot end the new one; stopping raises the request, joins,
// and tells from the returned pointer why the thread ended. A restart is a stop followed by a
// start with the remembered body, so calls on one slot must come from one owner at a time.
char stopped_tag;

// One slot per channel record of the table.
std::array<std::array<ThreadStop, KLV3_CHANS_PER_PATH>, KLV3_NUM_PATHS> stops;
// The body each slot was last started with (restart_channel_thread).
std::array<std::array<void *(*)(void *), KLV3_CHANS_PER_PATH>, KLV3_NUM_PATHS> bodies{};

} // namespace

// The address of a private variable serves as the mark, so neither null nor a pointer to another
// object can be taken for it.
void *const kThreadStopped = &stopped_tag;

ThreadStop::~ThreadStop() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ThreadStop::arm() {
    requested_.store(false, std::memory_order_relaxed);
    // The descriptor is kept across restarts and closed in the destructor.
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return false;
    std::uint64_t drain;
    // Takes out the wake-up of an earlier stop; the descriptor is non-blocking, so the read fails
    // and ends the loop once the counter is empty.
    while (::read(wake_fd_, &drain, sizeof drain) > 0) {
    }
    return true;
}

void ThreadStop::request() {
    // The flag reaches a thread busy with datagrams, the eventfd one asleep in poll.
    requested_.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int ThreadStop::wait_readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        if (requested()) return 0;
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // A stop wins over waiting data. The eventfd is not read here, so it stays readable until
        // the slot is armed again.
        if (p[1].revents != 0 || requested()) return 0;
        if (p[0].revents != 0) return 1;
    }
}

ThreadStop *thread_stop(const Histogram *record) {
    const auto at = reinterpret_cast<std::uintptr_t>(record);
    for (int p = 0; p < KLV3_NUM_PATHS; ++p) {
        const auto first = reinterpret_cast<std::uintptr_t>(&Klv3Sys[p].histogram[0]);
        if (at < first || at >= first + sizeof Klv3Sys[p].histogram) continue;
        const std::uintptr_t off = at - first;
        // An address inside the array but not at the start of a record has no slot.
        if (off % sizeof(Histogram) != 0) return nullptr;
        return &stops[static_cast<std::size_t>(p)][off / sizeof(Histogram)];
    }
    return nullptr;
}

int start_channel_thread(int leaf, int chan, void *(*body)(void *)) {
    if (!path_in_range(leaf) || chan < 0 || chan >= KLV3_CHANS_PER_PATH) return EINVAL;
    KLV3Path &p = Klv3Sys[leaf];
    ThreadStop &stop = stops[static_cast<std::size_t>(leaf)][static_cast<std::size_t>(chan)];
    if (!stop.arm()) return errno;
    p.histogram[chan].thread_failed = 0; // a new thread: no error of an old one
    int rc = pthread_create(&p.thread[chan], nullptr, body, &p.histogram[chan]);
    if (rc != 0) return rc;
    // Set after a successful create, since stop_channel_thread joins on the strength of this flag.
    p.thread_created[chan] = 1;
    bodies[static_cast<std::size_t>(leaf)][static_cast<std::size_t>(chan)] = body;
    return 0;
}

int restart_channel_thread(int leaf, int chan) {
    if (!path_in_range(leaf) || chan < 0 || chan >= KLV3_CHANS_PER_PATH) return EINVAL;
    void *(*body)(void *) = bodies[static_cast<std::size_t>(leaf)][static_cast<std::size_t>(chan)];
    if (body == nullptr) return EINVAL;
    // Results 0 and 1 both mean the old thread is joined, so its slot can be armed again.
    if (const int rc = stop_channel_thread(leaf, chan); rc > 1) return rc;
    return start_channel_thread(leaf, chan, body);
}

int stop_channel_thread(int leaf, int chan) {
    if (!path_in_range(leaf) || chan < 0 || chan >= KLV3_CHANS_PER_PATH) return EINVAL;
    KLV3Path &p = Klv3Sys[leaf];
    if (!p.thread_created[chan]) return 0;
    ThreadStop &stop = stops[static_cast<std::size_t>(leaf)][static_cast<std::size_t>(chan)];
    stop.request();
    void *result = nullptr;
    int rc = pthread_join(p.thread[chan], &result);
    p.thread_created[chan] = 0;
    if (rc != 0) return rc;
    return result == kThreadStopped ? 0 : 1;
}

int thread_card_path(const char *fn, int path, int card) {
    const KLV3Path &top = Klv3Sys[path];
    if (top.type != 1) return path;
    // A card number outside the table becomes -1 and fails the same check as a bad sub path.
    const int leaf = card >= 0 && card < KLV3_MAX_CARDS ? top.sub_path[card] : -1;
    if (!path_in_range(leaf)) {
        set_error("%s: resolved illegal sub path (path=%d)", fn, leaf);
        return -1;
    }
    return leaf;
}

} // namespace klv3
