// Hardware > KELVANE3 in the real vyld: "Display Scope Mode" showing a
// system's scope streams, and the scope set-up dialogs driven from the
// keyboard, with the selection read back from the module after OK.  The
// scope modules have the fixed names "klv3_scope<n>": the test makes them
// with the library's own scope-module calls in a private /dev/shm (its own
// mount namespace, which vyld and its X server share).

#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/transport/kelvane3_error.h"
#include "private_shm.h"
#include "scope/scope_test_util.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using scope_test::set_k3;
using scope_test::set_slot;

// A scope module "klv3_scope<sys>" of the test.
struct ScopeModule {
    mh_com *head = nullptr;
    KLV3ScopeModule *mod = nullptr;
    ScopeModule(int sys, int cards, int words, int layout) {
        const std::string name = "klv3_scope" + std::to_string(sys);
        mod = klv3_scope_mod_create(name.c_str(), cards, words, &head, layout);
        EXPECT_NE(mod, nullptr) << klv3_get_error_message();
    }
    ~ScopeModule() {
        if (head) munlink(head);
    }
    klv4_scope_module_head big() const {
        klv4_scope_module_head h;
        std::memcpy(&h, mod, sizeof h);
        return h;
    }
    klv3_scope_module_head small() const {
        klv3_scope_module_head h;
        std::memcpy(&h, mod, sizeof h);
        return h;
    }
    void set_control(int card, std::uint32_t v) {
        std::memcpy(reinterpret_cast<char *>(mod) + offsetof(klv4_scope_module_head, card) +
                        48 * card,
                    &v, 4);
    }
};

std::uint32_t nib(std::uint32_t w, int k) {
    return (w >> (4 * k)) & 15u;
}

class Klv3Scope : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_SHM("64m");
        v = std::make_unique<xkit::VyldRun>();
        c = v->connect();
        x = std::make_unique<xkit::XConnection>(v->x.display());
        ASSERT_TRUE(x->wait_for_toplevels("Vyld Viewer", 1));
        main = x->toplevels("Vyld Viewer").at(0);
    }
    void TearDown() override {
        if (v) {
            EXPECT_TRUE(xkit::sanitizer_clean(out())) << out();
        }
    }
    bool keys(std::vector<std::string> k) {
        k.insert(k.begin(), {"key", "--delay", "40"});
        return xkit::xdotool(v->x.display(), k);
    }
    bool focus(xkit::Window w) {
        return xkit::xdotool(v->x.display(), {"windowfocus", "--sync", std::to_string(w)});
    }
    // Hardware > KELVANE3 > the row'th entry (0 "Config Scope Mode"); true
    // once the entry has run (it prints how many systems it found).  A
    // window that has just opened may take the focus back meanwhile: then
    // the keys are sent again.
    // `rights`: the Hardware menu's place in the menu bar (1 in the
    // start-up window, 5 once it shows a graph).
    bool kelvane3_menu(int row, int rights = 1) {
        const std::size_t before = count(" systems, first number=");
        std::vector<std::string> k = {"F10"};
        for (int i = 0; i < rights; ++i) k.emplace_back("Right");
        for (const char *key : {"Down", "Down", "Right"}) k.emplace_back(key);
        for (int i = 0; i < row; ++i) k.emplace_back("Down");
        k.emplace_back("Return");
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!focus(main) || !keys(k)) return false;
            for (int i = 0; i < 40; ++i) {
                if (count(" systems, first number=") > before) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            keys({"Escape", "Escape", "Escape"});
        }
        return false;
    }
    std::size_t count(const std::string &text) {
        const std::string o = out();
        std::size_t n = 0;
        for (auto at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++n;
        return n;
    }
    // The dialog titled `title` other than `old`, focused.
    xkit::Window dialog(const std::string &title, xkit::Window old = 0) {
        xkit::Window found = 0;
        for (int i = 0; i < 200 && !found; ++i) {
            for (xkit::Window w : x->toplevels(title))
                if (w != old) found = w;
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (found) {
            x->grab(found);
            focus(found);
        }
        return found;
    }
    std::string out() { return v->process().output(); }

    std::unique_ptr<xkit::VyldRun> v;
    std::unique_ptr<ko_test::TcpClient> c;
    std::unique_ptr<xkit::XConnection> x;
    xkit::Window main = 0;
};

TEST_F(Klv3Scope, DisplayWithoutModuleThenTheStreamsOfEveryCard) {
    ASSERT_TRUE(kelvane3_menu(1));
    ASSERT_TRUE(v->process().wait_for_output("Cannot link to any kelvane3 scope modules\n"))
        << out();
    EXPECT_NE(out().find("Cannot link to kelvane scope module 'klv3_scope0', err="),
              std::string::npos);

    // Kelvane3, two cards of 1000 samples a stream.  Card 0 records the
    // digital marks on stream 0 (not shown itself), card 1 six analogue
    // streams; channel s + 2 on stream s.
    ScopeModule m(0, 2, 3000, 0);
    for (int s = 0; s < 6; ++s) {
        set_k3(m.mod, 0, s, s == 0 ? 1 : 0, 0, s + 2);
        set_k3(m.mod, 1, s, 0, 0, s + 2);
    }
    ASSERT_TRUE(kelvane3_menu(1));
    ASSERT_TRUE(v->process().wait_for_output("Stream 5 Adding image number 10\n")) << out();
    const std::string o = out();
    EXPECT_NE(o.find("System number 0, layout=0\nFound 1 systems, first number=0\n"),
              std::string::npos);
    // Card 0's streams 1..5 are images 0..4, card 1's six streams 5..10.
    EXPECT_NE(o.find("Stream 1 Adding image number 0\n"), std::string::npos);
    EXPECT_NE(o.find("Stream 0 Adding image number 5\n"), std::string::npos);
    EXPECT_EQ(o.find("Stream 0 Adding image number 0\n"), std::string::npos);
    EXPECT_TRUE(x->wait_for_toplevels("klv3:0,Card0,Str1:Ch3:ADC Inp", 1)) << o;
}

TEST_F(Klv3Scope, Kelvane4StreamCountSyncAndChargeSharingWrittenOnOk) {
    ScopeModule m(0, 2, 4096, 17);
    ASSERT_EQ(m.big().num_t, 1024);
    // Slot 2 holds a source beyond its list of 12.
    set_slot(m.mod, 0, 2, 15, 0, 1);
    set_slot(m.mod, 0, 1, 3, 2, 4);
    m.set_control(0, 0x30u); // other control bits stay

    ASSERT_TRUE(kelvane3_menu(2)); // Config K4 Scope Mode
    xkit::Window d = dialog("KELVANE4 Scope Setup");
    ASSERT_NE(d, 0u) << out();
    // Display X size, then the stream count: "16 Streams" rebuilds the
    // dialog with sixteen streams.
    ASSERT_TRUE(keys({"Tab", "End"}));
    ASSERT_TRUE(v->process().wait_for_output("Destroying and rebuilding for system 0, layout 18\n"))
        << out();
    d = dialog("KELVANE4 Scope Setup", d);
    ASSERT_NE(d, 0u);
    // Standard set-up, its channel, Sync Mode: "Via LEMOs"; stream 0's
    // channel: the last entry, "CShare".
    // Each change's handlers run before the next keys: sent in one go on a
    // loaded machine, the stream's channel was now and then left alone.
    ASSERT_TRUE(keys({"Tab", "Tab", "Tab", "Tab", "Down"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(keys({"Tab", "End"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(keys({"alt+o"}));
    ASSERT_TRUE(v->process().wait_for_output("After recalculating for layout 18, num_t=512\n"))
        << out();
    // The cards' words are written after that line, before the dialog goes.
    ASSERT_TRUE(x->wait_for_toplevels("KELVANE4 Scope Setup", 0)) << out();

    const klv4_scope_module_head h = m.big();
    EXPECT_EQ(h.layout, 18);
    EXPECT_EQ(h.num_t, 512);
    EXPECT_EQ(h.card[0].control, 0x3Cu);
    EXPECT_EQ(h.card[1].control & 0xCu, 0x4u);
    for (int card = 0; card < 2; ++card) {
        SCOPED_TRACE(card);
        EXPECT_EQ(nib(h.card[card].chan_sel[0], 0), 15u); // charge sharing
        EXPECT_EQ(nib(h.card[card].src_sel[0], 2), 0u);   // beyond the list: 0
        EXPECT_EQ(nib(h.card[card].src_sel[0], 1), 3u);
        EXPECT_EQ(nib(h.card[card].alternate[0], 1), 2u);
        EXPECT_EQ(nib(h.card[card].chan_sel[0], 1), 4u);
        EXPECT_EQ(nib(h.card[card].chan_sel[0], 2), 1u);
    }
    // The streams are shown, named from the charge-sharing sources.
    EXPECT_TRUE(x->wait_for_toplevels("klv3:0,Card0,Str0:Ch15:Chan 0 CShare Combiner", 1)) << out();

    // Reopened from the graph (the start-up window now shows it) and OK
    // untouched: the stored choice stays, charge sharing and the
    // synchronisation included.
    ASSERT_TRUE(kelvane3_menu(2, 5));
    d = dialog("KELVANE4 Scope Setup");
    ASSERT_NE(d, 0u) << out();
    ASSERT_TRUE(keys({"alt+o"}));
    ASSERT_TRUE(x->wait_for_toplevels("KELVANE4 Scope Setup", 0));
    for (int i = 0; i < 200 && count("Setting new layout = 18\n") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(count("Setting new layout = 18\n"), 2u) << out();
    const klv4_scope_module_head again = m.big();
    for (int card = 0; card < 2; ++card) {
        EXPECT_EQ(again.card[card].chan_sel[0], h.card[card].chan_sel[0]);
        EXPECT_EQ(again.card[card].src_sel[0], h.card[card].src_sel[0]);
        EXPECT_EQ(again.card[card].alternate[0], h.card[card].alternate[0]);
        EXPECT_EQ(again.card[card].control, h.card[card].control);
    }
}

TEST_F(Klv3Scope, StandardSetupRebuildsForItsStreamCount) {
    ScopeModule m(0, 1, 4096, 18);
    ASSERT_TRUE(kelvane3_menu(2));
    xkit::Window d = dialog("KELVANE4 Scope Setup");
    ASSERT_NE(d, 0u) << out();
    // "Setup Reset Detector" needs eight streams: the dialog comes back at
    // layout 17 with the standard applied; Cancel leaves the module alone.
    ASSERT_TRUE(keys({"Tab", "Tab", "Down"}));
    ASSERT_TRUE(v->process().wait_for_output("New layout = 17\n")) << out();
    d = dialog("KELVANE4 Scope Setup", d);
    ASSERT_NE(d, 0u);
    ASSERT_TRUE(keys({"Escape"}));
    ASSERT_TRUE(x->wait_for_toplevels("KELVANE4 Scope Setup", 0));
    EXPECT_EQ(m.big().layout, 18);
    EXPECT_EQ(m.big().card[0].src_sel[0], 0u);

    // Again, with OK: sources 0 0 8 1 2 7 in slots 0..5 and 8 8 in slots 12
    // and 13, alternative 1 on stream 1, every stream on channel 0.
    ASSERT_TRUE(kelvane3_menu(2));
    d = dialog("KELVANE4 Scope Setup");
    ASSERT_TRUE(keys({"Tab", "Tab", "Down"}));
    ASSERT_TRUE(v->process().wait_for_output("New layout = 17\n")) << out();
    d = dialog("KELVANE4 Scope Setup", d);
    ASSERT_TRUE(keys({"alt+o"}));
    ASSERT_TRUE(v->process().wait_for_output("After recalculating for layout 17, num_t=1024\n"))
        << out();
    ASSERT_TRUE(x->wait_for_toplevels("KELVANE4 Scope Setup", 0)) << out();
    const klv4_scope_module_head h = m.big();
    EXPECT_EQ(h.layout, 17);
    EXPECT_EQ(h.card[0].src_sel[0], 0x00721800u);
    EXPECT_EQ(h.card[0].src_sel[1], 0x00880000u);
    EXPECT_EQ(h.card[0].alternate[0], 0x10u);
    EXPECT_EQ(h.card[0].alternate[1], 0u);
    EXPECT_EQ(h.card[0].chan_sel[0], 0u);
    EXPECT_EQ(h.card[0].chan_sel[1], 0u);
}

TEST_F(Klv3Scope, MiniOkKeepsTheStoredChoiceOnEveryCard) {
    {
        ScopeModule m(0, 2, 3000, 12);
        set_slot(m.mod, 0, 0, 1, 4, 1);
        set_slot(m.mod, 0, 5, 9, 0, 0);
        set_slot(m.mod, 0, 3, 11, 1, 1);
        m.set_control(0, 0x1Cu);
        m.set_control(1, 0x4u);
        ASSERT_TRUE(kelvane3_menu(0)); // Config Scope Mode
        ASSERT_NE(dialog("KELVANE3 Mini Scope Setup"), 0u) << out();
        ASSERT_TRUE(keys({"alt+o"}));
        ASSERT_TRUE(v->process().wait_for_output("After recalculating for layout 12, num_t=1000\n"))
            << out();
        ASSERT_TRUE(x->wait_for_toplevels("KELVANE3 Mini Scope Setup", 0)) << out();
        const klv4_scope_module_head h = m.big();
        for (int card = 0; card < 2; ++card) {
            SCOPED_TRACE(card);
            EXPECT_EQ(h.card[card].src_sel[0], 0x0000B001u | (9u << 20));
            EXPECT_EQ(h.card[card].alternate[0], 0x00001004u);
            EXPECT_EQ(h.card[card].chan_sel[0], 0x00001001u);
        }
        EXPECT_EQ(h.card[0].control, 0x1Cu);
        EXPECT_EQ(h.card[1].control, 0x4u);
        EXPECT_TRUE(x->wait_for_toplevels("klv3:0,Card0,Str0:Ch1:TrigB Out", 1)) << out();
    }
}

// Two systems: "Display Scope Mode" asks which one; the dialog's "System
// Number" list rebuilds it for the other system's layout; a layout the
// dialog has no row for is refused with a message.
TEST_F(Klv3Scope, SystemChoiceAndAnUnsupportedLayout) {
    ScopeModule k3(0, 1, 3000, 0);
    ScopeModule mini(1, 1, 3000, 12);
    set_slot(mini.mod, 0, 0, 4, 0, 1);
    ASSERT_TRUE(kelvane3_menu(1));
    xkit::Window d = dialog("KELVANE3 Scope Setup");
    ASSERT_NE(d, 0u) << out();
    ASSERT_TRUE(keys({"Down", "alt+o"}));
    EXPECT_TRUE(x->wait_for_toplevels("klv3:1,Card0,Str0:Ch1:TrigB Diff1", 1)) << out();

    // The set-up dialog opens for the current system (1, a Mini); its
    // system list switches to system 0, a Kelvane3.
    ASSERT_TRUE(kelvane3_menu(0, 5));
    d = dialog("KELVANE3 Mini Scope Setup");
    ASSERT_NE(d, 0u) << out();
    ASSERT_TRUE(keys({"Home"}));
    ASSERT_TRUE(v->process().wait_for_output("Changing to system 0\nSetting layout=0\n")) << out();
    ASSERT_NE(dialog("KELVANE3 Scope Setup"), 0u) << out();
    ASSERT_TRUE(keys({"Escape"}));
    ASSERT_TRUE(x->wait_for_toplevels("KELVANE3 Scope Setup", 0));

    // System 0's header now names a layout without a dialog row.
    scope_test::set_field(k3.mod, offsetof(klv3_scope_module_head, layout), 5);
    ASSERT_TRUE(kelvane3_menu(0, 5));
    EXPECT_TRUE(v->process().wait_for_output("Unsupported scope module layout 5\n")) << out();
    EXPECT_EQ(x->toplevels("KELVANE3 Scope Setup").size(), 0u);
}

} // namespace
