#pragma once
// Safe access to the bytes of a mapped data module.
//
// A module is shared with every local process: another process may
// truncate its object at any time (the object is created with permission
// bits 0777), and a module made sparse (the hardware library's largest, or
// one made by another program) gets its pages only when they are first
// touched, which fails when the shared-memory file system is full.  (The
// modules this system makes otherwise have every page reserved when they
// are made: datamod/img_mod.h.)  Touching memory of a mapping beyond its object's end, or
// a page that cannot be made, raises SIGBUS and ends the process.
//
// Every access to module memory therefore goes through these calls (or a
// guard, below):
//  - the span to be touched is checked against the object's size as it is
//    now, so a shrunk module is refused with a reason instead of a fault;
//  - a read copies through the object's descriptor, so a part that was
//    never written costs no memory and cannot fail for want of room;
//  - a write reserves the pages of exactly the span it writes first (a full
//    file system is then a refusal with nothing written), and the parts
//    never written stay sparse;
//  - zeroing writes zeros into a module whose pages are all reserved (they
//    stay reserved), and releases the whole pages of a sparse one (they read
//    as zeros), writing only the partial pages at its ends;
//  - whatever touches the mapping itself does so under a guard, so that an
//    object truncated between the check and the touch is a refusal too.
//
// The caller holds a link on the module (datamod/img_mod.h) for the whole
// access.  The calls use the descriptor kept with the mapping; a process
// that maps too many modules to keep a descriptor for each opens the others
// again by name, and an object whose name has been removed or given to
// another object cannot be changed by others through its name any more and
// is used through the mapping, under the guard.  A guard proves the span
// whole through the mapping itself, without a system call (see
// MappingGuard).  Every call returns an empty string on success, otherwise
// one sentence that names the module ("module 'NAME' ..."), ready to follow
// an error marker.  Offsets are bytes from the start of the module (its
// header).  No call prints anything.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ko::datamod {

// Bytes of the module mapped at `mod` that may be touched now: the smaller
// of this process's mapping and the object's size as it is now; -1 when
// this process has no mapping that starts at `mod`.  (datamod_mod_size
// answers the same.)
std::int64_t module_room(const void *mod);

// Why the module that holds the byte at `p` (a pointer into this process's
// mapping of it) cannot take writes through that mapping as a whole now:
// its name was removed or given to another object (the mapping is no longer
// the module of that name), or another process cut the object below the
// mapping.  Empty when it is whole and still named, or when `p` lies in no
// module.
std::string check_holding_module(const void *p);

// Empty when [offset, offset + length) lies inside the module now.
std::string check_span(const void *mod, std::int64_t offset, std::int64_t length);

// Copies `length` bytes from `offset` of the module into `to` (which may be
// memory of another module, reserved by the caller).
std::string read_span(const void *mod, std::int64_t offset, void *to, std::int64_t length);

// Makes the pages of the span exist, so that writing them cannot fault.
std::string reserve_span(void *mod, std::int64_t offset, std::int64_t length);

// reserve_span, then copies `length` bytes from `from` into the module.
std::string write_span(void *mod, std::int64_t offset, const void *from, std::int64_t length);

// Sets the span to zero, releasing the whole pages inside it.
std::string zero_span(void *mod, std::int64_t offset, std::int64_t length);

// Touching the mapping directly (element by element, or a header written in
// place) goes through a guard: the span is checked against the mapping, and
// against the object by reading the span's last byte under the armed guard
// (a shrunk object has lost that page: the span is refused with the
// object's size, as check_span refuses it; a shrink that leaves the page of
// the span's last byte in place cannot make the access fault, and is left
// to the calls above, which check the exact size; that read makes the page
// of the span's last byte when it was never written).  While the guard is armed a fault of this
// thread inside the span (the object was truncated meanwhile) is taken over: the pages from the
// fault on read as zeros and take writes that go nowhere, the code goes on, and finish() refuses
// the access (as a truncation when the object is now smaller than the span, else for want of room
// for a page).  The pages are given back to the object afterwards.  Guards may nest, and end in
// any order.
class MappingGuard {
  public:
    // A length of -1 guards to the end of the mapping.
    MappingGuard(const void *mod, std::int64_t offset, std::int64_t length);
    ~MappingGuard();
    MappingGuard(const MappingGuard &) = delete;
    MappingGuard &operator=(const MappingGuard &) = delete;
    // Empty when the span may be touched (the guard is armed).
    const std::string &refusal() const { return refusal_; }
    // Disarms the guard: empty when nothing faulted, else the reason.
    std::string finish();
    // The module's first byte while the guard is armed (null when it was
    // refused): the only way to the guarded span in place for code outside
    // this layer.
    std::byte *base() const { return base_; }
    // What the fault handler knows of an armed guard.
    struct Frame;

  private:
    Frame *frame_ = nullptr;
    std::byte *base_ = nullptr;
    std::string refusal_;
};

// A guard armed over [offset, offset + length) of the module for reading it
// in place for a while (the rows of a computation), when the span lies
// inside the object now (to the byte) and every page of it is in memory;
// null when the span is better read by read_span (a page never written
// would be made by a read through the mapping) or is refused (read_span
// then tells why).
std::unique_ptr<MappingGuard> guard_resident_span(const void *mod, std::int64_t offset,
                                                  std::int64_t length);

// Runs `touch`, which reads or writes [offset, offset + length) of the
// module through the mapping (a length of -1: to the end of the mapping),
// under a MappingGuard: empty, or the reason (then `touch` did not run, or
// what it wrote may be incomplete).
template <class F>
std::string guarded(const void *mod, std::int64_t offset, std::int64_t length, F &&touch) {
    MappingGuard guard(mod, offset, length);
    if (!guard.refusal().empty()) return guard.refusal();
    touch();
    return guard.finish();
}

// The same, with touch(std::byte *base) given the module's first byte: the
// span is [base + offset, base + offset + length) and may be reached only
// inside `touch`.
template <class F>
std::string guarded_bytes(const void *mod, std::int64_t offset, std::int64_t length, F &&touch) {
    MappingGuard guard(mod, offset, length);
    if (!guard.refusal().empty()) return guard.refusal();
    touch(guard.base());
    return guard.finish();
}

// The guards of a thread that writes into modules through the mapping over
// many accesses (a receive thread between two waits for data): the first
// write into a module arms a guard over its whole mapping, kept until
// finish(), so that a module truncated by another process meanwhile ends
// that thread's run with a reason instead of the process.  Memory that is
// no module's needs no guard.  Used by one thread only.
class GuardSet {
  public:
    GuardSet() = default;
    ~GuardSet();
    GuardSet(const GuardSet &) = delete;
    GuardSet &operator=(const GuardSet &) = delete;
    // Guards the module that holds `p` (nothing when none does): empty, or
    // the reason the module may not be touched (it has shrunk already).
    std::string cover(const void *p);
    // Disarms every guard, the newest first: empty when nothing faulted,
    // else the first reason.
    std::string finish();
    bool empty() const { return guards_.empty(); }

  private:
    struct Held {
        const char *begin;
        const char *end;
        std::unique_ptr<MappingGuard> guard;
    };
    std::vector<Held> guards_;
};

} // namespace ko::datamod
