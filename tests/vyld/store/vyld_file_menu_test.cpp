// The File menu opens raw and ASCII files through the file chooser (the
// path typed into its entry) and the size picker of vyld under test.

#include "files/detfile.h"
#include "vyld/store/gel_image.h"
#include "xkit/vyld_run.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <tiffio.h>

namespace {

using namespace std::chrono_literals;
using xkit::Window;

// Drives the File menu of a running vyld as a user would, with synthetic keys and clicks sent to
// its private display. Each test writes its input into the run's directory, goes through the menu
// with open_disk_file, and then waits for text on the process's output, which is how it learns
// what was opened or refused. The members depend on their order: the TCP client and the X
// connection are both built from v, so v has to be declared first and is destroyed last.
struct FileMenu : ::testing::Test {
    xkit::VyldRun v;
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};

    // Keys go to the focused window, so the main window must exist and hold the focus before a
    // test sends its first key.
    void SetUp() override {
        ASSERT_TRUE(x.wait_for_toplevels("Vyld Viewer", 1));
        focus(x.toplevels("Vyld Viewer").at(0));
    }
    void focus(Window w) {
        ASSERT_TRUE(xkit::xdotool(v.x.display(), {"windowfocus", "--sync", std::to_string(w)}));
    }
    // The names are taken by value because the xdotool subcommand and its delay are put in front
    // of them.
    void keys(std::vector<std::string> names) {
        names.insert(names.begin(), {"key", "--delay", "30"});
        ASSERT_TRUE(xkit::xdotool(v.x.display(), names));
    }
    // File > Open Disk Files > the entry this many rows down, then the
    // path typed into the chooser and Return.
    void open_disk_file(int down, const std::string &title, const std::string &path) {
        // F10 enters the menu bar, Down drops the File menu and Right enters the submenu with its
        // first row selected. The count is therefore zero-based: 0 sends no further Down, 5 sends
        // five and lands on the sixth row.
        keys({"F10", "Down", "Right"});
        for (int i = 0; i < down; ++i) keys({"Down"});
        keys({"Return"});
        // A failed ASSERT here leaves only this helper, not the calling test, which then runs on
        // into its own waits.
        ASSERT_TRUE(x.wait_for_toplevels(title, 1)) << v.process().output();
        const Window chooser = x.toplevels(title).at(0);
        ASSERT_FALSE(x.grab(chooser).empty());
        focus(chooser);
        // The chooser may have completed the extension's pattern to a
        // file already: the typed path replaces the whole entry.
        keys({"ctrl+a", "BackSpace"});
        ASSERT_TRUE(xkit::xdotool(v.x.display(), {"type", "--delay", "10", path}));
        keys({"Return"});
    }
};

TEST_F(FileMenu, RawLongFileOfThePickedSize) {
    const auto p = v.dir / "wedge.dat";
    // 65536 values of 4 bytes make the 262144 bytes written below, exactly one 256x256 image of
    // longs.
    std::vector<std::int32_t> data(65536);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::int32_t>(i);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), 262144);
    open_disk_file(2, "Please select a '.dat' file for display", p.string());
    // The size picker: "256x256" is preselected; "  OK  " at the bottom left.
    ASSERT_TRUE(x.wait_for_toplevels("SELECT IMAGE SIZE", 1)) << v.process().output();
    const Window picker = x.toplevels("SELECT IMAGE SIZE").at(0);
    ASSERT_FALSE(x.grab(picker).empty());
    int fx = 0, fy = 0, fw = 0, fh = 0;
    ASSERT_TRUE(x.geometry(picker, fx, fy, fw, fh));
    // The position is relative to the picker and measured up from its bottom row: with a height of
    // 200 the click lands at y = 179.
    ASSERT_TRUE(xkit::xdotool(v.x.display(), {"mousemove", "--window", std::to_string(picker), "19",
                                              std::to_string(fh - 1 - 20), "click", "1"}));
    ASSERT_TRUE(v.process().wait_for_output("Setting size = 256x256\n")) << v.process().output();
    const std::string out = v.process().output();
    // Searched without a further wait, so these two lines must be out by the time the size is
    // reported.
    EXPECT_NE(out.find("Returning File name '" + p.string() + "'\nReturning Code 0\n"),
              std::string::npos)
        << out;
    // A reply over TCP shows that the program still serves commands after its dialogs.
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
}

TEST_F(FileMenu, AsciiFileWithThreeColumns) {
    const auto p = v.dir / "three.asc";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the menu is used. The line starting with # is not counted: three lines give num_lines = 2.
    std::ofstream(p) << "# x y z\n1 2 3\n4 5 6\n";
    open_disk_file(5, "Please select a '.asc' file for display", p.string());
    ASSERT_TRUE(v.process().wait_for_output("file_ascii: Defined image number 0, i=0\n"))
        << v.process().output();
    EXPECT_NE(v.process().output().find("Reading file shows that num_lines = 2, num_cols = 3\n"),
              std::string::npos);
}

TEST_F(FileMenu, DetFileTwiceGivesOneImage) {
    const auto p = v.dir / "frames.det";
    DETFILE *det = det_open(p.c_str(), "w");
    ASSERT_NE(det, nullptr);
    det->width = 4;
    det->height = 3;
    det->num_t = 2;
    det->data_type = MOTOROLA_INT32;
    const std::vector<std::int32_t> values(24, 7);
    // The file holds Motorola byte order while the values in memory are passed as Intel. The
    // extents 4 x 3 x 2 account for all 24 values.
    ASSERT_EQ(det_write3d(det, 0, 0, 0, 4, 3, 2, values.data(), INTEL_INT32), 0);
    ASSERT_EQ(det_close(det), 0);
    const std::string title = "Please select a '.det' file for display";
    open_disk_file(0, title, p.string());
    ASSERT_TRUE(v.process().wait_for_output("Detfile Size (4x3) => Setting size = (4x3)\n"))
        << v.process().output();
    // The first chooser has to be gone, or the second open_disk_file would find it by the same
    // title and type into a closing window.
    ASSERT_TRUE(x.wait_for_toplevels(title, 0));
    focus(x.toplevels("Vyld Viewer").at(0));
    open_disk_file(0, title, p.string());
    ASSERT_TRUE(v.process().wait_for_output("Already opened file '" + p.string() + "'\n"))
        << v.process().output();
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
}

TEST_F(FileMenu, VkmHeaderOpensItsDataFiles) {
    std::ofstream(v.dir / "X01000.ABC", std::ios::binary)
        << "head\r\ntext\r\n2 2 3 1 0 0 0 0 0 1\r\nX01001.ABC\r\n2 1 1 0 0 0 0 0 0 0\r\n"
           "X01004.ABC\r\n";
    // The sizes agree with the first three numbers of each description line at 4 bytes a value: 2
    // x 2 x 3 x 4 = 48 here and 2 x 1 x 1 x 4 = 8 for the next file.
    std::ofstream(v.dir / "X01001.ABC", std::ios::binary) << std::string(48, '\0');
    std::ofstream(v.dir / "X01004.ABC", std::ios::binary) << std::string(8, '\0');
    const auto header = (v.dir / "X01000.ABC").string();
    open_disk_file(1, "Please select a file for display", header);
    ASSERT_TRUE(v.process().wait_for_output("Opening images for VKM header '" + header + "'\n"))
        << v.process().output();
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
    // A data file by name: its frames are open already.
    ASSERT_TRUE(x.wait_for_toplevels("Please select a file for display", 0));
    focus(x.toplevels("Vyld Viewer").at(0));
    const auto data = (v.dir / "X01001.ABC").string();
    open_disk_file(1, "Please select a file for display", data);
    ASSERT_TRUE(v.process().wait_for_output("Already opened file '" + data + "' frame 0\n"))
        << v.process().output();
}

TEST_F(FileMenu, TiffAndGelFiles) {
    // Needed before the files are opened: libtiff rejects a TIFFSetField for a tag it does not
    // know, and the gel tag is set further down.
    gel_register_tags();
    const auto tif = v.dir / "grey.tif";
    TIFF *t = TIFFOpen(tif.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    unsigned char row[4] = {1, 2, 3, 4};
    ASSERT_EQ(TIFFWriteScanline(t, row, 0, 0), 1);
    ASSERT_EQ(TIFFWriteScanline(t, row, 1, 0), 1);
    // Closing writes out the TIFF directory, without which vyld could not read the file.
    TIFFClose(t);
    open_disk_file(4, "Please select a '.tif*' file for display", tif.string());
    ASSERT_TRUE(v.process().wait_for_output("Reading " + tif.string() +
                                            ": TIFF file, 4 x 2, 8 bits deep.\n"))
        << v.process().output();
    ASSERT_TRUE(x.wait_for_toplevels("Please select a '.tif*' file for display", 0));
    focus(x.toplevels("Vyld Viewer").at(0));
    // The gel entry refuses a TIFF of 8 bits that carries the gel tag.
    const auto gel = v.dir / "eight.gel";
    t = TIFFOpen(gel.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, GEL_TAG_FILETAG, 2);
    ASSERT_EQ(TIFFWriteScanline(t, row, 0, 0), 1);
    TIFFClose(t);
    open_disk_file(3, "Please select a '.gel' file for display", gel.string());
    ASSERT_TRUE(v.process().wait_for_output("in read_gel: Can only read 16 bit GEL files.\n"))
        << v.process().output();
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
}

} // namespace
