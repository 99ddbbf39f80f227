// Raw and ASCII files as images, in the test's process: shapes, values
// read through the images, a file that changes under its image, files
// opened twice, and files refused with their message and no image.

#include "gtk_in_process.h"
#include "ko_test/tempdir.h"
#include "vyld/drawing/regions.h"
#include "vyld/forms/form_state.h"
#include "vyld/frame/program.h"
#include "vyld/store/file_image.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Turns small binary and text files into images and reads elements back through the image's own
// function pointers. The fixture starts GTK and empties the shared image table before and after a
// test, so an image count reflects that test's own opens. Where opening a file asks a question,
// the call waits in a form; `answering` therefore arms a timer first, and the timer clicks a
// button while the call is still running. Messages are checked by starting a capture before the
// call and collecting the text afterwards.
std::string captured_stdout() {
    std::fflush(stdout);
    return GetCapturedStdout();
}

int image_count() {
    int n = 0;
    for (IMAGE *img : images) n += img != nullptr;
    return n;
}

// The temporary stream closes at the end of its statement, so all the bytes are written when the
// function returns. An existing file is truncated and rewritten in place, which lets a reader that
// already has it open see the new values. Values take 4 bytes each in the machine's byte order.
void write_ints(const std::filesystem::path &p, int count, int first = 0) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = first + i;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(v.data()),
               static_cast<std::streamsize>(v.size() * 4));
}

// Runs `body` while a timeout clicks the given stop button of the form it
// opens (its row in the form table).
void answering(int button_row, const std::function<void()> &body) {
    struct Click {
        int row;
        bool done = false;
    } c{button_row};
    const guint id = g_timeout_add(
        30,
        [](gpointer data) -> gboolean {
            auto *c = static_cast<Click *>(data);
            // Returning TRUE keeps the timer alive, so it tries again every 30 ms until the form
            // is configured and its window can be seen. A click sent earlier would have nothing to
            // land on.
            if (!local || !local->configured) return TRUE;
            GdkWindow *w = gtk_widget_get_window(local->win_id.on_screen);
            if (!w || !gdk_window_is_viewable(w)) return TRUE;
            const FORM &f = local->form[c->row];
            GtkAllocation a;
            gtk_widget_get_allocation(local->win_id.on_screen, &a);
            // Form positions count up from the bottom edge and window positions count down from
            // the top, hence the flip. With height 400, form_y 20 and pos_y 30, y is 400 - 1 - (20
            // + 30 + 16) = 333.
            const int x = local->form_x + f.pos_x + 10,
                      y = a.height - 1 - (local->form_y + f.pos_y + 16);
            gtkx::xdo({"mousemove", "--window", gtkx::xid(local->win_id.on_screen),
                       std::to_string(x), std::to_string(y), "click", "1"});
            c->done = true;
            return FALSE;
        },
        &c);
    body();
    // A timer that has clicked removed itself by returning FALSE. One that never clicked must be
    // removed here, because it holds the address of `c`, which ends with this call.
    if (!c.done) g_source_remove(id);
}

struct FileImages : ::testing::Test {
    ko_test::TempDir dir;
    void SetUp() override {
        gtkx::start();
        while (reg_stack >= 0) ms_oldreg();
        ms_newreg();
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        if (glob_maxbuff <= 0) glob_maxbuff = 1 << 20;
    }
    void TearDown() override {
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        while (reg_stack >= 0) ms_oldreg();
    }
};

TEST_F(FileImages, RawFileOfWholeRowsReadsItsValuesAndFollowsChanges) {
    const auto p = dir / "wedge.dat";
    write_ints(p, 65536); // 262144 bytes
    CaptureStdout();
    // The row count is left open with -1 and follows from the file size: 262144 / (256 x 4) = 256
    // rows.
    const int inum = file_defimg(nullptr, p.c_str(), 1, 256, -1);
    ASSERT_GE(inum, 0);
    IMAGE *img = get_image(inum);
    EXPECT_EQ(img->num_x, 256);
    EXPECT_EQ(img->num_y, 256);
    EXPECT_EQ(img->image_type, IMG_TYPE_RAW_FILE);
    EXPECT_EQ(std::string(img->title), "FILE = " + p.string());
    const DLong *row3 = img->getintusr(img, 0, 3, 256);
    ASSERT_NE(row3, nullptr);
    EXPECT_EQ(row3[5], 3 * 256 + 5);
    const DFloat *f = img->getfloat(img, 10, 200, 4);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f[1], 200 * 256 + 11);

    // Opening it again gives the same image.
    EXPECT_EQ(file_defimg(nullptr, p.c_str(), 1, 256, -1), inum);
    // Another process rewrites the file: the next update shows it.
    write_ints(p, 65536, 1000);
    img->update(img);
    // Element 3 x 256 + 5 = 773 held 773 before the rewrite and must read 1773 now.
    EXPECT_EQ(img->getintusr(img, 5, 3, 1)[0], 1000 + 3 * 256 + 5);
    const std::string out = captured_stdout();
    EXPECT_NE(out.find("Already opened file '" + p.string() + "'\n"), std::string::npos);
    EXPECT_NE(out.find("Setting size = 256x256\n"), std::string::npos);

    // Discarding it closes the file.
    const int fd = img->img_priv.file.fd;
    img_discard(inum);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(FileImages, RawFilesRefusedOrAskedAbout) {
    const auto small = dir / "small.dat";
    write_ints(small, 250); // 1000 bytes: no whole row of 512
    CaptureStderr();
    // One row of 512 values needs 2048 bytes, more than the whole file holds.
    EXPECT_EQ(file_defimg(nullptr, small.c_str(), 1, 512, -1), -1);
    EXPECT_EQ(file_defimg(nullptr, (dir / "none.dat").c_str(), 1, 256, -1), -1);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("holds no whole row of 512 values"), std::string::npos) << err;
    EXPECT_NE(err.find("Error opening file " + (dir / "none.dat").string() + "\nErrno = 2\n"),
              std::string::npos);
    EXPECT_EQ(image_count(), 0);

    // 262144 bytes as 512 x 512: the size question; "  NO  " opens nothing.
    const auto p = dir / "quarter.dat";
    write_ints(p, 65536);
    std::string question;
    int r = 0;
    // A 512 x 512 image would need 1048576 bytes, so the call stops to ask. The inner timer copies
    // the question from form row 0, and its 10 ms period lets it run ahead of the 30 ms click that
    // ends the form.
    answering(4, [&] {
        g_timeout_add(
            10,
            [](gpointer q) -> gboolean {
                if (!local) return TRUE;
                *static_cast<std::string *>(q) = local->form[0].text;
                return FALSE;
            },
            &question);
        r = file_defimg(nullptr, p.c_str(), 1, 512, 512);
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(question, "File size = 262144 bytes != image (512, 512)");
    EXPECT_EQ(image_count(), 0);
    answering(3, [&] { r = file_defimg(nullptr, p.c_str(), 1, 512, 512); });
    EXPECT_GE(r, 0);
    EXPECT_EQ(image_count(), 1);
}

TEST_F(FileImages, AsciiColumnsBecomeRowsAndCommentsAreSkipped) {
    const auto p = dir / "three.asc";
    std::ofstream(p) << "# three columns\n1 10 100\n\n2 20 200\n  \t \n"
                        "Header words are comments\n3 30 300\n4 40 400\n";
    CaptureStdout();
    const int inum = asc_defimg(p.c_str(), -1);
    const std::string out = captured_stdout();
    ASSERT_GE(inum, 0) << out;
    IMAGE *img = get_image(inum);
    // The table is turned on its side: the four data lines give the width and the three columns
    // the height, so image row 1 is the second column.
    EXPECT_EQ(img->num_x, 4);
    EXPECT_EQ(img->num_y, 3);
    EXPECT_NE(out.find("Reading file shows that num_lines = 4, num_cols = 3\n"), std::string::npos);
    const DFloat *row1 = img->getfloat(img, 0, 1, 4);
    ASSERT_NE(row1, nullptr);
    EXPECT_FLOAT_EQ(row1[0], 10);
    EXPECT_FLOAT_EQ(row1[3], 40);
    // Integers are the floats scaled by the image's float-to-integer map.
    img->float2i_m = 2;
    img->float2i_c = 0.5;
    EXPECT_EQ(img->getintusr(img, 2, 2, 1)[0], 600);
    EXPECT_EQ(asc_defimg(p.c_str(), -1), inum);
}

TEST_F(FileImages, AsciiSingleColumnAsOneGraphOrRows) {
    const auto p = dir / "one.asc";
    std::ofstream(p) << "5\n# c\n6\n7\n8\n9\n10\n";
    // Asked: "Treat as one 1d graph" (preselected) and OK.
    int inum = -1;
    answering(1, [&] { inum = asc_defimg(p.c_str(), -1); });
    ASSERT_GE(inum, 0);
    EXPECT_EQ(get_image(inum)->num_x, 6);
    EXPECT_EQ(get_image(inum)->num_y, 1);
    // Discarded here so that the next call finds no open image of this path to hand back.
    img_discard(inum);

    // A given row length of 3: two rows; data line n is element n.
    inum = asc_defimg(p.c_str(), 3);
    ASSERT_GE(inum, 0);
    IMAGE *img = get_image(inum);
    EXPECT_EQ(img->num_x, 3);
    EXPECT_EQ(img->num_y, 2);
    // Element 3 x 1 + 1 = 4 is the fifth data value, 9. The comment line in the file takes no
    // element, so element 1 below is 6.
    EXPECT_FLOAT_EQ(img->getfloat(img, 1, 1, 1)[0], 9);
    EXPECT_FLOAT_EQ(img->getfloat(img, 0, 0, 2)[1], 6);
    img_discard(inum);

    // "Others" with no more standard input: abandoned, no image.
    const int saved = ::dup(0);
    // Reading /dev/null reports end of input at once, so the call cannot sit waiting for typed
    // text. The real standard input is kept in `saved` and put back afterwards for later tests.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    answering(1, [&] {
        g_timeout_add(
            10,
            [](gpointer) -> gboolean {
                if (!local) return TRUE;
                // The choice in form row 3 is set directly in the form's data, leaving the slower
                // timer only the OK button to click.
                local->form[3].default_selected = 1;
                local->form[3].selected = 1;
                return FALSE;
            },
            nullptr);
        inum = asc_defimg(p.c_str(), -1);
    });
    ::dup2(saved, 0);
    ::close(saved);
    ::close(null);
    EXPECT_EQ(inum, -1);
    EXPECT_EQ(image_count(), 0);
}

TEST_F(FileImages, AsciiLineWithAnotherColumnCountIsRefused) {
    const auto p = dir / "ragged.asc";
    std::ofstream(p) << "1 2 3\n4 5 6\n7 8\n";
    CaptureStdout();
    EXPECT_EQ(asc_defimg(p.c_str(), -1), -1);
    const std::string out = captured_stdout();
    // The first data line fixes the count at 3. The quoted line keeps its own newline, which is
    // why the message breaks before the comma.
    EXPECT_NE(out.find("Incorrect number of cols in line 7 8\n, expected 3\n"), std::string::npos)
        << out;
    EXPECT_EQ(image_count(), 0);
}

TEST(ByteOrder, SwapsWordsAndHalfWords) {
    EXPECT_EQ(vy_swab_val(0x11223344u), 0x44332211u);
    std::uint32_t w[2] = {0x01020304u, 0xa0b0c0d0u};
    // Source and destination are the same array, so this also checks swapping in place; the 16-bit
    // call below uses separate arrays.
    EXPECT_EQ(vy_bswap(w, w, 2), 2);
    EXPECT_EQ(w[0], 0x04030201u);
    EXPECT_EQ(w[1], 0xd0c0b0a0u);
    std::uint16_t h[2] = {0x1234, 0xabcd}, out[2];
    vy_bswap16(h, out, 2);
    EXPECT_EQ(out[0], 0x3412);
    EXPECT_EQ(out[1], 0xcdab);
}

} // namespace
