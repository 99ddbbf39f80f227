/*
 * Keeps a mapped region's address and length as a pair that moves between objects but is never
 * copied, so the destructor of the last holder unmaps it; a null address means empty.
 */
#pragma once
// Owning wrapper of an mmap()ed region.

#include "common/raw_calls.h"

#include <cstddef>
#include <sys/mman.h>
#include <utility>

namespace ko {

class mapping {
  public:
    mapping() = default;
    mapping(void *addr, std::size_t size) : addr_(addr), size_(size) {}
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;
    mapping(mapping &&o) noexcept
        : addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    mapping &operator=(mapping &&o) noexcept {
        // Without this test a self-move would unmap the region it is meant to keep.
        if (this != &o) {
            reset();
            addr_ = std::exchange(o.addr_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~mapping() { reset(); }

    // Maps `size` bytes of `fd` shared; an empty mapping on failure (errno set).
    static mapping map_shared(int fd, std::size_t size, int prot = PROT_READ | PROT_WRITE) {
        void *p = ko::raw::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
        // mmap() signals failure with MAP_FAILED, which is not null and would pass operator bool.
        if (p == MAP_FAILED) return {};
        return mapping(p, size);
    }

    void *get() const { return addr_; }
    std::byte *bytes() const { return static_cast<std::byte *>(addr_); }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return addr_ != nullptr; }
    // The caller must unmap the region from here on, so read size() first: it is 0 afterwards.
    void *release() {
        size_ = 0;
        return std::exchange(addr_, nullptr);
    }
    void reset() {
        if (addr_) ::munmap(addr_, size_);
        addr_ = nullptr;
        size_ = 0;
    }

  private:
    void *addr_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace ko
