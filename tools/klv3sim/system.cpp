/*
 * Parses one command that places a row of cards and defines them one by one in the simulator. The
 * words are checked before the first card is made, so a malformed command changes nothing. Each
 * card then gets its addresses from the base and its index, joins the simulator, has its Mini
 * streams started if asked, and adds a line to the reply; the first failure ends the command with
 * the cards before it already defined.
 */
#include "system.h"

#include "mini_streams.h"
#include "numbers.h"
#include "simulator.h"
#include "udp_emitter.h"

#include <arpa/inet.h>
#include <cstdio>

namespace klv3sim {

namespace {

const char kUsage[] = "! usage: system PREFIX gen1|gen2 BASE NCARDS [index=K] [port=P] [mini]\n";

// a.b.c.(d + n), the last byte modulo 256, as the library derives addresses.
std::string plus(const unsigned char (&base)[4], unsigned n) {
    char s[INET_ADDRSTRLEN];
    std::snprintf(s, sizeof s, "%u.%u.%u.%u", base[0], base[1], base[2], (base[3] + n) % 256);
    return s;
}

} // namespace

std::string system_command(Simulator &sim, const std::vector<std::string> &w) {
    if (w.size() < 5 || (w[2] != "gen1" && w[2] != "gen2")) return kUsage;
    unsigned char base[4];
    if (::inet_pton(AF_INET, w[3].c_str(), base) != 1) return "! bad base address " + w[3] + "\n";
    std::uint64_t ncards = 0, index = 0, port = 30123;
    bool mini = false;
    if (!number(w[4], ncards) || ncards < 1 || ncards > 16) return kUsage;
    for (std::size_t i = 5; i < w.size(); ++i) {
        const auto eq = w[i].find('=');
        const std::string key = w[i].substr(0, eq);
        if (eq == std::string::npos && key == "mini") {
            mini = true;
            continue;
        }
        std::uint64_t v = 0;
        if (eq == std::string::npos || !number(w[i].substr(eq + 1), v)) return kUsage;
        if (key == "index" && v + ncards <= 63)
            index = v;
        else if (key == "port" && v >= 1 && v + 4 < 65536)
            port = v;
        else
            return kUsage;
    }
    const Persona persona = w[2] == "gen1" ? Persona::Gen1 : Persona::Gen2;
    std::string out;
    for (std::uint64_t i = 0; i < ncards; ++i) {
        const std::string name = w[1] + std::to_string(i);
        // With a last base byte of 0, card index 2 gets byte 3 for control, 72 for the host's 10G
        // side and 73 for its own.
        const unsigned k = static_cast<unsigned>(index + i);
        const std::string err =
            sim.define_card(name, persona, plus(base, k + 1), static_cast<int>(port),
                            static_cast<int>(port + 1), 0);
        if (!err.empty()) return "! " + name + ": " + err + "\n";
        if (mini) {
            // The Mini streams follow the data port (the control port + 1).
            const std::string r =
                mini_command(sim, {"mini", name, "listen", std::to_string(port + 1)});
            // mini_command() marks success with a leading "* "; other text is handed back as it
            // stands.
            if (r.rfind("* ", 0) != 0) return r;
        }
        out += "* " + sim.describe(*sim.find(name)) + " host10g=" + plus(base, 64 + 4 * k) +
               " fem10g=" + plus(base, 65 + 4 * k) + "\n";
    }
    return out;
}

} // namespace klv3sim
