// The board simulator itself: bad control lines and bad bytes from a host
// get clear answers, and the simulator keeps serving.

#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem.h"
#include "klv3sim_harness.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using ko_test::Klv3Sim;

// Sends each bad line, checks the answer, and at the end looks at the card to see that none of
// them left a trace.
TEST(Klv3Sim, BadControlLinesAreAnsweredAndChangeNothing) {
    Klv3Sim sim;
    sim.card("c", "gen2");
    const struct {
        const char *line;
        const char *reply;
    } cases[] = {
        {"bogus", "! unknown command bogus"},
        {"peek nocard reg 0", "! no card nocard"},
        {"card x gen3", "! usage: card NAME gen1|gen2"},
        {"card x gen1 port1=70000", "! bad option port1=70000"},
        {"poke c nosuchbus 0 1", "! usage: poke NAME SPACE ADDR"},
        {"poke c reg 0 0x1FFFFFFFF", "! bad value 0x1FFFFFFFF"},
        {"pokeb c reg 0 0102030", "! usage: pokeb"},
        {"fault c 0 nack", "! bad transaction 0"},
        {"fault c 1 wobble", "! unknown fault wobble"},
        {"fault c 1 delay", "! bad arguments of fault delay"},
        {"refuse c maybe", "! usage: refuse NAME on|off"},
        {"stream6 c load 2 0", "! usage: stream6 NAME"},
        {"stream6 c load 25 0 /dev/null", "! usage: stream6 NAME"},
        {"stream6 c load 2 0 /nonexistent/capture.bin", "! cannot read /nonexistent/capture.bin"},
    };
    for (const auto &c : cases) {
        // Uses control() because ok() would record each expected refusal as a failure. Only the
        // beginning of the reply is compared, so the text after it may vary.
        std::string r = sim.control(c.line);
        EXPECT_EQ(r.substr(0, std::string(c.reply).size()), c.reply) << c.line;
    }
    // A file of whole 16-bit words only.
    ko_test::TempDir dir;
    const std::string odd = (dir / "odd.bin").string();
    ko_test::write_file(odd, "abc");
    EXPECT_EQ(sim.control("stream6 c load 2 0 " + odd).rfind("! " + odd + " does not hold", 0), 0u);
    // Four bytes make two 16-bit words, hence "loaded 2"; the three bytes before left half a word
    // over.
    ko_test::write_file(odd, "abcd");
    EXPECT_EQ(sim.control("stream6 c load 2 0 " + odd), "* loaded 2\n");
    EXPECT_NE(sim.control("help").find("# fault NAME K KIND"), std::string::npos);
    // Control lines do not count as transactions, not even the load that succeeded, and the
    // refused poke left register 0 at zero.
    EXPECT_EQ(sim.transactions("c"), 0u);
    EXPECT_EQ(sim.peek("c", "reg", 0)[0], 0u);
}

// After the junk connection is closed, a handle opened on the same card's ports must still
// complete a read.
TEST(Klv3Sim, JunkFromAHostClosesOnlyThatConnection) {
    Klv3Sim sim;
    auto card = sim.card("c", "gen2");
    ko_test::TcpClient junk(card.port2);
    junk.send_raw(std::string(36, 'x'));
    // Waiting for the close keeps the log from being read before the card has dealt with the
    // bytes.
    EXPECT_TRUE(junk.wait_closed());
    auto log = sim.log("c");
    // Guards the indexing below; a shorter log ends the test here.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1].kind, "junk");
    EXPECT_EQ(log[1].len, 36u);
    EXPECT_EQ(log[2].kind, "shut");

    FemHandle *h = kelvane3FemInitialise("127.0.0.1", card.port1, card.port2);
    ASSERT_NE(h, nullptr) << klv3_get_error_message();
    std::uint32_t v = 0;
    EXPECT_EQ(fem2AccessRead(h, KLV4_BUS_KELVANE, 4, 0, 1, 1, &v), 0) << klv3_get_error_message();
    kelvane3FemClose(h);
}

TEST(Klv3Sim, ADroppedReplyBlocksTheCallUntilTheCardCloses) {
    Klv3Sim sim;
    auto card = sim.card("c", "gen2");
    FemHandle *h = kelvane3FemInitialise("127.0.0.1", card.port1, card.port2);
    ASSERT_NE(h, nullptr) << klv3_get_error_message();
    // The fault hits the next transaction, so it must be set before the thread issues its read.
    sim.fault("c", 1, "drop");
    int rc = 0;
    std::uint32_t v = 0;
    // The read blocks, so it runs on its own thread while this one controls the simulator. `rc`,
    // `v` and `h` are captured by reference and must not be touched here until the join.
    std::thread call([&] { rc = fem2AccessRead(h, KLV4_BUS_KELVANE, 4, 0, 1, 1, &v); });
    // No time-out: the call waits until the card has taken the request and
    // then closes the connection.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The control connection is separate from the card's, so it can be polled while the call
    // hangs. Kicking before the request is counted could break the call at a different point and
    // change the error text.
    while (sim.transactions("c") < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sim.ok("kick c");
    // Makes `rc` safe to read; destroying a thread that was not joined would also terminate the
    // whole test program.
    call.join();
    EXPECT_EQ(rc, -1);
    // The library's text, then which card it was and what to check.
    const std::string error = klv3_get_error_message();
    // The errno of 0 fits a connection ended by the peer, which a read reports as end of stream
    // and not as a socket error.
    EXPECT_TRUE(error.starts_with(
        "responseTransaction2: Reading protocol header response from server failed errno=0 "))
        << error;
    EXPECT_NE(error.find("does not answer (it closed the connection)"), std::string::npos) << error;
    // The handle reconnects for its next call.
    EXPECT_EQ(fem2AccessRead(h, KLV4_BUS_KELVANE, 4, 0, 1, 1, &v), 0) << klv3_get_error_message();
    kelvane3FemClose(h);
}

} // namespace
