// Cards on their own loopback addresses and the fixed default ports, in a
// private network namespace (label "netns"; skipped where not allowed).

#include "fem_handle.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Handle = ko_test::FemHandlePtr;

TEST(Klv3Netns, CardsAnswerOnTheirOwnAddressesAtTheDefaultPorts) {
    KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3");
    ko_test::Klv3Sim sim(
        {"--card", "a:gen1:127.0.0.2:30123:30124", "--card", "b:gen2:127.0.0.3:30123:30124"});
    Handle a(kelvane3FemInitialise("127.0.0.2", 30123, 30124));
    Handle b(kelvane3FemInitialise("127.0.0.3", 30123, 30124));
    ASSERT_TRUE(a) << klv3_get_error_message();
    ASSERT_TRUE(b) << klv3_get_error_message();
    EXPECT_EQ(a->protocol_generation, ProtocolFEM1);
    EXPECT_EQ(b->protocol_generation, ProtocolFEM2);

    std::uint32_t v = 0xA;
    ASSERT_EQ(femAccessWrite(a.get(), BUS_RDMA, WIDTH_LONG, 15, 1, 1, &v), 0);
    v = 0xB;
    ASSERT_EQ(fem2AccessWrite(b.get(), KLV4_BUS_RDMA, 4, 15, 1, 1, &v), 0);
    EXPECT_EQ(sim.peek("a", "4", 15)[0], 0xAu);
    EXPECT_EQ(sim.peek("b", "2", 15)[0], 0xBu);

    // Changing a card's persona moves it to the other port.
    sim.card("a", "gen2");
    Handle a2(kelvane3FemInitialise("127.0.0.2", 30123, 30124));
    ASSERT_TRUE(a2) << klv3_get_error_message();
    EXPECT_EQ(a2->protocol_generation, ProtocolFEM2);
    // No card answers on an address of its own.
    EXPECT_EQ(kelvane3FemInitialise("127.0.0.4", 30123, 30124), nullptr);
}

} // namespace
