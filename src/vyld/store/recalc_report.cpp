// What the recalculation of a derived image says, asked by a user or by a
// pass of continuous update.

#include "common/string_printf.h"
#include "vyld/frame/options.h"
#include "vyld/store/derived.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// The pass recalculation under way (the innermost), or null.
PassRecalculation *pass_now = nullptr;

} // namespace

PassRecalculation::PassRecalculation(IMAGE *img)
    : img_(img), inum_(img ? img->inum : -1), outer_(pass_now) {
    pass_now = this;
}

PassRecalculation::~PassRecalculation() {
    pass_now = outer_;
    // A message box of the recalculation serves events, which may have
    // discarded the image meanwhile.
    IMAGE *img = get_image(inum_);
    if (img != img_) img = nullptr;
    if (problems_.empty()) {
        if (img) img->recalc_said = 0;
        return;
    }
    std::uint64_t said = std::hash<std::string>{}(problems_);
    if (said == 0) said = 1;
    if (img && img->recalc_said == said) return;
    std::fputs(problems_.c_str(), stdout);
    if (img) img->recalc_said = said;
}

bool PassRecalculation::quiet_for(const IMAGE *img) const {
    return img && img == img_ && !debug_1d && !debug_2d;
}

void recalc_progress(const IMAGE *img, const char *format, ...) {
    if (pass_now && pass_now->quiet_for(img)) return;
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
}

void recalc_problem(const IMAGE *img, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    if (pass_now && pass_now->quiet_for(img))
        pass_now->problems_ += ko::string_vprintf(format, ap);
    else
        std::vprintf(format, ap);
    va_end(ap);
}
