#pragma once
// What the derived images share: the read protection of their sources and
// the message for a source that is gone.

#include "vyld/forms/pick_list.h"
#include "vyld/frame/program.h"
#include "vyld/store/image.h"

#include <cstddef>
#include <cstring>

namespace vyld_derived {

// While a derived image reads its sources: long read windows, and the
// sources listed in img_used (the other slots 0..2 cleared) so that
// allocations meanwhile do not evict their windows; the slots are given
// back as they were on every exit.
class Protect {
  public:
    explicit Protect(IMAGE *first, IMAGE *second = nullptr) {
        glob_maxbuff = max_img_buffer;
        for (int i = 0; i < 3; ++i) saved_[i] = img_used[i];
        img_used[0] = first;
        img_used[1] = second;
        img_used[2] = nullptr;
    }
    ~Protect() {
        for (int i = 0; i < 3; ++i) img_used[i] = saved_[i];
    }
    Protect(const Protect &) = delete;
    Protect &operator=(const Protect &) = delete;

  private:
    IMAGE *saved_[3];
};

// Brings a source of a derived image up to date: once in a refresh round
// (a pass of continuous update, a command's round), whatever else in the
// round asked for it; says when it is no longer available (once while that
// lasts).  0, or -1 when it is not available.
inline int refresh_source(IMAGE *src) {
    if (refresh_image(src, nullptr, false) >= 0) return 0;
    img_unavailable(src);
    return -1;
}

// The parent's short title when it has one and the title is long.
inline const char *brief_title(const IMAGE *p) {
    return p->stitle[0] && std::strlen(p->title) > 20 ? p->stitle : p->title;
}

// Appends to an image text, keeping 80 characters.
inline void append_text(char (&dst)[IMG_LABEL_LEN], const char *more) {
    char buf[2 * IMG_LABEL_LEN];
    const std::size_t kept = strnlen(dst, IMG_LABEL_LEN - 1);
    std::memcpy(buf, dst, kept);
    buf[kept] = 0;
    std::strncat(buf, more, sizeof buf - std::strlen(buf) - 1);
    img_set_text(dst, buf, sizeof buf);
}

} // namespace vyld_derived
