// The lines that ko.server's operations run as if typed, built for a few
// names: an ordinary name keeps the line it always had, and a name with a
// blank or a quote reaches the command the line runs whole.  The commands
// are recording rows with the real rows' signatures, so the lines are read
// exactly as the real rows read them.
#include "calib/common/trigger_timing.h"
#include "calib/resets/reset_tail_files.h"
#include "common/typed_line.h"
#include "koserver/klv3cmd/channel/reset_cmds.h"
#include "koserver/klv3cmd/scope/scope_cmds.h"
#include "koserver/maths/maths_cmds.h"
#include "lang/dispatch.h"
#include "lang/parse_tree.h"
#include "unified/read/read.h"

#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kCn = 3;
std::string g_name; // the name the last command received

int fit(int, int, const char *mname, int, int, int, const char *) {
    g_name = mname;
    return 0;
}
int reset_corr(int quals, int, int, int, int) {
    constexpr int q = ko::lang::pt_qual_index(kKlv3SetResetCorrArgs, "from-local-file");
    g_name = quals & (1 << q) ? Qualifier[q].StringArg : "(none)";
    return 0;
}
int read_to_file(int quals, int, int, int, int, int, int, int) {
    constexpr int q = ko::lang::pt_qual_index(unif_read_args, "to-local-file");
    g_name = quals & (1 << q) ? Qualifier[q].StringArg : "(none)";
    return 0;
}

PARSE_TREE maths_rows[] = {
    PT_COMMAND("leastsqr-fit", "", "", kLeastSqrFitArgs, fit),
    PT_END,
};
PARSE_TREE kelvane3_rows[] = {
    PT_COMMAND("set-reset-corr", "", "", kKlv3SetResetCorrArgs, reset_corr),
    PT_END,
};
PARSE_TREE root_rows[] = {
    PT_SUBTREE("maths", "", maths_rows),
    PT_SUBTREE("kelvane3", "", kelvane3_rows),
    PT_COMMAND("read", "", "", unif_read_args, read_to_file),
    PT_END,
};

struct Site {
    const char *what;
    std::string (*line)(const std::string &name);
    const char *ordinary; // the line for the name "m1"
};

const Site kSites[] = {
    {"calibration line fit",
     [](const std::string &n) { return ko::calib::line_fit_line(n, 0, 40, 5, 9); },
     "maths leastsqr-fit 'm1' 0 40 5 fit 9 extrapolate"},
    {"reset correction script line",
     [](const std::string &n) {
         return ko::calib::reset_corr_line(1, 3, 42, n, ko::calib::reset_fields(3u << 12, 0));
     },
     "kelvane3 set-reset-corr 1 3 42 tail-sub binary from-local-file 'm1' delay 3"},
    {"scope search save",
     [](const std::string &n) { return ko::klv3cmd::search_save_line(900, 2, 1200, 6, 4, n); },
     "read 900 0 2 1200 6 1 from 4 to-local-file 'm1' asc-col"},
};

TEST(TypedLines, EachSiteKeepsItsLineAndCarriesAnyQuotableName) {
    lang_install_application({root_rows, nullptr});
    for (const Site &s : kSites) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.line("m1"), s.ordinary);
        for (const std::string name : {"m1", "dir/run 7.asc", "it's", "say \"x\""}) {
            SCOPED_TRACE(name);
            g_name.clear();
            const std::string line = s.line(name);
            EXPECT_NE(line.find(ko::typed_name(name)), std::string::npos) << line;
            EXPECT_EQ(ko::run_as_typed(kCn, line), 0) << line;
            EXPECT_EQ(g_name, name) << line;
        }
    }
    lang_install_application(lang_application{});
    ko_test::clear_session_output();
}

} // namespace
