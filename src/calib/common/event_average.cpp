// The averaged events the analysis commands read.

#include "calib/common/event_average.h"

#include "common/string_printf.h"
#include "datamod/module_rows.h"
#include "session_api/session_api.h"

namespace ko::calib {

namespace {

// Rows a class of the classified averages (signal, OTD, CFD, work, fit,
// ramp-corrected), the class counts row after them, and the classes the
// readers need at least.
constexpr int kRowsPerClass = 6;
// With 6 rows a class and the counts row, the smallest num_y that passes is 4 * 6 + 1 = 25.
constexpr int kMinClasses = 4;

// The last test of the layouts that check the rows first. The sample count is tested with the
// type, so true means that sample 0 of a row exists.
bool holds_averages(int cn, const std::string &name, const ko::datamod::ModuleShape &ave) {
    if (ave.data_type == DATA_DOUBLE && ave.nx >= 1) return true;
    sv_printf(cn, "! ERROR: Average module name %s does not hold averages (data type %d)\n",
              name.c_str(), static_cast<int>(ave.data_type));
    return false;
}

// Returns false so that a case of layout_fits can print its line and refuse in one statement.
bool wrong_size(int cn, const std::string &name, int rows, int num_y) {
    sv_printf(cn, "! ERROR: Average module name %s is wrong size. Expected num_y=%d not %d\n",
              name.c_str(), rows, num_y);
    return false;
}

// Works on the header copy alone. The tests of a case run in order and stop at the first that
// fails, so a refusal prints one line and the order decides which.
bool layout_fits(int cn, const std::string &name, int chan, const EventAverage &expect,
                 const ko::datamod::ModuleShape &ave) {
    const int num_y = static_cast<int>(ave.ny);
    const bool doubles = ave.data_type == DATA_DOUBLE;
    switch (expect.layout) {
    case AverageLayout::RowsThenDoubles:
        if (num_y != expect.rows) return wrong_size(cn, name, expect.rows, num_y);
        return holds_averages(cn, name, ave);
    case AverageLayout::RowsOfDoubles:
        // One test for both faults: the right number of rows with another data type also gets the
        // size line. The sample count is not tested here.
        if (num_y != expect.rows || !doubles) return wrong_size(cn, name, expect.rows, num_y);
        return true;
    case AverageLayout::ChannelRowsOfDoubles:
        if (num_y == expect.rows && doubles && ave.nx >= 1) return true;
        sv_printf(cn, "! ERROR: Module for channel %d has wrong num_y=%d or data type %d\n", chan,
                  num_y, static_cast<int>(ave.data_type));
        return false;
    case AverageLayout::ClassesThenDoubles:
        // The counts row is taken off first. num_y = 25 leaves 24, which is 4 whole classes and
        // passes; 26 leaves 25, which 6 does not divide.
        if ((num_y - 1) % kRowsPerClass != 0 || (num_y - 1) / kRowsPerClass < kMinClasses) {
            sv_printf(cn,
                      "! ERROR: Average module name %s is wrong size. Expected num_y-1=%d to "
                      "divide by %d\n",
                      name.c_str(), num_y - 1, kRowsPerClass);
            return false;
        }
        return holds_averages(cn, name, ave);
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enum.
    return false;
}

} // namespace

MOD_IMAGE *open_event_average(int cn, ko::module::ModuleSet &links, const std::string &root,
                              int chan, const EventAverage &expect, std::string &name) {
    // Two digits are the least width: channel 7 of root "ave" gives "ave_07", channel 100 gives
    // "ave_100". The name is set before linking, so the caller has it after a refusal too.
    name = ko::string_printf("%s_%02d", root.c_str(), chan);
    void *ave = links.link(name);
    if (!ave) {
        if (expect.missing == AverageMissingWording::CannotOpen)
            sv_printf(cn, "! ERROR: Cannot open average module name %s\n", name.c_str());
        else
            sv_printf(cn, "! Cannot link to data module %s\n", name.c_str());
        return nullptr;
    }
    // The layout from a copy of the header: the module itself is read and
    // written only by rows, through the guard (module_row).
    ko::datamod::ModuleShape shape;
    // An empty string means that the header was read; otherwise it is the reason to print.
    const std::string why = ko::datamod::module_shape(ave, shape);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return nullptr;
    }
    // The handle is taken only after the layout has passed, so a caller that gets one can rely on
    // the rows it asked for.
    return layout_fits(cn, name, chan, expect, shape) ? ko::datamod::image_handle(ave) : nullptr;
}

} // namespace ko::calib
