// A graph window as a workbook: the "Data" sheet and its scatter chart.
//
// Sheet layout (rows and columns from 0, N the curves with an image):
//   rows 2 .. N+1        column 0: the long label of each curve
//   row N+3 (labels)     the short label of each curve taking part, in its
//                        Y column; in X mode 1 the X label in column 1
//   rows N+4 ..          column 0: point numbers; then, per curve taking
//                        part, its X column (X mode 2, XY curves) and its
//                        Y column
// X mode: 0 without XY curves; 1 when every XY curve takes its x values
// from one row of one image (they go to column 1, curves start at column
// 2); 2 when the XY curves' x rows differ (each XY curve has its own).

#include "vyld/views/graph/plot_xlsx.h"

#include "common/exact_number.h"
#include "common/string_printf.h"
#include "common/unique_fd.h"
#include "common/user_file.h"
#include "vyld/frame/options.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/graph/xlsx_exact.h"

#include <xlsxwriter.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int H = 2;                     // rows above the curve list
constexpr std::size_t kRowLabelMax = 80; // longer row labels are not shown
constexpr const char *kSheet = "Data";

struct WorkbookFree {
    void operator()(lxw_workbook *wb) const { lxw_workbook_free(wb); }
};

bool is_xy(int t) {
    return t == PLOT_XY || t == PLOT_XY_FORWARD;
}

bool is_value(int t) {
    return t == PLOT_NORMAL || t == PLOT_KLV2_MIXED || t == PLOT_KLV3_MIXED || t == PLOT_EMUL24_8;
}

// The row's own label, "TRUNCATED" when it is too long, or none.
std::optional<std::string> row_label(IMAGE *img, int row) {
    if (!img->getlabel) return std::nullopt;
    const char *t = img->getlabel(img, row);
    if (!t) return std::nullopt;
    if (std::strlen(t) > kRowLabelMax) return std::string("TRUNCATED");
    return std::string(t);
}

// The label of the curve in the list of curves.
std::string long_label(IMAGE *img, int row) {
    if (img->num_y == 1) return img->title;
    if (auto l = row_label(img, row)) return ko::string_printf("%s:%s", img->title, l->c_str());
    return ko::string_printf("%s:%s=%d", img->title, img->y_label, row + num_from_one);
}

// The label of a column.
std::string short_label(IMAGE *img, int row, bool several_images) {
    const char *name = img->stitle[0] ? img->stitle : img->title;
    if (img->num_y == 1) return name;
    const std::string prefix = several_images ? name : "";
    if (auto l = row_label(img, row)) return prefix.empty() ? *l : prefix + ":" + *l;
    if (!prefix.empty()) return ko::string_printf("%s:%d", prefix.c_str(), row + num_from_one);
    if (std::strlen(img->y_label) > 9) return ko::string_printf("row=%d", row + num_from_one);
    return ko::string_printf("%s=%d", img->y_label, row + num_from_one);
}

// The number cells of one workbook: their exact texts, and the count of
// values that a cell cannot hold.
struct Numbers {
    vyld_xlsx::ExactCells exact;
    int unwritable = 0;
};

// A value read from an image of floats (`from_float`) is written as the
// float it is, any other as its double.
void write_number(lxw_worksheet *ws, int row, int col, double v, Numbers &numbers,
                  bool from_float = false) {
    // A value that is not finite has no cell form: the cell stays empty.
    if (!std::isfinite(v)) {
        ++numbers.unwritable;
        return;
    }
    worksheet_write_number(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), v,
                           nullptr);
    numbers.exact.set(row, col, ko::exact_text(v, from_float));
}

bool of_floats(const IMAGE *img) {
    return img->data_type == 3;
}

// A file of our own in the temporary folder, removed at the end.
class Scratch {
  public:
    Scratch() {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
        std::string name = (dir / "vyld-xlsx-XXXXXX").string();
        ko::unique_fd fd(::mkstemp(name.data()));
        if (fd) name_ = name;
    }
    ~Scratch() {
        if (!name_.empty()) ::unlink(name_.c_str());
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    explicit operator bool() const { return !name_.empty(); }
    const std::string &name() const { return name_; }

  private:
    std::string name_;
};

// The workbook the library made, with exact numbers, into `out`.
bool finish_exact(const Scratch &made, const Numbers &numbers, ko::replacement_file &out,
                  std::string &why) {
    Scratch exact;
    if (!exact) {
        why = "no temporary file";
        return false;
    }
    if (!vyld_xlsx::copy_exact(made.name(), exact.name(), "xl/worksheets/sheet1.xml", kSheet,
                               numbers.exact, why))
        return false;
    std::FILE *to = out.stream("wb");
    std::ifstream from(exact.name(), std::ios::binary);
    if (!to || !from) {
        why = to ? "the workbook made cannot be read back" : out.why();
        return false;
    }
    char buf[1 << 16];
    while (from) {
        from.read(buf, sizeof buf);
        const auto n = static_cast<std::size_t>(from.gcount());
        if (n > 0 && std::fwrite(buf, 1, n, to) != n) {
            // What the file or its reader did (a FIFO that takes nothing,
            // a file past the size limit).
            why = std::string("the workbook cannot be written: ") +
                  ko::user_file_detail::reason(errno);
            return false;
        }
    }
    if (from.bad()) {
        why = "the workbook made cannot be read back";
        return false;
    }
    return true;
}

void write_string(lxw_worksheet *ws, int row, int col, const std::string &s) {
    worksheet_write_string(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), s.c_str(),
                           nullptr);
}

// Where a curve taking part goes.
struct Columns {
    int slot = 0;
    int x_col = -1; // its own X column (X mode 2, XY curves)
    int y_col = 0;
};

uint8_t marker_of(int mark_type) {
    switch (mark_type) {
    case 0:
        return LXW_CHART_MARKER_NONE;
    case 1:
        return LXW_CHART_MARKER_SQUARE;
    case 2:
        return LXW_CHART_MARKER_X;
    case 3:
        return LXW_CHART_MARKER_PLUS;
    default:
        return LXW_CHART_MARKER_AUTOMATIC;
    }
}

// An axis minimum close above 0 against a positive maximum starts at 0.
double axis_min(double min, double max) {
    return min > 0 && max > 0 && min < 0.02 * max ? 0 : min;
}

// The values of the curves taking part (`plan`) from row first_row on:
// the x values of XY curves with their own X column, then the y values.
// Values are read as the module holds them: doubles keep their range.
void write_values(WIN1D *wd, lxw_worksheet *ws, const std::vector<Columns> &plan, int first_row,
                  Numbers &numbers) {
    std::vector<double> xs, ys;
    const IMAGE *xs_img = nullptr;
    int xs_row = -1;
    for (const Columns &p : plan) {
        const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(p.slot)];
        if (debug_1d) std::printf("Image title = %s\nRow = %d\n", cd.img->title, cd.row);
        const int nx = cd.img->num_x;
        if (p.x_col >= 0) {
            if (xs_img != cd.img || xs_row != cd.xrow) {
                xs_img = nullptr;
                xs.resize(static_cast<std::size_t>(std::max(nx, 0)));
                if (xs.empty() || !img_read_doubles(cd.img, 0, cd.xrow, nx, xs.data())) {
                    std::printf("Error reading X data from row %d\n", cd.xrow);
                    continue;
                }
                xs_img = cd.img;
                xs_row = cd.xrow;
            }
            for (int j = 0; j < nx; ++j)
                write_number(ws, first_row + j, p.x_col, xs[static_cast<std::size_t>(j)], numbers,
                             of_floats(cd.img));
        }
        if (!is_value(cd.plot_type) && !is_xy(cd.plot_type)) continue;
        if (!get_corrected1d_values(wd, p.slot, 0, nx, -1, ys)) {
            std::fprintf(stderr, "ERROR: Cannot read floating data\n");
            continue;
        }
        for (int j = 0; j < nx; ++j)
            write_number(ws, first_row + j, p.y_col, ys[static_cast<std::size_t>(j)], numbers,
                         of_floats(cd.img));
    }
}

// The chart, one series per curve taking part (`plan`), placed below the
// labels on row label_row; x_label the label of the shared X column.
void add_chart(lxw_workbook *wb, lxw_worksheet *ws, const WIN1D *wd,
               const std::vector<Columns> &plan, int x_mode, const std::string &x_label,
               int first_row, int label_row) {
    lxw_chart *chart = workbook_add_chart(wb, LXW_CHART_SCATTER);
    for (const Columns &p : plan) {
        const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(p.slot)];
        const int x_col = x_mode == 0 ? 0 : x_mode == 1 ? 1 : p.x_col >= 0 ? p.x_col : 0;
        const auto first = static_cast<lxw_row_t>(first_row);
        const auto last = static_cast<lxw_row_t>(first_row + cd.img->num_x - 1);
        lxw_chart_series *series = chart_add_series(chart, nullptr, nullptr);
        chart_series_set_categories(series, kSheet, first, static_cast<lxw_col_t>(x_col), last,
                                    static_cast<lxw_col_t>(x_col));
        chart_series_set_values(series, kSheet, first, static_cast<lxw_col_t>(p.y_col), last,
                                static_cast<lxw_col_t>(p.y_col));
        chart_series_set_name_range(series, kSheet, static_cast<lxw_row_t>(label_row),
                                    static_cast<lxw_col_t>(p.y_col));
        lxw_chart_line line{};
        line.color = LXW_COLOR_UNSET;
        line.none = cd.line_type == 0;
        line.width = static_cast<float>(cd.line_width);
        line.dash_type = LXW_CHART_LINE_DASH_SOLID;
        line.transparency = 0;
        chart_series_set_line(series, &line);
        chart_series_set_marker_type(series, marker_of(cd.mark_type));
        if (&p == &plan.front()) {
            const std::string xname = x_mode == 1 ? x_label : std::string(cd.img->x_label);
            if (!xname.empty()) chart_axis_set_name(chart->x_axis, xname.c_str());
            if (cd.img->z_label[0]) chart_axis_set_name(chart->y_axis, cd.img->z_label);
        }
    }
    if (!wd->title.empty()) chart_title_set_name(chart, wd->title.c_str());
    chart_axis_set_min(chart->x_axis, axis_min(wd->fmin_x, wd->fmax_x));
    chart_axis_set_max(chart->x_axis, wd->fmax_x);
    chart_axis_set_min(chart->y_axis, axis_min(wd->min_y, wd->max_y));
    chart_axis_set_max(chart->y_axis, wd->max_y);
    if (!plan.empty()) {
        lxw_chart_options options{};
        options.x_scale = options.y_scale = 2.5;
        worksheet_insert_chart_opt(ws, static_cast<lxw_row_t>(label_row + 3), 2, chart, &options);
    }
}

} // namespace

int write_plot_xlsx(WIN1D *wd, const char *fname) {
    if (!wd) {
        std::fprintf(stderr, "write_plot_xlsx passed a bad pointer, perhaps get failed\n");
        return 1;
    }
    // The library writes the workbook by name: into a new file that takes
    // the old one's place only when the workbook is whole.
    ko::replacement_file out(fname);
    if (!out) {
        std::fprintf(stderr, "write_plot_xlsx CAnnot open work book %s: %s\n", fname,
                     out.why().c_str());
        return 1;
    }
    // The library writes a scratch workbook, whose numbers are then set to
    // their exact text on the way into the file.
    Scratch made;
    std::unique_ptr<lxw_workbook, WorkbookFree> wb(made ? workbook_new(made.name().c_str())
                                                        : nullptr);
    if (!wb) {
        std::fprintf(stderr, "write_plot_xlsx CAnnot open work book %s\n", fname);
        return 1;
    }
    lxw_worksheet *ws = workbook_add_worksheet(wb.get(), kSheet);
    img_used[2] = nullptr;

    // Frame-timing curves set the window's time axis.
    wd->flags &= ~1;
    for (int c = 0; c < VY_MAX_CURVES; ++c) {
        const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
        if (!cd.img || cd.plot_type != PLOT_PXR_TIMES) continue;
        PXRTimesInfo info;
        if (!pxr_times_t_axis(wd, c, &info)) return -1;
        wd->flags |= 1;
    }

    // The curves, the widest image, whether the images change from curve
    // to curve, and where the x values of XY curves come from.
    int n_curves = 0, max_num_x = 0;
    bool several = false;
    const IMAGE *prev = nullptr;
    IMAGE *x_img = nullptr;
    int x_row = 0, x_mode = 0;
    for (const CURVE_DEF &cd : wd->curve) {
        if (!cd.img) continue;
        ++n_curves;
        max_num_x = std::max(max_num_x, static_cast<int>(cd.img->num_x));
        if (prev && prev != cd.img) several = true;
        prev = cd.img;
        if (!is_xy(cd.plot_type)) continue;
        if (x_mode == 0) {
            x_mode = 1;
            x_img = cd.img;
            x_row = cd.xrow;
        } else if (cd.img != x_img || cd.xrow != x_row) {
            x_mode = 2;
        }
    }

    const int label_row = n_curves + H + 1, first_row = n_curves + H + 2;

    // Labels, and the column plan of the curves taking part.
    std::vector<Columns> plan;
    int col = x_mode == 1 ? 2 : 1;
    int k = 0;
    for (int c = 0; c < VY_MAX_CURVES; ++c) {
        const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
        if (!cd.img) continue;
        write_string(ws, H + k++, 0, long_label(cd.img, cd.row));
        if (cd.row >= cd.img->num_y) continue;
        Columns p;
        p.slot = c;
        if (x_mode == 2 && is_xy(cd.plot_type)) p.x_col = col++;
        p.y_col = col++;
        write_string(ws, label_row, p.y_col, short_label(cd.img, cd.row, several));
        plan.push_back(p);
    }
    Numbers numbers; // exact texts, and values that are not finite (left empty)
    for (int p = 0; p < max_num_x; ++p) write_number(ws, first_row + p, 0, p, numbers);

    // Values are read as the module holds them: doubles keep their range.
    std::string x_label;
    std::vector<double> xs;
    if (x_mode == 1) {
        xs.resize(static_cast<std::size_t>(std::max(0, static_cast<int>(x_img->num_x))));
        if (!xs.empty() && img_read_doubles(x_img, 0, x_row, x_img->num_x, xs.data()))
            for (int p = 0; p < x_img->num_x; ++p)
                write_number(ws, first_row + p, 1, xs[static_cast<std::size_t>(p)], numbers,
                             of_floats(x_img));
        else
            std::printf("Error reading X data from row %d\n", x_row);
        x_label = short_label(x_img, x_row, several);
        write_string(ws, label_row, 1, x_label);
    }

    write_values(wd, ws, plan, first_row, numbers);
    if (numbers.unwritable > 0)
        std::fprintf(stderr, "%d values that are not finite are left empty in %s\n",
                     numbers.unwritable, fname);

    add_chart(wb.get(), ws, wd, plan, x_mode, x_label, first_row, label_row);
    for (IMAGE *&u : img_used) u = nullptr;

    // Closing writes the file.
    const lxw_error err = workbook_close(wb.release());
    if (err != LXW_NO_ERROR) {
        std::fprintf(stderr, "Error in workbook_close() of %s.\nError %d = %s\n", fname,
                     static_cast<int>(err), lxw_strerror(err));
        return 1;
    }
    std::string why;
    if (!finish_exact(made, numbers, out, why) || !out.commit()) {
        if (why.empty()) why = out.why();
        out.discard();
        std::fprintf(stderr, "write_plot_xlsx Cannot write work book %s: %s\n", fname, why.c_str());
        return 1;
    }
    return 0;
}
