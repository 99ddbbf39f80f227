// The Remote Servers window (see remote_window.h).

#include "vyld/remote/remote_window.h"

#include "common/stdio_file.h"
#include "common/string_printf.h"
#include "common/user_file.h"

#include "vyld/drawing/drawing.h"
#include "vyld/forms/file_chooser.h"
#include "vyld/forms/pick_form.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/menus.h"
#include "vyld/frame/options.h"
#include "vyld/remote/clients.h"
#include "vyld/remote/remote.h"
#include "vyld/remote/remote_lines.h"
#include "vyld/views/common/views.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/view2d.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gdk/gdkkeysyms.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tabs of the window, by slot; the window owns them while it lives.
std::array<std::unique_ptr<RemoteTab>, VY_REMOTE_TABS> tabs;
// The two counters number the names offered in the dialogs, "server0" and "button0" at first. They
// advance only when the offered name was kept, so a cancelled dialog or a name of the user's own
// uses up no number.
int server_counter = 0;
int button_counter = 0;

// When the window goes, so do its tabs: their servers log to the standard
// output from then on.
void notebook_destroyed(GtkWidget *, gpointer) {
    // The client table holds a plain pointer to the tab, so it is told to drop it before the tab
    // is freed; otherwise the next message from that server would go to freed memory.
    for (auto &t : tabs) {
        if (!t) continue;
        clients_set_window(t->client, nullptr);
        t.reset();
    }
}

// A null window gives a dialog without a parent.
GtkWidget *toplevel_of(MainWin *mwp) {
    return mwp ? mwp->gtk_window : nullptr;
}

// A modal dialog of labelled entries with OK and Cancel: true on OK, the
// entries' texts in `values` (which hold their presets on entry).
bool entry_dialog(MainWin *mwp, const char *title, const std::vector<const char *> &labels,
                  std::vector<std::string> &values) {
    GtkWidget *dialog = gtk_dialog_new_with_buttons(title, GTK_WINDOW(toplevel_of(mwp)),
                                                    GTK_DIALOG_MODAL, GTK_STOCK_OK, GTK_RESPONSE_OK,
                                                    GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, nullptr);
    // Together with gtk_entry_set_activates_default below, this makes the Enter key in an entry
    // work as OK.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    const auto rows = static_cast<guint>(labels.size());
    GtkWidget *table = gtk_table_new(rows, 2, FALSE);
    std::vector<GtkWidget *> entries;
    // Labels and values are paired by index, so `values` must be at least as long as `labels`.
    for (guint i = 0; i < rows; ++i) {
        GtkWidget *label = gtk_label_new(labels[i]);
        GtkWidget *entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), values[i].c_str());
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_table_attach_defaults(GTK_TABLE(table), label, 0, 1, i, i + 1);
        gtk_table_attach_defaults(GTK_TABLE(table), entry, 1, 2, i, i + 1);
        entries.push_back(entry);
    }
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), table, TRUE, TRUE,
                       0);
    gtk_widget_show_all(dialog);
    const bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    // The texts are copied before the dialog is destroyed, since the entries own them. On Cancel
    // `values` keeps its presets.
    if (ok)
        for (guint i = 0; i < rows; ++i) values[i] = gtk_entry_get_text(GTK_ENTRY(entries[i]));
    gtk_widget_destroy(dialog);
    return ok;
}

bool is_remote_window(const MainWin *mwp) {
    return mwp && mwp->scrn_state == VY_REMOTE_STATE;
}

void activate_command(GtkWidget *entry, gpointer data) {
    auto *rtab = static_cast<RemoteTab *>(data);
    // A copy is needed: the entry owns the string it returns, and the text is still used after the
    // history has been changed.
    const std::string text = gtk_entry_get_text(GTK_ENTRY(entry));
    // The slot before the write position, in a ring. Adding VY_REMOTE_HISTORY keeps the index from
    // going negative when hist_wrp is 0. A command equal to the one just before it is not stored
    // again.
    const int last = (rtab->hist_wrp - 1 + VY_REMOTE_HISTORY) % VY_REMOTE_HISTORY;
    auto &prev = rtab->history[static_cast<std::size_t>(last)];
    if (!prev || *prev != text) {
        rtab->history[static_cast<std::size_t>(rtab->hist_wrp)] = text;
        rtab->hist_wrp = (rtab->hist_wrp + 1) % VY_REMOTE_HISTORY;
        rtab->hist_rdp = rtab->hist_wrp;
    }
    // The history is finished before the command goes out, because rtab may be freed when
    // send_wait returns. After this the pointer is compared with the live tabs but not followed.
    send_wait(rtab->client, text.c_str());
    // The tab may have gone with its window while the command ran.
    for (const auto &t : tabs)
        if (t.get() == rtab) gtk_entry_set_text(GTK_ENTRY(entry), "");
}

gboolean key_press(GtkWidget *widget, GdkEventKey *event, gpointer data) {
    auto *rtab = static_cast<RemoteTab *>(data);
    int step = 0;
    if (event->keyval == GDK_Up || event->keyval == GDK_KP_Up) step = -1;
    if (event->keyval == GDK_Down || event->keyval == GDK_KP_Down) step = 1;
    // Keys other than Up and Down must still reach the entry, so they are passed on. The two
    // arrows count as handled even when there is nothing to show, which keeps GTK from moving the
    // focus with them.
    if (!step) return FALSE;
    // hist_rdp starts at the slot after the newest command, so the first Up shows the newest. An
    // empty slot ends the walk and leaves the position as it is; once the ring is full there is no
    // empty slot and the walk goes round.
    const int i = (rtab->hist_rdp + step + VY_REMOTE_HISTORY) % VY_REMOTE_HISTORY;
    const auto &h = rtab->history[static_cast<std::size_t>(i)];
    if (h) {
        rtab->hist_rdp = i;
        gtk_entry_set_text(GTK_ENTRY(widget), h->c_str());
        gtk_editable_set_position(GTK_EDITABLE(widget), -1);
    }
    return TRUE;
}

// The arguments come from the entry beside the button as it stands now, not from the stored
// b->args. A space follows the command even when the entry is empty.
void remote_user_button_click(GtkWidget *, gpointer data) {
    auto *b = static_cast<RemoteButton *>(data);
    std::string command = b->string + " " + gtk_entry_get_text(GTK_ENTRY(b->entry));
    if (command.size() > 999) command.resize(999);
    gtk_entry_set_text(GTK_ENTRY(b->rtab->command_line), command.c_str());
    // Going through the command line's own signal runs activate_command, so a button's command is
    // sent and enters the history like a typed one. Nothing may follow this call, as the button
    // can be gone when it returns.
    g_signal_emit_by_name(b->rtab->command_line, "activate");
}

// Only a trace on the standard output; FALSE lets GTK carry on with the event.
gboolean remote_user_button_conf(GtkWidget *, GdkEventConfigure *, gpointer) {
    std::printf("remote_user_button_conf\n");
    return FALSE;
}

gboolean remote_user_button_expose(GtkWidget *, GdkEventExpose *, gpointer) {
    std::printf("remote_user_button_expose\n");
    return FALSE;
}

// The first free button slot of the tab, or -1.
int free_button(const RemoteTab *rtab) {
    for (int i = 0; i < VY_REMOTE_BUTTONS; ++i)
        if (!rtab->buttons[static_cast<std::size_t>(i)]) return i;
    return -1;
}

// The name must match exactly, and the first button in slot order wins.
RemoteButton *find_button(RemoteTab *rtab, const std::string &name) {
    for (auto &b : rtab->buttons)
        if (b && b->name == name) return b.get();
    return nullptr;
}

// The window and its current tab for the Buttons menu; null after the
// message when mwp is not the window.
RemoteTab *button_tab(MainWin *mwp, const char *wrong_window) {
    // The message comes from the caller, as the button functions word it differently. A window
    // without a current tab also gives null.
    if (!is_remote_window(mwp)) {
        std::printf("%s\n", wrong_window);
        return nullptr;
    }
    return remote_get_tab(mwp);
}

// rtab->client must be set beforehand, because the page's label is the client's name. The column
// of buttons is not made here but by remote_button_display, with the first button.
void make_tab_widgets(RemoteTab *rtab, MainWin *mwp) {
    rtab->vbox = gtk_vbox_new(FALSE, 0);
    rtab->upper_hbox = gtk_hbox_new(FALSE, 0);
    rtab->lower_hbox = gtk_hbox_new(FALSE, 0);
    rtab->scrolled_window = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(rtab->scrolled_window), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    rtab->responses = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(rtab->responses), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(rtab->responses), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(rtab->responses), GTK_WRAP_WORD_CHAR);
    gtk_container_add(GTK_CONTAINER(rtab->scrolled_window), rtab->responses);
    gtk_box_pack_start(GTK_BOX(rtab->upper_hbox), rtab->scrolled_window, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(rtab->lower_hbox), gtk_label_new("Command >"), FALSE, FALSE, 0);
    rtab->command_line = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(rtab->lower_hbox), rtab->command_line, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(rtab->vbox), rtab->upper_hbox, TRUE, TRUE, 0);
    // Packed at the end without expanding, so the command line keeps its height and the responses
    // take all the remaining room.
    gtk_box_pack_end(GTK_BOX(rtab->vbox), rtab->lower_hbox, FALSE, FALSE, 0);
    GtkWidget *label = gtk_label_new(clients_get_name(rtab->client));
    // The page number is how remote_get_tab and remote_display find the tab again, so pages must
    // not be removed singly or put in another order.
    rtab->page_num =
        gtk_notebook_append_page(GTK_NOTEBOOK(mwp->remote_notebook), rtab->vbox, label);
    // The handlers hold the plain pointer to the tab, so its address must not change; the
    // unique_ptr in `tabs` sees to that.
    g_signal_connect(rtab->command_line, "activate", G_CALLBACK(activate_command), rtab);
    g_signal_connect(rtab->command_line, "key-press-event", G_CALLBACK(key_press), rtab);
    // GTK does not switch to a page whose child is hidden, so the widgets are shown before the
    // page is selected.
    gtk_widget_show_all(mwp->gtk_window);
    gtk_notebook_set_current_page(GTK_NOTEBOOK(mwp->remote_notebook), rtab->page_num);
}

// Names and handles are filled side by side: entry i of one belongs to entry i of the other.
std::vector<std::string> saved_names(int client, int kind, std::vector<int> &handles) {
    std::vector<std::string> names;
    for (const MessageList &m : clients_get_messages(client)) {
        if (m.type != 2) continue;
        // Each line of the directory listing is a file name as it stands. Its handle is not known
        // yet, so -1 holds the place until remote_display opens the module.
        if (kind == 1) {
            names.push_back(m.line);
            handles.push_back(-1);
            continue;
        }
        // A line such as "3 Spectrum A" gives handle 3 and the name "Spectrum A"; unused handles
        // and lines without a number do not enter the list.
        const auto u = parse_ustatus_line(m.line);
        if (!u) continue;
        names.push_back(u->text);
        handles.push_back(u->handle);
    }
    return names;
}

} // namespace

// Gives the first window in the remote state, or null. remote_window_create makes one only when
// this finds none, which keeps the window single.
MainWin *remote_window() {
    for (auto &m : main_win)
        if (m && m->scrn_state == VY_REMOTE_STATE) return m.get();
    return nullptr;
}

void remote_win_printf(RemoteTab *rtab, int cls, const char *format, ...) {
    // The whole line, however long the names in it.
    va_list ap;
    va_start(ap, format);
    const std::string line = ko::string_vprintf(format, ap);
    va_end(ap);
    GtkTextBuffer *buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(rtab->responses));
    // The tags are made once per tab, with its first line. GTK refuses a second tag of the same
    // name in one buffer, so they are kept in the tab and used again.
    if (!rtab->cmd_tag) {
        rtab->cmd_tag = gtk_text_buffer_create_tag(buf, "Commands", "foreground", "blue", nullptr);
        rtab->err_tag = gtk_text_buffer_create_tag(buf, "Errors", "foreground", "red", nullptr);
        rtab->debug_tag =
            gtk_text_buffer_create_tag(buf, "DebugMsg", "foreground", "green", nullptr);
        rtab->timebar_tag =
            gtk_text_buffer_create_tag(buf, "Timebar", "foreground", "yellow", nullptr);
        rtab->ret_tag = gtk_text_buffer_create_tag(buf, "Returns", "foreground", "black", nullptr);
    }
    GtkTextTag *tag = nullptr;
    bool shown = false;
    // Errors are shown at every message level, commands and returns from level 1, information and
    // progress from level 2. A class not listed here is not shown.
    switch (cls) {
    case RLOG_COMMAND:
        tag = rtab->cmd_tag;
        shown = rtab->message_level > 0;
        break;
    case RLOG_ERROR:
        tag = rtab->err_tag;
        shown = true;
        break;
    case RLOG_INFO:
        tag = rtab->debug_tag;
        shown = rtab->message_level > 1;
        break;
    case RLOG_PROGRESS:
        tag = rtab->timebar_tag;
        shown = rtab->message_level > 1;
        break;
    case RLOG_RETURN:
        tag = rtab->ret_tag;
        shown = rtab->message_level > 0;
        break;
    default:
        break;
    }
    if (!shown) return;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buf, &end);
    gtk_text_buffer_insert_with_tags(buf, &end, line.c_str(), -1, tag, nullptr);
    // The insertion changed the buffer, so the end is asked for again before the mark is put
    // there.
    gtk_text_buffer_get_end_iter(buf, &end);
    // The mark is made once and then moved. Scrolling uses a mark because it stays valid when the
    // text changes, which an iterator does not.
    if (!rtab->end_mark)
        rtab->end_mark = gtk_text_buffer_create_mark(buf, "End", &end, FALSE);
    else
        gtk_text_buffer_move_mark(buf, rtab->end_mark, &end);
    gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(rtab->responses), rtab->end_mark);
    // At most one line is removed per call, from the start of the buffer to the start of its
    // second line. With max_lines 500, the call that brings the count to 501 takes it back to 500.
    if (gtk_text_buffer_get_line_count(buf) > rtab->max_lines) {
        GtkTextIter first, second;
        gtk_text_buffer_get_start_iter(buf, &first);
        gtk_text_buffer_get_iter_at_line(buf, &second, 1);
        gtk_text_buffer_delete(buf, &first, &second);
    }
}

// Cancel also returns 0, and the result of the connection is not passed on; remote_window_create
// shows it in the tab.
int remote_config_sys(MainWin *mwp) {
    std::vector<std::string> values = {"server" + std::to_string(server_counter), "localhost",
                                       "1972"};
    const std::string preset = values[0];
    if (!entry_dialog(mwp, "Choose Remote System", {"Name", "Host", "Port"}, values)) return 0;
    if (values[0] == preset) ++server_counter;
    const char *text = values[2].c_str();
    char *end = nullptr;
    // Base 0 takes hexadecimal too: "0x7B4" is port 1972. Text after the digits is ignored.
    long port = std::strtol(text, &end, 0);
    if (end == text) {
        std::printf("Cannot parse port number from %s\n", text);
        port = 0;
    } else {
        std::printf("Response = OK, connecting to %s on %s:%d\n", values[0].c_str(),
                    values[1].c_str(), static_cast<int>(port));
    }
    remote_window_create(values[0].c_str(), values[1].c_str(), static_cast<int>(port));
    return 0;
}

namespace {

// A second name for a server that has a tab: the tab is the server's, under
// its first name, and says so.
void say_same_server(RemoteTab *rtab, const char *name, const char *host, int port) {
    // Nothing is said when a name is missing or both are the same, so trying a server again under
    // its own name adds no line.
    const char *had = clients_get_name(rtab->client);
    if (!name || !had || std::strcmp(name, had) == 0) return;
    const std::string line =
        ko::string_printf("Server %s port %d already has the tab '%s': '%s' is shown as that tab\n",
                          host ? host : "", port, had, name);
    std::fputs(line.c_str(), stdout);
    // The finished line is passed as an argument and not as the format, because a percent sign in
    // a name would otherwise be taken as a conversion.
    remote_win_printf(rtab, 2, "%s", line.c_str());
}

} // namespace

// Makes the window if needed, reserves a client slot, finds or makes the tab and only then
// connects. A server that already has a tab returns its client code, a new tab returns 0, and a
// failure returns -1.
int remote_window_create(const char *name, const char *host, int port) {
    MainWin *mwp = remote_window();
    if (!mwp) {
        const int num = create_main_win("Remote Servers", 0);
        if (num < 0) return -1;
        mwp = main_win[static_cast<std::size_t>(num)].get();
        set_main_win_menubar(mwp, remote_menubar, nullptr, nullptr);
        // This state is what remote_window and is_remote_window look for; without it the next call
        // would make a second window.
        mwp->scrn_state = VY_REMOTE_STATE;
        mwp->remote_notebook = gtk_notebook_new();
        // Closing the window destroys the notebook, and the handler then empties `tabs`, so a
        // later call starts with no tabs and a new window.
        g_signal_connect(mwp->remote_notebook, "destroy", G_CALLBACK(notebook_destroyed), nullptr);
        gtk_box_pack_start(GTK_BOX(mwp->menu_vbox), mwp->remote_notebook, TRUE, TRUE, 0);
    }
    // The tab is made before the connection is tried, so that what the
    // connection meets (a refusal, silence, a server that goes) is shown
    // in it.  A server that has a tab is tried again in it.
    const int client = client_take(name, host, port);
    if (client < 0) {
        // The window may have been made just now and have no tab yet, so it is shown before the
        // message appears over it.
        gtk_widget_show_all(mwp->gtk_window);
        dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                   "Cannot connect to %s on %s port %d: too many servers, please tidy up",
                   name ? name : "", host ? host : "", port);
        return -1;
    }
    for (const auto &t : tabs)
        if (t && t->client == client) {
            gtk_notebook_set_current_page(GTK_NOTEBOOK(mwp->remote_notebook), t->page_num);
            say_same_server(t.get(), name, host, port);
            // connected_to opens the connection if it is down, so choosing a known server again
            // serves as a retry.
            if (connected_to(client) != 1) return -1;
            return client;
        }
    int slot = 0;
    while (slot < VY_REMOTE_TABS && tabs[static_cast<std::size_t>(slot)]) ++slot;
    if (slot == VY_REMOTE_TABS) {
        std::printf("Out of Client tab space\n");
        gtk_widget_show_all(mwp->gtk_window);
        dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                   "Cannot connect to %s on %s port %d: out of client tab space", name ? name : "",
                   host ? host : "", port);
        return -1;
    }
    auto &rtab = tabs[static_cast<std::size_t>(slot)];
    rtab = std::make_unique<RemoteTab>();
    rtab->client = client;
    // The tab is registered and its widgets are built before connected_to runs, so that messages
    // of the attempt have a place to appear.
    clients_set_window(client, rtab.get());
    make_tab_widgets(rtab.get(), mwp);
    // The tab stays after a failure, with the messages that explain it. A further try with the
    // same host and port finds this tab.
    if (connected_to(client) != 1) return -1;
    std::printf("Defining new client=%d\n", client);
    return 0;
}

// The tab is found by the current page number, not by its place in `tabs`. Null when the window is
// the wrong one or no tab has that page.
RemoteTab *remote_get_tab(MainWin *mwp) {
    if (!is_remote_window(mwp)) {
        std::printf("Coding error: This should be called fro ma remote control window\n");
        return nullptr;
    }
    const int page = gtk_notebook_get_current_page(GTK_NOTEBOOK(mwp->remote_notebook));
    for (const auto &t : tabs)
        if (t && t->page_num == page) return t.get();
    return nullptr;
}

// Lists what the server of the current tab offers, lets the user pick and opens each choice as
// remote images. kind 0 lists the unified handles through "ustatus"; kind 1 lists the files in
// /dev/shm, which must first be opened as modules.
int remote_display(MainWin *mwp, int kind) {
    // The Remote entries also hang in menus of other windows; from there the Remote Servers
    // window's current tab is used.
    if (!is_remote_window(mwp)) mwp = remote_window();
    const int page = mwp ? gtk_notebook_get_current_page(GTK_NOTEBOOK(mwp->remote_notebook)) : -1;
    if (page < 0) {
        std::printf("Please connect to remote server first\n");
        return -1;
    }
    RemoteTab *rtab = nullptr;
    for (const auto &t : tabs)
        if (t && t->page_num == page) rtab = t.get();
    if (!rtab) {
        std::printf("Cannot find remote tab associated with page %d, WHY?\n", page);
        return -1;
    }
    // The client code is copied because the tab may go with its window while a command or the form
    // is running; rtab is not used after this.
    const int client = rtab->client;
    // Saving must be on before the command is sent, since the list arrives as message lines while
    // send_wait waits. From here on every way out frees the saved lines.
    clients_save_messages(client);
    if (send_wait(client, kind == 0 ? "ustatus" : "ls '/dev/shm'") < 0) {
        clients_free_messages(client);
        std::printf(kind == 0 ? "Cannot read ustatus list\n"
                              : "Cannot get directory listing of /dev/shm\n");
        return -1;
    }
    // Stopped at once, so that messages of the later "module open" commands do not join the list.
    clients_stop_messages(client);
    std::vector<int> handles;
    std::vector<std::string> names = saved_names(client, kind, handles);
    std::vector<const char *> strings;
    std::size_t longest = 10;
    // `strings` points into the texts in `names`, so `names` must not change until the form has
    // closed. The list ends with a null pointer.
    for (const std::string &n : names) {
        strings.push_back(n.c_str());
        longest = std::max(longest, n.size());
    }
    strings.push_back(nullptr);
    // One element more than there are names keeps the vector from being empty when the server
    // lists nothing. The form sees only the part that belongs to names.
    std::vector<int> select(names.size() + 1, 0);
    const int width = list_row_width(static_cast<int>(longest), 10);
    // At least 3 rows, at most one per name and no more than the screen allows. With _ACmaxY at
    // 800 the limit is 800 / 16 - 10 = 40, so 100 names get 40 rows and 2 names get 3.
    const int height =
        std::max(3, std::min<int>(static_cast<int>(names.size()), _ACmaxY / 16 - 10));

    static FORM remote_disp_form[] = {
        {.type = form_kind::title, .text = "Pick data Source"},
        {.type = form_kind::multi_list, .text = "Choices:", .y = 3},
        {.type = form_kind::stop_button, .text = "  OK  ", .default_selected = 1, .stop_now = 1},
        {.type = form_kind::stop_button,
         .text = "Display 1D",
         .default_selected = 2,
         .x = 6,
         .stop_now = 1},
        {.type = form_kind::stop_button,
         .text = "Display 2D",
         .default_selected = 3,
         .x = 12,
         .stop_now = 1},
        {.type = form_kind::stop_button,
         .text = "Cancel",
         .default_selected = 0,
         .x = 18,
         .stop_now = 1},
        {},
    };
    // The form is static while the names and the selection are local, so the pointers are set for
    // this call and cleared right after pick_form. Left in place, they would point to freed memory
    // at the next use.
    FORM &list = remote_disp_form[1];
    list.strings = strings.data();
    list.multi_select = std::span<int>(select.data(), names.size());
    list.width = width;
    list.height = height;
    const int choice = pick_form(remote_disp_form, mwp);
    list.strings = nullptr;
    list.multi_select = {};
    // Cancel carries 0 in the form, OK 1, "Display 1D" 2 and "Display 2D" 3; the tests on `choice`
    // below rely on these numbers.
    if (choice <= 0) {
        clients_free_messages(client);
        return -1;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!select[i]) continue;
        int handle = handles[i];
        // Only the chosen files are opened as modules, and the server's reply is the handle. A
        // file named spec sends "module open 'spec' header".
        if (kind == 1) {
            const std::string line = "module open '" + names[i] + "' header";
            handle = send_wait(client, line.c_str());
        }
        // A module that cannot be opened is skipped, and the other choices are still tried.
        if (handle < 0) continue;
        const std::string title = std::string(clients_get_name(client)) + ":" + names[i];
        // Aspect type 2 leaves the aspect free, and a max_tf of 0 sets no limit of its own on the
        // frames. The long title carries the server's name, as in "server0:Spectrum A", the short
        // one only the item's.
        const int inum =
            remote_open_image(client, handle, 2, title.c_str(), names[i].c_str(), 0, QzsOff);
        if (inum < 0) continue;
        // With a plain OK neither line applies: the images are opened and entered in the store but
        // not displayed.
        if (choice == 3) dis_2d_pal(inum, 1, 1, nullptr);
        if (choice == 2) dis_1d(inum, -1);
    }
    clients_free_messages(client);
    return 0;
}

int remote_display_unified(MainWin *mwp) {
    return remote_display(mwp, 0);
}

int remote_display_module(MainWin *mwp) {
    return remote_display(mwp, 1);
}

int remote_button_new(MainWin *mwp) {
    return remote_button_edit(mwp, nullptr);
}

// A null button means a new one, which takes a slot only after OK and with a usable name and
// command. For an existing button the dialog shows its present values, and its widgets are updated
// in place.
int remote_button_edit(MainWin *mwp, RemoteButton *button) {
    RemoteTab *rtab =
        button_tab(mwp, "Coding error: This should be called fro ma remote control window");
    if (!rtab) return -1;
    std::vector<std::string> values;
    std::string preset;
    if (button) {
        values = {button->name, button->string, button->args.value_or("")};
    } else {
        preset = "button" + std::to_string(button_counter);
        values = {preset, "", ""};
    }
    if (!entry_dialog(mwp, "Choose Remote System", {"Name", "String", "Args"}, values)) return 0;
    if (!button && values[0] == preset) ++button_counter;
    std::optional<std::string> args;
    // Empty arguments are kept as no arguments, so remote_button_save writes no second tab for
    // them.
    if (!values[2].empty()) args = values[2];
    // A button needs both a name and a command; without either nothing is changed.
    if (values[0].empty() || values[1].empty()) return 0;
    if (!button) {
        const int slot = free_button(rtab);
        if (slot < 0) {
            std::printf("Too many buttons, sorry\n");
            return -1;
        }
        // The tab's slot owns the button. The back pointer to the tab lets the click handler find
        // the command line.
        auto &b = rtab->buttons[static_cast<std::size_t>(slot)];
        b = std::make_unique<RemoteButton>();
        b->rtab = rtab;
        button = b.get();
    }
    button->name = values[0];
    button->string = values[1];
    button->args = args;
    remote_button_display(mwp, rtab, button);
    return 0;
}

// The first call for a button builds its widgets and connects the handlers; later calls only
// replace the label and the argument text, so no handler is connected twice.
int remote_button_display(MainWin *, RemoteTab *rtab, RemoteButton *button) {
    const char *args = button->args ? button->args->c_str() : "";
    if (button->button) {
        gtk_button_set_label(GTK_BUTTON(button->button), button->name.c_str());
        gtk_entry_set_text(GTK_ENTRY(button->entry), args);
        return 0;
    }
    button->button = gtk_button_new_with_label(button->name.c_str());
    button->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(button->entry), args);
    // The column is made with the first button and moved to position 0, left of the responses.
    // Tabs without buttons thus give it no room.
    if (!rtab->button_vbox) {
        rtab->button_vbox = gtk_vbox_new(FALSE, 0);
        gtk_box_pack_start(GTK_BOX(rtab->upper_hbox), rtab->button_vbox, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(rtab->upper_hbox), rtab->button_vbox, 0);
    }
    GtkWidget *row = gtk_hbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), button->button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), button->entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(rtab->button_vbox), row, FALSE, FALSE, 0);
    // The handlers keep the plain pointer to the button, so the widgets must go before the button
    // is freed, as remote_button_load does.
    g_signal_connect(button->button, "clicked", G_CALLBACK(remote_user_button_click), button);
    g_signal_connect(button->button, "configure-event", G_CALLBACK(remote_user_button_conf),
                     button);
    g_signal_connect(row, "expose-event", G_CALLBACK(remote_user_button_expose), button);
    gtk_widget_show_all(rtab->button_vbox);
    return 0;
}

int remote_button_save(MainWin *mwp) {
    RemoteTab *rtab = button_tab(mwp, "Invalid main window");
    if (!rtab) return -1;
    // The proposed name is the server's name without white space: "My server" gives
    // "Myserver.buttons".
    std::string def;
    for (const char *p = clients_get_name(rtab->client); *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) def += *p;
    def += ".buttons";
    if (def.size() > 99) def.resize(99);
    GtkWidget *chooser = gtk_file_chooser_dialog_new(
        "Save File", GTK_WINDOW(mwp->gtk_window), GTK_FILE_CHOOSER_ACTION_SAVE, GTK_STOCK_CANCEL,
        GTK_RESPONSE_CANCEL, GTK_STOCK_SAVE, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), def.c_str());
    int result = 0;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        char *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const std::string path = name ? name : "";
        g_free(name);
        // The chooser is closed before any error dialog can open. The null pointer keeps the call
        // at the end, meant for Cancel, from destroying it a second time.
        gtk_widget_destroy(chooser);
        chooser = nullptr;
        ko::replacement_file file(path.c_str());
        std::FILE *const out = file.stream("wb");
        if (!out) {
            dialog_box(mwp, "OK", nullptr, nullptr, nullptr, "Cannot open output '%s': %s\n",
                       path.c_str(), file.why().c_str());
            return -1;
        }
        // One line per button in the form that parse_button_line reads: name, tab, command and, if
        // there are arguments, another tab and their text. The stored arguments are written, not
        // what was typed into the entry since.
        for (const auto &b : rtab->buttons) {
            if (!b) continue;
            std::fprintf(out, "%s\t%s", b->name.c_str(), b->string.c_str());
            if (b->args) std::fprintf(out, "\t%s", b->args->c_str());
            std::fputc('\n', out);
        }
        // The results of the single writes are not tested; commit is where a failure to write is
        // noticed and reported.
        if (!file.commit()) {
            dialog_box(mwp, "OK", nullptr, nullptr, nullptr, "Cannot write output '%s': %s\n",
                       path.c_str(), file.why().c_str());
            return -1;
        }
        std::printf("Saved buttons to '%s'\n", path.c_str());
    }
    if (chooser) gtk_widget_destroy(chooser);
    return result;
}

int remote_button_load(MainWin *mwp, int append) {
    RemoteTab *rtab = button_tab(mwp, "Invalid main window");
    if (!rtab) return -1;
    char name[FNAME_MAX] = {};
    if (get_fname(".buttons", name, mwp) < 0) return -1;
    std::string text, why;
    // The whole file is read before a button is touched, so a file that cannot be read leaves the
    // present buttons as they were.
    if (!ko::read_regular_file(name, text, why)) {
        dialog_box(mwp, "OK", nullptr, nullptr, nullptr, "Cannot open input '%s'\n", name);
        return -1;
    }
    std::istringstream in(text);
    if (!append) {
        // The widgets go first, because their handlers point to the buttons freed below. With
        // button_vbox null, the next remote_button_display makes a new column.
        if (rtab->button_vbox) gtk_widget_destroy(rtab->button_vbox);
        rtab->button_vbox = nullptr;
        for (auto &b : rtab->buttons) b.reset();
    }
    std::string raw;
    while (std::getline(in, raw)) {
        std::string why;
        const auto parsed = parse_button_line(raw, why);
        if (!parsed) {
            // An empty line leaves `why` empty and is skipped without a word; other unusable lines
            // are reported, and reading goes on.
            if (!why.empty()) std::printf("%s", why.c_str());
            continue;
        }
        const std::string &bname = parsed->name;
        const std::string &command = parsed->command;
        const std::optional<std::string> &args = parsed->args;
        std::printf("Searching for button name='%s'\n", bname.c_str());
        // A name already in the tab, from before or from an earlier line of the file, takes no
        // second slot.
        if (RemoteButton *b = find_button(rtab, bname)) {
            std::printf("Updating existing button name='%s'\n", bname.c_str());
            b->string = command;
            b->args = args;
            continue;
        }
        const int slot = free_button(rtab);
        // When the slots run out the rest of the file is dropped, and the buttons made so far
        // stay.
        if (slot < 0) {
            std::printf("Too many buttons\n");
            break;
        }
        std::printf("Building new button '%s', '%s'\n", bname.c_str(), command.c_str());
        auto &b = rtab->buttons[static_cast<std::size_t>(slot)];
        b = std::make_unique<RemoteButton>();
        b->rtab = rtab;
        b->name = bname;
        b->string = command;
        b->args = args;
        remote_button_display(mwp, rtab, b.get());
    }
    std::printf("Finished loading buttons file\n");
    return 0;
}

// A menu entry passes only the window, so this function and the next fix the mode for it.
int remote_button_load_replace(MainWin *mwp) {
    return remote_button_load(mwp, 0);
}

int remote_button_load_append(MainWin *mwp) {
    return remote_button_load(mwp, 1);
}

// The lambda captures nothing and so converts to the plain function pointer of the table. It turns
// the untyped argument into a MainWin and drops the function's result.
#define ITEM(text, fn)                                                                             \
    {                                                                                              \
        item, text, nullptr, [](void *mw) { fn(static_cast<MainWin *>(mw)); }, nullptr, nullptr,   \
            nullptr                                                                                \
    }
// A submenu entry has a table of its own in place of a function.
#define SUBMENU(text, table)                                                                       \
    { submenu, text, nullptr, nullptr, table, nullptr, nullptr }
// The tables carry no length, so each has to close with this entry.
#define ENDMENU                                                                                    \
    { endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }

// The Hardware menu's "Remote server" submenu.
// clang-format off
MENU remote_menu[] = {
    { item, "Stop, Clear tf0, Start", &vis_clear, [](void *mw) { remote_stp_clr0_str(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr },
    { item, "Stop, Clear all, Start", &vis_clear, [](void *mw) { remote_stp_clra_str(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr },
    { item, "Clear tf0", &vis_clear, [](void *mw) { remote_clear_tf0(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr },
    { item, "Clear all", &vis_clear, [](void *mw) { remote_clear_all(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr },
    { item, "Enable acquisition", &vis_clear, [](void *mw) { remote_enab(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr },
    { item, "Disable acquisition", &vis_clear, [](void *mw) { remote_disb(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr },
    { item, "Connect remote system", nullptr, [](void *mw) { remote_config_sys(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr },
    { item, "Display unified", nullptr, [](void *mw) { remote_display_unified(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr },
    { item, "Display Data Module", nullptr, [](void *mw) { remote_display_module(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr },
    { endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr },
};
// clang-format on

MENU remote_buttons_menu[] = {
    ITEM("New", remote_button_new),
    ITEM("Load-Replace", remote_button_load_replace),
    ITEM("Load-Append", remote_button_load_append),
    ITEM("Save", remote_button_save),
    ENDMENU,
};

// The bar that remote_window_create gives the window. It shows remote_menu directly under
// "Remote", so its entries are at hand where the tabs are.
MENU remote_menubar[] = {
    SUBMENU("File", file_menu),
    SUBMENU("Remote", remote_menu),
    SUBMENU("Hardware", hardware_menu),
    SUBMENU("Buttons", remote_buttons_menu),
    SUBMENU("Window", window_menu),
    SUBMENU("System", system_menu),
    ENDMENU,
};
