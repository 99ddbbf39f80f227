// The command trees both programs export (`retrieve-tree`), byte for byte
// against the exports committed under tests/e2e/golden: moving a table or a
// handler between files must not change a row, its order or its signature.
// A change to a table that is meant is recorded by running this test once
// with KO_WRITE_TREE_GOLDEN=1, which writes the files afresh.

#include "lang/builtins.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

const std::string kGolden = KO_SOURCE_DIR "/tests/e2e/golden/";

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The export as the session gives it, and the program shut down cleanly.
std::string export_tree(ko_test::TcpClient &c) {
    return c.command("retrieve-tree " + std::to_string(KO_RETRIEVE_TREE_GUARD), 60s);
}

// The first line where the two texts differ, for the failure message.
std::string first_difference(const std::string &want, const std::string &got) {
    std::istringstream a(want), b(got);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool ma = static_cast<bool>(std::getline(a, la));
        const bool mb = static_cast<bool>(std::getline(b, lb));
        if (!ma && !mb) return "same lines, different bytes";
        if (ma != mb || la != lb)
            return "line " + std::to_string(n) + ": want '" + (ma ? la : "<end>") + "', got '" +
                   (mb ? lb : "<end>") + "'";
    }
}

void compare_with_golden(const std::string &name, const std::string &got) {
    const std::string path = kGolden + name;
    if (const char *w = std::getenv("KO_WRITE_TREE_GOLDEN"); w && std::string(w) == "1") {
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    const std::string want = read_file(path);
    ASSERT_FALSE(want.empty()) << "no golden export " << path;
    EXPECT_TRUE(got == want) << name << ": " << first_difference(want, got)
                             << "\nA change of a command table that is meant is recorded with\n"
                                "    KO_WRITE_TREE_GOLDEN=1 ctest --test-dir build-test -R "
                                "'^e2e_command_tree\\.'\nand the files of tests/e2e/golden/ "
                                "committed with it.";
}

TEST(CommandTreeGolden, KoServerExportIsUnchanged) {
    ko_test::ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    const std::string text = export_tree(*c);
    ASSERT_TRUE(text.ends_with("* 0\n")) << text.substr(0, 300);
    compare_with_golden("ko_server_tree.txt", text);
}

TEST(CommandTreeGolden, VyldExportIsUnchanged) {
    xkit::VyldRun v;
    auto c = v.connect();
    const std::string text = export_tree(*c);
    ASSERT_TRUE(text.ends_with("* 0\n")) << text.substr(0, 300);
    compare_with_golden("vyld_tree.txt", text);
    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

} // namespace
