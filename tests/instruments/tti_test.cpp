// The bench supply's rows of the `ke2700` table through a real ko.server
// session, with a fake supply on loopback TCP at KO_TTI_ADDRESS.

#include "fake_instruments.h"
#include "instrument_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ko_test;

TEST(Tti, OpenSetAndCloseSendTheSupplysLines) {
    auto fake = fake_tti();
    InstrumentServer ko({"KO_TTI_ADDRESS=127.0.0.1:" + std::to_string(fake->port())});
    expect_replies(*ko.session,
                   {
                       {"ke2700 tti-set 1", "! ERROR: socket is not open to psu\n* -1\n"},
                       {"ke2700 tti-close", "# Warning socket already closed\n* 0\n"},
                       {"ke2700 tti-open", "# Connected to tti psu @ 127.0.0.1\n* 0\n"},
                   });
    const std::string opening = "ovp1 4.8;ovp2 4.8;i1 0.05;i2 0.05;ocp1 0.1;ocp2 0.1;opall 1\r";
    ASSERT_EQ(opening.size(), 60u);
    ASSERT_TRUE(fake->wait_lines(1));
    EXPECT_EQ(fake->raw(), opening);
    const std::string again = ko("ke2700 tti-open dummy");
    EXPECT_TRUE(again.starts_with("# Warning socket already open at path ")) << again;
    expect_replies(
        *ko.session,
        {
            {"ke2700 tti-set 4.6", "* 0\n"},
            {"ke2700 tti-set 4.61",
             "! ERROR voltage range is 0.000000..4.600000, not 4.61\n* -1\n"},
            {"ke2700 tti-set 0", "* 0\n"},
            {"ke2700 tti-set -0.1",
             "! ERROR voltage range is 0.000000..4.600000, not -0.1\n* -1\n"},
            // The voltage is checked before the channel.
            {"ke2700 tti-set 5 channel 3", "! ERROR voltage range is "
                                           "0.000000..4.600000, not 5\n* -1\n"},
            {"ke2700 tti-set 1 channel 3", "! ERROR psu channel range is 1..2, not 3\n* -1\n"},
            // Not a number, or infinite: refused, nothing sent.
            {"ke2700 tti-set 1e999", "! ERROR: voltage should be a finite number, not inf\n* -1\n"},
            {"ke2700 tti-set -1e999",
             "! ERROR: voltage should be a finite number, not -inf\n* -1\n"},
            {"ke2700 tti-set 2.5 channel 2", "* 0\n"},
            {"ke2700 tti-close", "# Disconnected from tti psu \n* 0\n"},
        });
    ASSERT_TRUE(fake->wait_lines(5));
    EXPECT_EQ(fake->raw(), opening + "v1 4.600000\rv1 0.000000\rv2 2.500000\ropall 0\r");
}

TEST(Tti, AnUnreachableOrMalformedAddressIsRefused) {
    InstrumentServer ko({"KO_TTI_ADDRESS=127.0.0.1:" + std::to_string(free_tcp_port())});
    const std::string reply = ko("ke2700 tti-open");
    EXPECT_TRUE(reply.starts_with("! Error: socket connect failed errno=111, ")) << reply;
    EXPECT_EQ(ko("ke2700 tti-set 1"), "! ERROR: socket is not open to psu\n* -1\n");

    InstrumentServer bad({"KO_TTI_ADDRESS=lab-psu:9221"});
    EXPECT_EQ(bad("ke2700 tti-open"),
              "! ERROR: KO_TTI_ADDRESS must be a.b.c.d or a.b.c.d:port\n* -1\n");
}

// The supply closes its end (switched off, restarted) after "v1 1": a write
// into the closed connection fails, tti-close always closes it, and
// tti-open opens a new one, whichever comes first.
TEST(Tti, ALinkTheSupplyClosedFailsClosesAndOpensAgain) {
    const std::string broken =
        "! ERROR Failed to write to path: retval=-1, errorno=32, descr=Broken pipe\n";
    const std::string connected = "# Connected to tti psu @ 127.0.0.1\n* 0\n";
    struct Case {
        std::string after_drop;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"ke2700 tti-set 2", broken + "! ERROR tti-set failed\n* -1\n"},
        {"ke2700 tti-close", broken + "# Disconnected from tti psu \n* -1\n"},
        {"ke2700 tti-open", "# tti psu has hung up: closing it and opening it again\n" + connected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after_drop);
        FakeLine fake(FakeLine::Kind::tcp, '\r', [](const std::string &line) {
            FakeAnswer a;
            a.hang_up = line == "v1 1.000000";
            return a;
        });
        InstrumentServer ko({"KO_TTI_ADDRESS=127.0.0.1:" + std::to_string(fake.port())});
        EXPECT_EQ(ko("ke2700 tti-open"), connected);
        EXPECT_EQ(ko("ke2700 tti-set 1"), "* 0\n");
        ASSERT_TRUE(fake.wait_lines(2));
        // The fake has hung up: its close has reached the server's end.
        ASSERT_TRUE(fake.wait_answered());
        EXPECT_EQ(ko(c.after_drop), c.reply);
        // Whatever failed, the supply can be opened and used again.
        if (!c.after_drop.ends_with("tti-open")) {
            EXPECT_EQ(ko("ke2700 tti-open"), connected);
        }
        EXPECT_EQ(ko("ke2700 tti-set 3"), "* 0\n");
        ASSERT_TRUE(fake.wait_lines(4));
        EXPECT_EQ(fake.texts().back(), "v1 3.000000");
        EXPECT_EQ(ko("ke2700 tti-close"), "# Disconnected from tti psu \n* 0\n");
    }
}
