// The fixture the maths benchmarks share: data modules made for a run and
// removed at its end, and a line run through the command interpreter as a
// session's, which fails the run on any "! " line.
#pragma once

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "lang/dispatch.h"

#include "ko_test/fake_session.h"

#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace maths_bench {

constexpr int kCn = 3;

// A module of elements T made for the run (its data written in place, as a
// benchmark's input), removed at the end.
template <class T> struct Module {
    std::string name;
    mh_com *head = nullptr;
    T *data = nullptr;
    Module(const std::string &stem, int nx, int ny, int type)
        : name(stem + std::to_string(::getpid())) {
        void *mod = vy_mkmod3d(name.c_str(), nx, ny, 1, "X", "Y", "T", nullptr, type, &head);
        if (!mod) throw std::runtime_error("cannot create module " + name);
        data = static_cast<T *>(vy_get_ptr(mod, 0, 0, 0));
    }
    ~Module() {
        if (head) munlink(head);
        ::shm_unlink(("/" + name).c_str());
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
};

// A module a command makes: removed at the end.
struct Made {
    std::string name;
    explicit Made(const std::string &stem) : name(stem + std::to_string(::getpid())) {}
    ~Made() { ::shm_unlink(("/" + name).c_str()); }
};

inline void run(const std::string &line) {
    service_line(kCn, line.c_str(), nullptr, 0, nullptr, nullptr, nullptr);
    const std::string said = ko_test::take_session_output(kCn);
    if (said.find("! ") != std::string::npos) throw std::runtime_error(line + ": " + said);
}

} // namespace maths_bench
