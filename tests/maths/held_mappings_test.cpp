// The maths commands keep the modules they use mapped after they end
// (ko::datamod::hold_mapping), so that the next command on the same module
// finds its pages in place; a module removed and made anew under the same
// name is the new one to the next command, and the old mapping goes.

#include "datamod/img_mod.h"

#include "maths_fixture.h"

#include <string>
#include <sys/mman.h>
#include <vector>

using namespace maths_test;

namespace {

class HeldMappings : public ko_test::CommandFixture {
  protected:
    HeldMappings() : CommandFixture(CN) {}
    void TearDown() override {
        ko::datamod::release_held_mappings();
        CommandFixture::TearDown();
    }
    // The address the module is mapped at in this process (linked and let
    // go again by the test: only a mapping held by others stays).
    static void *address_of(const ModuleName &m) {
        const char *n = m.c_str();
        mh_com *head = nullptr;
        void *mod = nullptr;
        if (_os_link(&n, &head, &mod, nullptr, nullptr) != 0) return nullptr;
        munlink(head);
        return mod;
    }
    // Drops the link make_module left to the test.
    static void let_go(const ModuleName &m) {
        const char *n = m.c_str();
        mh_com *head = nullptr;
        void *mod = nullptr;
        if (_os_link(&n, &head, &mod, nullptr, nullptr) != 0) return;
        munlink(head);
        munlink(head);
    }
    static std::vector<float> row0(const ModuleName &m, int nx) {
        const char *n = m.c_str();
        mh_com *head = nullptr;
        void *mod = nullptr;
        if (_os_link(&n, &head, &mod, nullptr, nullptr) != 0) return {};
        std::vector<float> v = module_values<float>(mod);
        munlink(head);
        v.resize(static_cast<std::size_t>(nx));
        return v;
    }
};

// 8 rows of 16 floats, row r holding r + 1 at every point.
std::vector<float> rows() {
    std::vector<float> v;
    for (int r = 0; r < 8; ++r) v.insert(v.end(), 16, static_cast<float>(r + 1));
    return v;
}

// The module a command reads or writes stays mapped once the command and
// the test have let go of every link they took.
TEST_F(HeldMappings, EachCommandKeepsItsModuleMapped) {
    ModuleName src, rows_of, dst;
    ASSERT_TRUE(make_module(src, 16, 8, 0, 1, rows()));
    ASSERT_TRUE(make_module(rows_of, 16, 8, 0, 1, rows()));
    let_go(rows_of);
    const int h = module_open(CN, src.c_str(), 1);
    ASSERT_GE(h, 0) << ko_test::take_session_output(CN);
    struct Case {
        std::string line;
        const ModuleName *kept;
    };
    const Case cases[] = {
        {"maths integrate " + std::to_string(h) + " 0 0 0 15 7 0 x module " + dst.q(), &dst},
        {"maths leastsqr-fit " + rows_of.q() + " 0 15 1 'hm.'", &rows_of},
        {"maths smooth " + rows_of.q() + " 0 15 2 3 5", &rows_of},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ko::datamod::release_held_mappings();
        const std::string out = run(c.line);
        ASSERT_EQ(out.substr(out.size() - 4), "* 0\n") << out;
        void *mod = address_of(*c.kept);
        ASSERT_NE(mod, nullptr);
        EXPECT_GT(datamod_mod_size(mod), 0) << "not held past the command";
    }
    module_close(CN, h);
}

// integrate writes a held destination; the destination removed and made
// anew (another size, other values) gets the next result, and the old
// mapping is let go.
TEST_F(HeldMappings, AReplacedDestinationIsTheNewModule) {
    ModuleName src, dst;
    ASSERT_TRUE(make_module(src, 16, 8, 0, 1, rows()));
    const int h = module_open(CN, src.c_str(), 1);
    ASSERT_GE(h, 0) << ko_test::take_session_output(CN);
    const std::string line =
        "maths integrate " + std::to_string(h) + " 0 0 0 15 7 0 x module " + dst.q();
    ASSERT_EQ(run(line).substr(0, 1), "#");
    const std::vector<float> sums(16, 36.0f); // 1 + 2 + ... + 8
    EXPECT_EQ(row0(dst, 16), sums);
    void *old = address_of(dst);
    ASSERT_GT(datamod_mod_size(old), 0);

    ASSERT_EQ(::shm_unlink(dst.object().c_str()), 0);
    ASSERT_TRUE(make_module(dst, 32, 3, 0, 1, std::vector<float>(96, -5.0f)));
    const std::string out = run(line);
    ASSERT_EQ(out.substr(out.size() - 4), "* 0\n") << out;
    std::vector<float> want = sums;
    want.resize(32, -5.0f);
    EXPECT_EQ(row0(dst, 32), want);
    EXPECT_EQ(datamod_mod_size(old), -1) << "the removed module's mapping is still held";
    module_close(CN, h);
}

} // namespace
