#pragma once
// Elements of a 3D data module of 32-bit words that the library made (the
// software scalers, the progress module), reached by (x, y, t) through the
// checked module access: the shape is read once, every element touched is
// checked against the module as it is now, and a module another process
// has shrunk is refused with a reason instead of a fault.

#include <cstdint>
#include <memory>
#include <string>

namespace ko::datamod {
class MappingGuard;
}

namespace klv3 {

class ModuleCells {
  public:
    // `mod`: the start of a module linked by this process (may be null).
    explicit ModuleCells(const void *mod);
    ~ModuleCells();
    ModuleCells(const ModuleCells &) = delete;
    ModuleCells &operator=(const ModuleCells &) = delete;

    // Empty when the module can be used, else why not.
    const std::string &problem() const { return problem_; }
    // No module at all (made from a null pointer).
    bool missing() const { return mod_ == nullptr; }
    std::int64_t num_x() const { return nx_; }
    std::int64_t num_y() const { return ny_; }
    std::int64_t num_t() const { return nt_; }
    bool inside(std::int64_t x, std::int64_t y, std::int64_t t, std::int64_t n = 1) const;

    // `n` elements from (x, y, t) on along x.  Empty, or the reason (an
    // element outside the shape included); nothing is copied on failure.
    std::string read(std::int64_t x, std::int64_t y, std::int64_t t, std::uint32_t *out,
                     std::int64_t n = 1) const;
    std::string write(std::int64_t x, std::int64_t y, std::int64_t t, const std::uint32_t *in,
                      std::int64_t n = 1) const;
    // Zeroes `n` consecutive elements from (x, y, t) on (they may run on
    // into the following rows and frames).  A large run asks the command's
    // stop as it goes: "stopped (^C, or the client has gone)" when the stop
    // came first (what was not reached keeps its data).
    std::string zero(std::int64_t x, std::int64_t y, std::int64_t t, std::int64_t n) const;

    // For many reads in a row: pin() checks the object once and arms a
    // guard over all the elements; until unpin(), read() copies in place
    // (relaxed loads: threads may be counting into the module) instead of
    // checking the object for each read.  unpin() is empty, or why the
    // module failed meanwhile (what was read since pin() is then not to be
    // trusted).  Pinning is for one thread, in one scope.
    std::string pin();
    std::string unpin();

  private:
    std::int64_t offset(std::int64_t x, std::int64_t y, std::int64_t t) const;
    std::string outside(std::int64_t x, std::int64_t y, std::int64_t t, std::int64_t n) const;

    void *mod_ = nullptr;
    std::int64_t nx_ = 0, ny_ = 0, nt_ = 0, data_ = 0;
    std::string problem_;
    std::unique_ptr<ko::datamod::MappingGuard> pinned_;
};

// The path's module `what` (e.g. "scaler module") in `cells` can be used;
// else false with the library's error text "<fn>: no <what> on this path"
// or "<fn>: <what>: <why not>".
bool module_usable(const char *fn, const char *what, const ModuleCells &cells);

// Zeroes the entries (`words` elements along x) of `num_chan` channels
// (rows) from `first_chan` on in `slots` time slots from `first_slot` on:
// in one run when the channels are every row of the module, else one run a
// slot.  Empty, or the reason.
std::string zero_entries(const ModuleCells &cells, std::int64_t words, std::int64_t first_chan,
                         std::int64_t num_chan, std::int64_t first_slot, std::int64_t slots);

} // namespace klv3
