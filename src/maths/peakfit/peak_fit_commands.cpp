// The peak-fit commands' work: module rows, unified regions and the
// worker threads that share a region's spectra.
#include "maths/peakfit/peak_fit_commands.h"

#include "common/stop_question.h"
#include "common/string_printf.h"
#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "maths/peakfit/peak_fit_modules.h"
#include "maths/peakfit/peak_fit_solver.h"
#include "session_api/session_api.h"
#include "unified/handles/unif_elements.h"
#include "unified/handles/unif_types.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

std::atomic<int> peak_fit_max_threads{32};

const char *const peak_fit_extra_names[PEAK_FIT_NUM_OUTPUTS - PEAK_FIT_FIRST_EXTRA_OUTPUT] = {
    "info", "best_pass", "residual", "mca_most_total"};

namespace {

using ko::maths::ModuleShape;
using ko::maths::PeakFitResult;
using ko::maths::PeakFitWork;
using ko::unified::load;

const char *const kWorkLabels[] = {"Data", "Seed", "Fit", "Residuals", nullptr};
const char *const kAxisLetters[3] = {"X", "Y", "T"};

// One link of a module, dropped with the object.
struct Link {
    mh_com *head = nullptr;
    void *mod = nullptr;
    Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link() { release(); }
    void release() {
        if (head) munlink(head);
        head = nullptr;
        mod = nullptr;
    }
};

// The n elements of unified type `utype` at `p` as doubles; false for a
// type without a conversion.
bool unified_to_double(int utype, const std::byte *p, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        switch (utype) {
        case UNIF_BYTE:
            out[i] = load<std::uint8_t>(p + i);
            break;
        case UNIF_SHORT:
            out[i] = load<std::uint16_t>(p + 2 * i);
            break;
        case UNIF_LONG:
            out[i] = load<std::uint32_t>(p + 4 * i);
            break;
        case UNIF_FLOAT:
            out[i] = load<float>(p + 4 * i);
            break;
        case UNIF_INT48: {
            // Six bytes, little-endian, two's complement.
            std::uint64_t v = 0;
            std::memcpy(&v, p + 6 * i, 6);
            if (v & (std::uint64_t{1} << 47)) v |= ~((std::uint64_t{1} << 48) - 1);
            out[i] = static_cast<double>(static_cast<std::int64_t>(v));
            break;
        }
        case UNIF_DOUBLE:
            out[i] = load<double>(p + 8 * i);
            break;
        case UNIF_INT64:
            out[i] = static_cast<double>(load<std::int64_t>(p + 8 * i));
            break;
        default:
            return false;
        }
    }
    return true;
}

// The n elements of module data type `type` at `p` as floats; false for
// a type without a conversion.
bool module_to_float(int type, const std::byte *p, std::size_t n, float *out) {
    for (std::size_t i = 0; i < n; ++i) {
        if (type == DATA_LONG)
            out[i] = static_cast<float>(load<std::uint32_t>(p + 4 * i));
        else if (type == DATA_SHORT)
            out[i] = load<std::uint16_t>(p + 2 * i);
        else if (type == DATA_FLOAT)
            out[i] = load<float>(p + 4 * i);
        else if (type == DATA_DOUBLE)
            out[i] = static_cast<float>(load<double>(p + 8 * i));
        else if (type == DATA_DET15)
            out[i] = load<std::uint16_t>(p + 2 * i) & 0x7fff;
        else if (type == DATA_DET14)
            out[i] = load<std::uint16_t>(p + 2 * i) & 0x3fff;
        else if (type >= DATA_FIXED_FIRST && type <= DATA_FIXED_LAST) {
            const int bits = 71 - type; // value in the low bits, in units of 1/1024
            out[i] = static_cast<float>(
                (load<std::uint32_t>(p + 4 * i) & ((std::uint64_t{1} << bits) - 1)) / 1024.0);
        } else
            return false;
    }
    return true;
}

// The spectrum in row 0 of every plane of the work module.
std::string load_planes(const PeakFitWork &w, const std::vector<float> &row) {
    for (int p = 0; p < PEAK_FIT_PASSES; ++p) {
        std::string why = w.write_row(p, 0, row);
        if (!why.empty()) return why;
    }
    return {};
}

void summary(int cn, int errors, const int *warnings, int out_of) {
    if (errors == 0 && warnings[0] + warnings[1] + warnings[2] == 0) return;
    sv_printf(cn,
              "%s : Number of points with Errors=%d, insufficient counts=%d, peaks near x1/2=%d, "
              "large values near x1/x2=%d out of %d\n",
              errors ? "! ERROR" : "# WARNING", errors, warnings[0], warnings[2], warnings[1],
              out_of);
}

// The pages of a result module, made before the workers write into it.
bool reserve_result(int cn, void *mod) {
    PeakFitResult r;
    std::string why = r.attach(mod);
    if (why.empty()) why = r.reserve();
    if (why.empty()) return true;
    sv_printf(cn, "! ERROR: %s\n", why.c_str());
    return false;
}

// The longest row a module fit takes (4 Mi points).
constexpr int kMaxFitPoints = 1 << 22;

} // namespace

int peak_fit_module_run(const PeakFitModuleOptions &o, int cn, const char *source,
                        const char *result, int first_row, int last_row) {
    Link src;
    const char *name = source;
    if (_os_link(&name, &src.head, &src.mod, nullptr, nullptr) != 0) {
        sv_printf(cn, "! Cannot link to data module %s\n", source);
        return -1;
    }
    ModuleShape shape;
    std::string why = ko::maths::module_shape(src.mod, shape);
    if (!why.empty() || shape.num_x < 1) {
        sv_printf(cn, "! Cannot link to data module %s\n", source);
        return -1;
    }
    // Scripts fit the rows of the same spectra into the same results.
    (void)ko::datamod::hold_mapping(src.head);
    // A row is copied and fitted whole, with a work module of 60 rows of
    // its length: a spectrum longer than any detector's is refused before
    // anything is sized by it.
    if (shape.num_x > kMaxFitPoints) {
        sv_printf(cn, "! ERROR: Module %s has %d points in a row; a peak fit takes at most %d\n",
                  source, shape.num_x, kMaxFitPoints);
        return -1;
    }
    const int num_x = shape.num_x;
    const int x1 = o.first_eng.value_or(1);
    const int x2 = o.last_eng.value_or(num_x - 1);
    if (x1 < 0 || x1 > num_x - 1) {
        sv_printf(cn, "! ERROR in first-x value %d, expected0..%d\n", x1, num_x - 1);
        return -1;
    }
    if (x2 < 0 || x2 > num_x - 1) {
        sv_printf(cn, "! ERROR in last-x value %d, expected0..%d\n", x2, num_x - 1);
        return -1;
    }
    const int last = last_row != 0 ? last_row : first_row;
    for (int row : {first_row, last}) {
        if (row < 0 || row >= shape.num_y) {
            sv_printf(cn, "! ERROR: Row %d is outside 0..%d of module %s\n", row, shape.num_y - 1,
                      source);
            return -1;
        }
    }
    const int es = datamod_elem_size(shape.data_type);
    std::vector<std::byte> raw(static_cast<std::size_t>(num_x) * static_cast<std::size_t>(es));
    std::vector<float> row(static_cast<std::size_t>(num_x));
    if (es == 0 || !module_to_float(shape.data_type, raw.data(), 0, row.data())) {
        sv_printf(cn, "! ERROR: Module %s has data type %d, which cannot be fitted\n", source,
                  shape.data_type);
        return -1;
    }
    const auto c = peak_fit_constraint_options(o.constraint, cn);
    if (!c) return -1;

    Link work, res;
    const std::string work_name =
        ko::string_printf("peak_fit%dp%d", num_x, static_cast<int>(getpid()));
    // Not held: this process's work module, named for its size.
    work.mod = app_mkmod3d(cn, work_name.c_str(), num_x, PEAK_FIT_WORK_ROWS, PEAK_FIT_PASSES,
                           "Energy", "Func", "Pass", kWorkLabels, 1, &work.head);
    if (!work.mod) return -1;
    res.mod = app_mkmod_head(cn, result, last + 1, PEAK_FIT_NUM_OUTPUTS, "Point", "Function", 1,
                             &res.head);
    if (!res.mod) return -1;
    (void)ko::datamod::hold_mapping(res.head);
    if (last < first_row) return 0;
    PeakFitWork w;
    PeakFitResult out;
    why = w.attach(work.mod);
    if (why.empty()) why = w.reserve();
    if (why.empty()) why = out.attach(res.mod);
    if (why.empty()) why = out.reserve();
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }

    PeakFitSolverArgs a;
    a.cn = cn;
    a.work_module = work.mod;
    a.x1 = x1;
    a.x2 = x2;
    a.constraint = &*c;
    a.result_module = res.mod;
    a.print = true;
    a.single_precision_peaks_total = true;
    a.debug = peak_fit_debug.load();
    a.single_pass = peak_fit_single_pass.load();
    int errors = 0, warnings[3] = {};
    for (int r = first_row; r <= last; ++r) {
        why = ko::datamod::read_span(src.mod, shape.data_offset + std::int64_t{r} * num_x * es,
                                     raw.data(), static_cast<std::int64_t>(raw.size()));
        if (why.empty()) {
            module_to_float(shape.data_type, raw.data(), row.size(), row.data());
            why = load_planes(w, row);
        }
        if (!why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            ++errors;
            break;
        }
        a.point = r;
        a.result_column = r;
        const int rc = peak_fit_run_solver(a);
        if (rc < 0) {
            ++errors;
        } else {
            warnings[0] += (rc & 1) ? 1 : 0;
            warnings[1] += (rc & 2) ? 1 : 0;
            warnings[2] += (rc & 4) ? 1 : 0;
        }
        if (sv_should_stop()) {
            sv_printf(cn, "! Fitting terminated by ^C\n");
            break;
        }
    }
    src.release();
    res.release();
    work.release();
    summary(cn, errors, warnings, last + 1);
    return errors ? -1 : warnings[0] + warnings[1] + warnings[2];
}

namespace {

// Spectra summed with their neighbouring lines stay inside one block of
// this many lines (the lines of one readout block).
constexpr int kNeighbourBlock = 1024;
// The most neighbours on each side a low spectrum is summed with.
constexpr int kMaxNeighbours = 7;

// One worker of `peak-fit unified`: its work and temporary modules, the
// buffers of a spectrum and the solver's arguments; one method per step.
class UnifiedWorker {
  public:
    explicit UnifiedWorker(PeakFitSettings &s)
        : s_(s), cn_(s.cn), c_(*s.constraint), nr_(static_cast<std::size_t>(s.full_num_r)) {}

    // The work module (and with a region of several lines the temporary
    // result column), attached with every result module.
    bool make_modules();
    void make_buffers();
    void prepare_solver();
    // Fits the spectrum at (p, q), retrying low ones with neighbouring lines;
    // false after an error line.  `rc` is the solver's last result.
    bool fit_point(int p, int q, int &rc);
    void count_result(int rc);

  private:
    bool add_line(int p, int q, int y);
    bool sum_spectrum(int p, int q, int y, int neighbours);
    // The temporary column's rows go, in bit order, to the module of each
    // output.
    bool store_outputs(int p, int q);
    bool error(const std::string &why) const {
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return false;
    }

    PeakFitSettings &s_;
    const int cn_;
    const PeakFitConstraint &c_;
    const std::size_t nr_;
    Link temp_, work_;
    PeakFitWork w_;
    PeakFitResult out_, tmp_;
    PeakFitResult named_[PEAK_FIT_NUM_OUTPUTS];
    std::vector<std::byte> raw_;
    std::vector<double> line_, sum_;
    std::vector<float> row_;
    std::vector<float> temp_rows_;
    PeakFitSolverArgs a_;
    bool by_top_sum_ = false;
};

bool UnifiedWorker::make_modules() {
    if (s_.out_y != 1) {
        // Not held: the work modules of a worker's chunk, one per chunk,
        // would push out the held mappings of the modules scripts use.
        const std::string name = ko::string_printf("temp_pf_res%dp%d", s_.num_res, s_.chunk);
        temp_.mod =
            app_mkmod_head(cn_, name.c_str(), 1, s_.num_res, "Point", "Function", 1, &temp_.head);
        if (!temp_.mod) return false;
    }
    const std::string work_name =
        ko::string_printf("peak_fit%dp%dch%d", s_.full_num_r, static_cast<int>(getpid()), s_.chunk);
    // Not held: as above.
    work_.mod = app_mkmod3d(cn_, work_name.c_str(), s_.full_num_r, PEAK_FIT_WORK_ROWS,
                            PEAK_FIT_PASSES, "Energy", "Func", "pass", kWorkLabels, 1, &work_.head);
    if (!work_.mod) return false;
    std::string why = w_.attach(work_.mod);
    if (why.empty()) why = w_.reserve();
    if (why.empty() && s_.out_y == 1) why = out_.attach(s_.res_mod[0]);
    if (why.empty() && s_.out_y != 1) why = tmp_.attach(temp_.mod);
    if (why.empty() && s_.out_y != 1) why = tmp_.reserve();
    if (!why.empty()) return error(why);
    if (s_.out_y != 1)
        for (int b = 0; b < PEAK_FIT_NUM_OUTPUTS; ++b)
            if (s_.res_mod[b] && !(why = named_[b].attach(s_.res_mod[b])).empty())
                return error(why);
    return true;
}

void UnifiedWorker::make_buffers() {
    const int es = bytesizeof[static_cast<std::size_t>(unif_type_valid(s_.utype) ? s_.utype : 0)];
    raw_.resize(nr_ * static_cast<std::size_t>(es > 0 ? es : 1));
    line_.resize(nr_);
    sum_.resize(nr_);
    row_.resize(nr_);
    temp_rows_.resize(static_cast<std::size_t>(s_.num_res));
}

void UnifiedWorker::prepare_solver() {
    a_.cn = cn_;
    a_.work_module = work_.mod;
    a_.x1 = s_.r1;
    a_.x2 = s_.r2;
    a_.constraint = &c_;
    a_.result_module = s_.out_y == 1 ? s_.res_mod[0] : temp_.mod;
    a_.save_flags = s_.save_flags;
    a_.print = true;
    a_.typical_width = s_.typical_width;
    a_.debug = s_.debug;
    a_.single_pass = s_.single_pass;
    by_top_sum_ = (c_.fit_flags & PEAK_FIT_SUM_NEIGHBOURS) != 0;
}

// Reads the spectrum of line y at (p, q) (y < 0: the line of the point) and
// adds it to sum.
bool UnifiedWorker::add_line(int p, int q, int y) {
    int at[3] = {0, 0, 0}, ext[3] = {1, 1, 1};
    at[s_.p_pos] = p;
    at[s_.q_pos] = q;
    at[s_.r_pos] = 0;
    ext[s_.r_pos] = s_.full_num_r;
    if (y >= 0) at[1] = y;
    if (app_unified_read(cn_, s_.handle, raw_.data(), at[0], at[1], at[2], ext[0], ext[1], ext[2]) <
            0 ||
        !unified_to_double(s_.utype, raw_.data(), nr_, line_.data())) {
        sv_printf(cn_, "! Unified Read returned error\n");
        return false;
    }
    for (std::size_t i = 0; i < nr_; ++i) sum_[i] += line_[i];
    return true;
}

// The spectrum at (p, q) of line y, summed with up to `neighbours` lines on
// each side (inside the handle and the point's block), into the work module.
bool UnifiedWorker::sum_spectrum(int p, int q, int y, int neighbours) {
    std::fill(sum_.begin(), sum_.end(), 0.0);
    if (neighbours == 0) {
        if (!add_line(p, q, -1)) return false;
        a_.num_sum = 1;
    } else {
        sv_printf(cn_, "# Retrying with num_neb=%d\n", neighbours);
        const int block = kNeighbourBlock * (y / kNeighbourBlock);
        const int lo = std::max({y - neighbours, 0, block});
        const int hi = std::min({y + neighbours, s_.full_num_y - 1, block + kNeighbourBlock - 1});
        for (int l = lo; l <= hi; ++l)
            if (!add_line(p, q, l)) return false;
        a_.num_sum = hi - lo + 1;
    }
    for (std::size_t i = 0; i < nr_; ++i) row_[i] = static_cast<float>(sum_[i]);
    const std::string why = load_planes(w_, row_);
    return why.empty() || error(why);
}

bool UnifiedWorker::store_outputs(int p, int q) {
    std::string why = ko::datamod::read_span(temp_.mod, tmp_.shape.data_offset, temp_rows_.data(),
                                             static_cast<std::int64_t>(temp_rows_.size() * 4));
    int r = 0;
    for (int b = 0; why.empty() && b < PEAK_FIT_NUM_OUTPUTS && r < s_.num_res; ++b) {
        if (!(s_.save_flags >> b & 1)) continue;
        if (named_[b].mod)
            why = named_[b].write(q - s_.q1, p - s_.p1, temp_rows_[static_cast<std::size_t>(r)]);
        ++r;
    }
    return why.empty() || error(why);
}

bool UnifiedWorker::fit_point(int p, int q, int &rc) {
    const int nq = s_.q2 + 1 - s_.q1;
    int coords[3] = {0, 0, 0};
    coords[s_.p_pos] = p;
    coords[s_.q_pos] = q;
    const int y = coords[1];
    rc = 0;
    for (int k = 0; k <= kMaxNeighbours; ++k) {
        // The work module is cleared in place, which keeps its pages:
        // giving them back and faulting them in again for every spectrum
        // costs every worker's thread a flush of the shared address space.
        const std::string why = w_.clear();
        if (!why.empty()) return error(why);
        // Before the last retry a low spectrum is not fitted: the next
        // retry sums more lines.
        a_.skip_if_low = by_top_sum_ && k < kMaxNeighbours;
        if (!sum_spectrum(p, q, y, k)) return false;
        a_.point = nq * p + q;
        if (s_.out_y == 1) {
            a_.result_column = s_.res_start + (q - s_.q1);
        } else {
            sv_printf(cn_, "# Running solver on 2d array at point (%d, %d)\n", p, q);
            a_.result_column = 0;
        }
        rc = peak_fit_run_solver(a_);
        if (rc < 0) break;
        if (s_.out_y != 1 && !store_outputs(p, q)) return false;
        if ((rc & PEAK_FIT_EMPTY) || !(rc & (PEAK_FIT_LOW_NOT_FITTED | PEAK_FIT_LOW)) ||
            !by_top_sum_)
            break;
    }
    return true;
}

void UnifiedWorker::count_result(int rc) {
    if (rc < 0) {
        ++s_.errors;
    } else {
        for (int b = 0; b < 5; ++b)
            if (rc & (1 << b)) ++s_.warnings[b];
    }
}

} // namespace

int peak_fit_unified_do(PeakFitSettings &s) {
    UnifiedWorker worker(s);
    if (!worker.make_modules()) return 1;
    worker.make_buffers();
    worker.prepare_solver();
    const int nq = s.q2 + 1 - s.q1, np = s.p2 + 1 - s.p1;
    for (int p = s.p1; p <= s.p2; ++p) {
        for (int q = s.q1; q <= s.q2; ++q) {
            sv_timebar(s.cn, (q - s.q1) + nq * (p - s.p1), np * nq, "Peak Fitting");
            int rc = 0;
            if (!worker.fit_point(p, q, rc)) return 1;
            worker.count_result(rc);
            if (ko::stop_requested()) {
                sv_printf(s.cn, "! Fitting terminated by ^C\n");
                return 0;
            }
        }
    }
    return 0;
}

namespace {

// Signals reach the command's thread only: workers start with every
// signal blocked.
struct BlockSignals {
    sigset_t old{};
    BlockSignals() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
    }
    ~BlockSignals() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// The region of the command in the record of the first worker: the energy
// axis (the one of x, y, t given), the outer axis (rows of the result area)
// and the inner one (its columns), checked against the handle.  -1 after an
// error line, else the energy axis.
int plan_region(const PeakFitUnifiedOptions &o, int cn, const int (&corner1)[3],
                const int (&corner2)[3], PeakFitSettings &rec0) {
    const int handle = rec0.handle;
    int lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(corner1[k], corner2[k]);
        hi[k] = std::max(corner1[k], corner2[k]);
    }
    int axes = 0, axis = -1;
    const bool given[3] = {o.x, o.y, o.t};
    for (int k = 0; k < 3; ++k)
        if (given[k]) {
            ++axes;
            axis = k;
        }
    if (axes != 1) {
        sv_printf(cn, "! Must specify exactly one of X, Y, T\n");
        return -1;
    }
    const int size[3] = {unified_get_nx(handle), unified_get_ny(handle),
                         std::max(unified_get_nt(handle), 1)};
    if (size[0] < 0 || size[1] < 0) {
        sv_printf(cn, "! Device handle is stale (passed %d).\n", handle);
        return -1;
    }
    for (int k = 0; k < 3; ++k)
        if (lo[k] < 0 || hi[k] >= size[k]) {
            sv_printf(
                cn,
                "! ERROR: Region (%d..%d, %d..%d, %d..%d) lies outside handle %d of %d x %d x %d\n",
                lo[0], hi[0], lo[1], hi[1], lo[2], hi[2], handle, size[0], size[1], size[2]);
            return -1;
        }
    const int extent[3] = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
    if (extent[axis] == 1) {
        sv_printf(cn, "! ERROR: Energy axis has only one point\n");
        return -1;
    }
    // The outer axis gives the rows of the result area, the inner its
    // columns: of the two other axes, the first is inner unless it has a
    // single point, so a region of one line comes out as one row.
    static const int kOuter[3][2] = {{1, 2}, {0, 2}, {0, 1}}; // [energy][other > 1]: outer
    static const int kInner[3][2] = {{2, 1}, {2, 0}, {1, 0}};
    const int first_other = axis == 0 ? 1 : 0;
    const int wide = extent[first_other] > 1 ? 1 : 0;
    rec0.p_pos = kOuter[axis][wide];
    rec0.q_pos = kInner[axis][wide];
    rec0.r_pos = axis;
    rec0.p1 = lo[rec0.p_pos];
    rec0.p2 = hi[rec0.p_pos];
    rec0.q1 = lo[rec0.q_pos];
    rec0.q2 = hi[rec0.q_pos];
    rec0.r1 = lo[axis];
    rec0.r2 = hi[axis];
    rec0.full_num_r = size[axis];
    rec0.out_x = extent[rec0.q_pos];
    rec0.out_y = extent[rec0.p_pos];
    if (o.width) rec0.typical_width = *o.width;
    rec0.utype = unified_get_type(handle);
    rec0.full_num_y = size[1];
    rec0.save_flags = PEAK_FIT_ALL_OUTPUTS;
    if (!unif_type_valid(rec0.utype) || rec0.utype == UNIF_NONE) {
        sv_printf(cn, "! ERROR: Handle %d has data type %d, which cannot be fitted\n", handle,
                  rec0.utype);
        return -1;
    }
    return axis;
}

// The outputs the constraint asks for; false after an error line.
bool apply_constraint(int cn, const PeakFitConstraint &c, int axis, PeakFitSettings &rec0) {
    rec0.constraint = &c;
    rec0.num_res = PEAK_FIT_NUM_OUTPUTS;
    if (c.fit_flags & PEAK_FIT_EACH_POSN) {
        if (rec0.out_y != 1) {
            sv_printf(cn, "! ERROR: Per-peak results need a region of one line\n");
            return false;
        }
        // Position, height and FWHM of every peak.
        rec0.save_flags = PEAK_FIT_PER_PEAK;
        rec0.num_res = 3 * c.num_peaks;
    }
    if ((c.fit_flags & PEAK_FIT_SUM_NEIGHBOURS) && axis == 1) {
        sv_printf(cn, "! ERROR: by-top-sum needs the energy on x or t\n");
        return false;
    }
    return true;
}

// The result modules: one of out_x x num_res for one line, else one per
// output named result_<output>.
bool make_result_modules(int cn, const char *result, PeakFitSettings &rec0,
                         Link (&res)[PEAK_FIT_NUM_OUTPUTS]) {
    if (rec0.out_y == 1) {
        res[0].mod = app_mkmod_head(cn, result, rec0.out_x, rec0.num_res, kAxisLetters[rec0.q_pos],
                                    "Function", 1, &res[0].head);
        if (!res[0].mod) return false;
        (void)ko::datamod::hold_mapping(res[0].head);
        rec0.res_mod[0] = res[0].mod;
        return reserve_result(cn, res[0].mod);
    }
    for (int b = 0; b < PEAK_FIT_NUM_OUTPUTS; ++b) {
        const std::string name = std::string(result) + "_" +
                                 (b < PEAK_FIT_FIRST_EXTRA_OUTPUT
                                      ? peak_fit_func_names[b]
                                      : peak_fit_extra_names[b - PEAK_FIT_FIRST_EXTRA_OUTPUT]);
        // Not held: one module per output, more than the mappings held.
        res[b].mod =
            app_mkmod_head(cn, name.c_str(), rec0.out_x, rec0.out_y, kAxisLetters[rec0.q_pos],
                           kAxisLetters[rec0.p_pos], 1, &res[b].head);
        if (!res[b].mod) return false;
        rec0.res_mod[b] = res[b].mod;
        if (!reserve_result(cn, res[b].mod)) return false;
    }
    return true;
}

// Spectra of one line of more than this many points are shared by threads.
constexpr int kMinPointsToShare = 64;

// The number of workers and the columns each takes (the last takes the
// rest); 0 workers after an error line.
int plan_workers(int cn, const PeakFitSettings &rec0, int &dq) {
    const int max_threads = rec0.debug >= 2 ? 1 : peak_fit_max_threads.load();
    const int nq = rec0.q2 + 1 - rec0.q1;
    int workers = 1;
    dq = nq;
    if (max_threads > 1 && rec0.p1 == rec0.p2 && nq > kMinPointsToShare) {
        dq = (nq + max_threads - 1) / max_threads;
        workers = (nq + dq - 1) / dq;
    }
    if (workers < 1 || workers > max_threads) {
        sv_printf(cn, "! Coding error at %s:%d nq=%d, dq=%d nthreads=%d, peak_fit_max_threads=%d\n",
                  "peak_fit", 512, nq, dq, workers, max_threads);
        return 0;
    }
    return workers;
}

// Runs the workers of `recs` (each on a thread of its own when there are
// several, each stopping with the command) and joins them; the number of
// failures.
int run_workers(int cn, const PeakFitSettings &rec0, int dq, std::vector<PeakFitSettings> &recs) {
    const int workers = static_cast<int>(recs.size());
    int failures = 0;
    if (workers == 1) {
        recs[0].chunk = 0;
        return peak_fit_unified_do(recs[0]) != 0 ? 1 : 0;
    }
    std::vector<std::thread> threads;
    std::vector<int> rcs(static_cast<std::size_t>(workers), 0);
    // Each worker stops when the command does.
    const ko::StopShare stop;
    {
        BlockSignals blocked;
        for (int k = 0; k < workers; ++k) {
            PeakFitSettings &r = recs[static_cast<std::size_t>(k)];
            r.chunk = k;
            r.q1 = rec0.q1 + k * dq;
            r.q2 = k == workers - 1 ? rec0.q2 : rec0.q1 + (k + 1) * dq - 1;
            r.res_start = k * dq;
            try {
                threads.emplace_back([&, k] {
                    const ko::TakenStop taken(stop);
                    rcs[static_cast<std::size_t>(k)] =
                        peak_fit_unified_do(recs[static_cast<std::size_t>(k)]);
                });
            } catch (const std::system_error &e) {
                sv_printf(cn, "! ERROR creating thread %d of %d. rc=%d\n", k, workers,
                          e.code().value());
                ++failures;
            }
        }
    }
    for (std::size_t k = 0; k < threads.size(); ++k) {
        try {
            threads[k].join();
        } catch (const std::system_error &e) {
            sv_printf(cn, "! ERROR : pthread_join reports error %d for thread %d\n",
                      e.code().value(), static_cast<int>(k));
            ++failures;
        }
    }
    for (int rc : rcs) failures += rc != 0 ? 1 : 0;
    return failures;
}

} // namespace

int peak_fit_unified_run(const PeakFitUnifiedOptions &o, int cn, int handle, int x1, int y1, int t1,
                         int x2, int y2, int t2, const char *result) {
    PeakFitSettings rec0;
    rec0.cn = cn;
    rec0.handle = handle;
    const int axis = plan_region(o, cn, {x1, y1, t1}, {x2, y2, t2}, rec0);
    if (axis < 0) return -1;
    const auto c = peak_fit_constraint_options(o.constraint, cn);
    if (!c || !apply_constraint(cn, *c, axis, rec0)) return -1;
    rec0.debug = peak_fit_debug.load();
    rec0.single_pass = peak_fit_single_pass.load();

    Link res[PEAK_FIT_NUM_OUTPUTS];
    if (!make_result_modules(cn, result, rec0, res)) return -1;
    int dq = 0;
    const int workers = plan_workers(cn, rec0, dq);
    if (workers == 0) return -1;
    std::vector<PeakFitSettings> recs(static_cast<std::size_t>(workers), rec0);
    if (run_workers(cn, rec0, dq, recs) != 0) return -1;

    int errors = 0, warnings[3] = {};
    for (const PeakFitSettings &r : recs) {
        errors += r.errors;
        for (int b = 0; b < 3; ++b) warnings[b] += r.warnings[b];
    }
    for (Link &l : res) l.release();
    summary(cn, errors, warnings, rec0.out_x * rec0.out_y);
    return errors ? -1 : warnings[0] + warnings[1] + warnings[2];
}
