// The scope data module: creation in every layout as another process finds
// it, re-linking and its refusals, the address and step of every stream,
// stream-count moves and sparse large modules.

#include "klv3/scope/kelvane3_scope_raw.h"
#include "scope_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using scope_test::err;
using scope_test::field;
using scope_test::kMagicHex;
using scope_test::Module;
using scope_test::peer_view;
using scope_test::set_field;

constexpr std::size_t kLayoutAt = 8, kNumTAt = 24, kCurrentAt = 28;
constexpr int kW = 1200; // words per card in the tables below

// Per layout, for 1200 words per card: streams, step, most streams of the
// family, samples per stream and the first sample of each stream of card 0
// (16-bit words from the start of the samples); card 1 starts 2400 words on.
struct LayoutCase {
    int layout;
    int header;
    int nstreams, inc, max_nstreams, num_t;
    std::vector<long long> first;
};
const LayoutCase kLayouts[] = {
    {0, 220, 6, 3, 6, 400, {0, 1, 2, 1200, 1201, 1202}},
    {1, 220, 10, 1, 10, 240, {0, 240, 480, 720, 960, 1200, 1440, 1680, 1920, 2160}},
    {8, 800, 1, 1, 6, 2400, {0}},
    {9, 800, 2, 1, 6, 1200, {0, 1200}},
    {10, 800, 3, 3, 6, 800, {0, 1, 2}},
    {11, 800, 4, 2, 6, 600, {0, 1, 1200, 1201}},
    {12, 800, 6, 3, 6, 400, {0, 1, 2, 1200, 1201, 1202}},
    {16, 800, 4, 4, 16, 600, {0, 1, 2, 3}},
    {17, 800, 8, 8, 16, 300, {0, 1, 2, 3, 4, 5, 6, 7}},
    {18, 800, 16, 16, 16, 150, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
};

TEST(ScopeModule, EveryLayoutIsCreatedAsAnotherProcessFindsIt) {
    for (const LayoutCase &c : kLayouts) {
        SCOPED_TRACE("layout " + std::to_string(c.layout));
        Module m;
        ASSERT_NE(m.create(2, kW, c.layout), nullptr) << err();
        // A sample at the first word after the header, one at the last
        // sample of card 1's last stream.
        std::uint16_t *first = klv3_scope_mod_get_ptr(m.mod, 0, 0);
        std::uint16_t *last = klv3_scope_mod_get_ptr(m.mod, 1, c.nstreams - 1);
        ASSERT_TRUE(first && last) << err();
        first[0] = 0x1234;
        last[(c.num_t - 1) * c.inc] = 0x5678;
        const long long last_at = c.header + 2 * (2400 + c.first.back() + (c.num_t - 1LL) * c.inc);
        auto v = peer_view(m.name.name, {c.header, last_at});
        EXPECT_EQ(v["magic"], kMagicHex);
        EXPECT_EQ(v["layout"], std::to_string(c.layout));
        EXPECT_EQ(v["cards"], "2");
        EXPECT_EQ(v["hw"], "0");
        EXPECT_EQ(v["total"], "1200");
        EXPECT_EQ(v["num_t"], std::to_string(c.num_t));
        EXPECT_EQ(v["size"], std::to_string(2 * (kW + 4) * 4 + c.header + 2));
        EXPECT_EQ(v["u16@" + std::to_string(c.header)], "4660");
        EXPECT_EQ(v["u16@" + std::to_string(last_at)], "22136");
        for (int k = 0; k < 16; ++k) {
            const std::string card = "card" + std::to_string(k);
            EXPECT_EQ(v[card], c.header == 800 ? "0,0,0,0,0,0,0,8" : "0,0,0") << card;
        }
        if (c.header == 800) {
            EXPECT_EQ(v["current"], "1200");
        }
    }
}

TEST(ScopeModule, AddressAndStepOfEveryStreamOfCardsZeroAndOne) {
    for (const LayoutCase &c : kLayouts) {
        SCOPED_TRACE("layout " + std::to_string(c.layout));
        Module m(2, kW, c.layout);
        ASSERT_NE(m.mod, nullptr) << err();
        EXPECT_EQ(klv3_scope_mod_get_inc(m.mod), c.inc);
        EXPECT_EQ(klv3_scope_mod_get_nstreams(m.mod), c.nstreams);
        EXPECT_EQ(klv3_scope_mod_max_nstreams(m.mod), c.max_nstreams);
        const char *base = reinterpret_cast<const char *>(m.mod) + c.header;
        for (int card = 0; card < 2; ++card) {
            for (int s = 0; s < c.nstreams; ++s) {
                const char *p =
                    reinterpret_cast<const char *>(klv3_scope_mod_get_ptr(m.mod, card, s));
                ASSERT_NE(p, nullptr) << err();
                EXPECT_EQ(p - base, 2 * (2400LL * card + c.first[static_cast<std::size_t>(s)]))
                    << "card " << card << " stream " << s;
            }
        }
        EXPECT_EQ(klv3_scope_mod_get_ptr(m.mod, 1, c.nstreams), nullptr);
        EXPECT_EQ(err(), "klv3_scope_mod_get_ptr: stream=" + std::to_string(c.nstreams) +
                             " out of range 0 .. " + std::to_string(c.nstreams - 1));
        EXPECT_EQ(klv3_scope_mod_get_ptr(m.mod, 0, -1), nullptr);
        EXPECT_EQ(klv3_scope_mod_get_ptr(m.mod, 2, 0), nullptr);
        EXPECT_EQ(err(), "klv3_scope_mod_get_ptr: card=2 out of range 0 .. 1");
        EXPECT_EQ(klv3_scope_mod_get_ptr(m.mod, -1, 0), nullptr);
        EXPECT_EQ(err(), "klv3_scope_mod_get_ptr: card=-1 out of range 0 .. 1");
    }
}

TEST(ScopeModule, BadRequestsCreateNothing) {
    const struct {
        int cards, words, layout;
        std::string text;
    } cases[] = {
        {1, kW, 2, "klv3_scope_mod_create: Module layout=2 is unknown"},
        {1, kW, 7, "klv3_scope_mod_create: Module layout=7 is unknown"},
        {1, kW, 13, "klv3_scope_mod_create: Module layout=13 is unknown"},
        {1, kW, 15, "klv3_scope_mod_create: Module layout=15 is unknown"},
        {1, kW, -1, "klv3_scope_mod_create: Module layout=-1 is unknown"},
        {1, kW, 19, "klv3_scope_mod_create: Module layout=19 is unknown"},
        {0, kW, 0, "klv3_scope_mod_create: num_cards=0 out of range 1 .. 16"},
        {17, kW, 18, "klv3_scope_mod_create: num_cards=17 out of range 1 .. 16"},
        {1, 0, 0, "klv3_scope_mod_create: Words per Card=0 out of range 1 .. 2147483647"},
        {1, -8, 18, "klv3_scope_mod_create: Words per Card=-8 out of range 1 .. 2147483647"},
        // A Kelvane3 Mini module may move to one stream of 2W samples.
        {1, 0x40000000, 12,
         "klv3_scope_mod_create: Words per Card=1073741824 out of range 1 .. 1073741823"},
    };
    for (const auto &c : cases) {
        ko_test::ModuleName name;
        EXPECT_EQ(klv3_scope_mod_create(name.c_str(), c.cards, c.words, nullptr, c.layout),
                  nullptr);
        EXPECT_EQ(err(), c.text);
        EXPECT_FALSE(name.exists()) << c.text;
    }
    EXPECT_EQ(klv3_scope_mod_create("", 1, kW, nullptr, 0), nullptr);
    EXPECT_EQ(err(), "klv3_scope_mod_create: no module name given");
    EXPECT_EQ(klv3_scope_mod_create(nullptr, 1, kW, nullptr, 0), nullptr);
    EXPECT_EQ(err(), "klv3_scope_mod_create: no module name given");
}

TEST(ScopeModule, RelinkingKeepsSamplesAndSelectionsAndRecomputesTheSamplesPerStream) {
    Module m(2, kW, 12);
    ASSERT_NE(m.mod, nullptr) << err();
    scope_test::set_slot(m.mod, 1, 3, 9, 2, 1);
    // Card 1's stream 5 starts at word (3 + 6) x 400 + 2 of the samples.
    const long long marker = 800 + 2 * 3602;
    klv3_scope_mod_get_ptr(m.mod, 1, 5)[0] = 0xbeef;

    // Another Mini layout and fewer words: the module keeps layout 12.
    ASSERT_EQ(m.create(2, 600, 10), m.mod) << err();
    auto v = peer_view(m.name.name, {marker});
    EXPECT_EQ(v["layout"], "12");
    EXPECT_EQ(v["num_t"], "200");
    EXPECT_EQ(v["current"], "600");
    EXPECT_EQ(v["total"], "1200");
    EXPECT_EQ(v["card1"], "0,1000,0,9000,0,2000,0,8");
    EXPECT_EQ(v["u16@" + std::to_string(marker)], "48879");
    // The card stride follows the current set-up: card 1 now starts at
    // 6 x 200 words.
    EXPECT_EQ(klv3_scope_mod_get_ptr(m.mod, 1, 5) - klv3_scope_mod_get_ptr(m.mod, 0, 0), 1802);
    const auto size = v["size"];

    // Re-linking from another process's point of view changes nothing but
    // num_t and the current words; a second process may link it as well.
    ASSERT_EQ(m.create(2, kW, 8), m.mod) << err();
    v = peer_view(m.name.name);
    EXPECT_EQ(v["layout"], "12");
    EXPECT_EQ(v["num_t"], "400");
    EXPECT_EQ(v["current"], "1200");
    EXPECT_EQ(v["size"], size);
}

TEST(ScopeModule, RelinkRefusalsLeaveTheModuleAsItWas) {
    Module m(2, kW, 12);
    ASSERT_NE(m.mod, nullptr) << err();
    const std::string n = m.name.name;
    const auto before = peer_view(n);
    const struct {
        int cards, words, layout;
        std::string text;
    } cases[] = {
        {2, kW, 16, "Found data module '" + n + "' but layout=12 != 16"},
        {2, kW, 0, "Found data module '" + n + "' but layout=12 != 0"},
        {3, kW, 12, "Found data module '" + n + "' but num_cards=2 < requested = 3"},
        {1, kW, 12, "Found data module '" + n + "' but num_cards=2 > requested = 1"},
        {2, kW + 1, 12, "Found data module '" + n + "' but Words per Card=1200 < requested = 1201"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(klv3_scope_mod_create(n.c_str(), c.cards, c.words, nullptr, c.layout), nullptr);
        EXPECT_EQ(err(), c.text);
        EXPECT_EQ(peer_view(n), before) << c.text;
    }
    // A module another user owns (one this user cannot remove): the
    // refusal names the owner and the way on.
    if (::geteuid() != 0) GTEST_SKIP() << "giving the module to another user needs root";
    const std::string path = "/dev/shm/" + n;
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(klv3_scope_mod_create(n.c_str(), 2, kW + 1, nullptr, 12), nullptr);
    const std::string text = err();
    EXPECT_EQ(text.rfind("Found data module '" + n +
                             "' but Words per Card=1200 < requested = 1201; it belongs to user ",
                         0),
              0u)
        << text;
    EXPECT_TRUE(
        text.ends_with("(uid 65534): only that user or root can remove it (rm " + path + ")"))
        << text;
    // Of another layout: named the same way, as module making names an
    // unfit module of another type.
    EXPECT_EQ(klv3_scope_mod_create(n.c_str(), 2, kW, nullptr, 16), nullptr);
    EXPECT_EQ(err().rfind(cases[0].text + "; it belongs to user ", 0), 0u) << err();
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(klv3_scope_mod_create(n.c_str(), 2, kW + 1, nullptr, 12), nullptr);
    EXPECT_EQ(err(), cases[4].text); // one's own module: no owner to name
}

// An object of the given bytes under a new name.
void make_object(const ko_test::ModuleName &name, const std::string &bytes, off_t size) {
    int fd = ::shm_open(name.object().c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(ScopeModule, ForeignAndTruncatedObjectsAreRefusedUntouched) {
    {
        ko_test::ModuleName name;
        make_object(name, "notscope", 4096);
        EXPECT_EQ(klv3_scope_mod_create(name.c_str(), 1, 100, nullptr, 0), nullptr);
        EXPECT_EQ(err(), "Found data module '" + name.name +
                             "' but it does not start with the correct magic number");
        EXPECT_EQ(name.size(), 4096u);
    }
    {
        ko_test::ModuleName name;
        make_object(name, "klv3scp", 12);
        EXPECT_EQ(klv3_scope_mod_create(name.c_str(), 1, 100, nullptr, 0), nullptr);
        EXPECT_EQ(err(), "Found data module '" + name.name +
                             "' but it holds only 12 bytes, less than a scope module header");
    }
    // A scope module whose object another process cut short: its header
    // promises samples the object no longer has.
    for (int layout : {0, 18}) {
        Module m(2, kW, layout);
        ASSERT_NE(m.mod, nullptr) << err();
        const auto full = m.name.size();
        ASSERT_EQ(::truncate(("/dev/shm/" + m.name.name).c_str(), 4000), 0);
        const std::string before = peer_view(m.name.name)["num_t"];
        EXPECT_EQ(klv3_scope_mod_create(m.name.c_str(), 2, 600, nullptr, layout), nullptr);
        EXPECT_EQ(err(), "Found data module '" + m.name.name +
                             "' but it holds only 4000 bytes, less than the " +
                             std::to_string(full) + " bytes its header describes");
        EXPECT_EQ(peer_view(m.name.name)["num_t"], before);
        // Streams past the end are not handed out either.
        EXPECT_EQ(klv3_scope_mod_get_ptr(m.mod, 1, 0), nullptr);
    }
}

TEST(ScopeModule, LargeModulesStaySparse) {
    // Layout 1 as requested for raw scope data: 0x14000000 words per card.
    Module raw(1, 0x14000000, 1);
    ASSERT_NE(raw.mod, nullptr) << err();
    // A dummy system's sixteen cards of 256 MiB each.
    Module dummy(16, 0x4000000, 0);
    ASSERT_NE(dummy.mod, nullptr) << err();
    for (int card = 0; card < 16; ++card)
        for (int s = 0; s < 6; ++s) {
            ASSERT_NE(klv3_scope_mod_get_ptr(dummy.mod, card, s), nullptr) << err();
            ASSERT_EQ(klv3_scope_stream_details(dummy.mod, card, s, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr),
                      Klv3ScopeStream_Unsigned);
        }
    for (int s = 0; s < 10; ++s) ASSERT_NE(klv3_scope_mod_get_ptr(raw.mod, 0, s), nullptr);
    ASSERT_EQ(raw.create(1, 0x14000000, 1), raw.mod) << err();

    auto v = peer_view(raw.name.name);
    EXPECT_EQ(v["size"], std::to_string((0x14000000LL + 4) * 4 + 222));
    EXPECT_EQ(v["num_t"], std::to_string(0x14000000 / 10 * 2));
    EXPECT_LE(std::stoll(v["alloc"]), 64 * 1024);
    v = peer_view(dummy.name.name);
    EXPECT_EQ(v["size"], std::to_string(16 * (0x4000000LL + 4) * 4 + 222));
    EXPECT_EQ(v["num_t"], std::to_string(0x4000000 / 3));
    EXPECT_LE(std::stoll(v["alloc"]), 64 * 1024);
}

TEST(ScopeModule, StreamCountsMoveMiniAndKelvane4ModulesOnly) {
    // Created with 1200 words per card, now set up for 600: num_t follows
    // the current set-up.
    const struct {
        int from, nstreams, result, layout, num_t;
    } cases[] = {
        {12, 1, 0, 8, 1200}, {12, 2, 0, 9, 600},   {12, 3, 0, 10, 400},  {8, 4, 0, 11, 300},
        {8, 6, 0, 12, 200},  {12, 5, -1, 12, 200}, {12, 8, -1, 12, 200}, {16, 4, 0, 16, 300},
        {18, 8, 0, 17, 150}, {16, 16, 0, 18, 75},  {18, 6, -1, 18, 75},  {0, 16, 0, 0, 400},
        {1, 4, 0, 1, 240},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.from) + ", " + std::to_string(c.nstreams));
        Module m(1, kW, c.from);
        ASSERT_NE(m.mod, nullptr) << err();
        if (c.from >= 8) {
            ASSERT_EQ(m.create(1, 600, c.from), m.mod) << err();
        }
        EXPECT_EQ(klv3_scope_set_streams(m.mod, c.nstreams), c.result);
        EXPECT_EQ(field(m.mod, kLayoutAt), c.layout);
        EXPECT_EQ(field(m.mod, kNumTAt), c.num_t);
    }
    Module mini(1, kW, 12);
    EXPECT_EQ(klv3_scope_set_streams(mini.mod, 5), -1);
    EXPECT_EQ(err(),
              "klv3_scope_set_streams: Invalid number of streams 5 for KELVANE3 MINI scope mode "
              "module");
}

TEST(ScopeModule, SamplesPerStreamFollowTheLayoutAndUnknownLayoutsAreRefused) {
    Module small(1, kW, 0), large(1, kW, 18);
    ASSERT_TRUE(small.mod && large.mod) << err();
    set_field(large.mod, kCurrentAt, 800);
    set_field(large.mod, kLayoutAt, 11);
    EXPECT_EQ(klv3_scope_calc_num_t(large.mod), 0);
    EXPECT_EQ(field(large.mod, kNumTAt), 400);
    set_field(small.mod, kNumTAt, 7);
    set_field(small.mod, kLayoutAt, 1);
    EXPECT_EQ(klv3_scope_calc_num_t(small.mod), 0);
    EXPECT_EQ(field(small.mod, kNumTAt), 240);

    // Layouts the creation refuses, found in a module: num_t stays, every
    // accessor answers -1 or null.
    set_field(small.mod, kLayoutAt, 5);
    EXPECT_EQ(klv3_scope_calc_num_t(small.mod), 0);
    EXPECT_EQ(field(small.mod, kNumTAt), 240);
    EXPECT_EQ(klv3_scope_mod_get_inc(small.mod), -1);
    EXPECT_EQ(err(), "klv3_scope_mod_get_inc: Module layout=5 is unknown");
    EXPECT_EQ(klv3_scope_mod_get_nstreams(small.mod), -1);
    EXPECT_EQ(err(), "klv3_scope_mod_get_nstreams: Module layout=5 is unknown");
    EXPECT_EQ(klv3_scope_mod_max_nstreams(small.mod), -1);
    EXPECT_EQ(err(), "klv3_scope_mod_max_nstreams: Module layout=5 is unknown");
    EXPECT_EQ(klv3_scope_mod_get_ptr(small.mod, 0, 0), nullptr);
    EXPECT_EQ(err(), "klv3_scope_mod_get_ptr: Module layout=5 is unknown");
    EXPECT_EQ(klv3_scope_set_streams(small.mod, 4), 0);
    EXPECT_EQ(field(small.mod, kLayoutAt), 5);
    EXPECT_EQ(klv3_scope_mod_get_inc(nullptr), -1);
}

TEST(ScopeModule, ChannelOfEachStream) {
    Module k3(2, kW, 0), raw(1, kW, 1), mini(2, kW, 12), k4(2, kW, 17), k4all(1, kW, 18);
    ASSERT_TRUE(k3.mod && raw.mod && mini.mod && k4.mod && k4all.mod) << err();
    for (int s = 0; s < 6; ++s) scope_test::set_k3(k3.mod, 1, s, 0, 0, 9 - s);
    for (int k = 0; k < 16; ++k) {
        scope_test::set_slot(mini.mod, 1, k, 0, 0, 15 - k);
        scope_test::set_slot(k4.mod, 1, k, 0, 0, k);
        scope_test::set_slot(k4all.mod, 0, k, 0, 0, 15 - k);
    }
    const struct {
        KLV3ScopeModule *mod;
        int card;
        std::vector<int> chans;
    } cases[] = {
        {k3.mod, 1, {9, 8, 7, 6, 5, 4}},
        {k3.mod, 0, {0, 0, 0, 0, 0, 0}},
        {raw.mod, 0, {0, 0, 0, 1, 2, 3, 4, 5, 6, 7}},
        {mini.mod, 1, {15, 14, 13, 12, 11, 10}},
        // Streams 6 and 7 of the 8-stream layout take their channels from
        // nibbles 6 and 7, not from their slots 12 and 13.
        {k4.mod, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
        {k4all.mod, 0, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const auto &c : cases)
        for (std::size_t s = 0; s < c.chans.size(); ++s)
            EXPECT_EQ(klv3_scope_chan(c.mod, c.card, static_cast<int>(s)), c.chans[s])
                << "stream " << s;
    EXPECT_EQ(klv3_scope_chan(k3.mod, 2, 0), -1);
    EXPECT_EQ(err(), "klv3_scope_chan: card=2 out of range 0 .. 1");
    EXPECT_EQ(klv3_scope_chan(mini.mod, 0, 6), -1);
    EXPECT_EQ(err(), "klv3_scope_chan: stream=6 out of range 0 .. 5");
    set_field(raw.mod, kLayoutAt, 3);
    EXPECT_EQ(klv3_scope_chan(raw.mod, 0, 0), -1);
}

// A stream copied out through the guard holds, in every layout, exactly the
// samples the stream's address and step give, one after the other; a bad
// card or stream and a module cut short are refusals with an empty copy.
TEST(ScopeModule, StreamsAreCopiedOutWholeOrRefused) {
    for (const LayoutCase &c : kLayouts) {
        SCOPED_TRACE("layout " + std::to_string(c.layout));
        Module m;
        ASSERT_NE(m.create(2, kW, c.layout), nullptr) << err();
        // Every sample of every stream of both cards tells where it is.
        for (int card = 0; card < 2; ++card)
            for (int s = 0; s < c.nstreams; ++s) {
                std::uint16_t *p = klv3_scope_mod_get_ptr(m.mod, card, s);
                ASSERT_NE(p, nullptr) << err();
                for (int i = 0; i < c.num_t; ++i)
                    p[i * c.inc] = static_cast<std::uint16_t>(card * 0x4000 + s * 0x400 + i);
            }
        std::vector<std::uint16_t> out;
        for (int card = 0; card < 2; ++card)
            for (int s = 0; s < c.nstreams; ++s) {
                ASSERT_EQ(klv3_scope_mod_read_stream(m.mod, card, s, out), "");
                ASSERT_EQ(out.size(), static_cast<std::size_t>(c.num_t));
                for (int i = 0; i < c.num_t; ++i)
                    ASSERT_EQ(out[static_cast<std::size_t>(i)], card * 0x4000 + s * 0x400 + i)
                        << "card " << card << " stream " << s << " sample " << i;
            }
        EXPECT_EQ(klv3_scope_mod_read_stream(m.mod, 2, 0, out),
                  "klv3_scope_mod_read_stream: card=2 out of range 0 .. 1");
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(klv3_scope_mod_read_stream(m.mod, 0, c.nstreams, out),
                  "klv3_scope_mod_read_stream: stream=" + std::to_string(c.nstreams) +
                      " out of range 0 .. " + std::to_string(c.nstreams - 1));
        // Another process cuts the module inside card 1's samples.
        ASSERT_EQ(::truncate(("/dev/shm/" + m.name.name).c_str(), c.header + 2 * 2400 + 100), 0);
        ASSERT_EQ(klv3_scope_mod_read_stream(m.mod, 0, 0, out), "");
        EXPECT_EQ(out.size(), static_cast<std::size_t>(c.num_t));
        EXPECT_EQ(klv3_scope_mod_read_stream(m.mod, 1, c.nstreams - 1, out)
                      .rfind("klv3_scope_mod_read_stream: ", 0),
                  0u);
        EXPECT_TRUE(out.empty());
    }
}

// A range of samples is the same slice of the whole copy; the capture copy
// gives, for every stream of every layout, the stream's own samples at its
// own step, and its marks in the copy's digital stream; a card cut off
// later is refused while a card copied before stays readable.
TEST(ScopeModule, RangesAndCaptureCopiesMatchTheModule) {
    for (const LayoutCase &c : kLayouts) {
        SCOPED_TRACE("layout " + std::to_string(c.layout));
        Module m;
        ASSERT_NE(m.create(2, kW, c.layout), nullptr) << err();
        for (int card = 0; card < 2; ++card)
            for (int s = 0; s < c.nstreams; ++s) {
                std::uint16_t *p = klv3_scope_mod_get_ptr(m.mod, card, s);
                ASSERT_NE(p, nullptr) << err();
                for (int i = 0; i < c.num_t; ++i)
                    p[i * c.inc] = static_cast<std::uint16_t>(card * 0x4000 + s * 0x400 + i);
            }
        std::vector<std::uint16_t> out;
        struct Range {
            std::int64_t first, count;
            bool ok;
        };
        const Range ranges[] = {
            {0, 1, true},  {5, 7, true},   {c.num_t - 1, 1, true},  {c.num_t, 0, true},
            {3, -1, true}, {-1, 2, false}, {c.num_t - 1, 2, false}, {c.num_t + 1, -1, false}};
        for (const Range &r : ranges) {
            const std::string why =
                klv3_scope_mod_read_stream(m.mod, 1, c.nstreams - 1, out, r.first, r.count);
            ASSERT_EQ(why.empty(), r.ok) << r.first << " " << r.count << ": " << why;
            if (!r.ok) continue;
            const std::int64_t n = r.count < 0 ? c.num_t - r.first : r.count;
            ASSERT_EQ(out.size(), static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i)
                ASSERT_EQ(out[static_cast<std::size_t>(i)],
                          0x4000 + (c.nstreams - 1) * 0x400 + r.first + i);
        }
        klv3::ScopeCapture cap;
        for (int card = 0; card < 2; ++card)
            for (int s = 0; s < c.nstreams; ++s) {
                const std::uint16_t *p = cap.stream(m.mod, card, s);
                ASSERT_NE(p, nullptr) << err();
                for (int i = 0; i < c.num_t; ++i)
                    ASSERT_EQ(p[i * c.inc], card * 0x4000 + s * 0x400 + i);
                int nd = -1, bp = -1, nd2 = -1, bp2 = -1;
                std::uint16_t *dp = nullptr;
                const std::uint16_t *cdp = nullptr;
                const Klv3ScopeStream kind = klv3_scope_stream_details(
                    m.mod, card, s, &nd, &bp, &dp, nullptr, nullptr, nullptr);
                ASSERT_EQ(cap.details(m.mod, card, s, &nd2, &bp2, &cdp), kind);
                EXPECT_EQ(nd2, nd);
                EXPECT_EQ(bp2, bp);
                if (dp) {
                    EXPECT_EQ(cdp[c.inc], dp[c.inc]);
                }
            }
        EXPECT_EQ(cap.num_t(), c.num_t);
        EXPECT_EQ(cap.stream(m.mod, 0, c.nstreams), nullptr);
        EXPECT_EQ(cap.stream(m.mod, 2, 0), nullptr);
        // Cut inside card 1: card 0 of a fresh copy reads, card 1 is refused.
        ASSERT_EQ(::truncate(("/dev/shm/" + m.name.name).c_str(), c.header + 2 * 2400 + 100), 0);
        const std::uint16_t *kept = cap.stream(m.mod, 1, 0);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept[0], 0x4000);
        cap.renew();
        EXPECT_NE(cap.stream(m.mod, 0, 0), nullptr) << err();
        EXPECT_EQ(cap.stream(m.mod, 1, c.nstreams - 1), nullptr);
        EXPECT_EQ(err().rfind("klv3_scope_mod_read_stream: ", 0), 0u) << err();
        EXPECT_FALSE(klv3_scope_mod_read_stream(m.mod, 1, c.nstreams - 1, out, 0, 1).empty());
    }
}

} // namespace
