// klv3sim: stands in for the front-end modules of Kelvane3-family cards on
// loopback, answering the board transaction protocol from memory, logging
// every byte and injecting faults on request.  A line-based control port
// (see `help` there) defines the cards and inspects them; the line
// "klv3sim ready control=<port>" on the standard output says it is ready.

#include "preset.h"
#include "simulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kUsage =
    "usage: klv3sim [--control-address A] [--control-port N]\n"
    "               [--card NAME:gen1|gen2[:ADDR[:PORT1[:PORT2]]]]...\n"
    "               [--preset kelvane3|kelvane4|mini [--base A] [--cards N] [--rate R]]\n"
    "               [-h | --help]\n";

// What -h and --help print: the usage and what each option takes.
void help() {
    std::fputs(kUsage, stdout);
    std::fputs("\n"
               "  --control-address A   address of the control port (default 127.0.0.1)\n"
               "  --control-port N      its TCP port, 0 to 65535 (default 0: any free port)\n"
               "  --card NAME:GEN...    one card of generation gen1 or gen2 at ADDR (default\n"
               "                        127.0.0.1) and its ports (default any free ones)\n"
               "  --preset P            a ready system: kelvane3, kelvane4 or mini; it prints\n"
               "                        the kelvane3 config line that opens it\n"
               "  --base A              the preset's first card address (default 127.0.0.100)\n"
               "  --cards N             the preset's number of cards, 1 to 16\n"
               "  --rate R              events per second per channel while a run counts,\n"
               "                        0 to 100000 (default 2000)\n"
               "  -h, --help            print this help\n",
               stdout);
}

// A refused command line: the reason, naming the option and its form,
// then the usage; the status 2.
int refuse(const std::string &why) {
    // Handing back the status lets main end with "return refuse(...)". Failures in setting up or
    // running the simulator end with status 1 instead.
    std::fprintf(stderr, "klv3sim: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// The form of each option that takes a value, for the refusals.
std::string form_of(const std::string &option) {
    if (option == "--control-address") return "--control-address A, an IPv4 address";
    if (option == "--control-port") return "--control-port N, N from 0 to 65535";
    if (option == "--card") return "--card NAME:gen1|gen2[:ADDR[:PORT1[:PORT2]]]";
    if (option == "--preset") return "--preset kelvane3|kelvane4|mini";
    if (option == "--base") return "--base A, an IPv4 address such as 127.0.0.100";
    if (option == "--cards") return "--cards N, N from 1 to 16";
    if (option == "--rate") return "--rate R, R from 0 to 100000 events per second";
    // An unknown option comes back unchanged; main compares the result with the name to tell known
    // options from unknown ones.
    return option;
}

// errno is cleared first because strtol sets it on overflow but does not reset it on success. The
// port is written only once the whole text has passed, so a refusal leaves the caller's value
// alone.
bool port_number(const std::string &s, int &port) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v < 0 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

// Empty fields are kept, so n separators give n + 1 fields: "a:gen1::5000" yields "a", "gen1", ""
// and "5000", and main can default the address while still taking the port.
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
    // Writing to a connection that the peer has closed then fails with an error instead of ending
    // the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string control_address = "127.0.0.1";
    // The preset's shaping options wait here until the loop is over, because --base, --cards and
    // --rate may stand before --preset on the command line.
    std::vector<std::string> option_words;
    int control_port = 0;
    std::vector<std::string> cards;
    // "preset NAME key=value..." as the control command takes it.
    std::vector<std::string> preset;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            help();
            return 0;
        }
        const bool takes_value = a == "--control-address" || a == "--control-port" ||
                                 a == "--card" || a == "--preset" || a == "--base" ||
                                 a == "--cards" || a == "--rate";
        if (!takes_value) {
            // "--rate=5": the value goes after a blank.
            const std::string name = a.substr(0, a.find('='));
            // Without an '=' find gives npos and name equals the whole word, so the hint is
            // skipped. For "--rate=5" the name is "--rate", which form_of knows, and the hint is
            // given; "--foo=5" falls through to the plain refusal.
            if (name != a && form_of(name) != name)
                return refuse("unknown option '" + a +
                              "': the value follows a blank: " + form_of(name));
            return refuse("unknown option '" + a + "'");
        }
        if (i + 1 >= argc) return refuse(a + " needs a value: " + form_of(a));
        // The next word is taken as the value even if it looks like an option itself.
        const std::string v = argv[++i];
        if (a == "--control-address") {
            control_address = v;
        } else if (a == "--control-port") {
            if (!port_number(v, control_port))
                return refuse("bad value '" + v + "' for " + a + ": " + form_of(a));
        } else if (a == "--card") {
            cards.push_back(v);
        } else if (a == "--preset") {
            if (!preset.empty()) return refuse("--preset given twice: one system per simulator");
            preset = {"preset", v};
        } else {
            // Drops the two dashes to make a word of the preset command: "--rate 500" becomes
            // "rate=500".
            option_words.push_back(a.substr(2) + "=" + v);
        }
    }
    try {
        klv3sim::Simulator sim(control_address, control_port);
        for (const auto &spec : cards) {
            // The fields are the name, the generation, the address and the two ports; the first
            // two are required.
            auto f = split(spec, ':');
            if (f.size() < 2 || f.size() > 5 || (f[1] != "gen1" && f[1] != "gen2")) {
                return refuse("bad card '" + spec + "': " + form_of("--card"));
            }
            // An address left out or left empty becomes the loopback address, and a port left out
            // is passed as 0 for a free one. An empty result means the card was defined.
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
            if (preset.empty())
                return refuse("--base, --cards and --rate shape a preset: give --preset too");
            // The command line ends up as the same words that the control command takes, for
            // example "preset", "mini", "cards=2", so both ways share one parser and one set of
            // checks.
            preset.insert(preset.end(), option_words.begin(), option_words.end());
            const std::string r = klv3sim::preset_command(sim, preset);
            // rfind with position 0 tests for a prefix; a reply that does not start with "* " is a
            // refusal.
            if (r.rfind("* ", 0) != 0) {
                // The control port's refusal, in the words of the command line.
                const std::string bad = "! bad option ";
                if (r.rfind(bad, 0) == 0) {
                    // Takes the offending word up to the next blank and turns it back into an
                    // option: "! bad option rate=x ..." gives the word "rate=x", then "--rate"
                    // with the value "x", so the message names what the operator typed.
                    const std::string word =
                        r.substr(bad.size(), r.find(' ', bad.size()) - bad.size());
                    const std::string option = "--" + word.substr(0, word.find('='));
                    return refuse("bad value '" + word.substr(word.find('=') + 1) + "' for " +
                                  option + ": " + form_of(option));
                }
                // Cuts the "! " class off the front and keeps the first line only, since the form
                // is added on the same line.
                return refuse(r.substr(2, r.find('\n') - 2) + ": " + form_of("--preset"));
            }
            // The reply's lines without their class; the config line as
            // the operator types it.
            std::istringstream lines(r);
            for (std::string line; std::getline(lines, line);) {
                // The two characters removed are the "* " in front. substr throws on a line
                // shorter than that, which would end the program through the catch below.
                line = line.substr(2);
                if (line.rfind("config ", 0) == 0)
                    std::printf("type in ko.server: %s\n", line.substr(7).c_str());
                else
                    std::printf("%s\n", line.c_str());
            }
        }
        // Printed after the cards and the preset are in place, so a script that waits for this
        // line finds them defined. The number comes from the simulator because a requested port of
        // 0 leaves the choice open.
        std::printf("klv3sim ready control=%d\n", sim.control_port());
        // Output to a pipe or file is buffered, and run() follows at once; without the flush a
        // waiting parent might not see the ready line.
        std::fflush(stdout);
        sim.run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "klv3sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
