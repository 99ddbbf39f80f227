#pragma once
// A module the server made (histogram, scaler or correction module), linked
// by name from the test process to check or change its contents.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"

#include <cstdint>
#include <string>

namespace klv3cmd_test {

struct Linked {
    mh_com *head = nullptr; // null when the module could not be linked
    void *mod = nullptr;
    explicit Linked(const std::string &name) {
        const char *n = name.c_str();
        if (_os_link(&n, &head, &mod, nullptr, nullptr) != 0) head = nullptr;
    }
    ~Linked() {
        if (head) munlink(head);
    }
    Linked(const Linked &) = delete;
    Linked &operator=(const Linked &) = delete;
    const mod_header3d &h() const { return *static_cast<const mod_header3d *>(mod); }
    template <class T = std::uint32_t> T *data() const {
        return reinterpret_cast<T *>(static_cast<char *>(mod) + h().data_offset);
    }
};

} // namespace klv3cmd_test
