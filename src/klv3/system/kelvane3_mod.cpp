// Creation, re-use and element addressing of the library's data modules.

#include "klv3/system/kelvane3_mod.h"

#include "datamod/access.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_mod_raw.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using klv3::print;
using klv3::set_error;
using ko::datamod::MakeRequest;
using ko::datamod::MakeResult;
using ko::datamod::MakeStatus;

namespace {

// The name check shared by both constructors: a name must fit the title
// field with its terminator.
bool name_fits(const char *fn, const char *name) {
    if (name == nullptr || *name == '\0') {
        set_error("%s: no module name given", fn);
        return false;
    }
    if (std::strlen(name) > ko::datamod::kMaxNameLength) {
        set_error("%s: module name '%s' does not fit the title field (at most %zu characters)", fn,
                  name, ko::datamod::kMaxNameLength);
        return false;
    }
    return true;
}

// What both constructors do first: the old data type 0 is taken as
// DATA_LONG (with a warning), there is no head yet, and the name must fit.
bool make_prologue(const char *fn, const char *name, int &data_type, mh_com **mod_head) {
    if (data_type == 0) {
        print("WARNING caller to %s using old data_float value 0 , assuming  DATA_LONG\n", fn);
        data_type = DATA_LONG;
    }
    if (mod_head) *mod_head = nullptr;
    return name_fits(fn, name);
}

// Makes or re-uses the module; `err` is the errno the attempt left.
MakeResult make(const MakeRequest &rq, mh_com **mod_head, int &err) {
    errno = 0;
    MakeResult r = ko::datamod::make_module(rq, mod_head);
    err = errno;
    return r;
}

// True when a module of this name exists now.  A request that may only
// re-use a module (a size of 0 or less) is refused early when none exists,
// so nothing of a meaningless shape is ever created.  The probe link is kept
// until the real link is made, so the module cannot vanish in between.
struct Probe {
    mh_com *head = nullptr;
    bool exists(const char *name) {
        void *mod = nullptr;
        return _os_link(&name, &head, &mod, nullptr, nullptr) == 0;
    }
    ~Probe() {
        if (head) munlink(head);
    }
};

// The failures every constructor reports in its own words.
bool common_failure(const char *fn, const MakeResult &r) {
    switch (r.status) {
    case MakeStatus::bad_name:
    case MakeStatus::bad_module:
    case MakeStatus::too_large:
    case MakeStatus::no_room:
        set_error("%s: %s", fn, r.detail.c_str());
        return true;
    default:
        return false;
    }
}

// A module found unfit that another user owns cannot be removed by this
// one: the refusal says whose it is.
void note_owner(const char *name, const MakeResult &r) {
    if (ko::datamod::is_unfit(r.status)) klv3::note_unfit_module();
    const std::string note = ko::datamod::foreign_owner_note(name, r);
    if (note.empty()) return;
    std::string text = klv3::error_text();
    const bool newline = !text.empty() && text.back() == '\n';
    if (newline) text.pop_back();
    set_error("%s%s%s", text.c_str(), note.c_str(), newline ? "\n" : "");
}

} // namespace

MOD_IMAGE *klv3_mkmod(const char *name, int num_x, int num_y, const char *x_label,
                      const char *y_label, int data_type, mh_com **mod_head) {
    if (!make_prologue("klv3_mkmod", name, data_type, mod_head)) return nullptr;
    Probe probe;
    if ((num_x <= 0 || num_y <= 0) && !probe.exists(name)) {
        set_error("klv3_mkmod: cannot create module '%s' of size (%d, %d): sizes must be positive",
                  name, num_x, num_y);
        return nullptr;
    }
    MakeRequest rq = ko::datamod::make_request(name, num_x, num_y, x_label, y_label, data_type);
    rq.spare_bytes = 4;
    int err = 0;
    const MakeResult r = make(rq, mod_head, err);
    switch (r.status) {
    case MakeStatus::created: // held by the one link the caller gets back
        break;
    case MakeStatus::existed:
        set_error("Warning: module \"%s\" already exists", name);
        break;
    case MakeStatus::not_2d:
    case MakeStatus::not_3d:
        print("Error: Module '%s' exists but is not a 2D module, cannot change type\n", name);
        set_error("Error: Module '%s' exists but is not a 2D module, cannot change type\n", name);
        break;
    case MakeStatus::wrong_size:
        set_error("Error, module '%s' exists but is wrong size (%d,%d) not (%d, %d)\n", name,
                  r.have_x, r.have_y, num_x, num_y);
        break;
    case MakeStatus::wrong_type:
        set_error("Error, module '%s' exists but is wrong data type %d not %d", name, r.have_type,
                  data_type);
        break;
    case MakeStatus::create_failed:
        set_error("Cannot create data module \"%s\", errno = %d.", name, err);
        break;
    case MakeStatus::relink_failed:
        set_error("Cannot link to module I just made. Why?\n");
        break;
    default:
        common_failure("klv3_mkmod", r);
        break;
    }
    note_owner(name, r);
    return ko::datamod::image_handle(r.mod);
}

MOD_IMAGE3D *klv3_mkmod3d(const char *name, int num_x, int num_y, int num_t, const char *x_label,
                          const char *y_label, const char *t_label, const char *const *labels,
                          int data_type, mh_com **mod_head) {
    if (!make_prologue("klv3_mkmod3d", name, data_type, mod_head)) return nullptr;
    const MakeRequest rq = ko::datamod::make_request_3d(name, num_x, num_y, num_t, x_label, y_label,
                                                        t_label, labels, data_type);
    int err = 0;
    const MakeResult r = make(rq, mod_head, err);
    switch (r.status) {
    case MakeStatus::created: // held by the one link the caller gets back
        break;
    case MakeStatus::existed:
        print("Warning: module \"%s\" already exists\n", name);
        break;
    case MakeStatus::not_2d:
    case MakeStatus::not_3d:
        set_error("klv3_mkmod3d: Module '%s' exists but is not a 3s module, cannot change type\n",
                  name);
        break;
    case MakeStatus::wrong_size:
        set_error("klv3_mkmod3d: module '%s' exists but is wrong size (%d,%d, %d) not (%d, %d, "
                  "%d)\n",
                  name, r.have_x, r.have_y, r.have_t, num_x, num_y, num_t);
        break;
    case MakeStatus::wrong_type:
        set_error("klv3_mkmod3d: module '%s' exists but is wrong data type %d not %d\n", name,
                  r.have_type, data_type);
        break;
    case MakeStatus::labels_too_small:
        set_error("klv3_mkmod3d: module '%s' exists has only %d bytes allowed for labels, now need "
                  "%d\n",
                  name, r.have_labels, r.need_labels);
        break;
    case MakeStatus::create_failed:
        set_error("klv3_mkmod3d: Cannot create data module \"%s\", errno = %d.\n", name, err);
        break;
    case MakeStatus::relink_failed:
        print("Cannot link to module I just made. Why?\n");
        set_error("klv3_mkmod3d: Cannot link to module I just made");
        break;
    default:
        common_failure("klv3_mkmod3d", r);
        break;
    }
    note_owner(name, r);
    return ko::datamod::image3d_handle(r.mod);
}

void *klv3_mod_get_ptr(void *mod, int x, int y, int t) {
    if (mod == nullptr) {
        set_error("klv3_mod_get_ptr: no module");
        return nullptr;
    }
    // The header is read from a copy: another process may truncate or
    // rewrite the module at any time.
    ko::datamod::ModHeaderCopy copy;
    std::int64_t room = 0;
    if (std::string why = ko::datamod::copy_header(mod, copy, room); !why.empty()) {
        set_error("klv3_mod_get_ptr: %s", why.c_str());
        return nullptr;
    }
    const mod_header3d *h = &copy.h3;
    std::int64_t es = 0;
    switch (h->data_type) {
    case DATA_LONG:
    case DATA_FLOAT:
        es = 4;
        break;
    case DATA_SHORT:
        es = 2;
        break;
    case DATA_DOUBLE:
        es = 8;
        break;
    default:
        set_error("klv3_mod_get_ptr: Unknown data type %d", h->data_type);
        return nullptr;
    }
    const std::int64_t nx = h->num_x, ny = h->num_y;
    std::int64_t offset = 0;
    if (mod_kind(&copy) != 0) {
        const std::int64_t nt = h->num_t;
        if (x < 0 || x >= nx || y < 0 || y >= ny || t < 0 || t >= nt) {
            set_error("klv3_mod_get_ptr: Coordinates (%d, %d, %d) lie outside module (%d, %d, "
                      "%d)\n",
                      x, y, t, static_cast<int>(nx), static_cast<int>(ny), static_cast<int>(nt));
            return nullptr;
        }
        offset = h->data_offset + es * (nx * (ny * t + y) + x);
    } else {
        if (x < 0 || x >= nx || y < 0 || y >= ny) {
            set_error("klv3_mod_get_ptr: Coordinates (%d, %d) lie outside module (%d, %d)\n", x, y,
                      static_cast<int>(nx), static_cast<int>(ny));
            return nullptr;
        }
        offset = MOD_HEADER_SIZE + es * (nx * y + x);
    }
    // The element must lie inside the object as it is now (another process
    // may have shrunk it).
    if (std::string why = ko::datamod::check_span(mod, offset, es); !why.empty()) {
        set_error("klv3_mod_get_ptr: %s", why.c_str());
        return nullptr;
    }
    return static_cast<std::byte *>(mod) + offset;
}

namespace klv3 {

ModuleList describe_system_modules(int startingCard, const std::vector<std::string> &paths) {
    // The channels' histograms go as one range per kind and one pattern in
    // the command, so that the text holds a system of any size.
    struct Range {
        std::string prefix;
        long first = -1, last = -1, count = 0;
        std::string first_name, last_name;
    };
    const std::string s = std::to_string(startingCard);
    std::array<Range, 2> ranges;
    ranges[0].prefix = "/dev/shm/klv3_sys" + s + "_chan";
    ranges[1].prefix = "/dev/shm/klv3_sys" + s + "_calib_chan";
    std::string singles;
    for (const std::string &path : paths) {
        Range *r = nullptr;
        for (Range &c : ranges)
            if (path.starts_with(c.prefix)) r = &c;
        if (!r) {
            singles += " " + path;
            continue;
        }
        const long n = std::strtol(path.c_str() + r->prefix.size(), nullptr, 10);
        if (r->count == 0 || n < r->first) {
            r->first = n;
            r->first_name = path;
        }
        if (r->count == 0 || n > r->last) {
            r->last = n;
            r->last_name = path;
        }
        ++r->count;
    }
    ModuleList out;
    out.rm = "rm -f" + singles;
    for (std::size_t at = 1; at < singles.size();) {
        const std::size_t end = std::min(singles.find(' ', at), singles.size());
        out.list += (out.list.empty() ? "" : ", ") + singles.substr(at, end - at);
        at = end + 1;
    }
    for (const Range &r : ranges) {
        if (r.count == 0) continue;
        out.list += (out.list.empty() ? "" : ", ") + r.first_name;
        if (r.count > 1)
            out.list += " to " + r.last_name + " (" + std::to_string(r.count) + " channels)";
        out.rm += " " + r.prefix + "*";
    }
    return out;
}

std::string foreign_modules_refusal(int startingCard, const std::vector<ForeignModule> &found) {
    if (found.empty()) return {};
    std::string owners;
    std::vector<std::string> paths;
    for (const ForeignModule &m : found) {
        if (owners.find(m.owner) == std::string::npos)
            owners += (owners.empty() ? "" : ", ") + m.owner;
        paths.push_back(m.path);
    }
    const ModuleList l = describe_system_modules(startingCard, paths);
    return "klv3_config: this system's data modules from an earlier run belong to another user (" +
           owners + "), and this server would count into their old contents: " + l.list +
           "; remove them all as that user or as root (" + l.rm +
           "), or run the server as that user";
}

std::string wrong_size_modules_refusal(const char *fn, int startingCard,
                                       const std::vector<std::string> &paths) {
    if (paths.empty()) return {};
    const ModuleList l = describe_system_modules(startingCard, paths);
    return std::string(fn) +
           ": this system's data modules from an earlier run are of another size than this "
           "configuration makes: " +
           l.list + "; remove them all (" + l.rm + ") and configure again";
}

namespace {
thread_local bool unfit_module_found = false;
constexpr std::string_view kEarlierRun = ": this system's data modules from an earlier run";
} // namespace

void note_unfit_module() {
    unfit_module_found = true;
}

bool take_unfit_module_note() {
    return std::exchange(unfit_module_found, false);
}

std::string unfit_modules_refusal(const std::string &why, int startingCard,
                                  const std::vector<std::string> &paths) {
    if (paths.empty()) return why;
    // A refusal that named some of them already gives way to the whole list.
    std::string head = why;
    if (const std::size_t at = head.find(kEarlierRun); at != std::string::npos) head.resize(at);
    const ModuleList l = describe_system_modules(startingCard, paths);
    return head + std::string(kEarlierRun) +
           " do not fit this configuration (another preset or number of cards made them): " +
           l.list + "; remove them all (" + l.rm + ") and configure again";
}

} // namespace klv3
