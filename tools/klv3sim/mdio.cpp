/*
 * Simulates the 10G PHY that a card reaches through MDIO command and status registers. A write to
 * the command register is logged and, if it starts a frame, run against the register file; the
 * frame leaves its read data and a busy count behind. Reads of the status register then have their
 * item replaced by that data and the busy bit. The control command switches the model, presets
 * registers and shows the log.
 */
#include "mdio.h"

#include "card.h"
#include "numbers.h"
#include "simulator.h"

#include "klv3/transport/kelvane3_fem_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace klv3sim {

namespace {

constexpr int kGlobCommand = 1, kGlobStatus = 33;
constexpr std::uint32_t kRdmaCommand = 14, kRdmaStatus = 25;
constexpr std::uint32_t kBusy = 0x80000000u;

// The first generation's registers are global ones whose bus address the card works out; the
// others sit at fixed RDMA addresses.
bool is_register(const Card &card, bool command, std::uint32_t space, std::uint32_t address) {
    if (card.persona() == Persona::Gen1)
        return card.register_address(15, 15, command ? kGlobCommand : kGlobStatus) ==
               std::make_pair(space, address);
    return space == KLV4_BUS_RDMA && address == (command ? kRdmaCommand : kRdmaStatus);
}

} // namespace

void MdioPhy::set_on(bool on) {
    on_ = on;
    // Both directions drop the pending busy state and the last data, while the registers and
    // addresses go only on switching off. The log and the busy setting survive, so mdio_command
    // resets the latter itself on "off".
    busy_left_ = 0;
    last_ = 0;
    if (!on) {
        regs_.clear();
        address_.clear();
    }
}

void MdioPhy::on_write(const Card &card, std::uint32_t space, std::uint32_t address,
                       const std::uint8_t *item, int width) {
    if (!on_ || !is_register(card, true, space, address)) return;
    const std::uint32_t word = item_word(item, width);
    // Logged before the start bit is tested, so a word that runs no frame still shows in the log.
    log_.push_back(word);
    // The newer generations' master acts on the write with bit 31 set; a
    // first-generation card's bit 31 chooses the connector.
    if (card.persona() != Persona::Gen1 && !(word & kBusy)) return;
    run(word);
}

void MdioPhy::run(std::uint32_t word) {
    // The fields are op in bits 28-29, port in 23-27, device in 18-22 and value in 0-15. For
    // example 0x90841234 is op 1, port 1, device 1: it writes 0x1234 at the address set before.
    const int op = static_cast<int>(word >> 28 & 3);
    const int port = static_cast<int>(word >> 23 & 0x1f);
    const int device = static_cast<int>(word >> 18 & 0x1f);
    const auto value = static_cast<std::uint16_t>(word & 0xffff);
    // A reference, so that an address frame and the increment below last into the next frame. A
    // port and device not yet addressed start at 0.
    int &at = address_[{port, device}];
    switch (op) {
    case 0: // address
        at = value;
        break;
    case 1: // write
        regs_[{port, device, at}] = value;
        break;
    case 3: // read
        last_ = get(port, device, at);
        break;
    case 2: // read with address increment
        last_ = get(port, device, at);
        at = (at + 1) & 0xffff;
        break;
    }
    busy_left_ = busy_reads_;
}

void MdioPhy::after_read(const Card &card, std::uint32_t space, std::uint32_t address,
                         std::uint8_t *item, int width) {
    if (!on_ || !is_register(card, false, space, address)) return;
    std::uint32_t status = last_;
    // With a count of 2, two reads show busy and the third does not; -1 is not counted down and
    // stays busy. The data bits are present even while busy is shown.
    if (busy_left_ != 0) {
        status |= kBusy;
        if (busy_left_ > 0) --busy_left_;
    }
    std::memcpy(item, &status, static_cast<std::size_t>(std::min(width, 4)));
}

std::string mdio_command(Simulator &sim, const std::vector<std::string> &w) {
    const std::string usage = "! usage: mdio NAME on|off|busy N|never|set PORT DEV ADDR V|"
                              "get PORT DEV ADDR|log|log-clear\n";
    if (w.size() < 3) return usage;
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    MdioPhy &phy = c->card->mdio();
    const std::string &sub = w[2];
    if ((sub == "on" || sub == "off") && w.size() == 3) {
        phy.set_on(sub == "on");
        if (sub == "off") phy.set_busy_reads(0);
        return "* ok\n";
    }
    if (sub == "busy" && w.size() == 4) {
        int n = 0;
        if (w[3] == "never")
            n = -1;
        else if (!number(w[3], n) || n < 0)
            return usage;
        phy.set_busy_reads(n);
        return "* ok\n";
    }
    int port, device, address, v;
    if (sub == "set" && w.size() == 7 && number(w[3], port) && number(w[4], device) &&
        number(w[5], address) && number(w[6], v)) {
        // This works with the model off as well, but switching it off later clears what was set.
        phy.set(port, device, address, static_cast<std::uint16_t>(v));
        return "* ok\n";
    }
    if (sub == "get" && w.size() == 6 && number(w[3], port) && number(w[4], device) &&
        number(w[5], address)) {
        char b[32];
        std::snprintf(b, sizeof b, "* 0x%04x\n", phy.get(port, device, address));
        return b;
    }
    if (sub == "log" && w.size() == 3) {
        std::string out;
        for (std::uint32_t word : phy.log()) {
            char b[32];
            std::snprintf(b, sizeof b, "* 0x%08x\n", word);
            out += b;
        }
        char end[32];
        std::snprintf(end, sizeof end, "* end %zu\n", phy.log().size());
        return out + end;
    }
    if (sub == "log-clear" && w.size() == 3) {
        phy.clear_log();
        return "* ok\n";
    }
    return usage;
}

} // namespace klv3sim
