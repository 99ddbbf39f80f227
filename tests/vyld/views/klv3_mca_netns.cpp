// Hardware > KELVANE3 > "Display Spectra" in the real vyld beside a real
// ko.server running a system of two simulated Kelvane3 cards (four channels
// each) whose histograms hold the library's test pattern.  The cards sit
// at 127.0.0.101 and .102 of a private network namespace; the scope and
// histogram modules have fixed names, so /dev/shm is private too.  vyld
// reaches the cards at the base address KLV3BASEIP gives it.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/eventually.h"
#include "netns.h"
#include "private_shm.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

class Klv3Spectra : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> aliases = {"127.0.0.101", "127.0.0.102"};
        for (int d = 164; d < 172; ++d) aliases.push_back("127.0.0." + std::to_string(d));
        const std::string why = ko_test::enter_private_netns(aliases);
        if (!why.empty())
            GTEST_SKIP() << "needs a private network namespace (unshare -n as root): " << why;
        KO_REQUIRE_PRIVATE_SHM("128m");
        ::unsetenv("KLV3READOUT");
        sim = std::make_unique<ko_test::Klv3Sim>();
        std::istringstream lines(sim->ok("system k gen1 127.0.0.100 2"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line);
            std::string star, card, name;
            w >> star >> card >> name;
            sim->board(name, 0x00001005, 4, 0, 0, 0);
            sim->ok("dma-status " + name + " stream 4 0 0 0 0 16");
        }
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(c->command("kelvane3 config 2 1 0 baseIP '127.0.0.100' basePort 30123 "
                             "baseMAC '2.0.0.0.16.0'"),
                  "* 0\n")
            << server->process().output();
        ASSERT_EQ(c->command("kelvane3 hist test-pattern 0 inc"), "* 0\n");

        ::setenv("KLV3BASEIP", "127.0.0.100", 1);
        // -debug-1d: the graphs say how they scaled.
        v = std::make_unique<xkit::VyldRun>(std::vector<std::string>{"-debug-1d"});
        vc = v->connect();
        x = std::make_unique<xkit::XConnection>(v->x.display());
        ASSERT_TRUE(x->wait_for_toplevels("Vyld Viewer", 1));
        main = x->toplevels("Vyld Viewer").at(0);
    }
    void TearDown() override {
        x.reset();
        vc.reset();
        v.reset();
        c.reset();
        server.reset();
        sim.reset();
        if (std::filesystem::exists("/dev/shm"))
            for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
                std::filesystem::remove(e.path());
    }
    bool keys(std::vector<std::string> k) {
        k.insert(k.begin(), {"key", "--delay", "40"});
        return xkit::xdotool(v->x.display(), k);
    }
    std::size_t count(const std::string &text) {
        const std::string o = out();
        std::size_t n = 0;
        for (auto at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++n;
        return n;
    }
    // Hardware > KELVANE3 > the row'th entry, from the window whose menu bar
    // has Hardware at `rights`; true once the entry has run.
    bool kelvane3_menu(int row, int rights = 1) {
        const std::size_t before = count(" systems, first number=");
        std::vector<std::string> k = {"F10"};
        for (int i = 0; i < rights; ++i) k.emplace_back("Right");
        for (const char *key : {"Down", "Down", "Right"}) k.emplace_back(key);
        for (int i = 0; i < row; ++i) k.emplace_back("Down");
        k.emplace_back("Return");
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!xkit::xdotool(v->x.display(), {"windowfocus", "--sync", std::to_string(main)}) ||
                !keys(k))
                return false;
            // Keys lost to the menu are typed again; the entry's action is
            // given long enough that a slow one is never asked for twice.
            if (ko_test::eventually([&] { return count(" systems, first number=") > before; },
                                    std::chrono::seconds(20)))
                return true;
            keys({"Escape", "Escape", "Escape"});
        }
        return false;
    }
    std::string out() { return v->process().output(); }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c, vc;
    std::unique_ptr<xkit::VyldRun> v;
    std::unique_ptr<xkit::XConnection> x;
    xkit::Window main = 0;
};

TEST_F(Klv3Spectra, EightChannelCurvesFromTheViewsOwnHandle) {
    // Diagnostic spectra exist on the Kelvane3 Mini only.
    ASSERT_TRUE(kelvane3_menu(4)) << out();
    ASSERT_TRUE(
        v->process().wait_for_output("Diagnostic histogram available only for Kelvane3 Mini\n"))
        << out();

    ASSERT_TRUE(kelvane3_menu(3)) << out();
    ASSERT_TRUE(x->wait_for_toplevels("Kelvane3 Sys 0 : Chan=0", 1)) << out();
    std::string o = out();
    for (int ch = 0; ch < 8; ++ch)
        EXPECT_NE(o.find("Spectrum image " + std::to_string(ch) +
                         ": 'Kelvane3 Sys 0 : Chan=" + std::to_string(ch) + "'\n"),
                  std::string::npos)
            << ch << o;
    EXPECT_EQ(count("Opened kelvane3 system 0 as path"), 1u);
    // The counts come through the library: the graph scales to the
    // pattern's largest count, 16 x 4095 + 7 in channel 7.
    EXPECT_TRUE(
        v->process().wait_for_output("Auto scale has set min_y = 0.000000, max_y = 65527.000000\n"))
        << out();

    // Again from the graph window: the same images, the handle not opened
    // again; the server's set-up is untouched (its handle still reads the
    // pattern: word i of channel c is 16 i + c).
    ASSERT_TRUE(kelvane3_menu(3, 5)) << out();
    ko_test::eventually([&] { return count("Spectrum image 7: ") >= 2; });
    EXPECT_EQ(count("Spectrum image 7: 'Kelvane3 Sys 0 : Chan=7'\n"), 2u) << out();
    EXPECT_EQ(count("Opened kelvane3 system 0 as path"), 1u);
    EXPECT_EQ(count("Spectrum image 8: "), 0u);
    EXPECT_EQ(out().find("returned error"), std::string::npos) << out();
    EXPECT_TRUE(xkit::sanitizer_clean(out())) << out();
}

// The server changes the spectra to 2048 bins: an update asks before
// reshaping.  "Cancel" keeps the old shape (the graph reports the image
// gone to the session that asked); "Continue" takes the new one, image by
// image.
TEST_F(Klv3Spectra, AFormatChangeIsPutToTheOperator) {
    ASSERT_TRUE(kelvane3_menu(3)) << out();
    ASSERT_TRUE(x->wait_for_toplevels("Kelvane3 Sys 0 : Chan=0", 1)) << out();
    ASSERT_TRUE(v->process().wait_for_output("Auto scale has set min_y")) << out();
    const std::string resized = c->command("kelvane3 format-run 0 -1 11");
    ASSERT_NE(resized.find("# kelvane3 resize type=0, (2048, 8, "), std::string::npos) << resized;

    // The update waits for the operator's answers: its line goes out now and
    // its reply is read once the questions have been answered.
    auto update = [this] { vc->send_line("display update-window -1"); };
    auto reply_of_update = [this] {
        try {
            std::string r = vc->read_until();
            for (std::size_t at; (at = r.find("\r\n")) != std::string::npos;) r.erase(at, 1);
            return r.substr(0, r.size() - 2); // the prompt
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
    };
    // Clicks the button in `column` of the question and waits until that
    // question has gone (the next may follow at once).
    auto answer = [this](int column) {
        xkit::Window w = 0;
        for (int i = 0; i < 200 && !w; ++i) {
            const auto found = x->toplevels("vyld");
            if (!found.empty())
                w = found.front();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!w || x->grab(w).empty()) return false;
        if (!xkit::xdotool(v->x.display(),
                           {"mousemove", "--window", std::to_string(w),
                            std::to_string(4 + column * 20 + 15), "20", "click", "1"}))
            return false;
        for (int i = 0; i < 200; ++i) {
            const auto now = x->toplevels("vyld");
            if (std::find(now.begin(), now.end(), w) == now.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };

    update();
    const bool cancelled = answer(0); // "Cancel"
    std::string reply = reply_of_update();
    ASSERT_TRUE(cancelled) << out();
    EXPECT_NE(reply.find("no longer available"), std::string::npos) << reply;
    EXPECT_EQ(count(" reshaped to "), 0u);

    update();
    int continued = 0;
    for (int i = 0; i < 8; ++i) continued += answer(7) ? 1 : 0; // "Continue"
    reply = reply_of_update();
    EXPECT_EQ(continued, 8) << out();
    for (int ch = 0; ch < 8; ++ch)
        EXPECT_NE(out().find("Spectrum image " + std::to_string(ch) + " reshaped to (2048, "),
                  std::string::npos)
            << ch;
    EXPECT_EQ(reply, "* 0\n");
    EXPECT_TRUE(xkit::sanitizer_clean(out())) << out();
}

} // namespace
