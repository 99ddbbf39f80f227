// MDIO access to the 10G PHY of the cards.

#include "klv3/card/kelvane3_mdio.h"

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fields.h"

#include <algorithm>
#include <cstdio>

namespace klv3::card {
// This file's key to the whole-word fields: the MDIO command words its callers give whole.
class MdioWholeWords {
  public:
    static Word place(const fields::WholeField &f, std::uint32_t v) {
        return place_word(f, v, WholeWordKey());
    }
};
} // namespace klv3::card

using klv3::path_ok;
using klv3::set_error;

namespace {

// Bit 31 of the status word, which busy_wait tests; the low 16 bits of the same word carry the
// data of a finished read.
constexpr std::uint32_t kBusy = 0x80000000u;
// The polls follow one another without a pause, so the time-out lasts as long as ten status reads
// take.
constexpr int kBusyPolls = 10;
constexpr int kGlobCommand = 1, kGlobStatus = 33;
constexpr std::uint32_t kRdmaCommand = 14, kRdmaStatus = 25;

// Clause-45 frames: operation, port, device, turnaround and the 16-bit
// address, data or 0xffff.  False (nothing sent) when a value does not fit
// its field.
namespace fld = klv3::fields;
bool frame(const char *fn, std::uint32_t base, int port, int device, const fld::Field &f, int value,
           std::uint32_t &out) {
    // Packed into a copy, so that out keeps its value when a field is refused.
    std::uint32_t w = base;
    if (!fld::pack(fn, w, {{fld::kMdioPort, port}, {fld::kMdioDevice, device}, {f, value}}))
        return false;
    out = w;
    return true;
}
// Bits 28-29 hold the Clause 45 operation: 0 address, 1 write, 3 read, 2 read with the address
// incremented afterwards. Bits 16-17 are the turnaround, 2 where the host drives the data and 3
// for reads.
constexpr std::uint32_t kAddressOp = 0x00020000u, kWriteOp = 0x10020000u, kReadOp = 0x3003ffffu,
                        kReadIncOp = 0x2003ffffu;
constexpr int kNoValue = 0xffff;

// Indexes the system table directly, so callers test the path with path_ok first.
bool gen3(int path) {
    return Klv3Sys[path].features.generation == KelvaneGen3;
}

// Runs one() for the given card, or for the cards 0..n-1 when card is -1. A failing card does not
// end the walk, and the answer is the result of the last one. Other negative cards go to one()
// unchanged, where leaf_of judges them.
template <typename F> int each_card(const char *fn, int path, int card, F one) {
    if (card != -1) return one(card);
    const int n = std::min(Klv3Sys[path].num_cards, KLV3_MAX_CARDS);
    if (n < 1) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -1;
    }
    int rc = 0;
    for (int k = 0; k < n; ++k) rc = one(k);
    return rc;
}

// Polls the status until busy falls: true when it did; *rc the last read's
// result, *status its word.
bool busy_wait(int path, int card, int *rc, std::uint32_t *status) {
    // The busy bit alone ends the loop. The read's own result is handed back in *rc for the caller
    // to judge.
    for (int i = 0; i < kBusyPolls; ++i) {
        *rc = klv3_mdio_read_reg(path, card, status);
        if (!(*status & kBusy)) return true;
    }
    std::printf("Timeout waiting for MDIO Busy to fall\n");
    std::fflush(stdout);
    return false;
}

} // namespace

// Stores the choice in the record of the card's leaf and sends nothing to the card. It takes
// effect with the next command word that klv3_mdio_write_reg sends to a Kelvane3 card.
int klv3_mdio_set_connection(int path, int card, int connection) {
    static constexpr const char *fn = "klv3_mdio_set_connection";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    return each_card(fn, path, card, [&](int k) {
        const int leaf = klv3::leaf_of(fn, path, k);
        if (leaf < 0) return leaf;
        Klv3Sys[leaf].mdio_flags = connection;
        return 0;
    });
}

// Starts one MDIO transaction and returns without waiting for it. A caller that sends several has
// to see busy fall in between, as klv3_mdio_write and klv3_mdio_read do with busy_wait.
int klv3_mdio_write_reg(int path, int card, std::uint32_t word) {
    static constexpr const char *fn = "klv3_mdio_write_reg";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    return each_card(fn, path, card, [&](int k) {
        const int leaf = klv3::leaf_of(fn, path, k);
        if (leaf < 0) return leaf;
        if (gen3(path)) {
            // The auxiliary connector is chosen by bit 31 of every word.
            // The command word is the caller's whole word.
            const klv3::card::Word w =
                klv3::card::MdioWholeWords::place(klv3::fields::kMdioCommandWord, word);
            // With connection 1 the read command 0x3003ffff goes out as 0xb003ffff. For other
            // connections the word is sent as the caller gave it, bit 31 included.
            return klv3::card::write_glob_word(
                path, k, kGlobCommand,
                Klv3Sys[leaf].mdio_flags == 1 ? klv3::card::set_in(w, klv3::fields::kMdioBusy, 1)
                                              : w);
        }
        // The master acts on the rising edge of bit 31.
        const klv3::card::Word w =
            klv3::card::MdioWholeWords::place(klv3::fields::kMdioCommandWord, word);
        // The previous command left bit 31 high, so writing the set word alone would make no edge
        // and start nothing. The clear word carries the same command with the bit low and has to
        // go first.
        const klv3::card::Word clear = klv3::card::set_in(w, klv3::fields::kMdioBusy, 0),
                               set = klv3::card::set_in(w, klv3::fields::kMdioBusy, 1);
        klv3_write_rdma_reg(path, k, kRdmaCommand, 1, &clear);
        return klv3_write_rdma_reg(path, k, kRdmaCommand, 1, &set);
    });
}

// The card goes straight to the register read, without each_card, since one status word can answer
// for one card.
int klv3_mdio_read_reg(int path, int card, std::uint32_t *status) {
    if (!path_ok(path)) {
        set_error("klv3_mdio_read_reg: invalid path %d", path);
        return -2;
    }
    if (gen3(path)) return klv3_read_glob_reg(path, card, kGlobStatus, 1, status);
    return klv3_read_rdma_reg(path, card, kRdmaStatus, 1, status);
}

// A register write takes two transactions: an address frame that selects the register in the
// device, then a data frame. Both are built before the first is sent, so a value that does not fit
// leaves the bus untouched.
int klv3_mdio_write(int path, int card, int port, int device, int address, int data) {
    static constexpr const char *fn = "klv3_mdio_write";
    std::uint32_t a = 0, w = 0;
    if (!frame(fn, kAddressOp, port, device, fld::kMdioAddr, address, a) ||
        !frame(fn, kWriteOp, port, device, fld::kMdioData, data, w))
        return -1;
    int rc = 0;
    std::uint32_t status = 0;
    // Lets a transaction still running finish before the next command word replaces it. The first
    // two waits do not decide the result; the last one does.
    busy_wait(path, card, &rc, &status);
    klv3_mdio_write_reg(path, card, a);
    busy_wait(path, card, &rc, &status);
    klv3_mdio_write_reg(path, card, w);
    if (!busy_wait(path, card, &rc, &status)) {
        set_error("%s: Timeout waiting for MDIO Busy to fall", fn);
        return -1;
    }
    return rc;
}

// Sends the address frame, then the read frame, and takes the answer from the status word that
// ended the last wait. The data are its low 16 bits, so callers that want the bare register value
// mask the rest.
int klv3_mdio_read(int path, int card, int port, int device, int address, std::uint32_t *data) {
    static constexpr const char *fn = "klv3_mdio_read";
    std::uint32_t a = 0, r = 0;
    if (!frame(fn, kAddressOp, port, device, fld::kMdioAddr, address, a) ||
        !frame(fn, kReadOp, port, device, fld::kMdioData, kNoValue, r))
        return -1;
    int rc = 0;
    std::uint32_t status = 0;
    busy_wait(path, card, &rc, &status);
    klv3_mdio_write_reg(path, card, a);
    busy_wait(path, card, &rc, &status);
    klv3_mdio_write_reg(path, card, r);
    const bool ready = busy_wait(path, card, &rc, &status);
    if (!ready) set_error("%s: Timeout waiting for MDIO Busy to fall", fn);
    std::printf("Received %08x\n", status);
    std::fflush(stdout);
    // Also stored after a time-out, when the word still has bit 31 set and its low half is no
    // valid answer; the return value tells the two apart.
    if (data) *data = status;
    return ready ? rc : -1;
}

// Sends no address frame: the device uses the address it holds and steps it after the read. A
// klv3_mdio_read of the same port and device has to set the start first. Unlike that function it
// prints no received word, which keeps the rows of klv3_mdio_display together.
int klv3_mdio_read_inc(int path, int card, int port, int device, std::uint32_t *data) {
    std::uint32_t r = 0;
    if (!frame("klv3_mdio_read_inc", kReadIncOp, port, device, fld::kMdioData, kNoValue, r))
        return -1;
    int rc = 0;
    std::uint32_t status = 0;
    busy_wait(path, card, &rc, &status);
    klv3_mdio_write_reg(path, card, r);
    const bool ready = busy_wait(path, card, &rc, &status);
    if (data) *data = status;
    return ready ? rc : -1;
}

int klv3_mdio_display_10baser(int path, int card) {
    struct Reg {
        int device, address;
        const char *text;
    };
    static constexpr Reg kRegs[] = {
        {1, 0, "MDIO Register 1.0: PMA/PMD Control 1"},
        {1, 1, "MDIO Register 1.1: PMA/PMD Status 1"},
        {1, 4, "MDIO Register 1.4: PMA/PMD Speed Ability"},
        {1, 5, "MDIO Register 1.5: PMA/PMD Devices in Package"},
        {1, 6, "MDIO Register 1.6: PMA/PMD Devices in Package"},
        {1, 7, "MDIO Register 1.7: 10G PMA/PMD Control 2"},
        {1, 8, "MDIO Register 1.8: 10G PMA/PMD Status 2"},
        {1, 9, "MDIO Register 1.9: 10G PMD Transmit Disable"},
        {1, 10, "MDIO Register 1.10: 10G PMD Signal Receive OK"},
        {1, 65535, "MDIO Register 1.65535: Core Version Info"},
        {3, 0, "MDIO Register 3.0: PCS Control 1"},
        {3, 1, "MDIO Register 3.1: PCS Status 1"},
        {3, 4, "MDIO Register 3.4: PCS Speed Ability"},
        {3, 5, "MDIO Registers 3.5: PCS Devices in Package"},
        {3, 6, "MDIO Registers 3.6: PCS Devices in Package"},
        {3, 7, "MDIO Register 3.7: 10G PCS Control 2"},
        {3, 8, "MDIO Register 3.8: 10G PCS Status 2"},
        {3, 32, "MDIO Register 3.32: 10GBASE-R Status 1"},
        {3, 33, "MDIO Register 3.33: 10GBASE-R Status 2"},
        {3, 34, "MDIO Register 3.34: 10GBASE-R Test Pattern Seed A0"},
        {3, 35, "MDIO Register 3.35: 10GBASE-R Test Pattern Seed A1"},
        {3, 36, "MDIO Register 3.36: 10GBASE-R Test Pattern Seed A2"},
        {3, 37, "MDIO Register 3.37: 10GBASE-R Test Pattern Seed A3"},
        {3, 38, "MDIO Register 3.38: 10GBASE-R Test Pattern Seed B0"},
        {3, 39, "MDIO Register 3.39: 10GBASE-R Test Pattern Seed B1"},
        {3, 40, "MDIO Register 3.40: 10GBASE-R Test Pattern Seed B2"},
        {3, 41, "MDIO Register 3.41: 10GBASE-R Test Pattern Seed B3"},
        {3, 42, "MDIO Register 3.42: 10GBASE-R Test Pattern Control"},
        {3, 43, "MDIO Register 3.43: 10GBASE-R Test Pattern Error Counter\t"},
    };
    for (const Reg &r : kRegs) {
        // Zeroed for each register because klv3_mdio_read leaves it alone when a frame is refused;
        // the previous register's value would be printed otherwise.
        std::uint32_t v = 0;
        klv3_mdio_read(path, card, 0, r.device, r.address, &v);
        std::printf("%s = %08X\n", r.text, v);
    }
    std::fflush(stdout);
    return 0;
}

// More than a dump: after listing devices 1 and 3 it writes registers 1.C017 and 1.C01F on ports 0
// and 1, then reads 1.C017 back. Running it therefore changes the state of the PHY.
int klv3_mdio_display(int path, int card) {
    std::uint32_t v = 0;
    for (int a = 0; a <= 15; ++a) {
        klv3_mdio_read(path, card, 0, 1, a, &v);
        std::printf("Addr=1.%04X Data=%08X\n", a, v);
    }
    // Leaves the device at address 16, from which the incrementing reads below go on. No other
    // address frame for this device may come between them.
    klv3_mdio_read(path, card, 0, 1, 16, &v);
    unsigned label = 0x8000;
    for (int i = 0; i < 262; ++i) {
        if (i % 8 == 0) std::printf("A:%04X", label);
        klv3_mdio_read_inc(path, card, 0, 1, &v);
        std::printf(" %08X", v);
        ++label;
        if (i % 8 == 7) std::printf("\n");
    }
    // 262 words make 32 full rows of eight and a last row of six, which the loop leaves without a
    // line feed.
    std::printf("\n");
    for (int a = 0; a <= 42; ++a) {
        klv3_mdio_read(path, card, 0, 3, a, &v);
        std::printf("Addr=3.%04X Data=%08X\n", a, v);
    }
    std::uint32_t c017 = 0, c01f = 0;
    klv3_mdio_read(path, card, 1, 1, 0xC017, &c017);
    klv3_mdio_read(path, card, 1, 1, 0xC01F, &c01f);
    std::printf("Reading 1.C017=%04X\n", c017);
    std::printf("Reading 1.C01F=%04X\n", c01f);
    std::printf("Writing 0xB0 to 1.C017");
    for (int port = 0; port <= 1; ++port) klv3_mdio_write(path, card, port, 1, 0xC017, 0xfeb0);
    for (int port = 0; port <= 1; ++port) klv3_mdio_write(path, card, port, 1, 0xC01F, 0x0428);
    std::uint32_t p0 = 0, p1 = 0;
    klv3_mdio_read(path, card, 0, 1, 0xC017, &p0);
    klv3_mdio_read(path, card, 1, 1, 0xC017, &p1);
    std::printf("Reading port 0: 1.C017=%04X\n", p0);
    std::printf("Reading port 1: 1.C017=%04X\n", p1);
    std::fflush(stdout);
    return 0;
}
