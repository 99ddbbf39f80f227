/*
 * Sets up a ready-made group of simulated cards from one control command. The chosen table row and
 * the options become a system command that places the cards; each card then gets its board
 * description and its event source. The reply ends with a config line that carries the same
 * address, card count and port, so the host side can be set to match.
 */
#include "preset.h"

#include "card.h"
#include "dma_status.h"
#include "numbers.h"
#include "simulator.h"
#include "system.h"

#include <arpa/inet.h>
#include <sstream>

namespace klv3sim {

namespace {

// The rows are filled by position, so a new field must be added to every row at the same place.
struct Preset {
    const char *name, *what;
    const char *prefix, *gen;
    bool mini;
    int cards;          // by default
    // For example, 0x00031005 holds 3 in bits 16-23.
    std::uint32_t rev;  // revision word (generation in bits 16-23)
    // Used twice: as the slots of the board and as the channel count of the event source.
    int slots;          // channels of a card
    std::uint32_t w[3]; // feature words W0..W2
    RunSource::Kind source;
    // Starts with a space when not empty, as it is appended straight after the closing quote of
    // baseMAC.
    const char *config_extra; // keywords the config line needs
};

// W0 0x1000: INL correction.  Kelvane3: output format 0 (32-bit
// histogram addresses).  Kelvane4: output format 1 (64-bit events, farm
// mode) with end-of-frame acknowledge.  Mini: histogram frames pushed over
// its result streams.
const Preset kPresets[] = {
    {"kelvane3",
     "Kelvane3 (generation 1) with 32-bit UDP histogramming",
     "k",
     "gen1",
     false,
     1,
     0x00001005,
     4,
     {0x00001000, 0, 0},
     RunSource::Kind::Udp,
     ""},
    {"kelvane4",
     "Kelvane4 in farm mode (64-bit events)",
     "f",
     "gen2",
     false,
     2,
     0x00031005,
     4,
     {0x00001000, 0, 0x00005010},
     RunSource::Kind::Farm,
     ""},
    {"mini",
     "Kelvane3 Mini sending histogram frames and scalers",
     "m",
     "gen2",
     true,
     1,
     0x00021005,
     2,
     {0x00001000, 0, 0},
     RunSource::Kind::MiniFrames,
     " send-hist-frames send-scalars"},
};

const char kUsage[] =
    "! usage: preset kelvane3|kelvane4|mini [base=A] [cards=N] [rate=R] [port=P]\n";

} // namespace

std::string preset_command(Simulator &sim, const std::vector<std::string> &w) {
    if (w.size() < 2) return kUsage;
    const Preset *p = nullptr;
    for (const Preset &q : kPresets)
        if (w[1] == q.name) p = &q;
    if (!p) return "! unknown preset " + w[1] + " (presets: kelvane3, kelvane4, mini)\n";
    std::string base = "127.0.0.100";
    std::uint64_t cards = static_cast<std::uint64_t>(p->cards), rate = 2000, port = 30123;
    // The options are all checked before the simulator is touched, so a bad one leaves it
    // unchanged.
    for (std::size_t i = 2; i < w.size(); ++i) {
        const auto eq = w[i].find('=');
        // Without an equals sign the whole word is the key and the value is empty, which the
        // number and address tests refuse. A known key with a bad value thus ends in the same
        // error as an unknown key.
        const std::string key = w[i].substr(0, eq);
        const std::string val = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        std::uint64_t v = 0;
        in_addr a{};
        if (key == "base" && ::inet_pton(AF_INET, val.c_str(), &a) == 1)
            base = val;
        else if (key == "cards" && number(val, v) && v >= 1 && v <= 16)
            cards = v;
        else if (key == "rate" && number(val, v) && v <= 100000)
            rate = v;
        else if (key == "port" && number(val, v) && v >= 1 && v + 4 < 65536)
            port = v;
        else
            return "! bad option " + w[i] + " (presets: kelvane3, kelvane4, mini)\n" + kUsage;
    }
    std::vector<std::string> sys = {
        "system", p->prefix, p->gen, base, std::to_string(cards), "port=" + std::to_string(port)};
    if (p->mini) sys.push_back("mini");
    const std::string placed = system_command(sim, sys);
    // Any reply that does not begin with "* " is passed on as the error. The loop below relies on
    // this, as it uses the result of find() without a test.
    if (placed.rfind("* ", 0) != 0) return placed;
    for (std::uint64_t i = 0; i < cards; ++i) {
        // The names must match those the system command gives: the prefix and a count from 0, such
        // as f0 and f1 for kelvane4.
        const std::string name = p->prefix + std::to_string(i);
        SimCard &c = *sim.find(name);
        Board b;
        b.present = true;
        b.revision = p->rev;
        b.slots = p->slots;
        b.w = {p->w[0], p->w[1], p->w[2]};
        c.card->set_board(b);
        // The scaler stream of the card's memory: sixteen frames.
        if (std::string(p->gen) == "gen1")
            dma_status_command(sim, {"dma-status", name, "stream", "4", "0", "0", "0", "0", "16"});
        // Starts from a fresh source so that no setting of an earlier one remains. A rate of 0
        // selects no source at all, while the board is still set.
        c.source = RunSource{};
        c.source.kind = rate ? p->source : RunSource::Kind::None;
        c.source.rate = rate;
        c.source.chans = p->slots;
    }
    std::ostringstream out;
    out << placed << "* preset " << p->name << ": " << cards << " x " << p->what << ", " << p->slots
        << " channels a card, ";
    if (p->source == RunSource::Kind::None || rate == 0)
        out << "no event source\n";
    else
        out << "events of source peaks at " << rate << "/s per channel while a run counts"
            << (p->source == RunSource::Kind::MiniFrames
                    ? ", pushed as one histogram frame when it stops\n"
                    : "\n");
    out << "* config kelvane3 config " << cards << " 1 0 baseIP '" << base << "' basePort " << port
        << " baseMAC '2.0.0.0.16.0'" << p->config_extra << "\n";
    return out.str();
}

} // namespace klv3sim
