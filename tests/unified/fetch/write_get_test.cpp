// The table fetch through its own interface with a stand-in session: text
// and binary files on the server, the data port, data modules and zeros,
// byte swapping, and the refusals that leave no table behind.

#include "unified/fetch/write_get.h"

#include "datamod/mod_header.h"
#include "lang/parse_tree.h"
#include "unified/handles/unif_types.h"
#include "unified/module/app_module.h"

#include "ko_test/fake_session.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

// Calls unified_write_get directly and checks three things: its return code, the table it fills
// and the exact text it leaves for the session. Quals turns a chain of qualifiers into entries of
// the global Qualifier array plus a bit mask. WriteGet::fetch passes that mask on, then stores the
// code in rc and the session text in said, so both describe the latest fetch. Tests that need a
// prefilled table, a table allocated by the call or an element type chosen at run time skip fetch
// and make the call themselves. STRTOL is tested at the end without any fetch.
constexpr int CN = 7;
constexpr int SHIFT = 3; // the block sits after three qualifiers of the caller

// The qualifiers of one fetch.
struct Quals {
    int mask = 0;
    // Returns a reference so calls can be chained on a temporary Quals(). The temporary lives to
    // the end of the full expression, which is long enough to hand the chain to fetch or read its
    // mask. Keeping it longer needs a copy, as `auto q` makes in the zero test.
    Quals &set(int k, const std::string &value = {}) {
        // The bit and the array entry use the same offset, and the tests pass SHIFT to
        // unified_write_get so that it can find both. Qualifier number 0 is thus bit 3 of the mask
        // (value 8) and Qualifier[3].
        mask |= 1 << (SHIFT + k);
        // A flag set without a value still writes an empty string, which replaces whatever an
        // earlier test left in this global entry. Text too long for the entry is cut, but stays
        // terminated.
        std::snprintf(Qualifier[SHIFT + k].StringArg, sizeof Qualifier[0].StringArg, "%s",
                      value.c_str());
        return *this;
    }
};

class WriteGet : public ::testing::Test {
  protected:
    // The session text is kept outside the fixture, so a fresh fixture object alone would not drop
    // what an earlier test left for CN.
    void SetUp() override { ko_test::clear_session_output(CN); }
    std::string put(const std::string &name, const std::string &bytes) const {
        ko_test::write_file(dir_ / name, bytes);
        return (dir_ / name).string();
    }
    // Fetches into a fresh table; the bytes, or empty after a failure (the
    // session's reply in `said`).
    template <class T> std::vector<T> fetch(const Quals &q, int size, int type) {
        // The table starts out as zeros, so a test that must see zeros being written cannot use
        // fetch.
        std::vector<T> v(static_cast<std::size_t>(size));
        // The span's byte length is size * sizeof(T), so T has to be as wide as the unified type
        // passed with it, such as std::uint16_t for UNIF_SHORT.
        rc = unified_write_get(q.mask, CN, SHIFT, size, type,
                               std::as_writable_bytes(std::span<T>(v)));
        said = ko_test::take_session_output(CN);
        // An empty result stands for failure. This is unambiguous because the tests here always
        // ask for at least one element.
        if (rc < 0) v.clear();
        return v;
    }
    ko_test::TempDir dir_;
    int rc = 0;
    std::string said;
};

TEST_F(WriteGet, TextFilesByElementType) {
    const std::string two = put("two.txt", "12\n-3\n");
    // Negative numbers wrap into the unsigned element: -3 becomes 2^32 - 3 = 4294967293 as a long
    // and 2^16 - 3 = 65533 as a short.
    EXPECT_EQ(fetch<std::uint32_t>(Quals().set(UWG_LOCAL_FILE, two), 2, UNIF_LONG),
              (std::vector<std::uint32_t>{12, 4294967293u}));
    EXPECT_EQ(fetch<std::uint16_t>(Quals().set(UWG_LOCAL_FILE, two), 2, UNIF_SHORT),
              (std::vector<std::uint16_t>{12, 65533}));
    // A value too large for the element keeps its low bits: 300 - 256 = 44.
    EXPECT_EQ(fetch<std::uint8_t>(Quals().set(UWG_LOCAL_FILE, put("b.txt", "300\n")), 1, UNIF_BYTE),
              (std::vector<std::uint8_t>{44}));
    // A carriage return or other text after the number on a line is ignored, so the second line
    // reads as -2000.
    const std::string reals = put("r.txt", "1.5\r\n-2e3 tail\n");
    EXPECT_EQ(fetch<float>(Quals().set(UWG_LOCAL_FILE, reals), 2, UNIF_FLOAT),
              (std::vector<float>{1.5f, -2000.f}));
    EXPECT_EQ(fetch<double>(Quals().set(UWG_LOCAL_FILE, reals), 2, UNIF_DOUBLE),
              (std::vector<double>{1.5, -2000.0}));
    // `swap` without `binary` changes nothing.
    EXPECT_EQ(fetch<std::uint32_t>(Quals().set(UWG_LOCAL_FILE, two).set(UWG_SWAP), 1, UNIF_LONG),
              (std::vector<std::uint32_t>{12}));
    EXPECT_EQ(said, "");

    struct Case {
        std::string file;
        int size, type;
        std::string said;
    };
    const std::string none = (dir_ / "none.txt").string();
    for (const Case &c : {
             Case{two, 3, UNIF_LONG, "! Read failed in file '" + two + "' line 2.\n"},
             Case{put("w.txt", "1\nword\n"), 2, UNIF_LONG,
                  "! Read failed at line 1, line='word'.\n"},
             Case{none, 1, UNIF_LONG, "! Can't open file '" + none + "'.\n"},
             Case{two, 1, UNIF_INT48, "! Unsupported data type number 5 in unified_write_get\n"},
         }) {
        SCOPED_TRACE(c.said);
        // The element type varies by row, so the table is raw bytes sized from bytesizeof instead
        // of a typed vector.
        std::vector<std::byte> table(static_cast<std::size_t>(c.size) * bytesizeof[c.type]);
        EXPECT_EQ(unified_write_get(Quals().set(UWG_LOCAL_FILE, c.file).mask, CN, SHIFT, c.size,
                                    c.type, table),
                  -1);
        EXPECT_EQ(ko_test::take_session_output(CN), c.said);
    }
}

TEST_F(WriteGet, BinaryFilesMustHoldTheWholeTable) {
    std::string bytes(4096, '\0');
    for (int i = 0; i < 1024; ++i) {
        // Element 5 is 0x11223305, whose four bytes all differ, so a swap that misplaced a byte
        // would show.
        const std::uint32_t v = 0x11223300u + static_cast<std::uint32_t>(i);
        std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    const std::string exact = put("exact.bin", bytes);
    const std::string bigger = put("bigger.bin", bytes + "abcd");
    auto got =
        fetch<std::uint32_t>(Quals().set(UWG_LOCAL_FILE, exact).set(UWG_BINARY), 1024, UNIF_LONG);
    // A failed fetch returns an empty vector, so the size has to be asserted before got[5] is
    // read.
    ASSERT_EQ(got.size(), 1024u);
    EXPECT_EQ(got[5], 0x11223305u);
    // Swapping reverses the bytes inside each 4-byte element and leaves the elements in order: 11
    // 22 33 05 becomes 05 33 22 11.
    got = fetch<std::uint32_t>(Quals().set(UWG_LOCAL_FILE, exact).set(UWG_BINARY).set(UWG_SWAP),
                               1024, UNIF_LONG);
    ASSERT_EQ(got.size(), 1024u);
    EXPECT_EQ(got[5], 0x05332211u);

    EXPECT_TRUE(
        fetch<std::uint32_t>(Quals().set(UWG_LOCAL_FILE, bigger).set(UWG_BINARY), 1024, UNIF_LONG)
            .empty());
    EXPECT_EQ(said,
              "! ERROR mismatch in binary file size. Expected 4096 bytes, but file is 4100\n");
    // The bit after the block allows a larger file; a smaller one never does.
    EXPECT_EQ(fetch<std::uint32_t>(
                  Quals().set(UWG_LOCAL_FILE, bigger).set(UWG_BINARY).set(UWG_ALLOW_BIGGER), 1024,
                  UNIF_LONG)
                  .size(),
              1024u);
    // 1025 longs need 4100 bytes and the file has 4096, so it is refused in spite of the
    // allowance.
    EXPECT_TRUE(fetch<std::uint32_t>(
                    Quals().set(UWG_LOCAL_FILE, exact).set(UWG_BINARY).set(UWG_ALLOW_BIGGER), 1025,
                    UNIF_LONG)
                    .empty());
    EXPECT_EQ(said,
              "! ERROR mismatch in binary file size. Expected 4100 bytes, but file is 4096\n");
}

TEST_F(WriteGet, ZeroOverridesEverySource) {
    // Neither this file nor the module exists, so trying any of the sources would fail and leave a
    // message.
    const std::string none = (dir_ / "none").string();
    auto q = Quals()
                 .set(UWG_ZERO)
                 .set(UWG_LOCAL_FILE, none)
                 .set(UWG_REMOTE_FILE, none)
                 .set(UWG_MODULE, "no_such_module")
                 .set(UWG_BINARY)
                 .set(UWG_SWAP);
    // Filled with 7.0 because a table that was already zero could not show that the call wrote the
    // zeros.
    std::vector<double> v(3, 7.0);
    EXPECT_EQ(
        unified_write_get(q.mask, CN, SHIFT, 3, UNIF_DOUBLE, std::as_writable_bytes(std::span(v))),
        0);
    EXPECT_EQ(v, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(ko_test::take_session_output(CN), "");
}

TEST_F(WriteGet, TablesAllocatedHereAreZeroedAndFreedOnFailure) {
    // This overload allocates the table and hands it over through the pointer. On success the
    // caller owns it and releases it with std::free.
    void *table = nullptr;
    const std::string two = put("two.txt", "12\n-3\n");
    ASSERT_EQ(
        unified_write_get(Quals().set(UWG_LOCAL_FILE, two).mask, CN, SHIFT, 2, UNIF_LONG, &table),
        0);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t *>(table)[1], 4294967293u);
    std::free(table);
    // Reset so that the null check after the next call cannot be confused by the address just
    // freed.
    table = nullptr;
    // The file opens and its two lines are good, but the third value is missing, so the call fails
    // after reading has begun and must still leave the pointer null.
    EXPECT_EQ(
        unified_write_get(Quals().set(UWG_LOCAL_FILE, two).mask, CN, SHIFT, 3, UNIF_LONG, &table),
        -1);
    EXPECT_EQ(table, nullptr);
    // An absurd size is refused before anything is allocated.
    ko_test::clear_session_output(CN);
    // 2^30 elements of 8 bytes are 2^33 bytes, a product that does not fit in 32 bits.
    EXPECT_EQ(
        unified_write_get(Quals().set(UWG_ZERO).mask, CN, SHIFT, 1 << 30, UNIF_DOUBLE, &table), -1);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(ko_test::take_session_output(CN),
              "! ERROR: A table of 1073741824 elements of 8 bytes is too large.\n");
}

TEST_F(WriteGet, DataPortTablesMustArriveWhole) {
    // A port of -1 stands for a session that has not announced a data port.
    ko_test::set_fake_data_port(CN, -1);
    EXPECT_TRUE(fetch<std::uint32_t>(Quals().set(UWG_BINARY), 2, UNIF_LONG).empty());
    EXPECT_EQ(said, "! Failed to open data port (have you sent the PORT command yet?)\n");

    ko_test::TcpListener data;
    ko_test::set_fake_data_port(CN, data.port());
    const std::uint32_t words[3] = {1, 2, 3};
    for (std::size_t sent : {std::size_t{12}, std::size_t{8}}) {
        SCOPED_TRACE(sent);
        // The fetch below blocks this thread while it reads, so the sending side needs a thread of
        // its own.
        std::thread peer([&] {
            auto fd = data.accept();
            if (fd.get() >= 0) ::send(fd.get(), words, sent, 0);
        });
        const auto got = fetch<std::uint32_t>(Quals().set(UWG_BINARY), 3, UNIF_LONG);
        // The thread holds references to `sent` and `data`, so it must finish before the loop
        // moves on to the next count.
        peer.join();
        if (sent == 12) {
            EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3}));
            EXPECT_EQ(said, "");
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(said, "! Read failed: the data stream ended after 8 of 12 bytes.\n");
        }
    }
    // The fake port outlives this test, so it is put back before the listener goes away.
    ko_test::set_fake_data_port(CN, -1);
}

TEST_F(WriteGet, ModulesGiveConvertedValuesOrTheirBytes) {
    const std::string name = ko_test::unique_name("kofetch");
    mh_com *head = nullptr;
    MOD_IMAGE *m = app_mkmod_head(CN, name.c_str(), 3, 2, "X", "Y", 1, &head);
    ASSERT_NE(m, nullptr);
    auto *data = reinterpret_cast<float *>(reinterpret_cast<char *>(m) + sizeof(mod_header));
    // The 3 x 2 module holds -2, -0.5, 1, 2.5, 4 and 5.5.
    for (int i = 0; i < 6; ++i) data[i] = float(i) * 1.5f - 2.0f;
    // Conversion to long drops the fraction towards zero, so -0.5 gives 0 and 2.5 gives 2, while
    // -2 wraps to 4294967294.
    EXPECT_EQ(fetch<std::uint32_t>(Quals().set(UWG_MODULE, name), 4, UNIF_LONG),
              (std::vector<std::uint32_t>{4294967294u, 0, 1, 2}));
    EXPECT_EQ(fetch<double>(Quals().set(UWG_MODULE, name), 2, UNIF_DOUBLE),
              (std::vector<double>{-2.0, -0.5}));
    EXPECT_EQ(fetch<float>(Quals().set(UWG_MODULE, name).set(UWG_BINARY), 6, UNIF_FLOAT),
              (std::vector<float>{-2.0f, -0.5f, 1.0f, 2.5f, 4.0f, 5.5f}));
    EXPECT_TRUE(fetch<float>(Quals().set(UWG_MODULE, name), 7, UNIF_FLOAT).empty());
    EXPECT_EQ(said, "! Module '" + name + "' holds 6 elements, the table needs 7\n");
    EXPECT_TRUE(fetch<float>(Quals().set(UWG_MODULE, name + "x"), 1, UNIF_FLOAT).empty());
    EXPECT_EQ(said, "! Cannot link to module '" + name + "x'\n");
    // This process created the module and holds the one link of its creation.
    munlink(head);
    ::shm_unlink(("/" + name).c_str());
}

// Leading blanks are skipped, and the token runs to the next white space even when the number
// stops earlier: "5abc-1 x" gives 5 with the end at offset 6. A token that reaches the end of the
// string gives 0 and leaves the end pointer alone, which is why "12" does not count as a number.
TEST(Strtol, TakesOneTokenAndNeedsACharacterAfterIt) {
    struct Case {
        const char *text;
        long value;
        int end; // offset of *end, -1 when untouched
    };
    for (Case c : {Case{"  12 34", 12, 4}, Case{"-7\n", -7, 2}, Case{"5abc-1 x", 5, 6},
                   Case{"12", 0, -1}, Case{"   ", 0, -1}, Case{"", 0, -1}, Case{"x1 ", 0, 2}}) {
        SCOPED_TRACE(c.text);
        // Starts as null so that an end pointer the call did not touch can be told apart and shown
        // as -1.
        char *end = nullptr;
        EXPECT_EQ(STRTOL(c.text, &end, 16), c.value);
        EXPECT_EQ(end ? static_cast<int>(end - c.text) : -1, c.end);
    }
}

} // namespace
