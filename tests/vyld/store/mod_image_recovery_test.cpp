// A module image whose module another process cuts inside its data: the
// update is refused with one message that names the module and what is
// missing, said once while the fault lasts; the image shows the module
// again once it is whole, also when it was removed and made again under
// its name with the same shape; made again with another shape, the image
// says once how to open it again.

#include "module_writer.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/mod_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyld_test::ModuleWriter;

constexpr unsigned kNx = 300, kNy = 150; // 180000 bytes of data

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ModImageRecovery : public testing::Test {
  protected:
    void SetUp() override {
        debug_mem = 0;
        max_ram_to_use = 6291456;
        max_img_buffer = glob_maxbuff = 1101004;
    }
    void TearDown() override {
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }
    // Updates the image `passes` times: the results and what was said.
    static std::string update(IMAGE *img, int passes, int expect) {
        CaptureStdout();
        for (int i = 0; i < passes; ++i) EXPECT_EQ(img->update(img), expect) << "pass " << i;
        return GetCapturedStdout();
    }
};

TEST_F(ModImageRecovery, ACutModuleIsSaidOnceAndShownAgainWhenWhole) {
    auto m = std::make_unique<ModuleWriter>(DATA_LONG, kNx, kNy);
    const std::string name = m->name.name;
    m->set<std::int32_t>(5, 100, 0, 41);
    CaptureStdout();
    const int inum = mod_defimg(name.c_str(), 1, DispModXY);
    GetCapturedStdout();
    IMAGE *img = get_image(inum);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->getintusr(img, 5, 100, 1)[0], 41);

    // Cut inside its data, then to half, header whole: refused, said once
    // per fault, with what is missing.
    for (const std::size_t cut : {std::size_t{400}, m->size() / 2}) {
        SCOPED_TRACE(cut);
        m->resize_object(cut);
        const std::string out = update(img, 20, -1);
        EXPECT_EQ(count(out, "\n"), 1) << out;
        EXPECT_NE(out.find("module '" + name + "' holds " + std::to_string(cut) +
                           " bytes but its header needs " + std::to_string(m->size())),
                  std::string::npos)
            << out;
        ASSERT_NE(mod_fault(img), nullptr);
        EXPECT_NE(std::string(mod_fault(img)).find("holds " + std::to_string(cut)),
                  std::string::npos);
        m->resize_object(m->size());
        EXPECT_EQ(update(img, 1, 0), "");
    }
    // Cut to ever other sizes while it lasts: one fault, said once.
    std::string out;
    for (const std::size_t cut : {std::size_t{400}, std::size_t{1000}, m->size() - 4}) {
        m->resize_object(cut);
        out += update(img, 2, -1);
    }
    EXPECT_EQ(count(out, "\n"), 1) << out;

    // Whole again (the writer grows it back and writes its data again).
    m->resize_object(m->size());
    m->set<std::int32_t>(5, 100, 0, 42);
    EXPECT_EQ(update(img, 3, 0), "");
    EXPECT_EQ(mod_fault(img), nullptr);
    EXPECT_EQ(img->getintusr(img, 5, 100, 1)[0], 42);

    // Cut, removed and made again under its name with the same shape: the
    // image shows the new module at its next update, not opened again.
    m->resize_object(0);
    EXPECT_EQ(count(update(img, 5, -1), "\n"), 1);
    m.reset();
    m = std::make_unique<ModuleWriter>(DATA_LONG, kNx, kNy, 0, std::vector<std::string>{}, name);
    m->set<std::int32_t>(5, 100, 0, 43);
    EXPECT_EQ(update(img, 3, 0), "");
    EXPECT_EQ(img->getintusr(img, 5, 100, 1)[0], 43);

    // Made again with another shape: said once, with how to open it again.
    m->resize_object(0);
    update(img, 1, -1);
    m.reset();
    m = std::make_unique<ModuleWriter>(DATA_LONG, kNx, kNy + 1, 0, std::vector<std::string>{},
                                       name);
    out = update(img, 10, -1);
    EXPECT_EQ(count(out, "\n"), 1) << out;
    EXPECT_NE(out.find("module '" + name +
                       "' was made again with the shape (300, 151) of data "
                       "type 1, not (300, 150) of data type 1: close its views and open it again "
                       "(module open '" +
                       name + "')"),
              std::string::npos)
        << out;
}

// A header rewritten in place so that the image's elements are no longer
// there: another data type (its elements are read by the one it was
// opened with) or fewer frames than the image's.  The update is refused
// with one line while it lasts, and the image shows the module again once
// the header is set back; the frames still in the module are shown on.
TEST_F(ModImageRecovery, AHeaderRewrittenUnderTheImageIsSaidOnceAndShownAgainWhenSetBack) {
    ModuleWriter two(DATA_LONG, 4, 3);
    ModuleWriter three(DATA_LONG, 4, 3, 2);
    two.set<std::int32_t>(1, 2, 0, 7);
    three.set<std::int32_t>(1, 2, 1, 8);
    CaptureStdout();
    IMAGE *image = get_image(mod_defimg(two.name.c_str(), 1, DispModXY));
    IMAGE *frame0 = get_image(mod_defimg(three.name.c_str(), 1, DispModXY));
    GetCapturedStdout();
    ASSERT_NE(image, nullptr);
    ASSERT_NE(frame0, nullptr);
    IMAGE *frame1 = get_image(frame0->next_inum);
    ASSERT_NE(frame1, nullptr);
    ASSERT_EQ(frame1->tf, 1);
    struct Rewrite {
        const char *what;
        IMAGE *img;
        std::function<void(bool)> set; // true: rewritten, false: set back
        std::string fault;
        Coord x, y;
        DLong value;
    } const rewrites[] = {
        {"float", image, [&](bool on) { two.header()->data_type = on ? DATA_FLOAT : DATA_LONG; },
         "module '" + two.name.name + "' now holds data type 3, not 1: open it again", 1, 2, 7},
        {"short", image, [&](bool on) { two.header()->data_type = on ? DATA_SHORT : DATA_LONG; },
         "module '" + two.name.name + "' now holds data type 2, not 1: open it again", 1, 2, 7},
        {"one frame", frame1, [&](bool on) { three.header3d()->num_t = on ? 1 : 2; },
         "module '" + three.name.name + "' no longer holds frame 1 (1 now)", 1, 2, 8},
    };
    for (const Rewrite &r : rewrites) {
        SCOPED_TRACE(r.what);
        r.set(true);
        const std::string out = update(r.img, 20, -1);
        EXPECT_EQ(count(out, "\n"), 1) << out;
        EXPECT_NE(out.find(r.fault), std::string::npos) << out;
        ASSERT_NE(mod_fault(r.img), nullptr);
        EXPECT_EQ(mod_fault(r.img), r.fault);
        if (r.img == frame1) {
            EXPECT_EQ(update(frame0, 1, 0), "");
        }
        r.set(false);
        EXPECT_EQ(update(r.img, 1, 0), "");
        EXPECT_EQ(mod_fault(r.img), nullptr);
        ASSERT_NE(r.img->getintusr(r.img, r.x, r.y, 1), nullptr);
        EXPECT_EQ(r.img->getintusr(r.img, r.x, r.y, 1)[0], r.value);
    }
}

// A module removed under its name while whole: the image does not go on
// showing the deleted object.  Made again with the same shape, the image
// shows the new one; made again with another shape, or gone, the update is
// refused with one line that says so (and the deleted object is let go),
// until it is made again with the shape.
TEST_F(ModImageRecovery, AModuleRemovedWholeIsFollowedByItsName) {
    auto m = std::make_unique<ModuleWriter>(DATA_LONG, kNx, kNy);
    const std::string name = m->name.name;
    m->set<std::int32_t>(5, 100, 0, 5);
    CaptureStdout();
    const int inum = mod_defimg(name.c_str(), 1, DispModXY);
    GetCapturedStdout();
    IMAGE *img = get_image(inum);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->getintusr(img, 5, 100, 1)[0], 5);

    m.reset();
    m = std::make_unique<ModuleWriter>(DATA_LONG, kNx, kNy, 0, std::vector<std::string>{}, name);
    m->set<std::int32_t>(5, 100, 0, 9);
    EXPECT_EQ(update(img, 2, 0), "");
    EXPECT_EQ(img->getintusr(img, 5, 100, 1)[0], 9);

    m.reset();
    // Made again with another shape: refused, and the deleted object is
    // not kept meanwhile.
    m = std::make_unique<ModuleWriter>(DATA_LONG, kNx + 1, kNy, 0, std::vector<std::string>{},
                                       name);
    const std::string other = update(img, 1, -1);
    EXPECT_NE(other.find("module '" + name + "' was made again with the shape"), std::string::npos)
        << other;
    EXPECT_EQ(img->img_priv.mod.mod_head, nullptr);
    m.reset();

    const std::string out = update(img, 5, -1);
    EXPECT_EQ(count(out, "\n"), 1) << out;
    EXPECT_NE(out.find("module '" + name +
                       "' was removed: make it again with the same shape, or "
                       "close its views"),
              std::string::npos)
        << out;
    EXPECT_EQ(img->img_priv.mod.mod_head, nullptr); // the deleted object let go

    m = std::make_unique<ModuleWriter>(DATA_LONG, kNx, kNy, 0, std::vector<std::string>{}, name);
    m->set<std::int32_t>(5, 100, 0, 11);
    EXPECT_EQ(update(img, 1, 0), "");
    EXPECT_EQ(mod_fault(img), nullptr);
    EXPECT_EQ(img->getintusr(img, 5, 100, 1)[0], 11);
}

TEST_F(ModImageRecovery, FramesOfA3DModuleMoveToTheModuleMadeAgainTogether) {
    auto m = std::make_unique<ModuleWriter>(DATA_FLOAT, 4, 3, 2);
    const std::string name = m->name.name;
    CaptureStdout();
    const int first = mod_defimg(name.c_str(), 1, DispModXY);
    GetCapturedStdout();
    IMAGE *f0 = get_image(first);
    ASSERT_NE(f0, nullptr);
    IMAGE *f1 = get_image(f0->next_inum);
    ASSERT_NE(f1, nullptr);
    m->resize_object(MOD_HEADER3D_SIZE + 8);
    EXPECT_EQ(count(update(f0, 3, -1), "\n"), 1);
    EXPECT_EQ(count(update(f1, 3, -1), "\n"), 1); // once per image
    m.reset();
    m = std::make_unique<ModuleWriter>(DATA_FLOAT, 4, 3, 2, std::vector<std::string>{}, name);
    m->set<float>(3, 2, 1, 7.5f);
    EXPECT_EQ(update(f0, 1, 0), "");
    EXPECT_EQ(update(f1, 1, 0), "");
    EXPECT_EQ(f1->getfloat(f1, 3, 2, 1)[0], 7.5f);
    EXPECT_TRUE(f0->img_priv.mod.module == f1->img_priv.mod.module);
}

} // namespace
