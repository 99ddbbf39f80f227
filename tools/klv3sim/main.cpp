// klv3sim: stands in for the front-end modules of Kelvane3-family cards on
// loopback, answering the board transaction protocol from memory, logging
// every byte and injecting faults on request.  A line-based control port
// (see `help` there) defines the cards and inspects them; the line
// "klv3sim ready control=<port>" on the standard output says it is ready.

#include "simulator.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

void usage() {
    std::fputs("usage: klv3sim [--control-address A] [--control-port N]\n"
               "               [--card NAME:gen1|gen2[:ADDR[:PORT1[:PORT2]]]]...\n",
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
    int control_port = 0;
    std::vector<std::string> cards;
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
        std::printf("klv3sim ready control=%d\n", sim.control_port());
        std::fflush(stdout);
        sim.run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "klv3sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
