// Card resources by path and card: one family of wrappers around the board
// bus operations.  Each operation is a row of data (name, generation rule,
// what a negative card means, the code of a card out of range, its texts);
// the steps every row shares run once, in `card_call`.

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_i2c.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem_bus.h"
#include "klv3/transport/kelvane3_fields.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace klv3::card {
// This file's key to the whole-word fields: the control words its callers give whole.
class ControlWholeWords {
  public:
    // Hands place_word the key it asks for when a caller's value fills the whole word;
    // shortcut_write builds its control words this way.
    static Word place(const fields::WholeField &f, std::uint32_t v) {
        return place_word(f, v, WholeWordKey());
    }
};
} // namespace klv3::card

using klv3::path_in_range;
using klv3::path_ok;
using klv3::set_error;

namespace {

// The generations a row admits. NotKlv3 tests only for inequality with KelvaneGen3, so a
// generation added later would pass it, while Klv4Only and MiniOnly would refuse it.
enum class Gens { Any, Klv4Only, NotKlv3, MiniOnly };

// What a negative card does.
enum class AllCards {
    No,         // refused like any card out of range
    NoneFails,  // every card; -1 when the path has none
    NoneIsZero, // every card; 0 when the path has none
    MidPlane,   // card 0 alone in mid-plane synchronisation, else every card
                // up to the first failure
};

// The rows are constants at namespace scope, and at_address keeps a reference to one, so a row
// built on the stack must not be handed to it.
struct BusOp {
    const char *name;
    Gens gens;
    // Returned when the generation is refused. Rows with Gens::Any leave it 0, since that refusal
    // cannot occur for them.
    int gen_code;
    const char *gen_text; // may take the generation (%d)
    AllCards all;
    // Where a negative card means all cards, this code is left for a card at or past the number of
    // cards.
    int bad_card;     // code of a card out of range
    // The conversions must match, in order and type, the arguments of the failure lambda used with
    // the row. The transceiver rows leave it empty because they set no text of their own.
    const char *fail; // transport failure; arguments as the operation passes them
};

// Indexes the table without a check, so the path must have passed path_ok first.
KelvaneGeneration generation_of(int path) {
    return Klv3Sys[path].features.generation;
}

bool generation_allowed(Gens g, KelvaneGeneration gen) {
    switch (g) {
    case Gens::Klv4Only:
        return gen == KelvaneGen4;
    case Gens::NotKlv3:
        return gen != KelvaneGen3;
    case Gens::MiniOnly:
        return gen == KelvaneGen3Mini;
    case Gens::Any:
    default:
        return true;
    }
}

// The leaf path of `card` of an open path (the card already checked), or
// -4 with the text.
int leaf_of(const char *name, int path, int card) {
    // A path whose type is not 1 is its own leaf, whatever the card. On a type 1 path the card
    // picks an entry of sub_path, which is tested before anyone uses it as an index into Klv3Sys.
    const KLV3Path &p = Klv3Sys[path];
    if (p.type != 1) return path;
    int leaf = p.sub_path[card];
    if (!path_in_range(leaf)) {
        set_error("%s: resolved illegal sub path (path=%d)", name, leaf);
        return -4;
    }
    return leaf;
}

// A card of an open path: 0..num_cards-1, else false with the text.
bool card_ok(const char *name, int path, int card) {
    // The second upper bound holds even if num_cards were larger than KLV3_MAX_CARDS, so leaf_of
    // cannot be led past the card limit.
    if (card < 0 || card >= Klv3Sys[path].num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: illegal card specified (%d)", name, card);
        return false;
    }
    return true;
}

// The check used by rows without extra arguments to test; its type is also the default of
// card_call's Check parameter.
constexpr auto kNoCheck = [] { return 0; };

// The common steps.  `check` runs after the generation test (0 or a
// refusal code with its text); `call` (FemHandle *, leaf path) is the
// transport call; `fail` (code, leaf path) sets the failure text.
template <typename Call, typename Fail, typename Check = decltype(kNoCheck)>
int card_call(const BusOp &op, int path, int card, Call call, Fail fail, Check check = kNoCheck) {
    // The path test has to come first, because the next steps read the path's table entry. The
    // order of the tests also decides which code a call with several faults gets: path,
    // generation, check, then card.
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", op.name, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    const KelvaneGeneration gen = generation_of(path);
    if (!generation_allowed(op.gens, gen)) {
        // The row's text is itself the format. A text without %d ignores the extra argument, so
        // both kinds of row can share this call.
        set_error(op.gen_text, static_cast<int>(gen));
        return op.gen_code;
    }
    // Running the check before the cards are walked means a refused argument is caught before any
    // card has been written.
    if (int rc = check(); rc != 0) return rc;
    // Rows with AllCards::No skip this block, so their negative card falls through to card_ok and
    // gets the row's bad_card code. The other rows call card_call again with a real card, which
    // takes the single-card way below.
    if (card < 0 && op.all != AllCards::No) {
        const int n = std::min(p.num_cards, KLV3_MAX_CARDS);
        if (op.all == AllCards::MidPlane) {
            // Only the low byte of sync_mode is compared, so 0x104 counts as mode 4 as well. On a
            // path without cards the inner call refuses card 0 with bad_card.
            if ((p.sync_mode & 0xff) == 4) return card_call(op, path, 0, call, fail, check);
            // Cards written before the failing one keep their new value. Without cards the loop
            // does not run and the result is 0.
            for (int k = 0; k < n; ++k)
                if (int rc = card_call(op, path, k, call, fail, check); rc != 0) return rc;
            return 0;
        }
        // Only rows of the two None kinds get here, and they differ just in this case: success for
        // NoneIsZero, -1 with a text for NoneFails.
        if (n < 1) {
            if (op.all == AllCards::NoneIsZero) return 0;
            set_error("%s: illegal card specified (%d)", op.name, card);
            return -1;
        }
        int rc = 0;
        for (int k = 0; k < n; ++k) rc = card_call(op, path, k, call, fail, check);
        return rc;
    }
    // From here on one real card is meant. card_ok must precede leaf_of, which uses the card as an
    // index.
    if (!card_ok(op.name, path, card)) return op.bad_card;
    const int leaf = leaf_of(op.name, path, card);
    if (leaf < 0) return leaf;
    // The handle comes from the leaf's table entry, not from the path the caller gave. The leaf is
    // passed as well, so that the call or a failure text can name it.
    int rc = call(Klv3Sys[leaf].femHandle, leaf);
    if (rc != 0) fail(rc, leaf);
    return rc;
}

// --- the rows -------------------------------------------------------------

constexpr BusOp kReadRawReg{
    "klv3_read_rawreg",
    Gens::Any,
    0,
    "",
    AllCards::No,
    -3,
    "klv3_read_rawreg: at address 0x%x: kelvane3FemReadRawReg() returned %d"};
// The one row that reports -1 for a negative card on a path without cards; the other register
// writes through card_call treat that as nothing to do.
constexpr BusOp kWriteRdma{
    "klv3_write_rdma_reg",
    Gens::Any,
    0,
    "",
    AllCards::NoneFails,
    -3,
    "klv3_write_rdma_reg: at address 0x%x: kelvane3FemRDMAWrite() returned %d"};
// Serves both klv3_read_rdma_reg and read_rdma_words, so a failure of either is reported under the
// first name.
constexpr BusOp kReadRdma{"klv3_read_rdma_reg",
                          Gens::Any,
                          0,
                          "",
                          AllCards::No,
                          -3,
                          "klv3_read_rdma_reg: at address 0x%x: kelvane3FemRDMARead() returned %d"};
constexpr BusOp kWriteSpi{"klv3_write_spi_reg",
                          Gens::Any,
                          0,
                          "",
                          AllCards::NoneIsZero,
                          -3,
                          "klv3_write_spi_reg: at address 0x%x: kelvane3FemSPIWrite() returned %d"};
constexpr BusOp kReadSpi{"klv3_read_spi_reg",
                         Gens::Any,
                         0,
                         "",
                         AllCards::No,
                         -3,
                         "klv3_read_spi_reg: at address 0x%x: kelvane3FemSPIRead() returned %d"};
// The one row with the mid-plane rule: a negative card writes card 0 alone in that mode and
// otherwise stops at the first card that fails.
constexpr BusOp kWriteParExp{
    "klv4_write_spi_par_exp",
    Gens::Klv4Only,
    -1,
    "klv4_write_spi_par_exp: Only supported on KElvane4, not generation %d)",
    AllCards::MidPlane,
    -3,
    "klv4_write_spi_par_exp: at chip=%d, reg=0x%02X: kelvane3FemMPSPIWrite() returned %d"};
constexpr BusOp kReadParExp{
    "klv4_read_spi_par_exp",
    Gens::Klv4Only,
    -1,
    "klv4_read_spi_par_exp: Only supported on KElvane4, not generation %d)",
    AllCards::No,
    -3,
    "klv4_read_spi_par_exp: to chip=%d, reg=0x%02X : kelvane3FemMPSPIRead() returned %d"};
constexpr BusOp kWriteDram{"klv3_write_dram",
                           Gens::Any,
                           0,
                           "",
                           AllCards::NoneIsZero,
                           -3,
                           "klv3_write_dram: at address 0x%x: kelvane3FemDRAMWrite() returned %d"};
constexpr BusOp kWriteFan{
    "klv3_write_fan_cont",
    Gens::Any,
    0,
    "",
    AllCards::NoneIsZero,
    -3,
    "klv3_write_fan_cont: kelvane3FemWriteFanControl at offset 0x%x array of values: returns %d"};
constexpr BusOp kReadFan{
    "klv3_read_fan_cont",
    Gens::Any,
    0,
    "",
    AllCards::No,
    -3,
    "klv3_read_fan_cont: at offset 0x%x: kelvane3FemReadFanControl() returns %d"};
constexpr BusOp kWriteConfig{
    "klv3_write_fem_config",
    Gens::Any,
    0,
    "",
    AllCards::NoneIsZero,
    -3,
    "klv3_write_fem_config: kelvane3FemConfigWrite at offset 0x%x array of values: returns %d"};
constexpr BusOp kReadConfig{
    "klv3_read_fem_config",
    Gens::Any,
    0,
    "",
    AllCards::No,
    -3,
    "klv3_read_fem_config: at offset 0x%x: kelvane3FemConfigRead() returns %d"};
constexpr BusOp kWriteDmaOrClk{"klv3_write_dma_or_clk_reg",
                               Gens::NotKlv3,
                               -2,
                               "klv3_write_dma_or_clk_reg: Not supported on orginial KELVANE3",
                               AllCards::NoneIsZero,
                               -3,
                               "klv3_write_dma_or_clk_reg: at offset 0x%x array of values: "
                               "returns %d"};
constexpr BusOp kReadDmaOrClk{
    "klv3_read_dma_or_clk_reg",
    Gens::NotKlv3,
    -2,
    "klv3_read_dma_or_clk_reg: Not supported on orginial KELVANE3",
    AllCards::No,
    -3,
    "klv3_read_dma_or_clk_reg: at offset 0x%x: kelvane3FemReadDMAorClk() returns %d"};
// A card past the end gives -1 here, as in the other two Mini writes, while the Mini reads give
// -3.
constexpr BusOp kWriteDmaBuff{
    "klv3m_write_dma_buff",
    Gens::MiniOnly,
    -2,
    "klv3m_write_dma_buff: Is only supported on Kelvane3 mini, not generation %d",
    AllCards::NoneIsZero,
    -1,
    "klv3m_write_dma_buff: at offset 0x%x array of values: returns %d"};
// Takes eight arguments: path, card, leaf path, stream, offset, size, code and the transport's
// text. klv3m_read_dma_buff passes them in exactly this order.
constexpr BusOp kReadDmaBuff{
    "klv3m_read_dma_buff",
    Gens::MiniOnly,
    -2,
    "klv3m_read_dma_buff: Is only supported on Kelvane3 mini, not generation %d",
    AllCards::No,
    -3,
    "klv3m_read_dma_buff: at path=%d, card=%d, thisPath=%d, stream %d, offset "
    "0x%x size 0x%x: kelvane3FemReadDMABuff() returns %d, %s"};
constexpr BusOp kReadDmaBuffRoi{
    "klv3m_read_dma_buff_roi",
    Gens::MiniOnly,
    -2,
    "klv3m_read_dma_buff_roi: Is only supported on Kelvane3 mini, not generation %d",
    AllCards::No,
    -3,
    "klv3m_read_dma_buff_roi: at offset 0x%x: kelvane3FemReadDMABuffRoI() returns %d"};
constexpr BusOp kZeroDmaBuff{
    "klv3m_zero_dma_buff",
    Gens::MiniOnly,
    -2,
    "klv3m_zero_dma_buff: Is only supported on Kelvane3 mini, not generation %d",
    AllCards::NoneIsZero,
    -1,
    "klv3m_zero_dma_buff: at offset 0x%x array of values: returns %d"};
constexpr BusOp kSetReadoutMode{
    "klv3m_set_readout_mode",
    Gens::MiniOnly,
    -2,
    "klv3m_set_readout_mode: Is only supported on Kelvane3 mini, not generation %d",
    AllCards::NoneIsZero,
    -1,
    "klv3m_set_readout_mode: returns %d : %s"};
constexpr BusOp kGetReadoutMode{
    "klv3m_get_readout_mode",
    Gens::MiniOnly,
    -2,
    "klv3m_get_readout_mode: Is only supported on Kelvane3 mini, not generation %d",
    AllCards::No,
    -3,
    "klv3m_get_readout_mode: at path=%d, card=%d, : kelvane3FemReadDriverStatics() returns %d, "
    "%s"};
// Has no failure text because klv4_write_mgt_drp passes kKeepTransportText; the same holds for the
// read row below.
constexpr BusOp kWriteMgt{"klv4_write_mgt_drp",
                          Gens::Klv4Only,
                          -2,
                          "klv4_write_mgt_drp: Not implemented on Kelvane3",
                          AllCards::NoneIsZero,
                          -3,
                          ""};
constexpr BusOp kReadMgt{"klv4_read_mgt_drp",
                         Gens::Klv4Only,
                         -2,
                         "klv4_read_mgt_drp: Not implemented on Kelvane3",
                         AllCards::No,
                         -3,
                         ""};

// Gives %x an argument of type unsigned, whatever type the platform uses for std::uint32_t.
unsigned u(std::uint32_t v) {
    return static_cast<unsigned>(v);
}

// A failure text naming the address (or offset) and the code.
auto at_address(const BusOp &op, std::uint32_t address) {
    // Fits only rows whose text takes an address in hexadecimal and then the code in decimal. The
    // leaf path is ignored. The address is copied, but the row is held by reference.
    return [&op, address](int rc, int) { set_error(op.fail, u(address), rc); };
}

} // namespace

// Capturing by reference is sound in this and the following wrappers because card_call runs the
// lambdas before it returns. The card must be a real one, since the row refuses negative cards.
int klv3_read_raw_reg(int path, int card, std::uint32_t address, int size, std::uint32_t *value) {
    return card_call(
        kReadRawReg, path, card,
        [&](FemHandle *h, int) { return kelvane3FemReadRawReg(h, address, size, value); },
        at_address(kReadRawReg, address));
}

// A negative card writes the same words to each card of the path, in card order.
int klv3_write_rdma_reg(int path, int card, std::uint32_t address, int size,
                        const klv3::card::Word *value) {
    return card_call(
        kWriteRdma, path, card,
        [&](FemHandle *h, int) { return kelvane3FemRDMAWrite(h, address, size, value); },
        at_address(kWriteRdma, address));
}

int klv3_read_rdma_reg(int path, int card, std::uint32_t address, int size, std::uint32_t *value) {
    return card_call(
        kReadRdma, path, card,
        [&](FemHandle *h, int) { return kelvane3FemRDMARead(h, address, size, value); },
        at_address(kReadRdma, address));
}

// Does the same read as klv3_read_rdma_reg, with the same row and codes, but delivers Word
// objects, which can be handed on to the write calls.
int klv3::card::read_rdma_words(int path, int card, std::uint32_t address, int size, Word *value) {
    return card_call(
        kReadRdma, path, card,
        [&](FemHandle *h, int) { return kelvane3FemRDMAReadWords(h, address, size, value); },
        at_address(kReadRdma, address));
}

// A negative card means every card, and a path without cards then counts as success, unlike
// klv3_write_rdma_reg.
int klv3_write_spi_reg(int path, int card, std::uint32_t address, int size,
                       const klv3::card::Word *value) {
    return card_call(
        kWriteSpi, path, card,
        [&](FemHandle *h, int) { return kelvane3FemSPIWrite(h, address, size, value); },
        at_address(kWriteSpi, address));
}

int klv3_read_spi_reg(int path, int card, std::uint32_t address, int size, std::uint32_t *value) {
    return card_call(
        kReadSpi, path, card,
        [&](FemHandle *h, int) { return kelvane3FemSPIRead(h, address, size, value); },
        at_address(kReadSpi, address));
}

int klv4_write_spi_par_exp(int path, int card, int chip, int reg, int val) {
    return card_call(
        kWriteParExp, path, card,
        [&](FemHandle *h, int) {
            // The transport takes a pointer to the word, so the value is put in a local of the
            // right type, fresh for each card.
            std::uint32_t word = static_cast<std::uint32_t>(val);
            return kelvane3FemMPSPIWrite(h, chip, reg, &word);
        },
        [&](int rc, int) { set_error(kWriteParExp.fail, chip, reg, rc); });
}

int klv4_read_spi_par_exp(int path, int card, int chip, int reg, int *val) {
    return card_call(
        kReadParExp, path, card,
        [&](FemHandle *h, int) {
            std::uint32_t word = 0;
            int rc = kelvane3FemMPSPIRead(h, chip, reg, &word);
            // *val changes only after a successful read, and val may be null.
            if (rc == 0 && val) *val = static_cast<int>(word);
            return rc;
        },
        [&](int rc, int) { set_error(kReadParExp.fail, chip, reg, rc); });
}

int klv3_write_dram(int path, int card, std::uint32_t address, int size,
                    const klv3::card::Word *value) {
    return card_call(
        kWriteDram, path, card,
        [&](FemHandle *h, int) { return kelvane3FemDRAMWrite(h, address, size, value); },
        at_address(kWriteDram, address));
}

int klv3_write_fan_cont(int path, int card, std::uint32_t offset, int size,
                        const klv3::card::Word *value) {
    return card_call(
        kWriteFan, path, card,
        [&](FemHandle *h, int) { return kelvane3FemWriteFanControl(h, offset, size, value); },
        at_address(kWriteFan, offset));
}

int klv3_read_fan_cont(int path, int card, std::uint32_t offset, int size, std::uint32_t *value) {
    return card_call(
        kReadFan, path, card,
        [&](FemHandle *h, int) { return kelvane3FemReadFanControl(h, offset, size, value); },
        at_address(kReadFan, offset));
}

// Unlike the register calls, the data here are bytes rather than 32-bit words.
int klv3_write_fem_config(int path, int card, std::uint32_t offset, int size,
                          const std::uint8_t *bytes) {
    return card_call(
        kWriteConfig, path, card,
        [&](FemHandle *h, int) { return kelvane3FemConfigWrite(h, offset, size, bytes); },
        at_address(kWriteConfig, offset));
}

int klv3_read_fem_config(int path, int card, std::uint32_t offset, int size, std::uint8_t *bytes) {
    return card_call(
        kReadConfig, path, card,
        [&](FemHandle *h, int) { return kelvane3FemConfigRead(h, offset, size, bytes); },
        at_address(kReadConfig, offset));
}

// Refused with -2 on the first Kelvane3 generation before the card is looked at; elsewhere a
// negative card writes every card.
int klv3_write_dma_or_clk_reg(int path, int card, std::uint32_t offset, int size,
                              const klv3::card::Word *value) {
    return card_call(
        kWriteDmaOrClk, path, card,
        [&](FemHandle *h, int) { return kelvane3FemWriteDMAorClk(h, offset, size, value); },
        at_address(kWriteDmaOrClk, offset));
}

int klv3_read_dma_or_clk_reg(int path, int card, std::uint32_t offset, int size,
                             std::uint32_t *value) {
    return card_call(
        kReadDmaOrClk, path, card,
        [&](FemHandle *h, int) { return kelvane3FemReadDMAorClk(h, offset, size, value); },
        at_address(kReadDmaOrClk, offset));
}

// Only a Kelvane3 Mini gets as far as the transport. Other generations are refused with -2, and a
// negative card sends the same words to every card.
int klv3m_write_dma_buff(int path, int card, int stream, std::uint32_t offset, int size,
                         const klv3::card::Word *value) {
    return card_call(
        kWriteDmaBuff, path, card,
        [&](FemHandle *h, int) { return kelvane3FemWriteDMABuff(h, stream, offset, size, value); },
        at_address(kWriteDmaBuff, offset));
}

int klv3m_read_dma_buff(int path, int card, int stream, std::uint32_t offset, int size,
                        std::uint32_t *value) {
    return card_call(
        kReadDmaBuff, path, card,
        [&](FemHandle *h, int) { return kelvane3FemReadDMABuff(h, stream, offset, size, value); },
        [&](int rc, int leaf) {
            // The transport's text is copied first, because the new message quotes it and takes
            // its place.
            const std::string inner = klv3::error_text();
            set_error(kReadDmaBuff.fail, path, card, leaf, stream, u(offset),
                      static_cast<unsigned>(size), rc, inner.c_str());
        });
}

int klv3m_read_dma_buff_roi(int path, int card, int stream, std::uint32_t offset, int row_len,
                            int num_rows, int src_stride, int dst_stride, std::uint32_t *value) {
    return card_call(
        kReadDmaBuffRoi, path, card,
        [&](FemHandle *h, int) {
            return kelvane3FemReadDMABuffRoI(h, stream, offset, row_len, num_rows, src_stride,
                                             dst_stride, value);
        },
        at_address(kReadDmaBuffRoi, offset));
}

int klv3m_zero_dma_buff(int path, int card, int stream, std::uint32_t offset, int size) {
    return card_call(
        kZeroDmaBuff, path, card,
        [&](FemHandle *h, int) { return kelvane3FemZeroDMABuff(h, stream, offset, size); },
        at_address(kZeroDmaBuff, offset));
}

int klv3m_set_readout_mode(int path, int card, std::uint32_t value) {
    klv3::card::Word w;
    // The value is packed only when the path is good, so a bad path still gets -2 from card_call.
    // A value too large for the field gives -1 even on a generation that card_call would refuse
    // with -2.
    if (path_ok(path) &&
        !klv3::fields::pack(kSetReadoutMode.name, w, {{klv3::fields::kReadoutMode, value}}))
        return -1;
    return card_call(
        kSetReadoutMode, path, card,
        [&](FemHandle *h, int) { return kelvane3FemWriteDriverStatics(h, 0, 1, &w); },
        [&](int rc, int) {
            const std::string inner = klv3::error_text();
            set_error(kSetReadoutMode.fail, rc, inner.c_str());
        });
}

// Answers 0 without touching the hardware when the path has no send mode; otherwise reads the word
// from the one card named.
int klv3m_get_readout_mode(int path, int card, std::uint32_t *value) {
    // The path is checked before its features are read: a path outside the
    // table or not open is refused.
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", kGetReadoutMode.name, path);
        return -2;
    }
    // This comes before the generation and card tests of card_call, so a path with klv3m_send_mode
    // 0 gets a zero and success whatever its generation or the card given. The value pointer must
    // not be null.
    if (Klv3Sys[path].features.klv3m_send_mode == 0) {
        *value = 0;
        return 0;
    }
    return card_call(
        kGetReadoutMode, path, card,
        [&](FemHandle *h, int) { return kelvane3FemReadDriverStatics(h, 0, 1, value); },
        [&](int rc, int) {
            const std::string inner = klv3::error_text();
            set_error(kGetReadoutMode.fail, path, card, rc, inner.c_str());
        });
}

namespace {

// A link's port of the transceiver configuration words: the address is
// the link's base (link * 1024) or'ed with the offset, so an offset past
// the port would reach another link's words.
constexpr int kMgtPortWords = 1024;

// Builds the check that card_call runs after the generation test. The arguments are captured by
// value because the lambda outlives this function's parameters. A bad link gives -3, a bad offset
// or size -1.
auto link_check(const char *name, int link, int offset, int size) {
    return [name, link, offset, size] {
        if (link < 0 || link > 5) {
            set_error("%s: illegal link specified (%d)", name, link);
            return -3;
        }
        if (offset < 0 || offset >= kMgtPortWords) {
            set_error("%s: offset %d is outside 0..%d", name, offset, kMgtPortWords - 1);
            return -1;
        }
        // The size is compared with the room left, so no sum can overflow: from offset 1000, 24
        // words fit and 25 are refused. A size of 0 passes.
        if (size < 0 || size > kMgtPortWords - offset) {
            set_error("%s: %d words from offset %d pass the end of the port (%d words)", name, size,
                      offset, kMgtPortWords);
            return -1;
        }
        return 0;
    };
}

// Sets nothing, so the text left by the transport call stays the one the caller sees.
constexpr auto kKeepTransportText = [](int, int) {};

} // namespace

// The link, offset and size are tested before the first card is written, but after the generation,
// so another generation hears about that first. A negative card writes the same words to every
// card.
int klv4_write_mgt_drp(int path, int card, int link, int offset, int size,
                       const klv3::card::Word *value) {
    return card_call(
        kWriteMgt, path, card,
        [&](FemHandle *h, int) {
            return kelvane3FemSetIntArrayMGTDRP(h, link, offset, size, value);
        },
        kKeepTransportText, link_check(kWriteMgt.name, link, offset, size));
}

// Applies the same link and range rules as the write, but to a single card: a negative card is
// refused with -3.
int klv4_read_mgt_drp(int path, int card, int link, int offset, int size, std::uint32_t *value) {
    return card_call(
        kReadMgt, path, card,
        [&](FemHandle *h, int) {
            return kelvane3FemGetIntArrayMGTDRP(h, link, offset, size, value);
        },
        kKeepTransportText, link_check(kReadMgt.name, link, offset, size));
}

// ---------------------------------------------------------------------------
// Second-block register shortcuts of the newer generations

namespace {

// These registers are reached through the global register calls rather than card_call, so a row
// needs only a name, a generation rule and an offset.
struct GlobalShortcut {
    const char *name;
    Gens gens;
    const char *gen_text;
    int offset;
};

// The status offsets have a read row only, while the two control registers below have a set and a
// get row each.
constexpr GlobalShortcut kAdcBrdStatus{"klv4_get_adc_brd_status", Gens::NotKlv3,
                                       "klv4_get_adc_brd_status: Not implemented on Kelvane3",
                                       0x10001f};
constexpr GlobalShortcut kAuroraStatus{"klv4_get_aurora_status", Gens::NotKlv3,
                                       "klv4_get_aurora_status: Not implemented on Kelvane3",
                                       0x10001d};
// The set and get rows share an offset and differ only in the name in their texts; a change of the
// offset has to be made in both.
constexpr GlobalShortcut kSetAuroraCont{
    "klv4_set_aurora_cont", Gens::Klv4Only,
    "klv4_set_aurora_cont: Not implemented on Kelvane3 or Kelvane3-mini", 0x100004};
constexpr GlobalShortcut kGetAuroraCont{
    "klv4_get_aurora_cont", Gens::Klv4Only,
    "klv4_get_aurora_cont: Not implemented on Kelvane3 or Kelvane3-mini", 0x100004};
// On a Kelvane3 Mini this offset is also kMiniAdcCont of the ADC board code. klv4_set_adc_cont
// writes the whole word, so it replaces the termination and over-temperature bits that the board
// calls change one field at a time.
constexpr GlobalShortcut kSetAdcCont{"klv4_set_adc_cont", Gens::NotKlv3,
                                     "klv4_set_adc_cont: Not implemented on Kelvane3", 0x100003};
constexpr GlobalShortcut kGetAdcCont{"klv4_get_adc_cont", Gens::NotKlv3,
                                     "klv4_get_adc_cont: Not implemented on Kelvane3", 0x100003};

// The path and generation checks of a shortcut: 0, or -2 with the text.
int shortcut_ok(const GlobalShortcut &s, int path) {
    // Both refusals give -2, whereas card_call takes its generation code from the row.
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", s.name, path);
        return -2;
    }
    if (!generation_allowed(s.gens, generation_of(path))) {
        // The text is passed through %s, so unlike the gen_text of a BusOp it is not a format and
        // cannot name the generation.
        set_error("%s", s.gen_text);
        return -2;
    }
    return 0;
}

// Checks only the path and the generation here; the card goes on to klv4_read_glob_reg as given.
int shortcut_read(const GlobalShortcut &s, int path, int card, int words, std::uint32_t *out) {
    if (int rc = shortcut_ok(s, path); rc != 0) return rc;
    return klv4_read_glob_reg(path, card, s.offset, words, out);
}

// Replaces the whole register without reading it first. A caller who wants to change some bits has
// to read the word with the matching get call and pass back the rest unchanged.
int shortcut_write(const GlobalShortcut &s, int path, int card, std::uint32_t value) {
    if (int rc = shortcut_ok(s, path); rc != 0) return rc;
    // The control words are the caller's whole words.
    return klv3::card::write_glob4_word(
        path, card, s.offset,
        klv3::card::ControlWholeWords::place(klv3::fields::kControlWord, value));
}

} // namespace

int klv4_get_adc_brd_status(int path, int card, std::uint32_t *status) {
    return shortcut_read(kAdcBrdStatus, path, card, 1, status);
}

// Splits two status words into one 10-bit value per link. The array is left untouched when the
// read fails.
int klv4_get_aurora_status(int path, int card, std::uint16_t aurora_status[6]) {
    std::uint32_t words[2] = {0, 0};
    int rc = shortcut_read(kAuroraStatus, path, card, 2, words);
    if (rc != 0) return rc;
    // Three links share a word, ten bits each, and bits 30 and 31 are dropped. Link 4 is word 4 /
    // 3 = 1, shifted by 10 * (4 % 3) = 10, which is bits 10..19 of the second word.
    for (int link = 0; link < 6; ++link)
        aurora_status[link] =
            static_cast<std::uint16_t>((words[link / 3] >> (10 * (link % 3))) & 0x3ff);
    return 0;
}

int klv4_set_aurora_cont(int path, int card, std::uint32_t control) {
    return shortcut_write(kSetAuroraCont, path, card, control);
}

int klv4_get_aurora_cont(int path, int card, std::uint32_t *control) {
    return shortcut_read(kGetAuroraCont, path, card, 1, control);
}

int klv4_set_adc_cont(int path, int card, std::uint32_t control) {
    return shortcut_write(kSetAdcCont, path, card, control);
}

int klv4_get_adc_cont(int path, int card, std::uint32_t *control) {
    return shortcut_read(kGetAdcCont, path, card, 1, control);
}

// ---------------------------------------------------------------------------
// DMA status blocks

namespace {

// The checks of a status block read: the card's leaf path, or a negative
// code with the text.
int status_leaf(const char *name, int path, int card) {
    // Callers tell a refusal from a leaf path by its sign alone: -2 for the path, -3 for the card,
    // -4 for a bad sub path.
    if (!path_ok(path)) {
        set_error("%s: Invalid Path", name);
        return -2;
    }
    if (!card_ok(name, path, card)) return -3;
    return leaf_of(name, path, card);
}

// The length is in bytes although the buffer is made of 32-bit words; callers pass sizeof of the
// array, not its element count.
int fetch_status(const char *name, int leaf, int bytes, std::uint32_t *words) {
    int rc = kelvane3FemGetDMAStatusBlock(Klv3Sys[leaf].femHandle, bytes, words);
    if (rc != 0) set_error("%s: kelvane3FemGetDMAStatusBlock() returns %d", name, rc);
    return rc;
}

} // namespace

// Returns the KLV3 form of the block on every generation. The generation is looked up before the
// fetch because it decides how large a block the transport is asked for.
int klv3_get_dma_status_block(int path, int card, KLV3_DMA_StatusBlock *statusBlock) {
    static constexpr const char *name = "klv3_get_dma_status_block";
    const int leaf = status_leaf(name, path, card);
    if (leaf < 0) return leaf;
    if (generation_of(path) == KelvaneGen3) {
        // The transport fills 32-bit words, so the block is read into an array of them and copied
        // over with memcpy instead of being written through a cast pointer.
        std::uint32_t words[sizeof(KLV3_DMA_StatusBlock) / 4];
        int rc = fetch_status(name, leaf, sizeof words, words);
        if (rc != 0) return rc;
        std::memcpy(statusBlock, words, sizeof words);
        return 0;
    }
    // Newer generations deliver the larger KLV4 block. It is fetched whole into a local, since
    // reading it straight into the caller's smaller structure would run past its end.
    std::uint32_t words[sizeof(KLV4_DMA_StatusBlock) / 4];
    int rc = fetch_status(name, leaf, sizeof words, words);
    if (rc != 0) return rc;
    KLV4_DMA_StatusBlock big;
    std::memcpy(&big, words, sizeof big);
    // The lengths are those of the destination arrays, so only the leading part of the KLV4 arrays
    // is handed on. A caller who needs the rest uses klv4_get_dma_status_block.
    std::memcpy(statusBlock->status, big.status, sizeof statusBlock->status);
    std::memcpy(statusBlock->stream_def, big.stream_def, sizeof statusBlock->stream_def);
    return 0;
}

int klv4_get_dma_status_block(int path, int card, KLV4_DMA_StatusBlock *statusBlock) {
    static constexpr const char *name = "klv4_get_dma_status_block";
    const int leaf = status_leaf(name, path, card);
    if (leaf < 0) return leaf;
    // The path and card have been checked by now, so -1 means only that this generation has no
    // KLV4 block; klv3_get_dma_status_block is the call that serves both.
    if (generation_of(path) == KelvaneGen3) {
        set_error("%s: Called on Kelvane3 system", name);
        return -1;
    }
    std::uint32_t words[sizeof(KLV4_DMA_StatusBlock) / 4];
    int rc = fetch_status(name, leaf, sizeof words, words);
    if (rc != 0) return rc;
    std::memcpy(statusBlock, words, sizeof words);
    return 0;
}

// ---------------------------------------------------------------------------
// Channel SPI registers of the ADC boards

namespace {

// One routine, chan_spi, serves both directions; the write flag picks the transport call and the
// texts follow it.
struct ChanSpi {
    const char *name;
    const char *fail;
    bool write;
};

constexpr ChanSpi kWriteChanSpi{
    "klv3_write_chan_spi_reg",
    "klv3_write_chan_spi_reg: at address 0x%x: kelvane3FemChanSPIWrite() returned %d", true};
constexpr ChanSpi kReadChanSpi{
    "klv3_read_chan_spi_reg",
    "klv3_read_chan_spi_reg: at address 0x%x: kelvane3FemChanSPIRead() returned %d", false};

// `values` holds one 16-bit word per channel of the range.
int chan_spi(const ChanSpi &op, int path, int chan, int region, int num, std::uint16_t *values) {
    // The path is either split into its cards, with one nested call per card, or handed to the
    // transport directly. The values pointer moves along with the channels, so values[i] belongs
    // to channel chan + i of the path the caller named.
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", op.name, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // The sum is formed in long, which is wider than int on 64-bit Linux, so a channel near the
    // top of the int range does not wrap past the test.
    if (chan < 0 || long{chan} + num > p.num_chan) {
        set_error("%s: illegal chan specified (%d)", op.name, chan);
        return -3;
    }
    if (p.type == 1) {
        // Each turn takes what is left of one card. With two cards of 384 channels, channel 300
        // and 200 values give 84 values from channel 300 of the first card, then 116 from channel
        // 0 of the second. If a later card fails, the earlier ones have already been read or
        // written.
        for (int done = 0; done < num;) {
            int leaf, c;
            int rc = klv3_resolve_path(path, chan + done, &leaf, &c);
            if (rc < 0) return rc;
            const int count = std::min(num - done, Klv3Sys[leaf].num_chan - c);
            rc = chan_spi(op, leaf, c, region, count, values + done);
            if (rc < 0) return rc;
            done += count;
        }
        return 0;
    }
    // The transaction address: the channel of the card and the register.
    std::uint32_t address = 0;
    // Packing also checks both numbers against their fields, so a register number that does not
    // fit gives -1 before any transfer.
    if (!klv3::fields::pack(
            op.name, address,
            {{klv3::fields::kChanSpiChan, chan}, {klv3::fields::kChanSpiReg, region}}))
        return -1;
    // A single address is given for the whole run: it names the first channel, and num says how
    // many channels follow on this card.
    int rc = op.write ? kelvane3FemChanSPIWrite(p.femHandle, address, num, values)
                      : kelvane3FemChanSPIRead(p.femHandle, address, num, values);
    if (rc != 0) set_error(op.fail, u(address), rc);
    return rc;
}

} // namespace

int klv3_write_chan_spi_reg(int path, int chan, int region, int num, const std::uint16_t *value) {
    // The write only reads the values.
    return chan_spi(kWriteChanSpi, path, chan, region, num, const_cast<std::uint16_t *>(value));
}

// The buffer must have room for num words. After a failure on a path of several cards it may
// already hold the values of the first ones.
int klv3_read_chan_spi_reg(int path, int chan, int region, int num, std::uint16_t *value) {
    return chan_spi(kReadChanSpi, path, chan, region, num, value);
}

// ---------------------------------------------------------------------------
// System monitor

int klv3_read_xadc(int path, int card, int first, int num, std::uint32_t *data) {
    // The KelvaneGen3 generation takes its values from the I2C temperature read, the others from
    // the XADC. Path and card are checked the same way for both, with -2 and -3.
    static constexpr const char *name = "klv3_read_xadc";
    static constexpr int kLastWord = 10;
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    if (!card_ok(name, path, card)) return -3;
    if (generation_of(path) == KelvaneGen3) {
        float temp[2] = {0, 0};
        int rc = klv3_i2c_read_fem_temp(path, card, temp);
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: klv3_i2c_read_fem_temp returned error '%s'", name, inner.c_str());
            return rc;
        }
        // Words 0 and 1 are the two temperatures times 1000, so 45.5 becomes 45500; any other word
        // reads as 0, which also keeps the index inside temp. With first 1 and num 2, data[0] is
        // the second temperature and data[1] is 0.
        for (int i = first; i < first + num; ++i) {
            // The conversion goes through a signed integer because a negative float has no defined
            // conversion to unsigned. A reading of -5.25 becomes -5250, and the caller gets it
            // back by casting the word to a signed 32-bit type.
            std::int32_t milli = i == 0 || i == 1 ? static_cast<std::int32_t>(temp[i] * 1000) : 0;
            data[i - first] = static_cast<std::uint32_t>(milli);
        }
        return 0;
    }
    // Only the XADC read needs the leaf, for its handle; the I2C call above takes the path and
    // card as they are.
    const int leaf = leaf_of(name, path, card);
    if (leaf < 0) return leaf;
    // The request must lie within words 0..10: from word 8, three words pass and four are refused.
    // At least one word has to be asked for.
    if (first < 0 || num < 1 || first + num > kLastWord + 1) {
        set_error("%s: Error, expected first=%d and num=%d to acess range 0..%d\n", name, first,
                  num, kLastWord);
        return -1;
    }
    // The transport's code is returned as it is, and no text is added here for a failure.
    return kelvane3FemXADCRead(Klv3Sys[leaf].femHandle, static_cast<std::uint32_t>(first), num,
                               data);
}
