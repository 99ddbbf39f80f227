#pragma once
// Headed data modules as unified data handles, and the helpers that the
// module commands share: a link that drops itself, a checked view of a
// module's shape, and the checks of names and labels that go into headers.
//
// A module handle keeps one link to its module in a table of module slots
// (1 .. MODULE_SLOTS-1; slot 0 is never used).  The slot number is the path
// the unified layer passes to the operations below.  Slots change only on
// the main thread; a read call-back on a worker thread reads its own slot,
// which cannot be freed while the read runs (see unified/handles/unified.h).

#include "datamod/mod_header.h"
#include "datamod/module_view.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int MODULE_SLOTS = 32;

// ---- Opening and closing module handles ----

// Opens the module `modname` as a unified handle for session `cn`; `header`
// non-zero stands for the `header` qualifier (only headed modules can be
// opened).  Module data types 1, 3 and 4 become unified long, float and
// double.  The handle, or -1 after a line to the session.
int module_open(int cn, const char *modname, int header);
// Releases a module handle and its link.  A handle that is open but belongs
// to another kind of source is refused with an error line (-1); a handle
// that is not open at all is reported on the standard error stream and 0
// returned.
int module_close(int cn, int handle);

// ---- Operations registered with each module handle ----
// They report bad paths, data types and regions on the standard error
// stream and return -1 without touching memory.  Regions are checked
// against the module's header as it is now and its mapping, so a module
// resized (or rewritten by another process) since the open is never read or
// written outside its object.

// 2D: dy rows of dx elements from (x, y); t and dt are ignored.
int module_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt);
// 3D: frames t .. t+dt-1, rows y .. y+dy-1, dx elements from column x.
int module_read3d(int path, void *to, int x, int y, int t, int dx, int dy, int dt);
int mod_clear(int path, int x, int y, int t, int dx, int dy, int dt);
int mod_clear3d(int path, int x, int y, int t, int dx, int dy, int dt);
// Drops the slot's link and frees the slot.
void module_destroy(int path, int handle);

// Slots that hold a module now (for status and tests).
int module_slots_in_use();

// The region (x, y, t) + (dx, dy, dt) of a module handle for reading it in
// place (main thread): a guard armed over it, held by the caller, when the
// region lies inside the object now and all its pages are in memory; the
// byte offset of its first element from the module start, and the bytes
// between rows and between planes.
struct ModuleRegionHeld {
    std::unique_ptr<ko::datamod::HeldBytes> bytes;
    std::int64_t offset = 0;
    std::int64_t row_pitch = 0, plane_pitch = 0;
};
// False (nothing printed) when `handle` is no module handle, the region does
// not lie inside its module as the header says now, or is better copied.
bool module_region_hold(int handle, int x, int y, int t, int dx, int dy, int dt,
                        ModuleRegionHeld *out);

namespace ko::module {

// One link to a data module, dropped when the object goes.
class ModuleLink {
  public:
    ModuleLink() = default;
    ~ModuleLink() { reset(); }
    ModuleLink(const ModuleLink &) = delete;
    ModuleLink &operator=(const ModuleLink &) = delete;
    ModuleLink(ModuleLink &&other) noexcept;
    ModuleLink &operator=(ModuleLink &&other) noexcept;

    // Links the module `name`; false (nothing printed) when there is none.
    bool link(const char *name);
    // Takes over a link handle and address that the caller holds.
    void adopt(mh_com *head, void *mod);
    void reset();
    // Hands the link to the caller, who then drops it with munlink.
    mh_com *release();

    explicit operator bool() const { return head_ != nullptr; }
    void *mod() const { return mod_; }
    mh_com *head() const { return head_; }

  private:
    mh_com *head_ = nullptr;
    void *mod_ = nullptr;
};

// Whether a module made for a command has its data zeroed (a module that
// existed keeps its data with Keep).
enum class Clear : bool { Keep, Zero };

// The links of the modules one command makes or opens, all dropped when the
// set goes (in the order they were taken); the modules stay in shared
// memory.
class ModuleSet {
  public:
    ModuleSet() = default;
    ~ModuleSet();
    ModuleSet(const ModuleSet &) = delete;
    ModuleSet &operator=(const ModuleSet &) = delete;

    // Makes (or reuses) a 2D module; data_float as for app_mkmod_head.
    // Null after the module library's error line, or, with Clear::Zero,
    // when the command's stop came during the clear (nothing printed: the
    // caller's stop check says so).
    MOD_IMAGE *make(int cn, const std::string &name, int num_x, int num_y, const char *x_label,
                    const char *y_label, int data_float, Clear clear = Clear::Keep);
    // The same for a 3D module, with the null-terminated row labels of
    // app_mkmod3d (or none).
    MOD_IMAGE3D *make3d(int cn, const std::string &name, int num_x, int num_y, int num_t,
                        const char *x_label, const char *y_label, const char *t_label,
                        int data_float, Clear clear = Clear::Keep,
                        const char *const *row_labels = nullptr);
    // Links an existing module whose header fits its object; null (errno
    // set, nothing printed) when there is none or it is unusable.
    void *link(const std::string &name);

  private:
    std::vector<ModuleLink> links_;
};

// The checked view of a headed module (its shape, and its bytes only
// through the guard): datamod/module_view.h.
using ModView = ko::datamod::ModuleView;
using ko::datamod::ModuleBytes;
using ko::datamod::view_module;

// True when origin >= 0, extent >= 0 and origin + extent <= size.
constexpr bool range_fits(std::int64_t origin, std::int64_t extent, std::int64_t size) {
    return origin >= 0 && extent >= 0 && origin + extent <= size;
}

// Why `text` cannot go into a header field or onto a command line: empty
// when it can; otherwise "holds a quote or a control character" or "is
// longer than <max> characters".
std::string text_problem(std::string_view text, std::size_t max);
// The checks of a module name (it becomes the title: at most 81 characters)
// and of an axis label (at most 80).  False after an error line to `cn`.
// A null label is accepted (the default is used).
bool check_module_name(int cn, const char *name);
bool check_label(int cn, const char *which, const char *label);

inline constexpr std::size_t kMaxLabelLength = MOD_LABEL_LEN - 2;

} // namespace ko::module
