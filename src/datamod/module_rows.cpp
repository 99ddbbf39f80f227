// Rows and elements of a headed module, copied through the guard.

#include "datamod/module_rows.h"

#include "datamod/img_mod.h"

namespace ko::datamod {

namespace {

// Gives an empty name when `mod` is null, has no mapping record, or its record has no object;
// refuse() then words its sentence without a name.
std::string name_of(const void *mod) {
    MappedObject m;
    if (mod && find_mapping(mod, m) && m.object) return m.name();
    return {};
}

std::string refuse(const void *mod, const std::string &what) {
    const std::string name = name_of(mod);
    return (name.empty() ? std::string("module ") : "module '" + name + "' ") + what;
}

// The byte offset of element (x, y, t) of a module of `es`-byte elements.
std::string locate_cell(const void *mod, int es, std::int64_t x, std::int64_t y, std::int64_t t,
                        std::int64_t &offset) {
    ModuleShape s;
    std::int64_t rows = 1;
    // Type 0 skips the data-type test, so only the element size must match. The row is located
    // first because `s.nx`, needed to check x, is filled there.
    std::string why = locate_row(mod, es, 0, y, t, s, offset, rows);
    if (!why.empty()) return why;
    if (x < 0 || x >= s.nx) return refuse(mod, "has no element " + std::to_string(x) + " in a row");
    // `offset` already points at element 0 of the row: x = 3 with 4-byte elements adds 12.
    offset += x * es;
    return {};
}

} // namespace

std::string module_shape(const void *mod, ModuleShape &out) {
    if (!mod) {
        // Resets the shape so that a caller reusing `out` does not keep the previous module's
        // fields.
        out = ModuleShape{};
        return "module is not linked";
    }
    return read_shape(mod, name_of(mod), out);
}

std::string locate_row(const void *mod, int es, std::int32_t type, std::int64_t y, std::int64_t t,
                       ModuleShape &shape, std::int64_t &offset, std::int64_t &rows) {
    std::string why = module_shape(mod, shape);
    if (!why.empty()) return why;
    // read_shape leaves unusable kinds and data types to its caller. An unknown data type has `es`
    // 0, so the size test below refuses it for any real element size.
    if (shape.kind > 1) return refuse(mod, "has an unknown header kind");
    if (type != 0 && shape.data_type != type)
        return refuse(mod, "holds data type " + std::to_string(shape.data_type) + ", not " +
                               std::to_string(type));
    if (shape.es != es)
        return refuse(mod, "holds elements of " + std::to_string(shape.es) + " bytes, not " +
                               std::to_string(es));
    if (y < 0 || y >= shape.ny || t < 0 || t >= shape.nt)
        return refuse(mod, "has no row " + std::to_string(y) + " of plane " + std::to_string(t));
    // With ny = 10 and y = 7, -1 becomes 3 rows, while a request for 4 is refused, naming row 10.
    // This relies on y having been checked above.
    if (rows < 0) rows = shape.ny - y;
    if (rows > shape.ny - y)
        return refuse(mod, "has no row " + std::to_string(y + rows - 1) + " of plane " +
                               std::to_string(t));
    offset = shape.offset_of(0, y, t);
    return {};
}

std::string read_cell_bytes(const void *mod, int es, std::int64_t x, std::int64_t y, std::int64_t t,
                            void *to) {
    std::int64_t offset = 0;
    std::string why = locate_cell(mod, es, x, y, t, offset);
    if (!why.empty()) return why;
    // The offset comes from a header copy taken a moment ago, so the guarded read can still
    // refuse; its reason is passed on.
    return read_span(mod, offset, to, es);
}

std::string write_cell_bytes(void *mod, int es, std::int64_t x, std::int64_t y, std::int64_t t,
                             const void *from) {
    std::int64_t offset = 0;
    std::string why = locate_cell(mod, es, x, y, t, offset);
    if (!why.empty()) return why;
    return write_span(mod, offset, from, es);
}

} // namespace ko::datamod
