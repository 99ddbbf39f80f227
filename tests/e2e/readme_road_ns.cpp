// The README's "Try it without hardware", replayed from README.md itself so
// that the section cannot drift from the programs: its ```sh blocks start
// the board simulator, ko.server and vyld (under Xvfb) with the README's
// own command lines, open the session or run the shell command given; its
// ```ko blocks are typed into that session line by line.  The section is
// run twice, as a user who comes back to it does: the programs stopped as
// it tells (the server with `shutdown`, the simulator with ^C, vyld's
// window closed), the data modules left in /dev/shm with their counts.
// Then "From one preset or system to another" goes to another preset as
// the README tells (the old modules removed), so the second system's road
// runs in the same test.  The README's fixed ports, addresses and module
// names need a private network namespace (lo up, no aliases) and a private
// /dev/shm; the README's scratch folder is this test's own folder.  Each spectrum the session
// writes must hold exactly the events the simulator reports sent in its run, with its lines
// standing out.
//
// KO_README_BUILD=<folder> runs the programs of that build folder (one made
// as scripts/setup makes build/) in place of this build's own, so that the
// road is checked against the programs users run.

#include "ko_test/e2e_helpers.h"
#include "netns.h"
#include "private_shm.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Block {
    std::string kind; // "sh" or "ko"
    std::vector<std::string> lines;
};

// The fenced blocks of the README section with this title, in order.
std::vector<Block> section_blocks(const std::string &title) {
    std::ifstream in(KO_SOURCE_DIR "/README.md");
    std::vector<Block> blocks;
    bool inside = false;
    Block *open = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            inside = line == "## " + title;
            continue;
        }
        if (!inside) continue;
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
            } else {
                blocks.push_back(Block{line.substr(3), {}});
                open = &blocks.back();
            }
        } else if (open && !line.empty()) {
            open->lines.push_back(line);
        }
    }
    return blocks;
}

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The value after `key` in the output (up to the end of its line).
std::string after(const std::string &output, const std::string &key) {
    const auto at = output.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return output.substr(from, output.find('\n', from) - from);
}

// The events of the last run of every card, from the simulator's lines
// "<card>: run stopped after <t> s: <n> events sent (...)"; nullopt until
// each of its `cards` has reported one.
std::optional<long> events_sent(const std::string &output, std::size_t cards) {
    std::map<std::string, long> last;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(": run stopped after ");
        const auto n = line.find(" s: ");
        if (at == std::string::npos || n == std::string::npos) continue;
        last[line.substr(0, at)] = std::stol(line.substr(n + 4));
    }
    if (last.size() < cards) return std::nullopt;
    long total = 0;
    for (const auto &[card, events] : last) total += events;
    return total;
}

// The number of cards the simulator plays (its lines "card <name> ...").
std::size_t cards_of(const std::string &output) {
    std::istringstream in(output);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind("card ", 0) == 0;
    return n;
}

// Column sums of a text spectrum of lines "bin c0 c1 ...", and the sums of
// each column over bins [from, to).
struct Spectrum {
    std::vector<std::vector<long>> columns;
    long total() const {
        long t = 0;
        for (const auto &c : columns)
            for (long v : c) t += v;
        return t;
    }
    long sum(std::size_t col, std::size_t from, std::size_t to) const {
        long t = 0;
        for (std::size_t b = from; b < to && b < columns[col].size(); ++b) t += columns[col][b];
        return t;
    }
};

Spectrum read_spectrum(const std::filesystem::path &p) {
    Spectrum s;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = words(line);
        if (w.size() < 2) continue;
        s.columns.resize(w.size() - 1);
        for (std::size_t c = 1; c < w.size(); ++c) s.columns[c - 1].push_back(std::stol(w[c]));
    }
    return s;
}

class ReadmeRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char *b = std::getenv("KO_README_BUILD")) given_build = b;
        // Asked to check a given build, the test fails where it cannot run.
        std::string why = ko_test::enter_private_netns();
        if (why.empty()) {
            why = ko_test::enter_private_shm();
            private_shm = why.empty();
        }
        if (!why.empty()) {
            if (!given_build.empty()) FAIL() << "needs private namespaces (root): " << why;
            GTEST_SKIP() << "needs private namespaces (unshare -n -m as root): " << why;
        }
        ::unsetenv("KLV3READOUT");
        std::filesystem::create_directory(checkout);
        // ^C ends the simulator as at a terminal, also where this test was
        // started with SIGINT ignored (as a shell starts a background job),
        // which its children would inherit.
        std::signal(SIGINT, SIG_DFL);
    }
    void TearDown() override {
        session.reset();
        programs.clear();
        x.reset();
        if (private_shm)
            for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
                std::filesystem::remove(e.path());
    }

    // Starts the program of a README line "build/<program> <args>".
    ko_test::ChildProcess &start(const std::string &line) {
        std::vector<std::string> argv = words(line);
        const std::string prog = argv.at(0);
        ko_test::ProcessOptions o = ko_test::in_folder(checkout);
        if (prog == "build/tools/klv3sim/klv3sim") {
            argv[0] = KLV3SIM_PATH;
        } else if (prog == "build/ko.server") {
            argv[0] = KO_SERVER_PATH;
            // vyld under Xvfb on a loaded machine can take longer than the
            // client's 5 s to begin its reply (opening a display).
            o.env.push_back("KO_CLIENT_TIMEOUT=60");
        } else if (prog == "build/vyld") {
            argv[0] = VYLD_PATH;
            if (!x) x = std::make_unique<xkit::Xvfb>();
            o = xkit::vyld_options(*x, checkout);
        } else {
            ADD_FAILURE() << "the README starts a program the test does not know: " << line;
        }
        if (!given_build.empty()) {
            argv[0] = given_build + prog.substr(std::string("build").size());
            EXPECT_TRUE(std::filesystem::is_regular_file(argv[0])) << argv[0];
        }
        programs.push_back(std::make_unique<ko_test::ChildProcess>(argv, o));
        return *programs.back();
    }

    // Ends a program as its user would (a signal, or a command that ends
    // it) and forgets it: it has to be gone within 20 s.
    void ended(ko_test::ChildProcess *p) {
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->wait().has_value()) << "still running: " << p->output();
        std::erase_if(programs, [p](const auto &q) { return q.get() == p; });
    }

    std::string given_build;
    bool private_shm = false;
    ko_test::TempDir dir;
    // Where the programs run (the top of the repository in the README),
    // and the README's scratch folder.
    std::filesystem::path checkout = dir / "checkout", scratch = dir / "scratch";
    std::unique_ptr<xkit::Xvfb> x;
    std::vector<std::unique_ptr<ko_test::ChildProcess>> programs;
    ko_test::ChildProcess *sim = nullptr;
    ko_test::ChildProcess *server = nullptr;
    std::unique_ptr<ko_test::TcpClient> session;
    std::string config_line; // as the running simulator prints it

    void run_section(const std::string &title, int &spectra, int &simulators);
    std::string in_own_folder(std::string line) const;
    void stop_simulator();
};

// The README's scratch folder.
constexpr std::string_view kScratch = "/tmp/klv3-road";

// A README line with its scratch folder made this test's own.
std::string ReadmeRoad::in_own_folder(std::string line) const {
    for (auto at = line.find(kScratch); at != std::string::npos; at = line.find(kScratch, at))
        line.replace(at, kScratch.size(), scratch.string());
    return line;
}

// Runs the blocks of one README section; counts the spectra read and the
// simulators started.
void ReadmeRoad::run_section(const std::string &title, int &spectra, int &simulators) {
    const std::vector<Block> blocks = section_blocks(title);
    ASSERT_GE(blocks.size(), 2u) << "no section \"" << title << "\" in README.md";
    for (const Block &b : blocks) {
        ASSERT_TRUE(b.kind == "sh" || b.kind == "ko") << "a block of kind '" << b.kind << "'";
        for (const std::string &written : b.lines) {
            const std::string line = in_own_folder(written);
            SCOPED_TRACE(line);
            if (b.kind == "sh" && line.rfind("telnet localhost ", 0) == 0) {
                session = std::make_unique<ko_test::TcpClient>(std::stoi(words(line).at(2)));
                session->read_until(); // the first prompt
                continue;
            }
            if (b.kind == "sh" && line.rfind("build/", 0) != 0) {
                // A shell command, run as the README gives it.
                ko_test::ChildProcess sh({"/bin/sh", "-c", line}, ko_test::in_folder(checkout));
                EXPECT_EQ(sh.wait(), 0) << sh.output();
                continue;
            }
            if (b.kind == "sh") {
                if (line.find("klv3sim") != std::string::npos && sim) {
                    // Another preset: the README has the running one
                    // stopped with ^C in its terminal.
                    ASSERT_NO_FATAL_FAILURE(stop_simulator());
                }
                ko_test::ChildProcess &p = start(line);
                if (line.find("klv3sim") != std::string::npos) {
                    sim = &p;
                    ++simulators;
                    ASSERT_TRUE(p.wait_for_output("klv3sim ready")) << p.output();
                    config_line = after(p.output(), "type in ko.server: ");
                } else if (line.find("ko.server") != std::string::npos) {
                    server = &p;
                } else if (line.find("vyld") != std::string::npos) {
                    // Ready once it serves its port (the README's "-port": 1970).
                    ko_test::TcpClient ready(1970, 30s);
                }
                continue;
            }
            ASSERT_TRUE(session) << "a ko line before the session is open";
            if (line == "shutdown") {
                // Ends the server, and with it the session.
                session->send_line(line);
                EXPECT_TRUE(session->wait_closed(20s));
                session.reset();
                ASSERT_NO_FATAL_FAILURE(ended(server));
                server = nullptr;
                continue;
            }
            if (line.rfind("kelvane3 config ", 0) == 0) {
                EXPECT_EQ(line, config_line) << "the README's config line is not the simulator's";
            }
            const std::string reply = session->command(line, 60s);
            ASSERT_EQ(reply.find("! "), std::string::npos) << reply;
            ASSERT_EQ(reply.rfind("* -"), std::string::npos) << reply;
            if (line.find("to-local-file 'spectrum.txt'") == std::string::npos) continue;

            // The spectrum against what the simulator's cards sent in the run.
            ++spectra;
            ASSERT_TRUE(sim);
            const std::size_t cards = cards_of(sim->output());
            ASSERT_GE(cards, 1u) << sim->output();
            std::optional<long> events;
            for (auto until = std::chrono::steady_clock::now() + 20s;
                 !(events = events_sent(sim->output(), cards)) &&
                 std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(events) << sim->output();
            ASSERT_GT(*events, 1000 * static_cast<long>(cards)) << sim->output();
            // Events still on their way to the histograms: the same read again.
            Spectrum s = read_spectrum(scratch / "spectrum.txt");
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 s.total() < *events && std::chrono::steady_clock::now() < until;) {
                std::this_thread::sleep_for(200ms);
                ASSERT_TRUE(session->command(line, 60s).ends_with("* 0\n"));
                s = read_spectrum(scratch / "spectrum.txt");
            }
            EXPECT_EQ(s.total(), *events) << sim->output();
            // A column per channel of the line's read ("read h x y t dx dy
            // dt ..."): every channel of every card.
            ASSERT_EQ(s.columns.size(), static_cast<std::size_t>(std::stoi(words(line).at(5))))
                << line;
            ASSERT_EQ(s.columns.size() % cards, 0u) << line;
            // Each channel's strongest line (bins 1100-1160) stands far
            // above the background as far up (bins 3000-3060).
            for (std::size_t ch = 0; ch < s.columns.size(); ++ch) {
                EXPECT_EQ(s.columns[ch].size(), 4096u);
                EXPECT_GT(s.sum(ch, 1100, 1160), 5 * s.sum(ch, 3000, 3060) + 100) << ch;
            }
        }
    }
}

// The simulator ended with ^C as in its terminal.
void ReadmeRoad::stop_simulator() {
    ASSERT_TRUE(sim);
    sim->signal(SIGINT);
    ASSERT_NO_FATAL_FAILURE(ended(sim));
    sim = nullptr;
}

TEST_F(ReadmeRoad, TryItWithoutHardwareGivesTheSpectrumOfTheEventsSentEveryTime) {
    int spectra = 0, simulators = 0;
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass) + " of \"Try it without hardware\"");
        ASSERT_NO_FATAL_FAILURE(run_section("Try it without hardware", spectra, simulators));
        // The section ends the server; the simulator and vyld are up, vyld
        // with its windows on the screen.
        EXPECT_FALSE(server) << "the section leaves the server running";
        for (const auto &p : programs) EXPECT_TRUE(p->running()) << p->output();
        ASSERT_TRUE(x);
        {
            xkit::XConnection xc{x->display()};
            EXPECT_FALSE(xc.viewable_toplevels().empty());
        }
        // ^C in the simulator's terminal, vyld's window closed; the data
        // modules stay.
        ASSERT_NO_FATAL_FAILURE(stop_simulator());
        programs.clear();
    }
    EXPECT_EQ(spectra, 2) << "a read into 'spectrum.txt' in each pass";
    ASSERT_NO_FATAL_FAILURE(
        run_section("From one preset or system to another", spectra, simulators));
    EXPECT_EQ(spectra, 4) << "a read into 'spectrum.txt' after each switch";
    EXPECT_EQ(simulators, 4) << "the tour's preset twice, then the two others";
    for (const auto &p : programs) EXPECT_TRUE(p->running()) << p->output();
    // Everything the sessions wrote is in the scratch folder: the checkout,
    // where the programs run, stays as it was.
    for (const auto &e : std::filesystem::directory_iterator(checkout))
        ADD_FAILURE() << "the road left " << e.path() << " in the checkout";
}

} // namespace
