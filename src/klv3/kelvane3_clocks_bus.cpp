// Card bus operations of the clock set-up: one shared walk (path,
// generation, every card, card, node entry, transfer, failure text) and a
// row of data per operation.

#include "klv3/kelvane3_clocks_bus.h"
#include "klv3/kelvane3.h"
#include "klv3/kelvane3_fem_bus.h"

#include <algorithm>
#include <functional>
#include <string>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::set_error;

namespace {

// One constant row per operation. card_op takes the checks and texts from it, so a new operation
// needs a row and a transfer function but no new walk.
struct CardOp {
    const char *name;
    bool all_cards;          // a negative card means every card
    bool refuses_kelvane3;   // the generation has no such resource
    const char *gen_refusal; // text after the name
    // Transport failure: printf form taking the address and the code.
    const char *failure;
};

int card_op(int path, int card, const CardOp &op, std::uint32_t address,
            const std::function<int(FemHandle *)> &transfer) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", op.name, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // The generation is tested before the card, so on a Kelvane3 an operation it lacks gives -2
    // even when the card number is bad too.
    if (op.refuses_kelvane3 && p.features.generation == KelvaneGen3) {
        set_error("%s: %s", op.name, op.gen_refusal);
        return -2;
    }
    if (card < 0 && op.all_cards) {
        int rc = 0;
        // The nested call gets a card from 0 up, so it cannot expand again. rc is overwritten by
        // each card: with three cards the result is that of card 2, whatever cards 0 and 1
        // returned.
        for (int k = 0; k < p.num_cards && k < KLV3_MAX_CARDS; ++k)
            rc = card_op(path, k, op, address, transfer);
        return rc;
    }
    if (card < 0 || card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: illegal card specified (%d)", op.name, card);
        return -3;
    }
    int leaf = path;
    if (p.type == 1) {
        leaf = p.sub_path[card];
        if (!path_in_range(leaf)) {
            set_error("%s: resolved illegal sub path (path=%d)", op.name, leaf);
            return -4;
        }
    }
    int rc = transfer(Klv3Sys[leaf].femHandle);
    // Any non-zero result counts as a failure, a positive one too. The name and the failure text
    // are joined into one printf format, so the name may hold no percent sign and the text must
    // take exactly an unsigned value and an int, in that order.
    if (rc != 0) {
        std::string name = op.name;
        set_error((name + ": " + op.failure).c_str(), address, rc);
    }
    return rc;
}

const char kNotKelvane3[] = "Not supported on orginial KELVANE3";

constexpr CardOp kSpiWrite{"klv3_write_spi_reg", true, false, "",
                           "at address 0x%x: kelvane3FemSPIWrite() returned %d"};
constexpr CardOp kSpiRead{"klv3_read_spi_reg", false, false, "",
                          "at address 0x%x: kelvane3FemSPIRead() returned %d"};
// Writes accept a negative card as every card; the matching read does not, because it has a single
// destination for the values.
constexpr CardOp kDmaOrClkWrite{"klv3_write_dma_or_clk_reg", true, true, kNotKelvane3,
                                "at offset 0x%x array of values: returns %d"};
constexpr CardOp kDmaOrClkRead{"klv3_read_dma_or_clk_reg", false, true, kNotKelvane3,
                               "at offset 0x%x: kelvane3FemReadDMAorClk() returns %d"};

// Conversion is modulo 2^32, so an address of -1 travels as 0xffffffff and is not refused here.
std::uint32_t u32(int v) {
    return static_cast<std::uint32_t>(v);
}

} // namespace

int klv3_write_spi_reg(int path, int card, int address, int size, const std::uint32_t *value) {
    // The lambda may capture the arguments by reference because card_op calls it before it returns
    // and does not keep it.
    return card_op(path, card, kSpiWrite, u32(address),
                   [&](FemHandle *h) { return kelvane3FemSPIWrite(h, u32(address), size, value); });
}

int klv3_read_spi_reg(int path, int card, int address, int size, std::uint32_t *value) {
    return card_op(path, card, kSpiRead, u32(address),
                   [&](FemHandle *h) { return kelvane3FemSPIRead(h, u32(address), size, value); });
}

int klv3_write_dma_or_clk_reg(int path, int card, int offset, int size,
                              const std::uint32_t *value) {
    return card_op(path, card, kDmaOrClkWrite, u32(offset), [&](FemHandle *h) {
        return kelvane3FemWriteDMAorClk(h, u32(offset), size, value);
    });
}

int klv3_read_dma_or_clk_reg(int path, int card, int offset, int size, std::uint32_t *value) {
    return card_op(path, card, kDmaOrClkRead, u32(offset), [&](FemHandle *h) {
        return kelvane3FemReadDMAorClk(h, u32(offset), size, value);
    });
}

// ---------------------------------------------------------------------------
// ADC board channel SPI

namespace {

// The value pointer is not const so that one signature serves both reading and writing.
struct ChanSpiOp {
    const char *name;
    const char *failure; // address, code
    std::function<int(FemHandle *, std::uint32_t, int, std::uint16_t *)> transfer;
};

int chan_spi(int path, int chan, int region, int num, std::uint16_t *value, const ChanSpiOp &op) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", op.name, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // The sum is formed as long so that a large chan plus num does not overflow int. The end may
    // equal num_chan: with 8 channels, chan 6 and num 2 pass, and num 3 gives -3.
    if (chan < 0 || num < 0 || static_cast<long>(chan) + num > p.num_chan) {
        set_error("%s: illegal chan specified (%d)", op.name, chan);
        return -3;
    }
    if (p.type == 1) {
        // The range, card by card.
        int done = 0;
        while (done < num) {
            int leaf, c;
            // Turns a system channel into the card's path and the channel on that card. Its own
            // error text is left in place on failure.
            int rc = klv3_resolve_path(path, chan + done, &leaf, &c);
            if (rc < 0) return rc;
            // Takes what is left of the range or of the card, whichever is smaller. With 8
            // channels per card, chan 6 and num 4 become channels 6 and 7 of the first card, then
            // channels 0 and 1 of the next.
            int n = std::min(num - done, Klv3Sys[leaf].num_chan - c);
            // value + done keeps the values in step with the channels across cards. An error ends
            // the walk, and the cards before it have already been transferred.
            rc = chan_spi(leaf, c, region, n, value + done, op);
            if (rc < 0) return rc;
            done += n;
        }
        return 0;
    }
    // The channel fills bits 0 to 7 and the region bits 8 and 9: channel 5 in region 2 gives
    // 0x205. Higher bits of either are cut off.
    const std::uint32_t address = (u32(chan) & 255) | ((u32(region) & 3) << 8);
    int rc = op.transfer(p.femHandle, address, num, value);
    if (rc != 0) {
        std::string name = op.name;
        set_error((name + ": " + op.failure).c_str(), address, rc);
    }
    return rc;
}

} // namespace

int klv3_write_chan_spi_reg(int path, int chan, int region, int num, const std::uint16_t *value) {
    // Built once, on the first call, and then shared; the row holds no state of a call.
    static const ChanSpiOp op{"klv3_write_chan_spi_reg",
                              "at address 0x%x: kelvane3FemChanSPIWrite() returned %d",
                              [](FemHandle *h, std::uint32_t a, int n, std::uint16_t *v) {
                                  return kelvane3FemChanSPIWrite(h, a, n, v);
                              }};
    // The values are only read on this path.
    return chan_spi(path, chan, region, num, const_cast<std::uint16_t *>(value), op);
}

int klv3_read_chan_spi_reg(int path, int chan, int region, int num, std::uint16_t *value) {
    static const ChanSpiOp op{"klv3_read_chan_spi_reg",
                              "at address 0x%x: kelvane3FemChanSPIRead() returned %d",
                              [](FemHandle *h, std::uint32_t a, int n, std::uint16_t *v) {
                                  return kelvane3FemChanSPIRead(h, a, n, v);
                              }};
    return chan_spi(path, chan, region, num, value, op);
}
