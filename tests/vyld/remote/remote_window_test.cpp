// The Remote Servers window in the test's process under a private X
// server, against the fake command server: a tab's log, command line and
// history typed into with xdotool, user buttons loaded, clicked and saved,
// and the pickers of a server's sources and data modules.

#include "forms/chooser_driver.h"
#include "forms/form_driver.h"
#include "ko_test/fake_command_server.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "vyld/drawing/regions.h"
#include "vyld/frame/main_win.h"
#include "vyld/remote/clients.h"
#include "vyld/remote/remote.h"
#include "vyld/remote/remote_window.h"
#include "vyld/views/common/views.h"
#include "vyld/views/image2d/palette.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using forms_test::act;
using forms_test::drive;
using forms_test::Step;
using forms_test::until;
using ko_test::FakeCommandServer;
using namespace std::chrono_literals;

struct RemoteWindow : ::testing::Test {
    ko_test::TempDir dir;
    std::unique_ptr<FakeCommandServer> fake;
    MainWin *mw = nullptr;
    RemoteTab *tab = nullptr;

    void SetUp() override {
        gtkx::start();
        static const bool once = [] {
            ms_newreg();
            init_win();
            pal_lin_false_col(0);
            pal_popup();
            pal_graph();
            ACsetgraphcolours();
            clients_init();
            return true;
        }();
        (void)once;
    }
    void TearDown() override {
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
    }
    // The fake server with these options and its tab in the window.
    void connect(std::vector<std::string> options = {}) {
        fake = std::make_unique<FakeCommandServer>(ko_test::fake_command_server_script(),
                                                   std::move(options));
        ASSERT_EQ(remote_window_create("fake", "127.0.0.1", fake->port()), 0);
        mw = remote_window();
        ASSERT_NE(mw, nullptr);
        tab = remote_get_tab(mw);
        ASSERT_NE(tab, nullptr);
        ASSERT_TRUE(gtkx::pump_until([&] {
            GdkWindow *w = gtk_widget_get_window(tab->command_line);
            return w && gdk_window_is_viewable(w);
        }));
    }
    std::string log() const {
        GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(tab->responses));
        GtkTextIter s, e;
        gtk_text_buffer_get_bounds(b, &s, &e);
        gchar *t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
        std::string out = t;
        g_free(t);
        return out;
    }
    GtkTextTag *tag_of_line(int line) const {
        GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(tab->responses));
        GtkTextIter it;
        gtk_text_buffer_get_iter_at_line(b, &it, line);
        GSList *tags = gtk_text_iter_get_tags(&it);
        GtkTextTag *t = tags ? GTK_TEXT_TAG(tags->data) : nullptr;
        g_slist_free(tags);
        return t;
    }
    std::string command_line() const { return gtk_entry_get_text(GTK_ENTRY(tab->command_line)); }
    // Keys typed into the command line through X.
    void keys(std::vector<std::string> k) {
        ASSERT_TRUE(gtkx::xdo({"windowfocus", "--sync", gtkx::xid(mw->gtk_window)}));
        ASSERT_TRUE(gtkx::xdo(
            {"mousemove", "--window", gtkx::xid(tab->command_line), "4", "4", "click", "1"}));
        k.insert(k.begin(), {"key", "--delay", "20"});
        ASSERT_TRUE(gtkx::xdo(k));
    }
    void type(const std::string &text) {
        ASSERT_TRUE(gtkx::xdo({"windowfocus", "--sync", gtkx::xid(mw->gtk_window)}));
        ASSERT_TRUE(gtkx::xdo(
            {"mousemove", "--window", gtkx::xid(tab->command_line), "4", "4", "click", "1"}));
        ASSERT_TRUE(gtkx::xdo({"type", "--delay", "20", text}));
    }
    // Types a command with Return and waits until the server has it and the
    // command line is empty again.
    void send(const std::string &command) {
        const std::size_t before = fake->count(command);
        type(command);
        keys({"Return"});
        EXPECT_TRUE(gtkx::pump_until([&] {
            return fake->count(command) == before + 1 && command_line().empty();
        })) << fake->output();
    }
    // Presses Up or Down and waits until GTK has handled it.
    std::string browse(const std::string &key) {
        keys({key});
        gtkx::pump_until([] { return false; }, std::chrono::milliseconds(150));
        return command_line();
    }
    int buttons() const {
        int n = 0;
        for (const auto &b : tab->buttons) n += b != nullptr;
        return n;
    }
};

TEST_F(RemoteWindow, CommandsTypedInATabAreLoggedByClassAndKeptInTheHistory) {
    connect();
    // Up in a new tab changes nothing.
    type("draft");
    EXPECT_EQ(browse("Up"), "draft");
    keys({"ctrl+a", "BackSpace"});

    send("talk");
    EXPECT_TRUE(gtkx::pump_until([&] { return log().find("* 7\n") != std::string::npos; }));
    EXPECT_EQ(log(), "talk\n# - information\n! - trouble\n@ - 25  a quarter\n* 7\n");
    const std::vector<GtkTextTag *> colours = {tab->cmd_tag, tab->debug_tag, tab->err_tag,
                                               tab->timebar_tag, tab->ret_tag};
    for (int line = 0; line < 5; ++line) EXPECT_EQ(tag_of_line(line), colours[line]) << line;

    // The same command twice in a row is kept once.
    send("talk");
    send("echo 'x'");
    EXPECT_EQ(tab->hist_wrp, 2);
    EXPECT_EQ(browse("Up"), "echo 'x'");
    EXPECT_EQ(browse("Up"), "talk");
    EXPECT_EQ(browse("Up"), "talk");
    EXPECT_EQ(browse("Down"), "echo 'x'");

    // The same server again: its tab, no new one.
    EXPECT_EQ(remote_window_create("again", "127.0.0.1", fake->port()), tab->client);
    EXPECT_EQ(gtk_notebook_get_n_pages(GTK_NOTEBOOK(mw->remote_notebook)), 1);
}

TEST_F(RemoteWindow, TheLogKeepsAtMost200Lines) {
    connect();
    for (int i = 1; i <= 250; ++i) remote_win_printf(tab, RLOG_INFO, "line %d\n", i);
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(tab->responses));
    EXPECT_EQ(gtk_text_buffer_get_line_count(b), 200);
    EXPECT_EQ(log().substr(0, 8), "line 52\n");
    // A class the level hides adds nothing.
    tab->message_level = 1;
    remote_win_printf(tab, RLOG_PROGRESS, "hidden\n");
    EXPECT_EQ(log().find("hidden"), std::string::npos);
}

// ---- User buttons.

// Loads a ".buttons" file through the Buttons menu's file selection.
void load_buttons(MainWin *mw, const std::filesystem::path &file) {
    EXPECT_TRUE(drive([&] { EXPECT_EQ(remote_button_load_append(mw), 0); },
                      {forms_test::chooser_shown(), act([&] {
                           gtk_file_selection_set_filename(
                               GTK_FILE_SELECTION(forms_test::chooser()), file.c_str());
                       }),
                       forms_test::press_widget(
                           [] { return GTK_FILE_SELECTION(forms_test::chooser())->ok_button; })}));
}

GtkWidget *save_dialog() {
    GtkWidget *found = nullptr;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

// Saves the buttons through the "Save File" chooser, its Save button
// pressed through X.
void save_buttons(MainWin *mw, const std::filesystem::path &file) {
    EXPECT_TRUE(drive([&] { EXPECT_EQ(remote_button_save(mw), 0); },
                      {[] { return save_dialog() != nullptr; }, act([&] {
                           gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(save_dialog()),
                                                               file.parent_path().c_str());
                           gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(save_dialog()),
                                                             file.filename().c_str());
                       }),
                       [] {
                           GtkWidget *d = save_dialog();
                           GtkWidget *b =
                               d ? forms_test::button_labelled(d, GTK_STOCK_SAVE) : nullptr;
                           if (!b || !gtk_widget_get_mapped(b)) return false;
                           GtkAllocation a;
                           gtk_widget_get_allocation(b, &a);
                           return gtkx::xdo({"mousemove", "--window", gtkx::xid(d),
                                             std::to_string(a.x + a.width / 2),
                                             std::to_string(a.y + a.height / 2), "click", "1"});
                       }}));
}

TEST_F(RemoteWindow, ButtonsLoadedFromAFileSendTheirCommandAndAreSavedBack) {
    connect();
    const auto set = dir / "set.buttons";
    ko_test::write_file(set, "go\ttalk\targ1\n  plain\techo 'p'\nlonely\n   \n\n");
    load_buttons(mw, set);
    ASSERT_EQ(buttons(), 2);

    // A click sends the command, a blank and the argument entry's text.
    RemoteButton *go = tab->buttons[0].get();
    ASSERT_TRUE(gtkx::xdo({"windowfocus", "--sync", gtkx::xid(mw->gtk_window)}));
    ASSERT_TRUE(gtkx::pump_until([&] {
        GdkWindow *w = gtk_widget_get_window(go->button);
        return w && gdk_window_is_viewable(w);
    }));
    GtkAllocation a;
    gtk_widget_get_allocation(go->button, &a);
    ASSERT_TRUE(gtkx::xdo({"mousemove", "--window", gtkx::xid(mw->gtk_window),
                           std::to_string(a.x + a.width / 2), std::to_string(a.y + a.height / 2),
                           "click", "1"}));
    EXPECT_TRUE(gtkx::pump_until([&] { return fake->count("talk arg1") == 1; })) << fake->output();
    EXPECT_EQ(tab->history[0].value_or(""), "talk arg1");

    const auto out = dir / "out.buttons";
    save_buttons(mw, out);
    EXPECT_EQ(ko_test::read_file(out), "go\ttalk\targ1\nplain\techo 'p'\n");

    // Load-Append of a name already present replaces its command.
    const auto more = dir / "more.buttons";
    ko_test::write_file(more, "go\tenable\t5\nnew\tclear 0\n");
    load_buttons(mw, more);
    EXPECT_EQ(buttons(), 3);
    const auto out2 = dir / "out2.buttons";
    save_buttons(mw, out2);
    EXPECT_EQ(ko_test::read_file(out2), "go\tenable\t5\nplain\techo 'p'\nnew\tclear 0\n");

    // GTK kept its file chooser's settings in the test's home folder, not
    // in the machine's.
    EXPECT_TRUE(
        std::filesystem::exists(gtkx::x_server().home() / ".config/gtk-2.0/gtkfilechooser.ini"));
}

// ---- Picking a server's sources.

TEST_F(RemoteWindow, OpenHandlesAndDataModulesOfAServerOpenAsRemoteImages) {
    EXPECT_EQ(remote_display_unified(nullptr), -1); // no window yet
    connect({"--source", "0:8:8:2:3", "--source", "3:5:1:6:3", "--module", "good=0", "--module",
             "refused=-1"});
    const int code = tab->client;
    // "ustatus" lists handles 0 and 3, the others unused: two choices;
    // both picked, "Display 2D".
    std::vector<std::string> offered;
    EXPECT_TRUE(drive([&] { EXPECT_EQ(remote_display_unified(mw), 0); },
                      {forms_test::shown(), act([&] {
                           FORM &list = local->form[1];
                           for (int i = 0; list.strings[i]; ++i) offered.push_back(list.strings[i]);
                           for (int &f : list.multi_select) f = 1;
                       }),
                       [] { return forms_test::click_row(local->form[4])(); }}));
    EXPECT_EQ(offered, (std::vector<std::string>{"8 x    8 x    2 long   source 0",
                                                 "5 x    1 x    6 long   source 3"}));
    IMAGE *cube = search_remote_image(0, code, 0);
    IMAGE *row = search_remote_image(0, code, 3);
    ASSERT_NE(cube, nullptr);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(cube->title, "fake:8 x    8 x    2 long   source 0 TF=0");
    EXPECT_NE(search_remote_image(1, code, 0), nullptr);
    EXPECT_EQ(row->num_y, 6);
    EXPECT_EQ(row->disp_type, 3);
    // Each picked source is shown.
    EXPECT_TRUE(gtkx::pump_until(
        [&] { return find_win_by_img(cube) != nullptr && find_win_by_img(row) != nullptr; }));

    // Data modules: every name of the listing is offered; each picked one
    // is opened on the server, and a refused one is skipped.
    offered.clear();
    EXPECT_TRUE(drive([&] { EXPECT_EQ(remote_display_module(mw), 0); },
                      {forms_test::shown(), act([&] {
                           FORM &list = local->form[1];
                           for (int i = 0; list.strings[i]; ++i) offered.push_back(list.strings[i]);
                           for (int &f : list.multi_select) f = 1;
                       }),
                       [] { return forms_test::click_row(local->form[2])(); }}));
    EXPECT_EQ(offered, (std::vector<std::string>{"good", "refused"}));
    EXPECT_EQ(fake->count("module open 'good' header"), 1u);
    EXPECT_EQ(fake->count("module open 'refused' header"), 1u);
    int systems = 0;
    for (const RemoteSysDesc &s : remote) systems += s.valid;
    EXPECT_EQ(systems, 2);
}

// ---- Servers that cannot be reached.

// The label of a tab.
std::string label_of(MainWin *mw, const RemoteTab *t) {
    const char *l = gtk_notebook_get_tab_label_text(GTK_NOTEBOOK(mw->remote_notebook), t->vbox);
    return l ? l : "";
}

// Each server keeps the tab made for it, labelled with its name and
// sending its commands to it, whether or not it could be reached; a
// connection that fails says why in its tab (a port nobody listens on, a
// server that never answers, one that closes in the middle of a reply),
// and a command typed there is refused with a line.
TEST_F(RemoteWindow, EachServerHasItsOwnTabAndAFailedConnectionSaysWhyInIt) {
    struct Case {
        std::string name;
        std::vector<std::string> fake_options; // empty name: nothing listens
        std::string why;
        std::string refused; // what the tab says to a typed command
    };
    const int free_port = ko_test::free_tcp_port();
    const std::vector<Case> cases = {
        {"refused",
         {},
         "! Connection refused.\n",
         "! 'status' not sent: no connection to refused.\n"},
        {"silent",
         {"--no-prompt"},
         "! No data port with silent: The server sent nothing for 5 s: given up.\n",
         "! Client library: The server sent nothing for 5 s: given up\n# Disconnected from "
         "silent.\n! 'status' not sent: no connection to silent.\n"},
        {"closing",
         {"--close-mid-reply", "port"},
         "! No data port with closing: the server closed the connection.\n",
         "! No data port with closing: the server closed the connection.\n! 'status' not sent: "
         "no connection to closing.\n"},
    };
    std::vector<std::unique_ptr<FakeCommandServer>> servers;
    std::vector<RemoteTab *> tabs;
    for (const Case &c : cases) {
        int port = free_port;
        if (c.name != "refused") {
            servers.push_back(std::make_unique<FakeCommandServer>(
                ko_test::fake_command_server_script(), c.fake_options));
            port = servers.back()->port();
        }
        EXPECT_EQ(remote_window_create(c.name.c_str(), "127.0.0.1", port), -1) << c.name;
        mw = remote_window();
        ASSERT_NE(mw, nullptr);
        tabs.push_back(remote_get_tab(mw));
        ASSERT_NE(tabs.back(), nullptr) << c.name;
        EXPECT_EQ(label_of(mw, tabs.back()), c.name);
    }
    // A server that works, after them: a tab of its own.
    connect();
    if (HasFatalFailure()) return;
    RemoteTab *working = tab;
    EXPECT_EQ(gtk_notebook_get_n_pages(GTK_NOTEBOOK(mw->remote_notebook)), 4);
    EXPECT_EQ(label_of(mw, working), "fake");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        tab = tabs[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(label_of(mw, tab), c.name);
        EXPECT_NE(tab->client, working->client);
        EXPECT_STREQ(clients_get_name(tab->client), c.name.c_str());
        EXPECT_NE(log().find(c.why), std::string::npos) << log();
        // One line says why: the client library's own is in it.
        EXPECT_EQ(log().find("! Client library"), std::string::npos) << log();
        if (c.name == "refused")
            EXPECT_NE(log().find("! Can't connect to refused on 127.0.0.1 port " +
                                 std::to_string(free_port) + ".\n"),
                      std::string::npos)
                << log();
        // A command typed here goes nowhere, and the tab says so.
        gtk_notebook_set_current_page(GTK_NOTEBOOK(mw->remote_notebook), tab->page_num);
        ASSERT_TRUE(gtkx::pump_until([&] {
            GdkWindow *w = gtk_widget_get_window(tab->command_line);
            return w && gdk_window_is_viewable(w);
        }));
        const std::string before = log();
        type("status");
        keys({"Return"});
        EXPECT_TRUE(gtkx::pump_until(
            [&] { return command_line().empty() && log().size() > before.size(); }, 20s));
        EXPECT_NE(log().substr(before.size()).find(c.refused), std::string::npos) << log();
        EXPECT_EQ(fake->count("status"), 0u);
        for (const auto &f : servers) EXPECT_EQ(f->count("status"), 0u);
    }
    // The working server's tab sends to it.
    tab = working;
    gtk_notebook_set_current_page(GTK_NOTEBOOK(mw->remote_notebook), tab->page_num);
    send("status");
    EXPECT_TRUE(gtkx::pump_until([&] { return log().find("status\n* 0\n") != std::string::npos; }))
        << log();
}

// Every slot taken by a server with a tab: the next server gets no slot of
// another's, and a message box says why.
TEST_F(RemoteWindow, AServerBeyondTheLastSlotIsRefusedWithAMessageBox) {
    struct Box {
        std::vector<std::string> lines;
    } box;
    const guint watcher = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            if (!local || local->stop || !local->configured) return TRUE;
            for (FORM *f = local->form; f->type != form_kind::end; ++f)
                if (f->type == form_kind::text)
                    static_cast<Box *>(data)->lines.push_back(f->text ? f->text : "");
            local->stop = 1;
            local->stop_code = 0;
            leave_form_loop();
            return TRUE;
        },
        &box);
    const int port = ko_test::free_tcp_port();
    int made = 0;
    for (int i = 0; i <= VY_MAX_CLIENTS && box.lines.empty(); ++i) {
        const std::string name = "server" + std::to_string(i);
        // (Nothing listens there, as a rule: the tab is made either way.)
        const int r = remote_window_create(name.c_str(), "127.0.0.1", port + i);
        if (box.lines.empty())
            ++made;
        else
            EXPECT_EQ(r, -1);
    }
    g_source_remove(watcher);
    mw = remote_window();
    ASSERT_NE(mw, nullptr);
    EXPECT_EQ(gtk_notebook_get_n_pages(GTK_NOTEBOOK(mw->remote_notebook)), made);
    ASSERT_EQ(box.lines.size(), 1u);
    EXPECT_EQ(box.lines[0], "Cannot connect to server" + std::to_string(made) +
                                " on 127.0.0.1 port " + std::to_string(port + made) +
                                ": too many servers, please tidy up");
    // Each tab still names its own server.
    for (int page = 0; page < made; ++page) {
        GtkWidget *child = gtk_notebook_get_nth_page(GTK_NOTEBOOK(mw->remote_notebook), page);
        EXPECT_STREQ(gtk_notebook_get_tab_label_text(GTK_NOTEBOOK(mw->remote_notebook), child),
                     ("server" + std::to_string(page)).c_str());
    }
}

// A second name for a server that has a tab: the tab, under its first
// name, says so (on the standard output too); the same name says nothing.
TEST_F(RemoteWindow, ASecondNameForAServerIsShownAsItsTabAndSaysSo) {
    connect();
    const std::string port = std::to_string(fake->port());
    testing::internal::CaptureStdout();
    EXPECT_EQ(remote_window_create("fake", "127.0.0.1", fake->port()), tab->client);
    EXPECT_EQ(remote_window_create("other", "127.0.0.1", fake->port()), tab->client);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "Server 127.0.0.1 port " + port +
                             " already has the tab 'fake': 'other' is shown as that tab\n";
    EXPECT_EQ(out.find("'fake' is shown"), std::string::npos) << out;
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(log().find(line), std::string::npos) << log();
    EXPECT_EQ(gtk_notebook_get_n_pages(GTK_NOTEBOOK(mw->remote_notebook)), 1);
    EXPECT_STREQ(gtk_notebook_get_tab_label_text(GTK_NOTEBOOK(mw->remote_notebook), tab->vbox),
                 "fake");
}

} // namespace
