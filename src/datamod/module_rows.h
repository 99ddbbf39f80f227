#pragma once
// Rows and elements of a headed module for code outside this layer: copied
// out through the guard (read_span) and written back through it
// (write_span), against the shape of a copy of the header taken at that
// moment (read_shape).  A module another process truncates or rewrites
// meanwhile is a refusal with a reason, never a fault, and no pointer into
// the mapping leaves this layer: callers work on the copies.
//
// A computation that reads or changes a row many times copies it in once,
// works on the copy and writes it back once (ModuleRow).  Every call
// returns an empty string on success, otherwise one sentence naming the
// module ("module 'NAME' ..." or "module ...").

#include "datamod/access.h"
#include "datamod/mod_header.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ko::datamod {

// The shape of the module mapped at `mod`, checked against the object as it
// is now (read_shape, named by the mapping's own name when known).
std::string module_shape(const void *mod, ModuleShape &out);

// Finds rows y .. y + rows - 1 (to the last row when `rows` is -1) of plane
// `t` (0 for 2D) of a module whose elements are `es` bytes (and of data
// type `type` unless it is 0): the byte offset of the first, the number of
// rows, and the shape they were found in.
std::string locate_row(const void *mod, int es, std::int32_t type, std::int64_t y, std::int64_t t,
                       ModuleShape &shape, std::int64_t &offset, std::int64_t &rows);

// Element (x, y, t) of a module of elements of T's size, copied out / in.
std::string read_cell_bytes(const void *mod, int es, std::int64_t x, std::int64_t y, std::int64_t t,
                            void *to);
std::string write_cell_bytes(void *mod, int es, std::int64_t x, std::int64_t y, std::int64_t t,
                             const void *from);

template <class T>
std::string read_cell(const void *mod, std::int64_t x, std::int64_t y, std::int64_t t, T &out) {
    return read_cell_bytes(mod, sizeof(T), x, y, t, &out);
}
template <class T>
std::string write_cell(void *mod, std::int64_t x, std::int64_t y, std::int64_t t, const T &v) {
    return write_cell_bytes(mod, sizeof(T), x, y, t, &v);
}

// Element (x, y, t) of a module as a value: reading it copies the element
// out through the guard, assigning copies it in (a refusal reads as 0 and
// writes nothing; fault() tells the last one).  For results written once
// and counters bumped a few times an event; a computation over many
// elements of a row copies the row (ModuleRow).
template <class T> class ModuleCell {
  public:
    ModuleCell(const void *mod, std::int64_t x, std::int64_t y, std::int64_t t = 0)
        : mod_(const_cast<void *>(mod)), x_(x), y_(y), t_(t) {}
    operator T() const {
        T v{};
        if (!read_cell(mod_, x_, y_, t_, v).empty()) v = T{};
        return v;
    }
    ModuleCell &operator=(T v) {
        (void)write_cell(mod_, x_, y_, t_, v);
        return *this;
    }
    ModuleCell &operator=(const ModuleCell &other) { return *this = static_cast<T>(other); }
    ModuleCell(const ModuleCell &) = default;
    ModuleCell &operator+=(T v) { return *this = static_cast<T>(*this + v); }
    ModuleCell &operator-=(T v) { return *this = static_cast<T>(*this - v); }
    ModuleCell &operator/=(T v) { return *this = static_cast<T>(*this / v); }
    ModuleCell &operator++() { return *this += T{1}; }

  private:
    void *mod_;
    std::int64_t x_, y_, t_;
};

// One row of a module (or several consecutive rows of one plane) copied out
// of it; store() writes the copy back to where it came from.  The copy keeps its capacity between
// loads, so that a row loaded for every event allocates once.
template <class T> class ModuleRow {
  public:
    ModuleRow() = default;
    // Copies row `y` of plane `t` (`rows` rows from it; -1: to the last):
    // the module must hold elements of T's size (and of data type `type`
    // unless 0).  On a refusal the copy is empty and false.
    std::string load(const void *mod, std::int64_t y, std::int64_t t = 0, std::int32_t type = 0,
                     std::int64_t rows = 1) {
        ok_ = false;
        mod_ = nullptr;
        std::int64_t offset = 0;
        std::string why = locate_row(mod, sizeof(T), type, y, t, shape_, offset, rows);
        if (why.empty()) {
            v_.resize(static_cast<std::size_t>(shape_.nx * rows));
            why = read_span(mod, offset, v_.data(), shape_.nx * rows * std::int64_t{sizeof(T)});
        }
        if (!why.empty()) {
            v_.clear();
            return why;
        }
        mod_ = const_cast<void *>(mod);
        offset_ = offset;
        ok_ = true;
        return {};
    }
    // Writes the copy back into the row it was loaded from.
    std::string store() const {
        if (!ok_) return "module row was not read";
        return write_span(mod_, offset_, v_.data(),
                          static_cast<std::int64_t>(v_.size() * sizeof(T)));
    }
    explicit operator bool() const { return ok_; }
    // Elements of the copy (of one row: the row's length).
    int size() const { return static_cast<int>(v_.size()); }
    T &operator[](std::ptrdiff_t x) { return v_[static_cast<std::size_t>(x)]; }
    const T &operator[](std::ptrdiff_t x) const { return v_[static_cast<std::size_t>(x)]; }
    T *data() { return v_.data(); }
    std::span<T> span() { return v_; }
    std::span<const T> span() const { return v_; }
    // The shape the row was found in.
    const ModuleShape &shape() const { return shape_; }

  private:
    std::vector<T> v_;
    ModuleShape shape_{};
    void *mod_ = nullptr;
    std::int64_t offset_ = 0;
    bool ok_ = false;
};

} // namespace ko::datamod
