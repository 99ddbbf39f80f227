#include "vyld/views/common/derived_still.h"

#include "vyld/store/derived.h"
#include "vyld/views/common/digest.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <unordered_map>

namespace {

// Sections recalculated: those of a section image's first rows.
constexpr int kSectionRows = 20;

// What continuous update knows of a derived image it recalculated.
struct Watch {
    const IMAGE *img = nullptr; // the image it was made for (a number is reused)
    std::uint64_t what = 0;     // digest of what it derives (what_of)
    // The bands of each parent's bytes under what the image reads, taken
    // just before its last recalculation that went well; empty when a
    // parent is no module (the image is then recalculated every pass).
    std::vector<StillBands> parents;
    std::uint64_t values = 0; // digest of its values after that recalculation
    std::uint64_t changes = 0;
};

std::unordered_map<int, Watch> watches;
// The changes counted of every derived image: a count is never handed out
// twice, so that a view never takes an image forgotten and watched again
// for the one it read.
std::uint64_t changes_counted = 0;
// Rows of values digested, kept from pass to pass.
std::vector<double> row_buffer;

std::vector<IMAGE *> parents_of(const IMAGE *img) {
    std::vector<IMAGE *> found;
    for (const int p : img->parent)
        if (IMAGE *parent = get_image(p); parent && parent != img) found.push_back(parent);
    return found;
}

// What the image derives and from what: its operation and parameters, its
// size and block, and its parents with their sizes.  Any of them changed
// (a new rectangle, a parent made again), it is recalculated.
std::uint64_t what_of(const IMAGE *img) {
    Digest d;
    d.add(img->recalculate);
    d.bytes(&img->img_priv, sizeof img->img_priv);
    d.add(img->num_x), d.add(img->num_y), d.add(img->data_type), d.add(img->data_ptr);
    for (const int p : img->parent) {
        const IMAGE *parent = get_image(p);
        d.add(p), d.add(parent);
        if (parent) d.add(parent->num_x), d.add(parent->num_y), d.add(parent->data_type);
    }
    return d.value();
}

struct Rect {
    Coord x = 0, y = 0, num = 0, rows = 0;
};

// The rectangle of the parent the image reads: a cut rectangle's, the box
// of an integral or centroid, the columns or rows of sections; else (a
// centroid whose threshold is found from the whole parent, a curve derived
// from curves) the whole parent.
Rect read_of(const IMAGE *img, const IMAGE *parent) {
    if (img->recalculate == img_recutrect) {
        const auto &r = img->img_priv.rectangle;
        return {r.x1, r.y1, r.x2 - r.x1 + 1, r.y2 - r.y1 + 1};
    }
    if (img->recalculate == img_reintegrate ||
        (img->recalculate == img_recentroid && !(img->img_priv.int_area.thres_scale > 0))) {
        const auto &a = img->img_priv.int_area;
        return {a.x1, a.y1, a.x2 - a.x1 + 1, a.y2 - a.y1 + 1};
    }
    if (img->recalculate == img_resection) {
        const auto &s = img->img_priv.section;
        const int n = std::clamp(img->num_y, 1, kSectionRows);
        const auto [lo, hi] = std::minmax_element(s.xy, s.xy + n);
        if (s.vert) return {*lo, 0, *hi - *lo + 1, parent->num_y};
        return {0, *lo, parent->num_x, *hi - *lo + 1};
    }
    return {0, 0, parent->num_x, parent->num_y};
}

// Takes the bands of every parent under what img reads: false, with none,
// when a parent is no module or its bytes there cannot be read.
bool take_bands(Watch &w, const IMAGE *img, const std::vector<IMAGE *> &parents,
                StillBands::Clock::time_point now) {
    w.parents.clear();
    try {
        w.parents.resize(parents.size());
    } catch (const std::bad_alloc &) {
        w.parents.clear();
        return false;
    }
    for (std::size_t k = 0; k < parents.size(); ++k) {
        const Rect r = read_of(img, parents[k]);
        if (!w.parents[k].take(parents[k], r.x, r.y, r.num, r.rows, now)) {
            w.parents.clear();
            return false;
        }
    }
    return !w.parents.empty();
}

// The digest of the image's values, row by row.
std::uint64_t values_of(IMAGE *img) {
    Digest d;
    d.add(img->num_x), d.add(img->num_y);
    if (img->num_x < 1) return d.value();
    try {
        row_buffer.resize(static_cast<std::size_t>(img->num_x));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    for (Coord r = 0; r < img->num_y; ++r) {
        const bool read = img_read_doubles(img, 0, r, img->num_x, row_buffer.data());
        d.add(read);
        if (read)
            d.words(reinterpret_cast<const std::byte *>(row_buffer.data()),
                    row_buffer.size() * sizeof(double));
    }
    return d.value();
}

} // namespace

void derived_pass_begins(const std::vector<IMAGE *> &shown) {
    std::erase_if(watches, [&](const auto &entry) {
        const IMAGE *img = get_image(entry.first);
        return img != entry.second.img || std::find(shown.begin(), shown.end(), img) == shown.end();
    });
}

void pass_recalculate(IMAGE *img, StillBands::Clock::time_point now) {
    if (!img || !img->recalculate) return;
    const int inum = img->inum;
    const std::vector<IMAGE *> parents = parents_of(img);
    if (parents.empty() || !img_recalculates(img)) {
        // Nothing to look at: recalculated as it asks, no count kept.
        watches.erase(inum);
        const PassRecalculation quiet(img);
        img->recalculate(img);
        return;
    }
    Watch &w = watches[inum];
    if (w.img != img) {
        w = Watch{};
        w.img = img;
    }
    const std::uint64_t what = what_of(img);
    // The parents brought up to date (once in the pass's round, quietly:
    // the recalculation says what it lacks), so that a module made again
    // under its name is read.
    bool parents_up = true;
    for (IMAGE *p : parents)
        if (refresh_image(p, nullptr, false) < 0) parents_up = false;
    const auto still = [&] {
        if (!parents_up || what != w.what || w.parents.empty() ||
            w.parents.size() != parents.size())
            return false;
        for (std::size_t k = 0; k < parents.size(); ++k)
            if (!w.parents[k].unchanged(parents[k], now)) return false;
        return true;
    };
    if (still()) return;
    w.what = what;
    if (!parents_up || !take_bands(w, img, parents, now)) w.parents.clear();
    int failed = 0;
    {
        const PassRecalculation quiet(img);
        failed = img->recalculate(img);
    }
    // A message box of the recalculation serves events, which may have
    // discarded the image meanwhile.
    if (get_image(inum) != img) {
        watches.erase(inum);
        return;
    }
    Watch &after = watches[inum];
    if (failed != 0) after.parents.clear();
    const std::uint64_t values = values_of(img);
    if (values == 0 || values != after.values) after.changes = ++changes_counted;
    after.values = values;
    after.img = img;
}

std::uint64_t derived_changes(const IMAGE *img) {
    if (!img) return 0;
    const auto it = watches.find(img->inum);
    return it == watches.end() || it->second.img != img ? 0 : it->second.changes;
}
