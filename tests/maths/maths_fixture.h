#pragma once
// Helpers of the maths library tests: modules with unique names filled by
// the test and opened as unified handles, run through ko.server's root
// table with the fake session.

#include "datamod/mod_header.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include "ko_test/command_fixture.h"
#include "ko_test/fake_session.h"
#include "ko_test/module_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace maths_test {

constexpr int CN = 6;

// A unique module name; at the end this process's links go, then the object.
struct ModuleName : ko_test::ModuleName {
    using ko_test::ModuleName::ModuleName;
    ~ModuleName() {
        const char *n = name.c_str();
        mh_com *h = nullptr;
        void *mod = nullptr;
        if (_os_link(&n, &h, &mod, nullptr, nullptr) == 0) {
            while (datamod_mod_size(mod) != -1) munlink(h);
        }
    }
};

// Makes the module (2D when nt is 0, else 3D) of data_float 0 long, 1
// float, 2 double, fills it with `values` (x fastest, then y, then t) and
// returns its address; the test holds one link.
template <class T>
void *make_module(const ModuleName &m, int nx, int ny, int nt, int data_float,
                  const std::vector<T> &values) {
    mh_com *head = nullptr;
    void *mod = nt == 0
                    ? static_cast<void *>(app_mkmod_head(CN, m.c_str(), nx, ny, nullptr, nullptr,
                                                         data_float, &head))
                    : static_cast<void *>(app_mkmod3d(CN, m.c_str(), nx, ny, nt, nullptr, nullptr,
                                                      nullptr, nullptr, data_float, &head));
    EXPECT_NE(mod, nullptr) << ko_test::session_output(CN);
    if (!mod) return nullptr;
    auto v = ko::module::view_module(mod, m.name, nullptr);
    EXPECT_TRUE(v.has_value());
    if (!values.empty())
        EXPECT_EQ(v->write(v->data_offset, values.data(),
                           static_cast<std::int64_t>(values.size() * sizeof(T))),
                  "");
    return mod;
}

// Every element of a module as T.
template <class T> std::vector<T> module_values(void *mod) {
    auto v = ko::module::view_module(mod, "", nullptr);
    std::vector<T> out(static_cast<std::size_t>(v->nx * v->ny * v->nt));
    EXPECT_EQ(
        v->read(v->data_offset, out.data(), static_cast<std::int64_t>(out.size() * sizeof(T))), "");
    return out;
}

} // namespace maths_test
