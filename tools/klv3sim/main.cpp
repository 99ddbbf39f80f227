// klv3sim: stands in for the front-end modules of Kelvane3-family cards on
// loopback, answering the board transaction protocol from memory, logging
// every byte and injecting faults on request.  A line-based control port
// (see `help` there) defines the cards and inspects them; the line
// "klv3sim ready control=<port>" on the standard output says it is ready.

#include "preset.h"
#include "simulator.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace {

void usage() {
    std::fputs(
        "usage: klv3sim [--control-address A] [--control-port N]\n"
        "               [--card NAME:gen1|gen2[:ADDR[:PORT1[:PORT2]]]]...\n"
        "               [--preset kelvane3|kelvane4|mini [--base A] [--cards N] [--rate R]]\n",
        stderr);
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0, pos;
    while ((pos = s.find(sep, start)) != std::string::npos) {
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

} // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string control_address = "127.0.0.1";
    std::vector<std::string> option_words;
    int control_port = 0;
    std::vector<std::string> cards;
    // "preset NAME key=value..." as the control command takes it.
    std::vector<std::string> preset;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--control-address" || a == "--control-port" || a == "--card") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--control-address")
                control_address = v;
            else if (a == "--control-port")
                control_port = std::atoi(v.c_str());
            else
                cards.push_back(v);
        } else if (a == "--preset" && i + 1 < argc && preset.empty()) {
            preset = {"preset", argv[++i]};
        } else if ((a == "--base" || a == "--cards" || a == "--rate") && i + 1 < argc) {
            option_words.push_back(a.substr(2) + "=" + argv[++i]);
        } else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }
    try {
        klv3sim::Simulator sim(control_address, control_port);
        for (const auto &spec : cards) {
            auto f = split(spec, ':');
            if (f.size() < 2 || f.size() > 5 || (f[1] != "gen1" && f[1] != "gen2")) {
                std::fprintf(stderr, "klv3sim: bad card %s\n", spec.c_str());
                return 2;
            }
            std::string err = sim.define_card(
                f[0], f[1] == "gen1" ? klv3sim::Persona::Gen1 : klv3sim::Persona::Gen2,
                f.size() > 2 && !f[2].empty() ? f[2] : "127.0.0.1",
                f.size() > 3 ? std::atoi(f[3].c_str()) : 0,
                f.size() > 4 ? std::atoi(f[4].c_str()) : 0, 0);
            if (!err.empty()) {
                std::fprintf(stderr, "klv3sim: card %s: %s\n", f[0].c_str(), err.c_str());
                return 1;
            }
            std::printf("%s\n", sim.describe(*sim.find(f[0])).c_str());
        }
        if (!preset.empty() || !option_words.empty()) {
            if (preset.empty()) {
                usage();
                return 2;
            }
            preset.insert(preset.end(), option_words.begin(), option_words.end());
            const std::string r = klv3sim::preset_command(sim, preset);
            if (r.rfind("* ", 0) != 0) {
                std::fprintf(stderr, "klv3sim: %s", r.substr(2).c_str());
                return 2;
            }
            // The reply's lines without their class; the config line as
            // the operator types it.
            std::istringstream lines(r);
            for (std::string line; std::getline(lines, line);) {
                line = line.substr(2);
                if (line.rfind("config ", 0) == 0)
                    std::printf("type in ko.server: %s\n", line.substr(7).c_str());
                else
                    std::printf("%s\n", line.c_str());
            }
        }
        std::printf("klv3sim ready control=%d\n", sim.control_port());
        std::fflush(stdout);
        sim.run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "klv3sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
