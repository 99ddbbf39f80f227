#pragma once
// A data module as another program writes it: the test makes the
// shared-memory object itself (unique name, removed at the end), maps it
// on its own and writes the header and elements there, so that the code
// under test holds the only links of the data-module library.

#include "datamod/mod_header.h"
#include "ko_test/module_name.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace vyld_test {

class ModuleWriter {
  public:
    // A 2D module (nt 0) or a 3D module (nt > 0, optional row labels).
    ModuleWriter(int type, unsigned nx, unsigned ny, unsigned nt = 0,
                 std::vector<std::string> row_labels = {}, std::string module_name = {})
        : name(module_name.empty() ? ko_test::unique_name("komod") : module_name) {
        const std::int64_t es = datamod_elem_size(type) ? datamod_elem_size(type) : 4;
        if (nt == 0) {
            data_ = MOD_HEADER_SIZE;
            size_ = static_cast<std::size_t>(data_ + es * nx * ny);
        } else {
            std::int64_t labels = 4 * static_cast<std::int64_t>(row_labels.size());
            for (const auto &l : row_labels) labels += static_cast<std::int64_t>(l.size()) + 1;
            labels = (labels + 15) / 16 * 16;
            data_ = MOD_HEADER3D_SIZE + labels;
            size_ = static_cast<std::size_t>(data_ + es * nx * ny * nt);
        }
        fd_ = ::shm_open(name.object().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size_)), 0);
        map_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        EXPECT_NE(map_, MAP_FAILED);
        if (nt == 0) {
            auto *h = header();
            h->data_type = type;
            h->disp_type = 3;
            h->num_x = nx;
            h->num_y = ny;
            h->aspect = 2.0;
            put(h->x_label, "XL");
            put(h->y_label, "YL");
            put(h->z_label, "ZL");
            put(h->title, name.name);
        } else {
            auto *h = header3d();
            h->data_type = type;
            h->disp_type = 0x10003;
            h->num_x = nx;
            h->num_y = ny;
            h->num_t = nt;
            h->aspect = 2.0;
            put(h->x_label, "XL");
            put(h->y_label, "YL");
            put(h->t_label, "TL");
            put(h->z_label, "ZL");
            put(h->title, name.name);
            h->labels_num = static_cast<std::int32_t>(row_labels.size());
            h->labels_size = static_cast<std::int32_t>(data_ - MOD_HEADER3D_SIZE);
            h->data_offset = static_cast<std::int32_t>(data_);
            std::int32_t at = static_cast<std::int32_t>(MOD_HEADER3D_SIZE + 4 * row_labels.size());
            auto *base = static_cast<char *>(map_);
            for (std::size_t i = 0; i < row_labels.size(); ++i) {
                std::memcpy(base + MOD_HEADER3D_SIZE + 4 * i, &at, 4);
                std::memcpy(base + at, row_labels[i].c_str(), row_labels[i].size() + 1);
                at += static_cast<std::int32_t>(row_labels[i].size()) + 1;
            }
        }
    }
    ~ModuleWriter() {
        if (map_ != MAP_FAILED) ::munmap(map_, size_);
        if (fd_ >= 0) ::close(fd_);
    }
    ModuleWriter(const ModuleWriter &) = delete;
    ModuleWriter &operator=(const ModuleWriter &) = delete;

    mod_header *header() { return static_cast<mod_header *>(map_); }
    mod_header3d *header3d() { return static_cast<mod_header3d *>(map_); }
    bool three_d() const { return mod_kind(map_) != 0; }

    // Writes the raw element (x, y, t) of the module's current shape.
    template <class T> void set(unsigned x, unsigned y, unsigned t, T v) {
        const auto *h = header3d();
        const std::int64_t nx = h->num_x, ny = h->num_y;
        const std::int64_t es = datamod_elem_size(h->data_type);
        const std::int64_t index = x + nx * (y + ny * (three_d() ? t : 0));
        ASSERT_LE(data_ + es * (index + 1), static_cast<std::int64_t>(size_));
        std::memcpy(static_cast<char *>(map_) + data_ + es * index, &v, sizeof v);
    }
    // Shrinks or grows the object, as a writer that truncates it would.
    void resize_object(std::size_t bytes) {
        ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(bytes)), 0);
    }
    std::size_t size() const { return size_; }

    ko_test::ModuleName name;

  private:
    static void put(char *field, const std::string &s) {
        std::memset(field, 0, MOD_LABEL_LEN);
        std::memcpy(field, s.c_str(), std::min<std::size_t>(s.size(), MOD_LABEL_LEN - 1));
    }
    int fd_ = -1;
    void *map_ = MAP_FAILED;
    std::size_t size_ = 0;
    std::int64_t data_ = 0;
};

} // namespace vyld_test
