// The output file index without a window: numbers taken, reused and set
// in index.txt, the records of koserver.log, file names of one image and
// of several, indexes refused, and the lock shared with other programs.

#include "ko_test/lock_holder.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"
#include "vyld/output/file_index.h"
#include "vyld/store/image.h"
#include "vyld/views/graph/graph.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using ko_test::read_file;
using ko_test::write_file;

struct FileIndex : ::testing::Test {
    ko_test::TempDir dir;
    std::string d = dir.path().string();
    char suffix[8] = "name";
    char ext[8] = ".asc";
    std::vector<Vector> list;
    FileIndexOptions o;
    char fname[4098] = {};

    void SetUp() override {
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        o.dir = d.data();
        o.suffix = suffix;
        o.ext = ext;
    }
    void TearDown() override {
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }
    // n images titled "img0".., listed for the request.
    void images_of(int n) {
        list.clear();
        for (int i = 0; i < n; ++i) {
            IMAGE *img = img_create();
            img_set_text(img->title, ("img" + std::to_string(i)).c_str());
            list.push_back({img->inum, -1, 0, 0});
        }
        list.push_back({-1, -1, 0, 0});
        o.clist = list.data();
        o.num_images = n;
    }
    std::string log() { return read_file(dir / "koserver.log"); }
};

TEST_F(FileIndex, FirstNumberInAnEmptyDirectory) {
    images_of(1);
    ASSERT_EQ(file_get_index(&o, FileIndexNext, fname), 0) << vyld_error_message;
    EXPECT_EQ(o.seq, 0);
    EXPECT_EQ(read_file(dir / "index.txt"), "0 3\n\n");
    EXPECT_EQ(std::string(fname), d + "/000_name");
    const std::string l = log();
    EXPECT_TRUE(std::regex_search(
        l, std::regex("^={79}\nIndex 0 Created on [A-Z][a-z]+day [0-9]+/[0-9]+/[0-9]+ at "
                      "[0-9]+:[0-9]{2}:[0-9]{2}\nImage=img0                           "
                      "File=000_name.asc\n$")))
        << l;
    // Without a suffix the base name is the number alone.
    o.suffix[0] = 0;
    ASSERT_EQ(file_get_index(&o, FileIndexNext, fname), 0);
    EXPECT_EQ(std::string(fname), d + "/001");
}

TEST_F(FileIndex, NextCurrentAndCommentsOnAnIndexWithPrefix) {
    write_file(dir / "index.txt", "41 4\nrun\n");
    images_of(3);
    char c1[] = "first comment", c2[] = "second";
    o.comments[0] = c1;
    o.comments[1] = c2;
    ASSERT_EQ(file_get_index(&o, FileIndexNext, fname), 0) << vyld_error_message;
    EXPECT_EQ(o.seq, 42);
    EXPECT_EQ(std::string(fname), d + "/run0042_name");
    EXPECT_EQ(read_file(dir / "index.txt"), "42 4\nrun\n");
    std::string l = log();
    EXPECT_NE(l.find("\nIndex 42 Created on "), std::string::npos);
    EXPECT_NE(l.find("\nfirst comment\nsecond\nImage=img0                           "
                     "File=run0042_name000.asc\nImage=img1                           "
                     "File=run0042_name001.asc\nImage=img2                           "
                     "File=run0042_name002.asc\n"),
              std::string::npos)
        << l;

    // The current number again: the index stays, the record has no Index line.
    o.comments[0] = nullptr;
    images_of(1);
    ASSERT_EQ(file_get_index(&o, FileIndexCurrent, fname), 0);
    EXPECT_EQ(std::string(fname), d + "/run0042_name");
    EXPECT_EQ(read_file(dir / "index.txt"), "42 4\nrun\n");
    l = log();
    EXPECT_NE(l.find("File=run0042_name002.asc\nImage=img0                           "
                     "File=run0042_name.asc\n"),
              std::string::npos)
        << l;

    // A comment record only; an image no longer there is "Unknown Image".
    char c3[] = "*** File Exists, user chose not to overwrite ***";
    o.comments[0] = c3;
    o.comments[1] = nullptr;
    ASSERT_EQ(file_get_index(&o, FileIndexAddComment, nullptr), 0);
    EXPECT_EQ(log().substr(l.size()), std::string(c3) + "\n");
    o.comments[0] = nullptr;
    img_discard(list[0].inum);
    ASSERT_EQ(file_get_index(&o, FileIndexCurrent, nullptr), 0);
    EXPECT_NE(log().find("Image=Unknown Image                  File=run0042_name.asc\n"),
              std::string::npos);
}

TEST_F(FileIndex, SetRefusesToGoBackAndInstallsNumberDigitsAndPrefix) {
    write_file(dir / "index.txt", "41 4\nrun\n");
    o.new_seq = 10;
    EXPECT_EQ(file_get_index(&o, FileIndexSet, nullptr), -1);
    EXPECT_STREQ(vyld_error_message,
                 "! ERROR: Setting sequence 10 would overwrite files from 10 to 41\n");
    EXPECT_EQ(read_file(dir / "index.txt"), "41 4\nrun\n");
    o.new_seq = 50;
    o.new_num_digits = 2;
    std::strcpy(o.new_prefix, "x");
    ASSERT_EQ(file_get_index(&o, FileIndexSet, nullptr), 0);
    EXPECT_EQ(read_file(dir / "index.txt"), "49 2\nx\n");
    images_of(1);
    ASSERT_EQ(file_get_index(&o, FileIndexNext, fname), 0);
    EXPECT_EQ(std::string(fname), d + "/x50_name");
    // More digits than a file name may hold are refused.
    o.new_seq = 60;
    o.new_num_digits = 65;
    EXPECT_EQ(file_get_index(&o, FileIndexSet, nullptr), -1);
    EXPECT_EQ(read_file(dir / "index.txt"), "50 2\nx\n");
}

TEST_F(FileIndex, IndexTextsAsReadAndRefused) {
    struct Case {
        std::string text;
        int rc, seq, digits;
        const char *prefix;
    };
    const Case cases[] = {
        {"7", 0, 7, 3, ""},
        {"0x10 5\npre\n", 0, 16, 5, "pre"},
        {"", 0, -1, 3, ""},
        // Only the first 100 bytes are read: the prefix is cut there.
        {"12 3\n" + std::string(91, 'p') + "qqqq\n", 0, 12, 3, nullptr},
        {"seven\n", -1, -1, 3, ""},
        {"5 65\n", -1, -1, 3, ""},
    };
    for (const Case &c : cases) {
        write_file(dir / "index.txt", c.text);
        EXPECT_EQ(file_get_index(&o, FileIndexQuery, nullptr), c.rc) << c.text;
        if (c.rc != 0) {
            EXPECT_NE(std::string(vyld_error_message).find("! Cannot parse index string"),
                      std::string::npos);
            continue;
        }
        EXPECT_EQ(o.seq, c.seq) << c.text;
        EXPECT_EQ(o.num_digits, c.digits) << c.text;
        if (c.prefix)
            EXPECT_STREQ(o.prefix, c.prefix) << c.text;
        else
            EXPECT_EQ(std::string(o.prefix).find('q'), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "koserver.log"));
}

TEST_F(FileIndex, FileNamesOfOneImageAndOfSeveral) {
    struct Case {
        const char *in;
        int num;
        const char *ext, *out;
    };
    const Case cases[] = {
        {"/d/run005_a.b", -1, ".asc", "/d/run005_a.b"},
        {"/d/run005_a.b", 2, ".asc", "/d/run005_a002.asc"},
        {"/d/x", -1, ".asc", "/d/x.asc"},
        {"/d/x", 0, ".dat", "/d/x000.dat"},
        {"/d.dir/x", 1, ".det", "/d.dir/x001.det"},
        {"c:\\d\\x.txt", -1, ".asc", "c:\\d\\x.txt"},
        {"c:\\d\\x.txt", 3, ".asc", "c:\\d\\x003.asc"},
    };
    for (const Case &c : cases) {
        char out[4097];
        EXPECT_EQ(extend_path(c.in, out, c.num, c.ext), 0);
        EXPECT_STREQ(out, c.out) << c.in << " " << c.num;
    }
    const std::string longer = "/d/" + std::string(4094, 'n');
    char out[4097];
    EXPECT_EQ(extend_path(longer.c_str(), out, 1, ".asc"), -1);
    EXPECT_EQ(std::string(out), longer.substr(0, 4096));
}

TEST_F(FileIndex, LongCommentsAreWrittenWhole) {
    images_of(1);
    std::string big(3000, 'c');
    o.comments[0] = big.data();
    ASSERT_EQ(file_get_index(&o, FileIndexNext, nullptr), 0);
    EXPECT_NE(log().find("\n" + big + "\nImage="), std::string::npos);
}

// A failure whose text does not fit the message's 100 characters says so
// ("..." at its end) and gives the whole text on the error stream.  (A
// query of a missing folder is no failure: it makes no index and answers
// 0, so the failure here is that of taking a number.)
TEST_F(FileIndex, AnErrorTooLongForTheMessageIsCutVisibly) {
    std::string missing = d + "/" + std::string(120, 'm');
    o.dir = missing.data();
    testing::internal::CaptureStderr();
    EXPECT_EQ(file_get_index(&o, FileIndexNext, nullptr), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string whole =
        "! ERROR: Cannot open or create index file '" + missing + "/index.txt'\n";
    EXPECT_NE(err.find(whole), std::string::npos) << err;
    EXPECT_EQ(std::string(vyld_error_message), whole.substr(0, 97) + "...");
}

// Another program holds the lock on index.txt while it takes number 99:
// the request waits for it and takes 100.
TEST_F(FileIndex, WaitsForTheLockOfAnotherProgram) {
    write_file(dir / "index.txt", "5 3\n\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open((dir / "index.txt").c_str(), O_RDWR);
        if (fd < 0 || ::lockf(fd, F_LOCK, 0) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::usleep(300000);
        (void)!::ftruncate(fd, 0);
        (void)!::pwrite(fd, "99 3\n\n", 6, 0);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    images_of(1);
    ASSERT_EQ(file_get_index(&o, FileIndexNext, fname), 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(o.seq, 100);
    EXPECT_EQ(read_file(dir / "index.txt"), "100 3\n\n");
}

// Another program keeps the lock on index.txt: a numbered write waits for
// it a few seconds at most, then fails with an error naming the file,
// taking no number and logging nothing; once the lock is free it goes on.
TEST_F(FileIndex, AnotherProgramKeepingTheLockIsWaitedForAFewSecondsAtMost) {
    using namespace std::chrono_literals;
    write_file(dir / "index.txt", "5 3\n\n");
    ko_test::LockHolder holder((dir / "index.txt").string());
    ASSERT_TRUE(holder.held());

    images_of(1);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(file_get_index(&o, FileIndexNext, fname), -1);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(holder.let_go());
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, ko_test::late(5s));
    const std::string line =
        "! ERROR: Index file '" + d + "/index.txt' is still locked by another program after 5 s\n";
    EXPECT_EQ(std::string(vyld_error_message),
              line.size() <= 100 ? line : line.substr(0, 97) + "...");
    EXPECT_EQ(read_file(dir / "index.txt"), "5 3\n\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "koserver.log"));

    ASSERT_EQ(file_get_index(&o, FileIndexNext, fname), 0) << vyld_error_message;
    EXPECT_EQ(o.seq, 6);
}

// An empty directory is the working directory: the index, the log and the
// file names are there, with no leading "/".  The numbering runs in a
// child working in the test's directory, as nobody when the test is root,
// so a path that went to the root of the file system fails there instead
// of leaving a file.
TEST_F(FileIndex, AnEmptyDirectoryIsTheWorkingDirectory) {
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    images_of(1);
    char empty[] = "";
    o.dir = empty;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        if (::chdir(d.c_str()) != 0) ::_exit(2);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        const int rc = file_get_index(&o, FileIndexNext, fname);
        const std::string said =
            std::string(fname) + "|" + file_index_path(&o, 7) + "|" + vyld_error_message;
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(rc == 0 ? 0 : 1);
    }
    ::close(out[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "000_name|007_name|");
    EXPECT_EQ(read_file(dir / "index.txt"), "0 3\n\n");
    EXPECT_NE(log().find("File=000_name.asc"), std::string::npos) << log();
}

} // namespace
