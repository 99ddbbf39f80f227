// A card's resources by path and card, against the board simulator: every
// bus operation on every generation (reached, refused by generation, or
// refused by the generation's transport), what a negative card and a card
// out of range give, the DMA status blocks, the system monitor and FEM
// temperatures, and the second-block register shortcuts.

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_i2c.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "test_word.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

// A refusal's own line: a path refused before any system is configured
// carries a second line saying to configure one first.
static std::string first_line(const std::string &text) {
    // Without a line break, find gives npos and substr returns the whole text, so one-line
    // messages pass through unchanged.
    return text.substr(0, text.find('\n'));
}

namespace {

using ko_test::test_word;

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

std::string err() {
    return klv3_get_error_message();
}

// Replaces every "{key}" of a text.
std::string subst(std::string text, const std::string &key, const std::string &value) {
    // The search restarts at the beginning after each replacement, so a value must not contain its
    // own "{key}", or the loop would not end. The 2 covers the braces: replacing "{rc}" takes out
    // four characters.
    for (std::size_t at; (at = text.find("{" + key + "}")) != std::string::npos;)
        text.replace(at, key.size() + 2, value);
    return text;
}

const auto kHost = ko_test::fem_host_names({"127.0.0.1"});

// The persona chooses the simulated card's transport and the revision is what the library decodes.
// `gen` is the test's own statement of the result: it picks the expected branch and fills "{gen}",
// so it must agree with the revision.
struct Generation {
    const char *label;
    const char *persona;
    std::uint32_t revision;
    KelvaneGeneration gen;
};

const Generation kKlv3{"Kelvane3", "gen1", 0x00001003, KelvaneGen3};
const Generation kV7{"Kelvane3 V7", "gen2", 0x00010005, KelvaneGen3V7};
const Generation kMini{"Kelvane3 Mini", "gen2", 0x00021001, KelvaneGen3Mini}; // with send mode
const Generation kKlv4{"Kelvane4", "gen2", 0x00031000, KelvaneGen4};

// open() hands the path to the test and the fixture does not remember it. TearDown therefore goes
// through the whole path table, which also covers a dummy system and a path left open when an
// ASSERT ended a test early.
class OneCard : public ::testing::Test {
  protected:
    // Card "c" of the generation as a system of one card, features decoded.
    int open(const Generation &g, std::uint32_t w2 = 0) {
        // The card keeps the name "c" for each generation, so the tests can use one name in peeks,
        // pokes and faults. A path from an earlier generation should be closed before the next
        // open.
        auto c = sim.card("c", g.persona, "port2=+1");
        sim.board("c", g.revision, 4, 0, 0, w2);
        int path = klv3_config_tcp(kHost.data(), c.port1, 1, -1, 0, KelvaneReal);
        EXPECT_GE(path, 0) << err();
        if (path >= 0) {
            EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
        }
        return path;
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    Klv3Sim sim;
};

// One operation of the family, as a test drives it: the simulator space and
// address it reaches, whether it writes, the values it moves, and its texts
// ("{gen}" the generation, "{rc}" the code).
struct BusRow {
    const char *name;
    std::set<KelvaneGeneration> gens; // empty: any
    // Used when `gens` is not empty and lacks the generation. 0 means the call succeeds without
    // asking the card; the text is then not compared.
    int refusal_code;
    const char *refusal_text;
    const char *transport; // "gen1", "gen2" or "both": personas whose transport has the bus
    // Names the simulator memory in which the test plants a read's values or looks for a write's.
    // The address is the simulator's flat one, which may combine several arguments of the call,
    // such as chip and register or link and offset.
    const char *space;
    std::uint32_t address;
    bool write;
    // The length is also the number of words the call moves, so it must match the count written
    // inside `call`.
    Words values;
    // `words` is the input of a write and the output of a read, and must have room for as many
    // words as `values` holds.
    std::function<int(int path, int card, std::uint32_t *words)> call;
    const char *fail_text; // a trailing '*' compares the prefix only
};

// An empty set stands for no restriction, not for no generation; the test checks for emptiness
// before it looks a generation up.
const std::set<KelvaneGeneration> kAny{};
const std::set<KelvaneGeneration> kOnlyKlv4{KelvaneGen4};
const std::set<KelvaneGeneration> kNotKlv3{KelvaneGen3V7, KelvaneGen3Mini, KelvaneGen4};
const std::set<KelvaneGeneration> kOnlyMini{KelvaneGen3Mini};
// The two words differ, so a swapped order or a repeated first word shows up. Both use the full 32
// bits; kBytes stays below 256 because the configuration calls move single bytes.
const Words kTwo{0x12345678, 0x9ABCDEF0};
const Words kOne{0xC0DE5A11};
const Words kBytes{0x3C, 0xC3};

// Whole words of a test as card words (as a raw debug command types them).
std::vector<klv3::card::Word> card_words(const std::uint32_t *v, std::size_t n) {
    std::vector<klv3::card::Word> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(test_word(v[i]));
    return out;
}
std::vector<klv3::card::Word> card_words(const Words &v) {
    return card_words(v.data(), v.size());
}

// One row for each operation. A new row needs its generations, its transport and its exact failure
// text to agree, as the test picks one of three expected outcomes from those fields.
std::vector<BusRow> bus_rows() {
    return {
        {"klv3_read_raw_reg", kAny, 0, "", "gen1", "reg", 0x8000, false, kTwo,
         [](int p, int c, std::uint32_t *v) { return klv3_read_raw_reg(p, c, 0x8000, 2, v); },
         "klv3_read_rawreg: at address 0x8000: kelvane3FemReadRawReg() returned {rc}"},
        {"klv3_write_rdma_reg", kAny, 0, "", "both", "rdma", 0x20, true, kTwo,
         [](int p, int c, std::uint32_t *v) {
             return klv3_write_rdma_reg(p, c, 0x20, 2, card_words(v, 2).data());
         },
         "klv3_write_rdma_reg: at address 0x20: kelvane3FemRDMAWrite() returned {rc}"},
        {"klv3_read_rdma_reg", kAny, 0, "", "both", "rdma", 0x20, false, kTwo,
         [](int p, int c, std::uint32_t *v) { return klv3_read_rdma_reg(p, c, 0x20, 2, v); },
         "klv3_read_rdma_reg: at address 0x20: kelvane3FemRDMARead() returned {rc}"},
        {"klv3_write_spi_reg", kAny, 0, "", "gen1", "spi", 7, true, kOne,
         [](int p, int c, std::uint32_t *v) {
             return klv3_write_spi_reg(p, c, 7, 1, card_words(v, 1).data());
         },
         "klv3_write_spi_reg: at address 0x7: kelvane3FemSPIWrite() returned {rc}"},
        {"klv3_read_spi_reg", kAny, 0, "", "gen1", "spi", 7, false, kOne,
         [](int p, int c, std::uint32_t *v) { return klv3_read_spi_reg(p, c, 7, 1, v); },
         "klv3_read_spi_reg: at address 0x7: kelvane3FemSPIRead() returned {rc}"},
        {"klv4_write_spi_par_exp", kOnlyKlv4, -1,
         "klv4_write_spi_par_exp: Only supported on KElvane4, not generation {gen})", "gen2", "spi",
         0x1102, true, kOne,
         [](int p, int c, std::uint32_t *v) {
             // Chip 2 and register 0x11 form the simulator address 0x1102, register above bit 8.
             // The value 0xC0DE5A11 becomes a negative int on the way in; the bits are kept, and
             // the read row's cast back to unsigned restores them.
             return klv4_write_spi_par_exp(p, c, 2, 0x11, static_cast<int>(v[0]));
         },
         "klv4_write_spi_par_exp: at chip=2, reg=0x11: kelvane3FemMPSPIWrite() returned {rc}"},
        {"klv4_read_spi_par_exp", kOnlyKlv4, -1,
         "klv4_read_spi_par_exp: Only supported on KElvane4, not generation {gen})", "gen2", "spi",
         0x1102, false, kOne,
         [](int p, int c, std::uint32_t *v) {
             int val = 0;
             // The call delivers an int, so the value goes through a local one before it reaches
             // the unsigned word. After a failure `val` is still stored, but the failing case does
             // not compare the words.
             int rc = klv4_read_spi_par_exp(p, c, 2, 0x11, &val);
             v[0] = static_cast<std::uint32_t>(val);
             return rc;
         },
         "klv4_read_spi_par_exp: to chip=2, reg=0x11 : kelvane3FemMPSPIRead() returned {rc}"},
        {"klv3_write_dram", kAny, 0, "", "both", "dram", 0x100, true, kTwo,
         [](int p, int c, std::uint32_t *v) {
             return klv3_write_dram(p, c, 0x100, 2, card_words(v, 2).data());
         },
         "klv3_write_dram: at address 0x100: kelvane3FemDRAMWrite() returned {rc}"},
        {"klv3_write_fan_cont", kAny, 0, "", "both", "fan", 3, true, kTwo,
         [](int p, int c, std::uint32_t *v) {
             return klv3_write_fan_cont(p, c, 3, 2, card_words(v, 2).data());
         },
         "klv3_write_fan_cont: kelvane3FemWriteFanControl at offset 0x3 array of values: returns "
         "{rc}"},
        {"klv3_read_fan_cont", kAny, 0, "", "both", "fan", 3, false, kTwo,
         [](int p, int c, std::uint32_t *v) { return klv3_read_fan_cont(p, c, 3, 2, v); },
         "klv3_read_fan_cont: at offset 0x3: kelvane3FemReadFanControl() returns {rc}"},
        {"klv3_write_fem_config", kAny, 0, "", "both", "config", 0x10, true, kBytes,
         [](int p, int c, std::uint32_t *v) {
             // The configuration space is byte wide, so each test word gives one byte. The read
             // row does the reverse and widens each byte to a word, so both rows compare like the
             // others.
             const std::uint8_t b[2] = {static_cast<std::uint8_t>(v[0]),
                                        static_cast<std::uint8_t>(v[1])};
             return klv3_write_fem_config(p, c, 0x10, 2, b);
         },
         "klv3_write_fem_config: kelvane3FemConfigWrite at offset 0x10 array of values: returns "
         "{rc}"},
        {"klv3_read_fem_config", kAny, 0, "", "both", "config", 0x10, false, kBytes,
         [](int p, int c, std::uint32_t *v) {
             std::uint8_t b[2] = {0, 0};
             int rc = klv3_read_fem_config(p, c, 0x10, 2, b);
             v[0] = b[0];
             v[1] = b[1];
             return rc;
         },
         "klv3_read_fem_config: at offset 0x10: kelvane3FemConfigRead() returns {rc}"},
        {"klv3_write_dma_or_clk_reg", kNotKlv3, -2,
         "klv3_write_dma_or_clk_reg: Not supported on orginial KELVANE3", "gen2", "dma", 0x40, true,
         kTwo,
         [](int p, int c, std::uint32_t *v) {
             return klv3_write_dma_or_clk_reg(p, c, 0x40, 2, card_words(v, 2).data());
         },
         "klv3_write_dma_or_clk_reg: at offset 0x40 array of values: returns {rc}"},
        {"klv3_read_dma_or_clk_reg", kNotKlv3, -2,
         "klv3_read_dma_or_clk_reg: Not supported on orginial KELVANE3", "gen2", "dma", 0x40, false,
         kTwo,
         [](int p, int c, std::uint32_t *v) { return klv3_read_dma_or_clk_reg(p, c, 0x40, 2, v); },
         "klv3_read_dma_or_clk_reg: at offset 0x40: kelvane3FemReadDMAorClk() returns {rc}"},
        {"klv3m_write_dma_buff", kOnlyMini, -2,
         "klv3m_write_dma_buff: Is only supported on Kelvane3 mini, not generation {gen}", "gen2",
         "dmabuf5", 0x10, true, kTwo,
         [](int p, int c, std::uint32_t *v) {
             return klv3m_write_dma_buff(p, c, 5, 0x10, 2, card_words(v, 2).data());
         },
         "klv3m_write_dma_buff: at offset 0x10 array of values: returns {rc}"},
        {"klv3m_read_dma_buff", kOnlyMini, -2,
         "klv3m_read_dma_buff: Is only supported on Kelvane3 mini, not generation {gen}", "gen2",
         "dmabuf5", 0x10, false, kTwo,
         [](int p, int c, std::uint32_t *v) { return klv3m_read_dma_buff(p, c, 5, 0x10, 2, v); },
         "klv3m_read_dma_buff: at path={path}, card=0, thisPath={path}, stream 5, offset 0x10 size "
         "0x2: *"},
        {"klv3m_read_dma_buff_roi", kOnlyMini, -2,
         "klv3m_read_dma_buff_roi: Is only supported on Kelvane3 mini, not generation {gen}",
         "gen2", "dmabuf5", 0x10, false, kTwo,
         [](int p, int c, std::uint32_t *v) {
             // The region arguments pick the same two consecutive words that the plain buffer read
             // returns, so this row can use the same planted values and address.
             return klv3m_read_dma_buff_roi(p, c, 5, 0x10, 1, 2, 1, 1, v);
         },
         "klv3m_read_dma_buff_roi: at offset 0x10: kelvane3FemReadDMABuffRoI() returns {rc}"},
        {"klv3m_zero_dma_buff", kOnlyMini, -2,
         "klv3m_zero_dma_buff: Is only supported on Kelvane3 mini, not generation {gen}", "gen2",
         "dmabuf5", 0x10, true, Words{0, 0},
         [](int p, int c, std::uint32_t *) { return klv3m_zero_dma_buff(p, c, 5, 0x10, 2); },
         "klv3m_zero_dma_buff: at offset 0x10 array of values: returns {rc}"},
        {"klv3m_set_readout_mode", kOnlyMini, -2,
         "klv3m_set_readout_mode: Is only supported on Kelvane3 mini, not generation {gen}", "gen2",
         "statics", 0, true, Words{Klv3mRd_SendHistList},
         [](int p, int c, std::uint32_t *v) { return klv3m_set_readout_mode(p, c, v[0]); },
         "klv3m_set_readout_mode: returns {rc} : fem2AccessWrite: FEM response contained error "
         "code=1"},
        // Only a Mini has the send-mode feature; without it the mode reads 0.
        {"klv3m_get_readout_mode", kOnlyMini, 0, "", "gen2", "statics", 0, false,
         Words{Klv3mRd_SendHistFrames},
         [](int p, int c, std::uint32_t *v) { return klv3m_get_readout_mode(p, c, v); },
         "klv3m_get_readout_mode: at path={path}, card=0, : kelvane3FemReadDriverStatics() returns "
         "{rc}, fem2AccessRead: FEM response contained error code=1"},
        {"klv4_write_mgt_drp", kOnlyKlv4, -2, "klv4_write_mgt_drp: Not implemented on Kelvane3",
         "gen2", "mgt", 0x805, true, kTwo,
         [](int p, int c, std::uint32_t *v) {
             // Link 2 and offset 5 reach simulator address 0x805: each link's port takes 1024
             // words, and 2 * 1024 + 5 = 2053.
             return klv4_write_mgt_drp(p, c, 2, 5, 2, card_words(v, 2).data());
         },
         "fem2AccessWrite: FEM response contained error code=1"},
        {"klv4_read_mgt_drp", kOnlyKlv4, -2, "klv4_read_mgt_drp: Not implemented on Kelvane3",
         "gen2", "mgt", 0x805, false, kTwo,
         [](int p, int c, std::uint32_t *v) { return klv4_read_mgt_drp(p, c, 2, 5, 2, v); },
         "fem2AccessRead: FEM response contained error code=1"},
    };
}

void expect_text(const std::string &want) {
    // The emptiness test comes first because back() needs at least one character. With a '*',
    // rfind from position 0 can match at the start alone, which makes it a prefix comparison; an
    // empty text must match exactly.
    if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(err().rfind(want.substr(0, want.size() - 1), 0), 0u) << err();
    } else {
        EXPECT_EQ(err(), want);
    }
}

// For each generation and operation one of three outcomes is expected, in this order: refused by
// generation, refused by transport, or carried out. An operation carried out is then repeated with
// a failing transfer.
TEST_F(OneCard, EveryBusOnEveryGeneration) {
    const auto rows = bus_rows();
    for (const Generation &g : {kKlv3, kV7, kMini, kKlv4}) {
        int path = open(g);
        ASSERT_GE(path, 0);
        for (const BusRow &r : rows) {
            SCOPED_TRACE(std::string(r.name) + " on " + g.label);
            // Fills the placeholders from values known at run time: the code, the path number that
            // open() got and the generation's number. A text without placeholders comes back
            // unchanged.
            auto text = [&](const char *t, int rc) {
                return subst(
                    subst(subst(t, "rc", std::to_string(rc)), "path", std::to_string(path)), "gen",
                    std::to_string(g.gen));
            };
            Words got(r.values.size(), 0);
            const auto before = sim.transactions("c");
            // Generation comes before transport. On Kelvane3, klv4_write_spi_par_exp fails both
            // conditions, and the expected text is the one about the generation.
            if (!r.gens.empty() && !r.gens.count(g.gen)) {
                EXPECT_EQ(r.call(path, 0, got.data()), r.refusal_code);
                if (r.refusal_code != 0) {
                    EXPECT_EQ(err(), text(r.refusal_text, 0));
                }
                // A refused read must leave the zeros alone. The readout mode call also passes,
                // since without the feature it stores a 0.
                EXPECT_EQ(got, Words(r.values.size(), 0));
                EXPECT_EQ(sim.transactions("c"), before); // nothing sent
                continue;
            }
            // One side is made a std::string so that the characters are compared and not two
            // pointers. Such a row is klv3_write_spi_reg on Kelvane4: allowed by generation, but
            // its bus exists on the gen1 transport alone.
            if (std::string(r.transport) != "both" && r.transport != std::string(g.persona)) {
                // The card's transport lacks the bus: the operation's own text.
                EXPECT_EQ(r.call(path, 0, got.data()), -1);
                expect_text(text(r.fail_text, -1));
                EXPECT_EQ(sim.transactions("c"), before);
                continue;
            }
            const int n = static_cast<int>(r.values.size());
            if (r.write) {
                // Filling the target with 0xEE first proves that the words found afterwards came
                // from this call. The zeroing operation depends on it, as its expected result is
                // 0, 0.
                sim.poke("c", r.space, r.address, Words(r.values.size(), 0xEE));
                // The row is const and `call` takes a writable pointer, so a write works on a copy
                // of the values.
                Words in = r.values;
                EXPECT_EQ(r.call(path, 0, in.data()), 0) << err();
                EXPECT_EQ(sim.peek("c", r.space, r.address, n), r.values);
            } else {
                // The words are planted directly in the simulator, so a read is checked without
                // relying on the matching write.
                sim.poke("c", r.space, r.address, r.values);
                EXPECT_EQ(r.call(path, 0, got.data()), 0) << err();
                EXPECT_EQ(got, r.values);
            }
            // A failing transfer: a refused one, or (first-generation reads,
            // which carry no state) one whose count is wrong.
            const bool counted = !r.write && std::string(g.persona) == "gen1";
            // The number says which of the coming transfers fails, here the next one. A refused
            // transfer ends as -5 and a wrong count as -1, and the same code must appear in place
            // of "{rc}".
            sim.fault("c", 1, counted ? "count 0" : "nack");
            Words in = r.values;
            const int code = counted ? -1 : -5;
            EXPECT_EQ(r.call(path, 0, in.data()), code);
            expect_text(text(r.fail_text, code));
        }
        ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    }
}

TEST_F(OneCard, NegativeCardsAndCardsOutOfRange) {
    const struct {
        const Generation *g;
        const char *name;
        std::function<int(int path, int card)> call;
        // The code depends on the operation: the Mini's buffer and mode writes give -1 where the
        // others in this table give -3.
        int out_of_range;  // card 1 of a one-card system
        // -3 does double duty. It also marks an operation that refuses negative cards even when a
        // card exists, and the loop below reads it that way.
        int without_cards; // card -1 on a path without cards
    } cases[] = {
        {&kKlv4, "klv3_write_rdma_reg",
         [](int p, int c) { return klv3_write_rdma_reg(p, c, 0x20, 2, card_words(kTwo).data()); },
         -3, -1},
        {&kKlv4, "klv3_write_dram",
         [](int p, int c) { return klv3_write_dram(p, c, 0x100, 2, card_words(kTwo).data()); }, -3,
         0},
        {&kKlv3, "klv3_write_spi_reg",
         [](int p, int c) { return klv3_write_spi_reg(p, c, 7, 1, card_words(kOne).data()); }, -3,
         0},
        {&kKlv4, "klv4_write_spi_par_exp",
         [](int p, int c) { return klv4_write_spi_par_exp(p, c, 2, 0x11, 5); }, -3, 0},
        {&kKlv4, "klv4_write_mgt_drp",
         [](int p, int c) { return klv4_write_mgt_drp(p, c, 2, 5, 2, card_words(kTwo).data()); },
         -3, 0},
        {&kMini, "klv3m_write_dma_buff",
         [](int p, int c) {
             return klv3m_write_dma_buff(p, c, 5, 0x10, 2, card_words(kTwo).data());
         },
         -1, 0},
        {&kMini, "klv3m_zero_dma_buff",
         [](int p, int c) { return klv3m_zero_dma_buff(p, c, 5, 0x10, 2); }, -1, 0},
        {&kMini, "klv3m_set_readout_mode",
         [](int p, int c) { return klv3m_set_readout_mode(p, c, 2); }, -1, 0},
        {&kMini, "klv3m_read_dma_buff",
         [](int p, int c) {
             // Scratch space that is not looked at: both card numbers tried with this read are
             // refused.
             std::uint32_t v[2];
             return klv3m_read_dma_buff(p, c, 5, 0x10, 2, v);
         },
         -3, -3},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        int path = open(*k.g);
        ASSERT_GE(path, 0);
        const auto before = sim.transactions("c");
        // Card 1 is the first number past a one-card system. The refusal must name the operation
        // and send nothing.
        EXPECT_EQ(k.call(path, 1), k.out_of_range);
        EXPECT_EQ(err(), std::string(k.name) + ": illegal card specified (1)");
        EXPECT_EQ(sim.transactions("c"), before);
        // Reads take no negative card; writes reach every card.
        EXPECT_EQ(k.call(path, -1), k.without_cards == -3 ? -3 : 0) << err();
        // A write to all cards makes one transfer here because there is one card; a refused read
        // makes none.
        EXPECT_EQ(sim.transactions("c"), before + (k.without_cards == -3 ? 0 : 1));
        // The count is changed in the library's own table to get a path without cards. A write
        // then has nothing to loop over, and most return 0, but klv3_write_rdma_reg reports an
        // error.
        Klv3Sys[path].num_cards = 0;
        EXPECT_EQ(k.call(path, -1), k.without_cards);
        if (k.without_cards < 0) {
            EXPECT_EQ(err(), std::string(k.name) + ": illegal card specified (-1)");
        }
        // Put back before closing, so klv3_close finds the table as open() left it.
        Klv3Sys[path].num_cards = 1;
        ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    }

    // A link outside 0..5 is refused after the generation.
    int path = open(kKlv4);
    ASSERT_GE(path, 0);
    std::uint32_t v[2];
    EXPECT_EQ(klv4_read_mgt_drp(path, 0, 6, 0, 1, v), -3);
    EXPECT_EQ(err(), "klv4_read_mgt_drp: illegal link specified (6)");
    EXPECT_EQ(klv4_write_mgt_drp(path, 0, -1, 0, 1, card_words(v, 1).data()), -3);
    EXPECT_EQ(err(), "klv4_write_mgt_drp: illegal link specified (-1)");
    // A link's port holds 1024 words: an offset or a count past it, which
    // would reach the next link's words, is refused and nothing is sent.
    const auto before = sim.transactions("c");
    // The rows try both sides of each limit: 1024 is the first offset outside, and 1023 + 2 = 1025
    // passes the end although the offset alone is valid. The largest int would overflow if a count
    // were added to it before the check.
    const struct {
        bool write;
        int offset, size;
        const char *text;
    } past_port[] = {
        {true, 1024, 1, "klv4_write_mgt_drp: offset 1024 is outside 0..1023"},
        {true, -1, 1, "klv4_write_mgt_drp: offset -1 is outside 0..1023"},
        {true, 1023, 2,
         "klv4_write_mgt_drp: 2 words from offset 1023 pass the end of the port (1024 words)"},
        {false, 2147483647, 1, "klv4_read_mgt_drp: offset 2147483647 is outside 0..1023"},
        {false, 0, 1025,
         "klv4_read_mgt_drp: 1025 words from offset 0 pass the end of the port (1024 words)"},
    };
    for (const auto &k : past_port) {
        SCOPED_TRACE(k.text);
        // Sized from the row, so the 1025-word read has room for all it asks for and the write has
        // that many words to convert.
        std::vector<std::uint32_t> buf(static_cast<std::size_t>(k.size));
        EXPECT_EQ(k.write ? klv4_write_mgt_drp(path, 0, 2, k.offset, k.size,
                                               card_words(buf.data(), buf.size()).data())
                          : klv4_read_mgt_drp(path, 0, 2, k.offset, k.size, buf.data()),
                  -1);
        EXPECT_EQ(err(), k.text);
    }
    EXPECT_EQ(sim.transactions("c"), before);
    // The last word of a port is reached.
    EXPECT_EQ(klv4_write_mgt_drp(path, 0, 2, 1023, 1, card_words(kOne).data()), 0) << err();
    // The path is checked before anything else, so the read does not touch the buffer.
    EXPECT_EQ(klv3_read_rdma_reg(-1, 0, 0, 1, v), -2);
    EXPECT_EQ(err(), "klv3_read_rdma_reg: invalid path -1");

    // A dummy system has no connection: its transport calls fail.
    int dummy = klv3_config_tcp(nullptr, 0, 1, -1, 0, KelvaneDummy4);
    // No host and no port are given, as a dummy system does not connect. Card 0 exists in it, so
    // the write below passes the path and card checks and fails in the transport.
    ASSERT_GE(dummy, 0) << err();
    EXPECT_EQ(klv3_write_rdma_reg(dummy, 0, 0x20, 2, card_words(kTwo).data()), -1);
    EXPECT_EQ(err(), "klv3_write_rdma_reg: at address 0x20: kelvane3FemRDMAWrite() returned -1");
}

TEST_F(OneCard, ReadoutModeWithoutSendModeFeatureAndBadPaths) {
    // Firmware before send modes (major 32) reads mode 0 without asking.
    const Generation old_mini{"Kelvane3 Mini 32", "gen2", 0x00020001, KelvaneGen3Mini};
    // The older Mini's revision differs from kMini's in bit 12 alone, and that is enough for the
    // send-mode feature to be absent. Kelvane4 lacks the feature as well, so both must behave
    // alike.
    for (const Generation &g : {old_mini, kKlv4}) {
        int path = open(g);
        ASSERT_GE(path, 0);
        // The card holds a mode other than 0, so the 0 expected below cannot have been read from
        // it. The 99 in turn shows that the call stored a result.
        sim.poke("c", "statics", 0, {4});
        const auto before = sim.transactions("c");
        std::uint32_t mode = 99;
        // Card 7 does not exist in this system, yet the call succeeds: the missing feature is
        // handled before the card number is checked.
        EXPECT_EQ(klv3m_get_readout_mode(path, 7, &mode), 0);
        EXPECT_EQ(mode, 0u);
        EXPECT_EQ(sim.transactions("c"), before);
        ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    }
    // Paths outside the table, or closed, are refused before anything is
    // read of them.
    for (int path : {-1, 34, 33}) {
        std::uint32_t mode = 99;
        EXPECT_EQ(klv3m_get_readout_mode(path, 0, &mode), -2);
        EXPECT_EQ(first_line(err()),
                  "klv3m_get_readout_mode: invalid path " + std::to_string(path));
        // A bad path leaves the output as it was, unlike the missing feature above, which stores a
        // 0.
        EXPECT_EQ(mode, 99u);
    }
}

TEST_F(OneCard, ReadoutModeOutsideTheDriversBitsIsRefused) {
    int path = open(kMini);
    ASSERT_GE(path, 0);
    // Starting from mode 2 makes a write of cut bits visible: 8, 256 and 0x80000000 cut to three
    // bits would give 0, and 0xFFFFFFFF would give 7.
    sim.poke("c", "statics", 0, {2});
    for (std::uint32_t mode : {8u, 256u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(mode);
        const auto before = sim.transactions("c");
        EXPECT_EQ(klv3m_set_readout_mode(path, 0, mode), -1);
        EXPECT_EQ(err(), "klv3m_set_readout_mode: readout mode " + std::to_string(mode) +
                             " is outside 0..7");
        EXPECT_EQ(sim.transactions("c"), before);
    }
    EXPECT_EQ(sim.peek("c", "statics", 0)[0], 2u);
    // 7 sets all three allowed bits, so the upper limit itself is accepted and reaches the card.
    EXPECT_EQ(klv3m_set_readout_mode(path, 0, 7), 0) << err();
    EXPECT_EQ(sim.peek("c", "statics", 0)[0], 7u);
    ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
}

TEST_F(OneCard, DmaStatusBlocks) {
    // Kelvane3: the 448-byte block as the card holds it.
    int path = open(kKlv3);
    ASSERT_GE(path, 0);
    sim.ok("dma-status c status 0 0x11 0x22 0x33 0x44 0x55 0x66 0x77 0x88");
    // After the stream number come the stream's thirteen words in block order: the second is the
    // base address, the fifth the descriptor count, the sixth the data start, the seventh the data
    // size, the twelfth the frame count and the last the frame rule. Eight status words and eight
    // streams of thirteen make 112 words, or 448 bytes.
    sim.ok("dma-status c stream 7 1 0x1000 1 3 4 0x2000 65536 8192 4 0 0 16 2");
    KLV3_DMA_StatusBlock b{};
    ASSERT_EQ(klv3_get_dma_status_block(path, 0, &b), 0) << err();
    EXPECT_EQ(b.status[0], 0x11u);
    EXPECT_EQ(b.status[7], 0x88u);
    EXPECT_EQ(b.stream_def[7].base_addr, 0x1000u);
    EXPECT_EQ(b.stream_def[7].data_size, 65536u);
    EXPECT_EQ(b.stream_def[7].num_frames, 16);
    EXPECT_EQ(b.stream_def[7].frame_rule, FrameByBytes);
    // Stream 6 was not set. A block decoded one stream off would show stream 7's size here.
    EXPECT_EQ(b.stream_def[6].data_size, 0u);
    KLV4_DMA_StatusBlock big{};
    EXPECT_EQ(klv4_get_dma_status_block(path, 0, &big), -1);
    EXPECT_EQ(err(), "klv4_get_dma_status_block: Called on Kelvane3 system");
    // This call is wrong twice, by generation and by card. The card's text is expected, so the
    // card is checked first.
    EXPECT_EQ(klv4_get_dma_status_block(path, 1, &big), -3);
    EXPECT_EQ(err(), "klv4_get_dma_status_block: illegal card specified (1)");
    EXPECT_EQ(klv3_get_dma_status_block(34, 0, &b), -2);
    EXPECT_EQ(err(), "klv3_get_dma_status_block: Invalid Path");
    // The next transfer returns a wrong count, which must come back as an error rather than as a
    // half-filled block.
    sim.fault("c", 1, "count 0");
    EXPECT_EQ(klv3_get_dma_status_block(path, 0, &b), -1);
    EXPECT_EQ(err(), "klv3_get_dma_status_block: kelvane3FemGetDMAStatusBlock() returns -1");
    ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);

    // Kelvane4: the 1356-byte block, seen whole or in the older shape.
    path = open(kKlv4);
    ASSERT_GE(path, 0);
    // Nine different status words, one more than the older shape holds. Streams 7 and 8 lie on
    // each side of that shape's end, and each stream has its own size so that a mix-up can be
    // recognised.
    sim.ok("dma-status c status 0 1 2 3 4 5 6 7 8 9");
    sim.ok("dma-status c stream 2 1 0x100 0 5 6 0x200 4096");
    sim.ok("dma-status c stream 7 1 0x700 0 7 8 0x800 777");
    sim.ok("dma-status c stream 8 1 0x900 0 9 9 0x900 888");
    sim.ok("dma-status c stream 24 1 0xF00 0 1 1 0xF00 999");
    sim.ok("dma-status c layout 0x3000001e");
    ASSERT_EQ(klv4_get_dma_status_block(path, 0, &big), 0) << err();
    EXPECT_EQ(big.status[8], 9u);
    EXPECT_EQ(big.stream_def[8].data_size, 888u);
    EXPECT_EQ(big.stream_def[24].data_size, 999u);
    EXPECT_EQ(big.mem_layout, 0x3000001e);
    // Cleared because it still holds the Kelvane3 block's values, which could otherwise pass for
    // copied ones.
    b = KLV3_DMA_StatusBlock{};
    // The older shape gets the first eight status words and streams 0..7. The larger block has
    // more status words in front of its streams, so copying its first 448 bytes would shift the
    // streams; sizes 4096 and 777 in their places show that each part was copied by itself.
    ASSERT_EQ(klv3_get_dma_status_block(path, 0, &b), 0) << err();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b.status[i], static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(b.stream_def[2].data_size, 4096u);
    EXPECT_EQ(b.stream_def[2].num_desc, 6u);
    EXPECT_EQ(b.stream_def[7].data_size, 777u);
    EXPECT_EQ(b.stream_def[7].data_start, 0x800u);
}

TEST_F(OneCard, SystemMonitorAndFemTemperatures) {
    int path = open(kKlv3);
    ASSERT_GE(path, 0);
    sim.ok("fem-temp c 41.5 -3.5");
    float t[2] = {0, 0};
    ASSERT_EQ(klv3_i2c_read_fem_temp(path, 0, t), 0) << err();
    EXPECT_EQ(t[0], 41.5f);
    EXPECT_EQ(t[1], -3.5f);
    Words words(4, 0xEE);
    // Kelvane3 answers this call from its two temperature sensors, in thousandths of a degree:
    // 41.5 becomes 41500 and -3.5 becomes -3500, stored as the unsigned word 4294963796. The
    // remaining words must be written as 0, which the 0xEE filling makes visible.
    ASSERT_EQ(klv3_read_xadc(path, 0, 0, 4, words.data()), 0) << err();
    EXPECT_EQ(words, (Words{41500, static_cast<std::uint32_t>(-3500), 0, 0}));
    // `first` counts in the monitor's words while the result starts at words[0], so the second
    // sensor now comes first.
    ASSERT_EQ(klv3_read_xadc(path, 0, 1, 3, words.data()), 0) << err();
    EXPECT_EQ(words[0], static_cast<std::uint32_t>(-3500));
    EXPECT_EQ(klv3_read_xadc(path, 1, 0, 1, words.data()), -3);
    EXPECT_EQ(err(), "klv3_read_xadc: illegal card specified (1)");

    // A sensor that cannot be read, and the one after it, read -100.
    sim.fault("c", 2, "count 0"); // the first sensor's read, after its pointer write
    // Each sensor takes two transfers, a pointer write and a read, so the reads are transfers 2
    // and 4. With the first read failing, both outputs change from the earlier 41.5 and -3.5 to
    // -100, so old readings do not remain.
    EXPECT_EQ(klv3_i2c_read_fem_temp(path, 0, t), -1);
    EXPECT_EQ(err(), "klv3_i2c_read_fem_temp: kelvane3FemI2CRead returns error -1");
    EXPECT_EQ(t[0], -100.0f);
    EXPECT_EQ(t[1], -100.0f);
    sim.fault("c", 4, "count 0"); // the second sensor's read
    EXPECT_EQ(klv3_read_xadc(path, 0, 0, 2, words.data()), -1);
    // The monitor call wraps the sensor call's whole message in its own, so the inner text appears
    // between quotes.
    EXPECT_EQ(err(), "klv3_read_xadc: klv3_i2c_read_fem_temp returned error "
                     "'klv3_i2c_read_fem_temp: kelvane3FemI2CRead returns error -1'");
    ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);

    // The newer generations' system monitor: words 0..10 only.
    path = open(kKlv4);
    ASSERT_GE(path, 0);
    EXPECT_EQ(klv3_i2c_read_fem_temp(path, 0, t), -2);
    EXPECT_EQ(err(), "klv3_i2c_read_fem_temp: Only supported on Kelvane3 ");
    Words monitor;
    // Each word carries its own index: word 3 is 3007 and word 10 is 10007. A read starting at the
    // wrong word is recognised from its value.
    for (std::uint32_t i = 0; i <= 10; ++i) monitor.push_back(1000 * i + 7);
    sim.poke("c", "xadc", 0, monitor);
    ASSERT_EQ(klv3_read_xadc(path, 0, 3, 4, words.data()), 0) << err();
    EXPECT_EQ(words, (Words{3007, 4007, 5007, 6007}));
    ASSERT_EQ(klv3_read_xadc(path, 0, 10, 1, words.data()), 0) << err();
    EXPECT_EQ(words[0], 10007u);
    // {10, 2} starts on the last word and runs past it, and {0, 12} asks for one word more than
    // the eleven there are. A count of 0 is an error too, not an empty success. `words` holds four
    // entries, so the refusal has to come before anything is stored.
    const struct { int first, num; } bad[] = {{10, 2}, {-1, 1}, {0, 0}, {0, 12}};
    for (const auto &r : bad) {
        EXPECT_EQ(klv3_read_xadc(path, 0, r.first, r.num, words.data()), -1);
        EXPECT_EQ(err(), "klv3_read_xadc: Error, expected first=" + std::to_string(r.first) +
                             " and num=" + std::to_string(r.num) + " to acess range 0..10");
    }
}

// Each shortcut is a fixed word of one register block. The test compares it with the simulator's
// registers directly, so a shortcut that used a neighbouring word would fail.
TEST_F(OneCard, SecondBlockShortcuts) {
    const struct {
        const char *name;
        // `words` carries the value in for a setter and out for a getter. The getters ask card 0;
        // the Aurora setter uses card -1, which reaches the system's one card.
        std::function<int(int path, std::uint32_t *words)> call;
        bool write;
        int offset; // second-block word
        std::set<KelvaneGeneration> gens;
        const char *refusal;
    } rows[] = {
        {"adc board status",
         [](int p, std::uint32_t *w) { return klv4_get_adc_brd_status(p, 0, w); }, false, 0x1f,
         kNotKlv3, "klv4_get_adc_brd_status: Not implemented on Kelvane3"},
        {"set aurora control",
         [](int p, std::uint32_t *w) { return klv4_set_aurora_cont(p, -1, w[0]); }, true, 0x4,
         kOnlyKlv4, "klv4_set_aurora_cont: Not implemented on Kelvane3 or Kelvane3-mini"},
        {"get aurora control",
         [](int p, std::uint32_t *w) { return klv4_get_aurora_cont(p, 0, w); }, false, 0x4,
         kOnlyKlv4, "klv4_get_aurora_cont: Not implemented on Kelvane3 or Kelvane3-mini"},
        {"set adc control", [](int p, std::uint32_t *w) { return klv4_set_adc_cont(p, 0, w[0]); },
         true, 0x3, kNotKlv3, "klv4_set_adc_cont: Not implemented on Kelvane3"},
        {"get adc control", [](int p, std::uint32_t *w) { return klv4_get_adc_cont(p, 0, w); },
         false, 0x3, kNotKlv3, "klv4_get_adc_cont: Not implemented on Kelvane3"},
    };
    for (const Generation &g : {kKlv3, kMini, kKlv4}) {
        int path = open(g);
        ASSERT_GE(path, 0);
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.name) + " on " + g.label);
            std::uint32_t w = 0xABC00DEF;
            // The Mini separates the rows: it has the ADC board status and ADC control words but
            // is refused for Aurora control.
            if (!r.gens.count(g.gen)) {
                EXPECT_EQ(r.call(path, &w), -2);
                EXPECT_EQ(err(), r.refusal);
                continue;
            }
            if (r.write) {
                ASSERT_EQ(r.call(path, &w), 0) << err();
                EXPECT_EQ(sim.regpeek("c", 30, 15, r.offset)[0], 0xABC00DEFu);
            } else {
                // Planted just before the call and different from w's starting value, so a getter
                // that stores nothing fails.
                sim.regpoke("c", 30, 15, r.offset, {0x5150});
                ASSERT_EQ(r.call(path, &w), 0) << err();
                EXPECT_EQ(w, 0x5150u);
            }
        }
        std::uint16_t links[6] = {};
        // Each link has ten bits, three links to a word, lowest first. 0x3FF gives 1023, 0, 0.
        // 0x00100C01 gives 1 from its low ten bits, 3 from the next ten and 1 from the ten above.
        sim.regpoke("c", 30, 15, 0x1d, {0x3FF, 0x00100C01});
        if (g.gen == KelvaneGen3) {
            EXPECT_EQ(klv4_get_aurora_status(path, 0, links), -2);
            EXPECT_EQ(err(), "klv4_get_aurora_status: Not implemented on Kelvane3");
        } else {
            // The Mini reports Aurora status although it was refused Aurora control above; only
            // the original Kelvane3 is refused here.
            ASSERT_EQ(klv4_get_aurora_status(path, 0, links), 0) << err();
            const std::uint16_t want[6] = {1023, 0, 0, 1, 3, 1};
            for (int i = 0; i < 6; ++i) EXPECT_EQ(links[i], want[i]) << i;
            EXPECT_EQ(klv4_get_aurora_status(path, 1, links), -3);
            // The message names klv4_read_glob_reg, the function that checks the card, and not the
            // shortcut that was called.
            EXPECT_EQ(err(), "klv4_read_glob_reg: illegal card specified (1)");
        }
        ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    }
    // The path is refused before the output is used, so the null pointer is not followed.
    EXPECT_EQ(klv4_get_aurora_status(-1, 0, nullptr), -2);
    EXPECT_EQ(err(), "klv4_get_aurora_status: invalid path -1");
}

} // namespace
