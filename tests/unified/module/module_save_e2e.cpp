// module save and load in a real ko.server: a module written to files in
// two formats and loaded back into new modules over a TCP session.

#include "ko_test/e2e_helpers.h"
#include "ko_test/module_name.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <string>

using namespace ko_test;

namespace {

// The last line of a reply (its result).
std::string result_of(const std::string &reply) {
    // Trailing newlines are skipped first, so the last line with text is taken. For "# x\n* 0\n",
    // end is 6 and start is 3, which gives the 3 characters "* 0". In a reply of one line start is
    // npos, and end - start wraps round to end + 1, the whole line.
    const auto end = reply.find_last_not_of('\n');
    const auto start = reply.rfind('\n', end);
    return reply.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

TEST(ModuleSaveE2e, SavedModulesLoadBackWithTheirValues) {
    TempDir dir;
    ModuleName src, from_det, from_col;
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    const std::string det = (dir / "m.det").string(), col = (dir / "m.txt").string();
    expect_replies(*c, {
                           {"module create " + src.q() + " 4 3 header float", "* 0\n"},
                           {"module set-point " + src.q() + " 3 2 -7.25", "* 0\n"},
                           {"module set-point " + src.q() + " 1 0 42", "* 0\n"},
                       });
    // The saves come first because the loads read the files they write. Just the result line is
    // compared, since a save or load may print lines of its own before it.
    for (const std::string &line : {"module save " + src.q() + " '" + det + "' det",
                                    "module save " + src.q() + " '" + col + "' asc-col",
                                    "module load '" + det + "' " + from_det.q() + " detfile",
                                    "module load '" + col + "' " + from_col.q()})
        EXPECT_EQ(result_of(c->command(line)), "* 0") << line;
    // Element (0, 0) was not set, so its 0 shows that untouched elements survive the trip too.
    for (const ModuleName *m : {&from_det, &from_col}) {
        SCOPED_TRACE(m->name);
        expect_replies(*c, {
                               {"module get-point " + m->q() + " 3 2 'v'", "* 0\n"},
                               {"printf '%g' %v", "* \"-7.25\"\n"},
                               {"module get-point " + m->q() + " 1 0 'v'", "* 0\n"},
                               {"printf '%g' %v", "* \"42\"\n"},
                               {"module get-point " + m->q() + " 0 0 'v'", "* 0\n"},
                               {"printf '%g' %v", "* \"0\"\n"},
                           });
    }
    // Handle 0 is free again, so the saves and loads have closed the handles they used.
    EXPECT_EQ(c->command("ustatus of 0"), "#  0 Unused\n* 0\n");
}

} // namespace
