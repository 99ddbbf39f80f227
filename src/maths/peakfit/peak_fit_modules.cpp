// Checked access to the work and result modules of a peak fit.
#include "maths/peakfit/peak_fit_modules.h"

#include "datamod/access.h"
#include "datamod/mod_header.h"

namespace ko::maths {

std::string module_shape(const void *mod, ModuleShape &out) {
    mod_header3d h{};
    const std::int64_t room = ko::datamod::module_room(mod);
    if (room < MOD_HEADER_SIZE) return "module has no complete header";
    std::string why = ko::datamod::read_span(
        mod, 0, &h, room < MOD_HEADER3D_SIZE ? MOD_HEADER_SIZE : MOD_HEADER3D_SIZE);
    if (!why.empty()) return why;
    out.data_type = h.data_type;
    out.kind = static_cast<int>(static_cast<std::uint32_t>(h.disp_type) >> 16);
    out.num_x = static_cast<int>(h.num_x);
    out.num_y = static_cast<int>(h.num_y);
    if (out.kind == 0) {
        out.num_t = 1;
        out.data_offset = MOD_HEADER_SIZE;
    } else {
        if (room < MOD_HEADER3D_SIZE) return "module has no complete header";
        out.num_t = static_cast<int>(h.num_t);
        out.data_offset = h.data_offset;
    }
    if (out.num_x < 0 || out.num_y < 0 || out.num_t < 0) return "module has an impossible shape";
    return {};
}

std::int64_t float_row_offset(const ModuleShape &s, int y, int t) {
    return s.data_offset + 4 * (std::int64_t{y} * s.num_x + std::int64_t{t} * s.num_x * s.num_y);
}

std::string PeakFitWork::attach(void *work_module) {
    mod = work_module;
    std::string why = module_shape(mod, shape);
    if (!why.empty()) return why;
    if (shape.kind != 1 || shape.data_type != 3 || shape.num_y < PEAK_FIT_WORK_ROWS ||
        shape.num_t < PEAK_FIT_PASSES || shape.num_x < 1)
        return "work module must be a 3D float module of 4 rows and 15 planes";
    return {};
}

std::string PeakFitWork::read_row(int plane, int row, std::span<float> to) const {
    return ko::datamod::read_span(mod, float_row_offset(shape, row, plane), to.data(),
                                  static_cast<std::int64_t>(to.size_bytes()));
}

std::string PeakFitWork::write_row(int plane, int row, std::span<const float> from) const {
    return ko::datamod::write_span(mod, float_row_offset(shape, row, plane), from.data(),
                                   static_cast<std::int64_t>(from.size_bytes()));
}

std::string PeakFitResult::attach(void *result_module) {
    mod = result_module;
    std::string why = module_shape(mod, shape);
    if (!why.empty()) return why;
    if (shape.kind != 0 || shape.data_type != 3) return "result module must be a 2D float module";
    return {};
}

std::string PeakFitResult::write(int column, int row, float value) const {
    return ko::datamod::write_span(
        mod, shape.data_offset + 4 * (std::int64_t{row} * shape.num_x + column), &value, 4);
}

} // namespace ko::maths
