// Headed-module operations on headers that another process changed after
// the module was checked: nothing is read or written outside the mapping.

#include "datamod/mod_header.h"
#include "datamod_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using dm_test::ModuleName;
using dm_test::stop_capture_stderr;

namespace {

int drop_all(mh_com *head, const void *mod) {
    int n = 0;
    while (datamod_mod_size(mod) != -1 && munlink(head) == 0) ++n;
    return n;
}

} // namespace

TEST(DatamodHeaderForeign, ClearAndCopyRefuseShapesBeyondTheMapping) {
    ModuleName a, b, c, d;
    mh_com *ha = nullptr, *hb = nullptr, *hc = nullptr, *hd = nullptr;
    testing::internal::CaptureStderr();
    MOD_IMAGE *m2 = vy_mkmod(a.c_str(), 8, 8, nullptr, nullptr, DATA_LONG, &ha);
    MOD_IMAGE3D *m3 =
        vy_mkmod3d(b.c_str(), 4, 4, 2, nullptr, nullptr, nullptr, nullptr, DATA_FLOAT, &hb);
    MOD_IMAGE *s2 = vy_mkmod(c.c_str(), 8, 8, nullptr, nullptr, DATA_LONG, &hc);
    MOD_IMAGE3D *s3 =
        vy_mkmod3d(d.c_str(), 4, 4, 2, nullptr, nullptr, nullptr, nullptr, DATA_FLOAT, &hd);
    ASSERT_TRUE(m2 && m3 && s2 && s3);
    stop_capture_stderr();

    // Another program writes absurd shapes (or a data offset beyond the
    // object) into headers this process has mapped.
    struct Case {
        const char *what;
        void (*spoil)(MOD_IMAGE *, MOD_IMAGE3D *);
        void (*mend)(MOD_IMAGE *, MOD_IMAGE3D *);
    };
    const Case cases[] = {
        {"2D width", [](MOD_IMAGE *m, MOD_IMAGE3D *) { m->num_x = 0x7fffffff; },
         [](MOD_IMAGE *m, MOD_IMAGE3D *) { m->num_x = 8; }},
        {"3D frames", [](MOD_IMAGE *, MOD_IMAGE3D *m) { m->num_t = 0x10000000; },
         [](MOD_IMAGE *, MOD_IMAGE3D *m) { m->num_t = 2; }},
        {"3D data offset", [](MOD_IMAGE *, MOD_IMAGE3D *m) { m->data_offset = 0x7ffff000; },
         [](MOD_IMAGE *, MOD_IMAGE3D *m) { m->data_offset = 464; }},
        {"3D negative data offset", [](MOD_IMAGE *, MOD_IMAGE3D *m) { m->data_offset = -4096; },
         [](MOD_IMAGE *, MOD_IMAGE3D *m) { m->data_offset = 464; }},
    };
    for (const Case &tc : cases) {
        tc.spoil(m2, m3);
        tc.spoil(s2, s3);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vy_clear_mod(m2) + vy_clear_mod(m3), -1) << tc.what;
        EXPECT_EQ(vy_copy_mod(s2, m2) + vy_copy_mod(s3, m3), -1) << tc.what;
        const std::string out = stop_capture_stderr();
        EXPECT_NE(out.find("Error, module '"), std::string::npos) << tc.what << ": " << out;
        tc.mend(m2, m3);
        tc.mend(s2, s3);
    }
    // Sound headers work as before.
    EXPECT_EQ(vy_clear_mod(m2), 0);
    EXPECT_EQ(vy_clear_mod(m3), 0);
    EXPECT_EQ(vy_copy_mod(s2, m2), 0);
    EXPECT_EQ(vy_copy_mod(s3, m3), 0);
    drop_all(ha, m2);
    drop_all(hb, m3);
    drop_all(hc, s2);
    drop_all(hd, s3);
}

TEST(DatamodHeaderForeign, RowLabelsOutsideTheObjectAreNotReturned) {
    ModuleName n;
    mh_com *h = nullptr;
    const char *labels[] = {"a", "bb", nullptr};
    testing::internal::CaptureStderr();
    MOD_IMAGE3D *m =
        vy_mkmod3d(n.c_str(), 2, 2, 1, nullptr, nullptr, nullptr, labels, DATA_LONG, &h);
    stop_capture_stderr();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(vy_get_label(m, 1), "bb");
    auto *base = reinterpret_cast<char *>(m);

    // A label count and area far beyond the object: the offset table
    // entry would lie outside the mapping.
    m->labels_num = 0x7fffffff;
    m->labels_size = 0x7ffffff0;
    EXPECT_EQ(vy_get_label(m, 100000000), nullptr);
    EXPECT_STREQ(vy_get_label(m, 0), "a");
    m->labels_num = 2;
    m->labels_size = 16;

    // A label without its NUL inside the label area (464 .. 480; label 1
    // starts at 474), followed by data without a zero byte.
    std::memset(base + 474, 'z', 480 - 474);
    std::memset(base + 480, 0xff, 16);
    EXPECT_EQ(vy_get_label(m, 1), nullptr);
    EXPECT_STREQ(vy_get_label(m, 0), "a");
    drop_all(h, m);
}
