#pragma once
// Helpers of the end-to-end tests of the maths commands: a ko.server on an
// ephemeral port, modules made with `module create` and filled or read by
// the test through their shared-memory objects.

#include "ko_test/e2e_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace maths_e2e {

using namespace ko_test;

// The data of a module object as another program sees it.
class ModuleData {
  public:
    explicit ModuleData(const std::string &name)
        : ModuleData(::shm_open(("/" + name).c_str(), O_RDWR, 0), name) {}
    // The module of a server that runs with a /dev/shm of its own.
    ModuleData(const std::string &name, int server_pid)
        : ModuleData(
              ::open(("/proc/" + std::to_string(server_pid) + "/root/dev/shm/" + name).c_str(),
                     O_RDWR),
              name) {}
    ModuleData(int fd, const std::string &name) {
        if (fd < 0) throw std::runtime_error("no module " + name);
        struct stat st {};
        ::fstat(fd, &st);
        size_ = static_cast<std::size_t>(st.st_size);
        base_ = static_cast<std::byte *>(
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);
        std::int32_t disp = 0;
        std::memcpy(&disp, base_ + 4, 4);
        if ((disp >> 16) == 0) {
            data_ = base_ + 360;
            std::memcpy(&nx_, base_ + 8, 4);
            std::memcpy(&ny_, base_ + 12, 4);
            nt_ = 1;
        } else {
            std::int32_t off = 0;
            std::memcpy(&off, base_ + 456, 4);
            data_ = base_ + off;
            std::memcpy(&nx_, base_ + 8, 4);
            std::memcpy(&ny_, base_ + 12, 4);
            std::memcpy(&nt_, base_ + 16, 4);
        }
        std::memcpy(&type_, base_, 4);
    }
    ~ModuleData() { ::munmap(base_, size_); }
    ModuleData(const ModuleData &) = delete;
    ModuleData &operator=(const ModuleData &) = delete;

    template <class T> void put(const std::vector<T> &v, std::size_t at = 0) {
        std::memcpy(data_ + at * sizeof(T), v.data(), v.size() * sizeof(T));
    }
    template <class T> std::vector<T> get() const {
        std::vector<T> v(static_cast<std::size_t>(nx_) * ny_ * nt_);
        std::memcpy(v.data(), data_, v.size() * sizeof(T));
        return v;
    }
    int type() const { return type_; }
    std::uint32_t nx() const { return nx_; }
    std::uint32_t ny() const { return ny_; }
    std::uint32_t nt() const { return nt_; }
    bool three_d() const {
        std::int32_t disp = 0;
        std::memcpy(&disp, base_ + 4, 4);
        return (disp >> 16) != 0;
    }

  private:
    std::byte *base_ = nullptr;
    std::byte *data_ = nullptr;
    std::size_t size_ = 0;
    std::int32_t type_ = 0;
    std::uint32_t nx_ = 0, ny_ = 0, nt_ = 1;
};

// A server with one session.
struct Server {
    ServerProcess srv{KO_SERVER_PATH};
    std::unique_ptr<TcpClient> c = srv.connect();
    std::string cmd(const std::string &line) { return c->command(line); }
    // `module create` of a module of nx x ny (x nt when nt > 0) elements of
    // "long", "float" or "double", filled with `values`; then `module open`:
    // the handle.
    template <class T>
    int module(const ModuleName &m, int nx, int ny, int nt, const std::string &type,
               const std::vector<T> &values) {
        std::string line = "module create " + m.q() + " " + std::to_string(nx) + " " +
                           std::to_string(ny) + " header";
        if (type != "long") line += " " + type;
        if (nt > 0) line += " num-t " + std::to_string(nt);
        EXPECT_EQ(cmd(line), "* 0\n");
        if (!values.empty()) ModuleData(m.name).put(values);
        const std::string r = cmd("module open " + m.q() + " header");
        EXPECT_EQ(r.substr(0, 2), "* ") << r;
        return r.size() > 2 && r[0] == '*' ? std::stoi(r.substr(2)) : -1;
    }
};

// A ko.server whose /dev/shm is its own; null with the reason where that
// is not allowed.
inline std::unique_ptr<ServerProcess> private_server(const TempDir &dir, std::string &why) {
    ChildProcess probe({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs -o size=1m tmpfs /dev/shm"});
    if (probe.wait() != 0) {
        why = "unshare -m with a tmpfs on /dev/shm is not allowed here: " + probe.output();
        return nullptr;
    }
    const auto script = dir / "private_shm_server";
    std::ofstream(script)
        << "#!/bin/sh\nexec /usr/bin/unshare -m --propagation private sh -c "
           "'mount -t tmpfs -o size=256m tmpfs /dev/shm && exec \"$0\" \"$@\"' " KO_SERVER_PATH
           " \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return std::make_unique<ServerProcess>(script.string());
}

} // namespace maths_e2e
