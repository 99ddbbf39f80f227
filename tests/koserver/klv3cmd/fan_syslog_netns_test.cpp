// The `fan-cont` and `sys-log` subtrees through a real session against
// simulated cards: the controller's mode, set point and terms as words of
// the fan controller, the fan drive per generation, the current
// temperatures, the temperature log of one card of two in a module, the
// Mini's fan speed, and the system monitor logger of a two-card system with
// its refusals.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/eventually.h"
#include "ko_test/module_name.h"
#include "ko_test/tempdir.h"
#include "linked_module.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;
using Lines = std::vector<std::string>;

// Runs fan controller and system log commands in a server that talks to simulated cards, and
// checks both the replies and what reached the cards. Values are planted with `poke` and `regpoke`
// and read back with `peek` and `regpeek`, while transaction counts show that a refused command
// sent nothing. A test calls `open` first, which builds the cards and configures them as path 0;
// calling it again swaps in another generation. These constants are the board revisions passed to
// the simulator, and they decide which fan commands a card accepts.
constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kMini = 0x00021003;
constexpr std::uint32_t kKelvane4 = 0x00031003;

// May be called while the logger is still writing. A last line without its newline makes `getline`
// succeed but set the end-of-file flag, so that line is dropped until it is complete. A file that
// can't be opened gives an empty list.
Lines lines_of(const std::string &p) {
    std::ifstream in(p);
    Lines out;
    for (std::string l; std::getline(in, l);)
        if (!in.eof()) out.push_back(l); // complete lines only
    return out;
}

// Owns the simulator, the server and the client. The server is ended in `TearDown`, before the
// members are destroyed, so the simulator and the temporary folder with the log file outlast it.
class FanAndLogCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS();
        sim = std::make_unique<ko_test::Klv3Sim>();
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
    }
    void TearDown() override {
        // Stops a logger that a failed test may have left running, while the connection still
        // exists. The check on `c` covers a setup that ended before connecting. Stopping with no
        // logger running is harmless: it replies `* 0`.
        if (c) cmd("kelvane3 sys-log stop 0");
        c.reset();
        server.reset();
    }
    // Creates `n` cards named c0, c1 and so on, each at its own loopback address but with the same
    // ports, and configures them as one system.
    void open(const char *persona, std::uint32_t revision, int n = 1) {
        // The old system must go first, because the assertion below expects the new one to get
        // path 0 again.
        if (opened) cmd("klv3-test close 0");
        std::string hosts;
        for (int k = 0; k < n; ++k) {
            const std::string name = "c" + std::to_string(k);
            const std::string addr = "127.0.0." + std::to_string(2 + k);
            sim->card(name, persona, "addr=" + addr + " port1=30123 port2=30124");
            sim->board(name, revision, 4);
            sim->ok("i2c " + name + " on");
            hosts += (k ? "," : "") + addr;
        }
        ASSERT_EQ(cmd("klv3-test config 0 " + std::to_string(n) + " '" + hosts + "' 30123"),
                  "* 0\n");
        // Set after the assertion, so a failed config does not lead to a later close of a path
        // that was never opened.
        opened = true;
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    Words fan(const std::string &card, std::uint32_t addr, int n = 1) {
        return sim->peek(card, "fan", addr, n);
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    ko_test::TempDir tmp;
    bool opened = false;
};

// Follows each setting to the word it ends up in: mode in fan word 0, set point in word 7 and the
// two terms in words 8 and 9. The drive value is checked separately, since Kelvane3 takes it in a
// register and the Mini over I2C.
TEST_F(FanAndLogCommands, ControllerModeSetPointAndFanDrive) {
    open("gen1", kKelvane3);
    const struct {
        const char *keywords;
        // Giving no keyword must result in the same mode as `control`, which is 3.
        std::uint32_t mode;
    } modes[] = {{"", 3}, {"off", 0}, {"loop", 1}, {"one-shot", 2}, {"control", 3}};
    for (const auto &m : modes) {
        // Neither 9 is an expected value, so both words have to be written again in each pass;
        // without this, the 1 in word 1 could be left from the pass before.
        sim->poke("c0", "fan", 0, {9, 9});
        EXPECT_EQ(cmd(std::string("kelvane3 fan-cont trigger-log 0 0 ") + m.keywords), "* 0\n");
        EXPECT_EQ(fan("c0", 0, 2), (Words{m.mode, 1})) << m.keywords;
    }
    const auto before = sim->transactions("c0");
    EXPECT_EQ(cmd("kelvane3 fan-cont trigger-log 0 0 off loop"),
              "! Please specify at most one mode\n* -1\n");
    // An unchanged transaction count shows that the conflicting modes were rejected before
    // anything was sent to the card.
    EXPECT_EQ(sim->transactions("c0"), before);

    // The Kelvane3 fan input: the mode stays written when it is refused.
    sim->poke("c0", "fan", 0, {9, 9});
    EXPECT_EQ(cmd("kelvane3 fan-cont trigger-log 0 0 loop fan 4001"),
              "! ERROR: fan speed should be in range 0..4000, not 4001\n* -1\n");
    EXPECT_EQ(fan("c0", 0, 2), (Words{1, 1}));
    EXPECT_EQ(cmd("kelvane3 fan-cont trigger-log 0 0 fan 100"), "* 0\n");
    // The drive is inverted within its range of 4000: speed 100 is stored as 4000 - 100 = 3900.
    EXPECT_EQ(sim->regpeek("c0", 15, 15, 31)[0], 3900u);

    EXPECT_EQ(cmd("kelvane3 fan-cont set-point 0 0 35"), "* 0\n");
    // The set point is held in half degrees, so 35 becomes 70.
    EXPECT_EQ(fan("c0", 7)[0], 70u);
    EXPECT_EQ(cmd("kelvane3 fan-cont set-controler 0 0 5 6"), "* 0\n");
    EXPECT_EQ(fan("c0", 8, 2), (Words{5, 6}));
    // The terms take every int that is not negative: a negative one is
    // refused, naming the term, and nothing reaches the card.
    EXPECT_EQ(cmd("kelvane3 fan-cont set-controler 0 0 2147483647 0"), "* 0\n");
    EXPECT_EQ(fan("c0", 8, 2), (Words{2147483647u, 0}));
    const struct {
        const char *args;
        const char *reply;
    } refused[] = {
        {"-1 6", "! ERROR: P term should be in range 0..2147483647, not -1\n* -1\n"},
        {"5 -2147483648",
         "! ERROR: I term should be in range 0..2147483647, not -2147483648\n* -1\n"},
    };
    for (const auto &r : refused) {
        const auto txn = sim->transactions("c0");
        EXPECT_EQ(cmd(std::string("kelvane3 fan-cont set-controler 0 0 ") + r.args), r.reply);
        EXPECT_EQ(sim->transactions("c0"), txn) << r.args;
    }
    // Still the values of the last accepted command, so neither refused pair was written, not even
    // the valid term 5 or 6 next to the negative one.
    EXPECT_EQ(fan("c0", 8, 2), (Words{2147483647u, 0}));
    EXPECT_EQ(cmd("kelvane3 fan-cont set-point 0 1 35"),
              "! ERROR writing set point: klv3_write_fan_cont: illegal card specified (1)\n* -3\n");

    // The Mini's fan speed over I2C.
    open("gen2", kMini);
    // Empties the I2C log after configuration, so the comparison below sees just the traffic of
    // the two fan commands.
    sim->ok("i2c-log-clear c0");
    EXPECT_EQ(cmd("kelvane3 fan-cont trigger-log 0 0 fan 256"),
              "! ERROR: fan speed should be in range 0..255 for KELVANE3Mini, not 256\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 fan-cont trigger-log 0 0 fan 200"), "* 0\n");
    // The speed is inverted in 8 bits: 255 - 200 = 55, which is hex 37. A single entry also shows
    // that the refused 256 caused no transfer.
    EXPECT_EQ(sim->ok("i2c-log c0"), "* i2c 3 0x2c 00 37\n* end\n");
}

TEST_F(FanAndLogCommands, CurrentTemperaturesAndTheLogOfOneCard) {
    open("gen2", kMini, 2);
    // Four temperatures followed by the maximum, in half degrees: 61 reads as 30.5 and 70 as 35.
    sim->poke("c0", "fan", 2, {60, 61, 62, 63, 70});
    sim->poke("c1", "fan", 2, {50, 51, 52, 53, 91});
    // The status is the larger of the two maxima cut to an integer, 45.5 becoming 45.
    EXPECT_EQ(cmd("kelvane3 fan-cont read-temp 0 -1"),
              "# Card=0\t30\t30.5\t31\t31.5 max=35\n# Card=1\t25\t25.5\t26\t26.5 max=45.5\n* 45\n");
    EXPECT_EQ(cmd("kelvane3 fan-cont read-temp 0 2"),
              "! ERROR: card 2 is out of range 0..1\n* -1\n");

    // Card 1's log: triples (a, b, c) of 16-bit values in host order.
    Words log(15000);
    for (std::uint32_t k = 0; k < 10000; ++k) {
        const std::uint32_t v[3] = {400 + k % 100, 500, k};
        for (int j = 0; j < 3; ++j) {
            const std::uint32_t i = 3 * k + static_cast<std::uint32_t>(j);
            // An even index goes into the low half and an odd one into the high half. For k = 1, j
            // = 0 the index is 3, so 401 lands in the upper half of word 1.
            log[i / 2] |= (v[j] & 0xffff) << (16 * (i % 2));
        }
    }
    sim->poke("c1", "fan", 11, log);
    // Word 10 holds the current position, which the reply prints; the log itself begins at word
    // 11.
    sim->poke("c1", "fan", 10, {1234});
    ko_test::ModuleName m;
    EXPECT_EQ(cmd("kelvane3 fan-cont read-log 0 1 " + m.q()),
              "# Card=1\n# Current data point=1234\n* 0\n");
    const klv3cmd_test::Linked mod(m.name);
    ASSERT_NE(mod.head, nullptr);
    const auto &h = *static_cast<const mod_header *>(mod.mod);
    ASSERT_EQ(h.num_x, 10000);
    // Three rows for each of the two cards: rows 0 to 2 belong to card 0 and rows 3 to 5 to card
    // 1.
    ASSERT_EQ(h.num_y, 6);
    auto at = [&](int row, int k) { return *static_cast<float *>(vy_get_ptr(mod.mod, k, row, 0)); };
    // The first point, one within, and the last, so an offset or a log cut short shows up.
    for (int k : {0, 7, 9999}) {
        // The command asked for card 1 alone, so the rows of card 0 stay zero.
        for (int row = 0; row < 3; ++row) EXPECT_EQ(at(row, k), 0.0f) << row;
        // The first two values of a triple are scaled by 0.05 and the third is stored as it is. At
        // k = 7 that gives 407 * 0.05 = 20.35, then 500 * 0.05 = 25, then 7.
        EXPECT_FLOAT_EQ(at(3, k), (400 + k % 100) * 0.05f);
        EXPECT_FLOAT_EQ(at(4, k), 25.0f);
        EXPECT_EQ(at(5, k), static_cast<float>(k & 0xffff));
    }
}

// Direct speed control is refused on a Kelvane4 for both setting and reading. On the Mini it goes
// through a register and not over I2C as `trigger-log` does.
TEST_F(FanAndLogCommands, MiniFanSpeed) {
    open("gen2", kKelvane4);
    EXPECT_EQ(cmd("kelvane3 fan-cont set-speed 0 0 255"),
              "! ERROR: Direct fan spped control only available Kelvane3 mini\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 fan-cont get-speed 0 0"),
              "! ERROR: Direct fan spped control only available Kelvane3 mini\n* -1\n");
    open("gen2", kMini);
    // With all 16 low bits set beforehand, the 0 expected after speed 255 can't be a value that
    // was there already.
    sim->regpoke("c0", 30, 15, 1, {0xffff});
    EXPECT_EQ(cmd("kelvane3 fan-cont set-speed 0 0 255"), "* 0\n");
    EXPECT_EQ(sim->regpeek("c0", 30, 15, 1)[0], 0u);
    EXPECT_EQ(cmd("kelvane3 fan-cont get-speed 0 0"), "* 255\n");
    EXPECT_EQ(cmd("kelvane3 fan-cont set-speed 0 0 100"), "* 0\n");
    // The inverted speed sits four bits up: (255 - 100) << 4 = 2480. Reading undoes both steps and
    // returns 100.
    EXPECT_EQ(sim->regpeek("c0", 30, 15, 1)[0], 155u << 4);
    EXPECT_EQ(cmd("kelvane3 fan-cont get-speed 0 0"), "* 100\n");
}

// Takes one logger through its life in order: start over an existing file, pause, continue, die
// from a failed read, report that on stop. The refusals at the end rely on it being stopped by
// then.
TEST_F(FanAndLogCommands, SystemLogOfTwoCards) {
    open("gen1", kKelvane3, 2);
    sim->ok("fem-temp c0 41.5 30");
    sim->ok("fem-temp c1 20 -2.5");
    const std::string log = (tmp / "sys.log").string();
    std::ofstream(log) << "to be replaced\n";
    EXPECT_EQ(cmd("kelvane3 sys-log start 0 '" + log + "' period 1 replace no-adc"), "* 0\n");
    // Five lines are the header and two passes over two cards.
    ASSERT_TRUE(ko_test::eventually([&] { return lines_of(log).size() >= 5; }));
    EXPECT_EQ(cmd("kelvane3 sys-log pause 0"), "* 0\n");
    const Lines l = lines_of(log);
    EXPECT_EQ(l[0], "Card\tUnix-Time\tTfem1\tTvirtex5");
    // Lines come in pairs, one per card. The bound skips a last line whose partner has not been
    // written.
    for (std::size_t i = 1; i + 1 < l.size(); i += 2) {
        EXPECT_EQ(l[i].substr(0, 2), "0\t");
        // The last ten characters are the two temperature columns with their tabs, each printed
        // with one decimal.
        EXPECT_EQ(l[i].substr(l[i].size() - 10), "\t41.5\t30.0") << l[i];
        EXPECT_EQ(l[i + 1].substr(l[i + 1].size() - 10), "\t20.0\t-2.5") << l[i + 1];
        // Ten characters after the card number and its tab are the time in seconds; both cards of
        // a pass must carry the same one.
        EXPECT_EQ(l[i].substr(2, 10), l[i + 1].substr(2, 10)) << "one time per pass";
    }
    EXPECT_EQ(cmd("kelvane3 sys-log continue 0"), "* 0\n");
    // A failed read ends the thread; the next stop reports it.  The fault
    // sits on several transactions: on a loaded machine a reply can come
    // late, and the resend that follows must fail too.
    for (int k = 2; k <= 10; ++k) sim->fault("c1", k, "count 0");
    // Waits for the error line, which the logging thread writes to the log itself. `rfind` with
    // position 0 tests for a prefix. `back()` needs at least one line, and the wait above has
    // already seen five.
    ASSERT_TRUE(ko_test::eventually([&] {
        const Lines now = lines_of(log);
        return now.back().rfind("klv3_sys_log_func : ERROR reading FPGA temperatures: ", 0) == 0;
    })) <<
        [&] {
            // This lambda runs just when the assertion has failed, so it prints the log as it
            // stands after the wait.
            std::string all;
            for (const auto &l : lines_of(log)) all += l + "\n";
            return all;
        }();
    sim->ok("faults-clear c1");
    const std::string stopped = cmd("kelvane3 sys-log stop 0");
    EXPECT_EQ(stopped.rfind("! ERROR: Stopping temperature logging thread: ", 0), 0u) << stopped;
    EXPECT_NE(stopped.find("\n* -1\n"), std::string::npos) << stopped;
    // The first stop has consumed the error, so a second one succeeds.
    EXPECT_EQ(cmd("kelvane3 sys-log stop 0"), "* 0\n");

    EXPECT_EQ(cmd("kelvane3 sys-log start 0 '" + log + "' period -5"),
              "! ERROR: Starting temperature logging thread: klv3_sys_log_start: Expected period "
              "> 1, not -5\n* -1\n");
    // The start with a negative period was refused without leaving a log file open, so there is
    // nothing to continue.
    EXPECT_EQ(cmd("kelvane3 sys-log continue 0"),
              "! ERROR: Continuing temperature logging thread: klv3_sys_log_continue: Logger file "
              "not available, presumably logger was not started \n* -1\n");
    EXPECT_EQ(cmd("kelvane3 sys-log pause 3"),
              "! ERROR: Pausing temperature logging thread: klv3_sys_log_stop_or_pause: invalid "
              "path 3\n* -2\n");
}

} // namespace
