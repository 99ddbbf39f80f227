#pragma once
// Exact numbers in a workbook.  The spreadsheet library writes every number
// cell, and the chart's cache of the cells it plots, with 16 significant
// digits, which does not read back as the same double for about half of
// all doubles (0.30000000000000004 comes back as 0.3, the largest double as
// infinity).  The writer records the exact text of each number cell it
// writes; the workbook the library made is then copied member by member
// with those cells, and the chart points that refer to them, set to that
// text.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vyld_xlsx {

// The exact text of number cells by (row, column), both from 0.
class ExactCells {
  public:
    void set(int row, int col, std::string text) { cells_[key(row, col)] = std::move(text); }
    const std::string *find(int row, int col) const {
        auto it = cells_.find(key(row, col));
        return it == cells_.end() ? nullptr : &it->second;
    }
    bool empty() const { return cells_.empty(); }

  private:
    static std::uint64_t key(int row, int col) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32) |
               static_cast<std::uint32_t>(col);
    }
    std::unordered_map<std::uint64_t, std::string> cells_;
};

// The cell reference "B7" as (row 6, column 1); false when it is none.
bool parse_cell_ref(const std::string &ref, int &row, int &col);

// A worksheet's XML with the value of each number cell listed in `cells`
// replaced by its exact text.
std::string exact_sheet_xml(const std::string &xml, const ExactCells &cells);
// A chart's XML with each cached point of a range of the sheet `sheet`
// replaced by the exact text of its cell.
std::string exact_chart_xml(const std::string &xml, const std::string &sheet,
                            const ExactCells &cells);

// Copies the workbook `from` into `to` (a new file), the member
// `sheet_member` through exact_sheet_xml and every chart member through
// exact_chart_xml.  false with the reason in `why`.
bool copy_exact(const std::string &from, const std::string &to, const std::string &sheet_member,
                const std::string &sheet, const ExactCells &cells, std::string &why);

} // namespace vyld_xlsx
