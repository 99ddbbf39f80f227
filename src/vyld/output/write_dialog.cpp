// The "Write Images" dialog: the images, region, file type, directory,
// FTP account, numbering and comments of a write, then one file per image.

#include "common/path_join.h"
#include "common/string_printf.h"
#include "files/run_index.h"
#include "lang/session_report.h"
#include "vyld/frame/main_win.h"
#include "vyld/output/file_index.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/store/image_pickers.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Path of the file being written. write_images fills it through extend_path for each image, so it
// holds one name at a time and is overwritten by the next.
char outname[WRITE_PATH_MAX + 1];
// The directory the dialog currently shows, kept in step with ww.dir_entry by the handlers.
// fi_opts.dir is set to it for a write, so it has to be up to date before the numbering is
// consulted.
char cur_dir[WRITE_PATH_MAX + 2];
// Each array has one byte more than the length limit of its entry in ftp_frame (12, 6 and 16), for
// the ending zero. The values outlive the dialog and fill the next one.
char ftp_host[13], ftp_user[7], ftp_passwd[17];
FileIndexOptions fi_opts;
write_widgets ww;

namespace {

// The values are the row positions in ww.dir_combo, so they must follow the order in which
// dir_frame appends the rows.
enum DirType { DirCurrent = 0, DirDataDir = 1, DirSpecified = 2 };

// Index into kFileTypes, kExt and kProgress and the case in write_as_chosen_type. It survives the
// dialog, so the next one opens with the last choice; 1 is ASCII.
int file_type = 1;
// "Use FTP" of the last write: the numbering queries while the dialog fills
// overwrite fi_opts.use_ftp before the check box is set from it.
int last_use_ftp = 0;
int ascii_type = 1;
// Like file_type, kept from the last accepted write so that the next dialog starts with the same
// kind of directory.
DirType dir_type = DirCurrent;
// The directory of the last accepted write made with "Specify". load_dir_type puts it back the
// first time "Specify" is selected in a new dialog.
char specified_dir[WRITE_PATH_MAX + 2];
// One-shot flag: write_image sets it for each dialog, and load_dir_type clears it once
// specified_dir has been restored or the user has typed a directory instead.
int first_sel_specified = 0;
char name[61];
int different_sizes = 0;
// Made once and kept by this pointer's own reference, so the comment text is still there when the
// next dialog puts a new view on it.
GtkTextBuffer *comment_text_buffer = nullptr;
// GTK emits "changed" for edits made by the program as well as by the user. While a mask is set,
// the matching handler ignores the edit instead of switching the choice to "User" or "Specify".
int mask_change_region = 0, mask_change_dir = 0;
// Set while an edit of the directory entry selects "Specify".
int typed_dir = 0;
// The list the open dialog was made for.
const Vector *dialog_list = nullptr;

// Ended by a null pointer because build_radio_buttons looks at the entry after the last button. A
// new type needs an entry at the same position in all three tables and a case in
// write_as_chosen_type.
const char *const kFileTypes[] = {"Raw longs", "ASCII",        "GEL file", "TIFF file",
                                  "DET file",  "DET as float", nullptr};
const char *const kExt[] = {".dat", ".asc", ".gel", ".tif", ".det", ".det"};
const char *const kProgress[] = {"raw long", "ASCII", "GEL", "TIFF", "DET", "DET as float"};
const char *const kAscii[] = {"Plain", "Excel", "Labelled", nullptr};
// Has no ending null: region_frame runs over it with a fixed count, and it must not be handed to
// build_radio_buttons.
const char *const kRegions[] = {"Whole Image", "Row 0 Only", "User"};
const char *const kNumbering[] = {"None, Use file name", "Next Sequence Num",
                                  "Current Sequence Num", nullptr};

// A null widget counts as not active, so this can be asked about members of a cleared ww.
bool active(GtkWidget *w) {
    return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}

// Falls back to 0 when no button is active, so the result can index the tables without a further
// check.
int first_active(GtkWidget *const *buttons, int n) {
    for (int i = 0; i < n; ++i)
        if (active(buttons[i])) return i;
    return 0;
}

// At most room - 1 characters of src (null: empty), always ended.
void copy_text(char *dst, std::size_t room, const char *src) {
    // strnlen stops at room - 1, so a long source is cut and the ending zero still fits: with room
    // 7, "abcdefgh" becomes "abcdef". room must be at least 1.
    const std::size_t n = src ? strnlen(src, room - 1) : 0;
    if (n) std::memcpy(dst, src, n);
    dst[n] = 0;
}

void set_entry_int(GtkWidget *e, int v) {
    char t[24];
    std::snprintf(t, sizeof t, "%d", v);
    gtk_entry_set_text(GTK_ENTRY(e), t);
}

// Text that does not start with a number gives 0, and anything after the digits is ignored: "12x"
// is read as 12.
int entry_int(GtkWidget *e) {
    return static_cast<int>(std::strtol(gtk_entry_get_text(GTK_ENTRY(e)), nullptr, 10));
}

const IMAGE *first_image() {
    return dialog_list ? get_image(dialog_list[0].inum) : nullptr;
}

// ---- Handlers.

void change_region_type(GtkToggleButton *button, gpointer) {
    // Selecting one radio button also emits "toggled" for the one switched off, which is ignored
    // here. When "User" is the active choice the entries keep their numbers.
    if (!gtk_toggle_button_get_active(button) || active(ww.region[2])) return;
    const IMAGE *img = first_image();
    if (!img) return;
    // Without the mask, filling the entries would run change_region, which would select "User" at
    // once and undo the choice just made.
    mask_change_region = 1;
    const bool row0 = GTK_WIDGET(button) == ww.region[1];
    set_entry_int(ww.reg_entry[0], 0);
    // The limits are inclusive, hence the - 1. An image of 512 x 400 gives 0, 511, 0, 399 for the
    // whole image and 0, 511, 0, 0 for row 0.
    set_entry_int(ww.reg_entry[1], img->num_x - 1);
    set_entry_int(ww.reg_entry[2], 0);
    set_entry_int(ww.reg_entry[3], row0 ? 0 : img->num_y - 1);
    mask_change_region = 0;
}

void change_region(GtkEditable *, gpointer) {
    // A number typed by the user makes the region a user region. The "toggled" this causes finds
    // region[2] active, so change_region_type leaves the typed text alone.
    if (!mask_change_region) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(ww.region[2]), TRUE);
}

void change_use_ftp(GtkToggleButton *button, gpointer) {
    if (gtk_toggle_button_get_active(button)) {
        gtk_widget_show(ww.ftp_frame);
        // The other two choices are looked up on this machine (getcwd and its environment), so
        // using FTP moves the choice to "Specify". If it was not there already, this runs
        // load_dir_type through the "changed" signal.
        gtk_combo_box_set_active(GTK_COMBO_BOX(ww.dir_combo), DirSpecified);
    } else {
        gtk_widget_hide(ww.ftp_frame);
    }
}

// Works out cur_dir for the chosen kind, shows it in the entry, then refreshes the numbering,
// which has to come last so that it sees the new directory.
void load_dir_type(int new_dir_type) {
    // Starting from empty matters for "Specify": when the user selects it again later in the same
    // dialog, neither branch below applies and the entry is left blank.
    cur_dir[0] = 0;
    if (new_dir_type == DirCurrent) {
        // The buffer's contents cannot be relied on after getcwd fails, so "." stands for the
        // current directory instead.
        if (!::getcwd(cur_dir, sizeof cur_dir)) copy_text(cur_dir, sizeof cur_dir, ".");
    } else if (new_dir_type == DirDataDir) {
        const char *d = std::getenv("DATA_DIR");
        copy_text(cur_dir, sizeof cur_dir, d ? d : ".");
    } else if (typed_dir) {
        // The user is typing the directory: the text stays.
        copy_text(cur_dir, sizeof cur_dir, gtk_entry_get_text(GTK_ENTRY(ww.dir_entry)));
        // A typed directory uses up the restore, so a later return to "Specify" does not bring
        // back the older specified_dir.
        first_sel_specified = 0;
    } else if (first_sel_specified) {
        copy_text(cur_dir, sizeof cur_dir, specified_dir);
        first_sel_specified = 0;
    }
    // Without the mask, showing the path would count as typing, and change_dir would switch the
    // combo box from "Current Directory" or "$DATA_DIR" to "Specify".
    mask_change_dir = 1;
    gtk_entry_set_text(GTK_ENTRY(ww.dir_entry), cur_dir);
    mask_change_dir = 0;
    update_auto_name(1);
}

void change_dir_type(GtkComboBox *combo, gpointer) {
    const int t = gtk_combo_box_get_active(combo);
    // The index is -1 when no row is selected; there is then no directory to load.
    if (t >= 0) load_dir_type(t);
}

void change_dir(GtkEditable *, gpointer) {
    if (mask_change_dir) return;
    copy_text(cur_dir, sizeof cur_dir, gtk_entry_get_text(GTK_ENTRY(ww.dir_entry)));
    if (gtk_combo_box_get_active(GTK_COMBO_BOX(ww.dir_combo)) != DirSpecified) {
        // Setting the combo box runs change_dir_type and load_dir_type before it returns.
        // typed_dir tells them to keep the user's text; otherwise the first keystroke would be
        // replaced by an empty or remembered path.
        typed_dir = 1;
        gtk_combo_box_set_active(GTK_COMBO_BOX(ww.dir_combo), DirSpecified);
        typed_dir = 0;
    }
}

void active_specified_dir(GtkEntry *entry, gpointer) {
    // Enter is what refreshes the numbering for a typed directory: once "Specify" is selected,
    // change_dir only copies the text, so the lookup is not repeated on every keystroke.
    copy_text(cur_dir, sizeof cur_dir, gtk_entry_get_text(entry));
    update_auto_name(1);
}

void choose_output_dir(GtkWidget *, gpointer) {
    GtkWidget *fc = gtk_file_chooser_dialog_new(
        "Choose Directory", GTK_WINDOW(ww.dialog), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_OK",
        GTK_RESPONSE_ACCEPT, "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
    // The chooser opens at the directory now in the entry.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc),
                                        gtk_entry_get_text(GTK_ENTRY(ww.dir_entry)));
    if (gtk_dialog_run(GTK_DIALOG(fc)) == GTK_RESPONSE_ACCEPT) {
        gchar *dir = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(fc));
        if (dir) {
            copy_text(cur_dir, WRITE_PATH_MAX + 1, dir);
            // This emits "changed", so change_dir treats the chosen folder like a typed one and
            // moves the combo box to "Specify" when it is on another row.
            gtk_entry_set_text(GTK_ENTRY(ww.dir_entry), cur_dir);
            // GTK hands over a newly allocated string, which the caller must free.
            g_free(dir);
        }
    }
    gtk_widget_destroy(fc);
}

// ---- Layout.

GtkWidget *framed(const char *title, GtkWidget *child) {
    GtkWidget *f = gtk_frame_new(title);
    gtk_container_add(GTK_CONTAINER(f), child);
    return f;
}

GtkWidget *entry(int max, int width) {
    GtkWidget *e = gtk_entry_new();
    // A max of 0 means no limit; the prefix and sequence number fields use it. The limit counts
    // characters, not bytes.
    if (max > 0) gtk_entry_set_max_length(GTK_ENTRY(e), max);
    gtk_entry_set_width_chars(GTK_ENTRY(e), width);
    return e;
}

void attach(GtkWidget *table, GtkWidget *w, guint col, guint row, guint cols = 1, guint rows = 1) {
    // GTK wants the edges of the cells, so the end is start plus span: column 1 with two columns
    // runs from edge 1 to edge 3.
    gtk_table_attach_defaults(GTK_TABLE(table), w, col, col + cols, row, row + rows);
}

GtkWidget *region_frame() {
    GtkWidget *t = gtk_table_new(3, 5, FALSE);
    GSList *group = nullptr;
    for (int i = 0; i < 3; ++i) {
        // Passing the group of the previous button makes the three exclude each other. The null
        // group of the first one starts a new group.
        ww.region[i] = gtk_radio_button_new_with_label(group, kRegions[i]);
        group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(ww.region[i]));
        attach(t, ww.region[i], 0, static_cast<guint>(i));
        g_signal_connect(ww.region[i], "toggled", G_CALLBACK(change_region_type), nullptr);
    }
    const char *labels[] = {"Left", "Right", "Top", "Bottom"};
    for (int i = 0; i < 4; ++i) {
        // Two label and entry pairs per row below the first: i = 0 gives row 1, column 1 and i = 3
        // gives row 2, column 3, with each entry one column to the right. reg_entry is therefore
        // ordered x1, x2, y1, y2.
        const guint row = 1 + static_cast<guint>(i / 2), col = 1 + 2 * static_cast<guint>(i % 2);
        attach(t, gtk_label_new(labels[i]), col, row);
        ww.reg_entry[i] = entry(10, 6);
        attach(t, ww.reg_entry[i], col + 1, row);
        g_signal_connect(ww.reg_entry[i], "changed", G_CALLBACK(change_region), nullptr);
    }
    return framed("Region", t);
}

GtkWidget *ftp_frame() {
    GtkWidget *b = gtk_hbox_new(FALSE, 4);
    // These limits belong to the sizes of ftp_host, ftp_user and ftp_passwd. Raising one without
    // its array would make take_ftp_fields cut the text.
    ww.host = entry(12, 12);
    ww.user = entry(6, 6);
    ww.passwd = entry(16, 16);
    gtk_entry_set_visibility(GTK_ENTRY(ww.passwd), FALSE);
    for (auto [label, e] : {std::pair{"Host:", ww.host}, std::pair{"User:", ww.user},
                            std::pair{"Passwd:", ww.passwd}}) {
        gtk_box_pack_start(GTK_BOX(b), gtk_label_new(label), FALSE, FALSE, 2);
        gtk_box_pack_start(GTK_BOX(b), e, TRUE, TRUE, 2);
    }
    return ww.ftp_frame = framed("FTP Options", b);
}

GtkWidget *dir_frame() {
    GtkWidget *v = gtk_vbox_new(FALSE, 2);
    ww.dir_combo = gtk_combo_box_new_text();
    // The rows must be in the order of DirType, because the selected row number is used directly
    // as the enum value.
    for (const char *t : {"Current Directory", "$DATA_DIR", "Specify"})
        gtk_combo_box_append_text(GTK_COMBO_BOX(ww.dir_combo), t);
    g_signal_connect(ww.dir_combo, "changed", G_CALLBACK(change_dir_type), nullptr);
    gtk_box_pack_start(GTK_BOX(v), ww.dir_combo, FALSE, FALSE, 0);
    GtkWidget *h = gtk_hbox_new(FALSE, 2);
    ww.dir_entry = entry(WRITE_PATH_MAX, 40);
    g_signal_connect(ww.dir_entry, "changed", G_CALLBACK(change_dir), nullptr);
    g_signal_connect(ww.dir_entry, "activate", G_CALLBACK(active_specified_dir), nullptr);
    GtkWidget *change = gtk_button_new_with_label("Change");
    g_signal_connect(change, "clicked", G_CALLBACK(choose_output_dir), nullptr);
    gtk_box_pack_start(GTK_BOX(h), ww.dir_entry, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(h), change, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(v), h, FALSE, FALSE, 0);
    return framed("Directory", v);
}

GtkWidget *numbering_row(MainWin *mwp) {
    GtkWidget *h = gtk_hbox_new(FALSE, 4);
    GtkWidget *v = gtk_vbox_new(FALSE, 0);
    build_radio_buttons(v, "Auto File Numbering", 3, kNumbering, ww.numbering);
    // Connected once all three buttons exist, so that a handler never meets a half-filled
    // ww.numbering.
    for (GtkWidget *b : ww.numbering)
        g_signal_connect(b, "toggled", G_CALLBACK(change_auto_numbering), nullptr);
    gtk_box_pack_start(GTK_BOX(h), v, FALSE, FALSE, 0);
    GtkWidget *t = gtk_table_new(3, 3, FALSE);
    ww.prefix_label = gtk_label_new("Prefix");
    ww.prefix_field = entry(0, 20);
    ww.seq_label = gtk_label_new("Seq Num");
    ww.seq_field = entry(0, 20);
    for (GtkWidget *f : {ww.prefix_field, ww.seq_field})
        gtk_editable_set_editable(GTK_EDITABLE(f), FALSE);
    ww.setup_button = gtk_button_new_with_label("Setup");
    g_signal_connect(ww.setup_button, "clicked", G_CALLBACK(setup_auto_numbering), mwp);
    ww.name_label = gtk_label_new("Name");
    ww.name_field = entry(60, 30);
    attach(t, ww.prefix_label, 0, 0);
    attach(t, ww.prefix_field, 1, 0);
    attach(t, ww.seq_label, 0, 1);
    attach(t, ww.seq_field, 1, 1);
    attach(t, ww.setup_button, 2, 0, 1, 2);
    attach(t, ww.name_label, 0, 2);
    attach(t, ww.name_field, 1, 2, 2, 1);
    gtk_box_pack_start(GTK_BOX(h), t, TRUE, TRUE, 0);
    return h;
}

void build_dialog(MainWin *mwp) {
    GtkWindow *parent = mwp && mwp->gtk_window ? GTK_WINDOW(mwp->gtk_window) : nullptr;
    ww.dialog = gtk_dialog_new_with_buttons(
        "Write Images", parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_STOCK_OK, GTK_RESPONSE_ACCEPT, GTK_STOCK_CANCEL, GTK_RESPONSE_REJECT, nullptr);
    // gtk_widget_destroyed sets ww.dialog to null when the window goes, which lets write_image
    // tell whether it still has to destroy it.
    g_signal_connect(ww.dialog, "destroy", G_CALLBACK(gtk_widget_destroyed), &ww.dialog);
    GtkWidget *area = gtk_dialog_get_content_area(GTK_DIALOG(ww.dialog));
    GtkWidget *top = gtk_hbox_new(FALSE, 4);
    GtkWidget *types = gtk_vbox_new(FALSE, 0);
    build_radio_buttons(types, "File Type", 6, kFileTypes, ww.file_type);
    gtk_box_pack_start(GTK_BOX(top), types, FALSE, FALSE, 0);
    GtkWidget *right = gtk_vbox_new(FALSE, 0);
    build_radio_buttons(right, "ASCII options", 3, kAscii, ww.ascii_type);
    gtk_box_pack_start(GTK_BOX(right), region_frame(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(top), right, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(area), top, FALSE, FALSE, 0);
    ww.use_ftp = gtk_check_button_new_with_label("Use FTP");
    gtk_box_pack_start(GTK_BOX(area), ww.use_ftp, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), ftp_frame(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), dir_frame(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), numbering_row(mwp), FALSE, FALSE, 0);
    if (!comment_text_buffer) comment_text_buffer = gtk_text_buffer_new(nullptr);
    GtkWidget *view = gtk_text_view_new_with_buffer(comment_text_buffer);
    gtk_widget_set_size_request(view, -1, 80);
    gtk_box_pack_start(GTK_BOX(area), framed("User Comments", view), TRUE, TRUE, 0);
}

// The comment lines of "User Comments": the non-empty lines, at most ten.
std::vector<std::string> comment_lines() {
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(comment_text_buffer, &a, &b);
    gchar *text = gtk_text_buffer_get_text(comment_text_buffer, &a, &b, FALSE);
    std::vector<std::string> lines;
    std::string cur;
    // The ending zero is handled as a line end too, so a last line without a newline is kept. In
    // "a\r\nb" the empty piece between \r and \n is dropped, giving "a" and "b". A line of blanks
    // counts as non-empty.
    for (const char *p = text;; ++p) {
        if (*p == 0 || *p == '\r' || *p == '\n') {
            if (!cur.empty() && lines.size() < FILE_INDEX_MAX_COMMENTS) lines.push_back(cur);
            cur.clear();
            if (*p == 0) break;
        } else {
            cur += *p;
        }
    }
    g_free(text);
    return lines;
}

// 0 uses the file name alone, 1 takes the next sequence number and 2 the current one, in the order
// of kNumbering.
int numbering_mode() {
    return first_active(ww.numbering, 3);
}

// The region chosen in the dialog (`region`: 1 the first row of the
// first image, 2 the one entered) into x1..y2, which stay -1 otherwise;
// false, said in a dialog box, when an entered region lies outside the
// first image.
bool chosen_region(int region, const IMAGE *first, MainWin *mwp, int &x1, int &y1, int &x2,
                   int &y2) {
    if (region == 1) {
        x1 = 0;
        y1 = 0;
        x2 = first->num_x - 1;
        y2 = 0;
    } else if (region == 2) {
        x1 = entry_int(ww.reg_entry[0]);
        x2 = entry_int(ww.reg_entry[1]);
        y1 = entry_int(ww.reg_entry[2]);
        y2 = entry_int(ww.reg_entry[3]);
        // A region outside the image would be read outside its data.
        const write_region r = order_region(first, x1, y1, x2, y2);
        // The test uses the ordered corners in r, while x1..y2 are handed back as entered. Limits
        // are inclusive: in an image 100 wide, a right edge of 99 passes and 100 is refused.
        if (r.x1 < 0 || r.y1 < 0 || r.x2 >= first->num_x || r.y2 >= first->num_y) {
            dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                       "Region (%d,%d)-(%d,%d) is not inside the image (%d x %d)", r.x1, r.y1, r.x2,
                       r.y2, first->num_x, first->num_y);
            return false;
        }
    }
    return true;
}

// The FTP machine, user and password of the dialog, taken for the write;
// false when one of them is empty.
bool take_ftp_fields() {
    // The fields are copied before they are tested, so even an incomplete set is shown again in
    // the next dialog.
    copy_text(ftp_host, sizeof ftp_host, gtk_entry_get_text(GTK_ENTRY(ww.host)));
    copy_text(ftp_user, sizeof ftp_user, gtk_entry_get_text(GTK_ENTRY(ww.user)));
    copy_text(ftp_passwd, sizeof ftp_passwd, gtk_entry_get_text(GTK_ENTRY(ww.passwd)));
    if (!*ftp_host || !*ftp_user || !*ftp_passwd) {
        std::printf("For FTP please specify machine, user id and password\n");
        return false;
    }
    fi_opts.machine = ftp_host;
    fi_opts.user = ftp_user;
    fi_opts.passwd = ftp_passwd;
    return true;
}

// Writes the region x1..y2 of img to the file `outname` as the chosen
// file type; 0 when it is written.
int write_as_chosen_type(const IMAGE *img, int x1, int y1, int x2, int y2) {
    switch (file_type) {
    case 0:
        return output_long(img->inum, x1, y1, x2, y2, fi_opts.use_ftp);
    case 1:
        return output_ascii(img->inum, x1, y1, x2, y2, fi_opts.use_ftp, ascii_type);
    case 2:
        return write_gel(img->inum, outname, x1, y1, x2, y2);
    case 3:
        return write_tiff(img->inum, outname, x1, y1, x2, y2);
    default:
        // Types 4 and 5 share one writer and differ only in the last argument, which is true for
        // "DET as float".
        return write_det(img->inum, outname, x1, y1, x2, y2, fi_opts.use_ftp, ftp_host, ftp_user,
                         ftp_passwd, "", file_type == 5);
    }
}

// The base name of unnumbered files: the name in the directory; none,
// said, when it is too long.  A directory ending in a backslash (one of
// an FTP server of another system) takes the name with no "/" between.
std::optional<std::string> plain_base() {
    const std::size_t n = std::strlen(cur_dir);
    // The 1 counts the separator that may be put between directory and name.
    if (n + 1 + std::strlen(name) > 4093) {
        std::printf("File name too long\n");
        return std::nullopt;
    }
    if (n > 0 && cur_dir[n - 1] == '\\') return std::string(cur_dir) + name;
    return ko::path_in(cur_dir, name);
}

// The number the files of numbering `mode` take on another machine (1 the
// next number, else the present one), looked up there; false, said in a
// dialog box, when it cannot be had.
bool remote_number(int mode, MainWin *mwp, int &number) {
    if (file_get_index(&fi_opts, FileIndexQuery, nullptr) != 0) {
        dialog_box(mwp, "OK", nullptr, nullptr, nullptr, "Error getting sequence number '%s'\n",
                   vyld_error_message);
        return false;
    }
    // The next number cannot be formed from INT_MAX without overflow, and the current number must
    // exist, so a negative one is refused. For mode 1 a seq of -1 is fine and gives 0.
    if ((mode == 1 && fi_opts.seq == INT_MAX) || (mode != 1 && fi_opts.seq < 0)) {
        dialog_box(mwp, "OK", nullptr, nullptr, nullptr, "Error getting sequence number in '%s'\n",
                   cur_dir);
        return false;
    }
    // With seq at 7, mode 1 gives 8 and mode 2 gives 7. Nothing is recorded yet; write_files does
    // that after the files are written.
    number = mode == 1 ? fi_opts.seq + 1 : fi_opts.seq;
    return true;
}

// What OK does: the files of the list, one per image.
int write_files(Vector *clist, int count, MainWin *mwp) {
    file_type = first_active(ww.file_type, 6);
    ascii_type = first_active(ww.ascii_type, 3);
    const int region = first_active(ww.region, 3);
    dir_type = static_cast<DirType>(gtk_combo_box_get_active(GTK_COMBO_BOX(ww.dir_combo)));
    if (dir_type == DirSpecified) {
        // Taken from the entry itself and saved, so that the next dialog can restore it.
        copy_text(cur_dir, WRITE_PATH_MAX + 1, gtk_entry_get_text(GTK_ENTRY(ww.dir_entry)));
        copy_text(specified_dir, WRITE_PATH_MAX + 1, cur_dir);
    }
    const IMAGE *first = get_image(clist[0].inum);
    int x1 = -1, y1 = -1, x2 = -1, y2 = -1;
    if (!chosen_region(region, first, mwp, x1, y1, x2, y2)) return 1;
    // Must live to the end of the function: fi_opts.comments is pointed at these strings, and the
    // recording call at the end of an FTP write comes after all files.
    std::vector<std::string> comments = comment_lines();
    for (int i = 0; i < FILE_INDEX_MAX_COMMENTS; ++i)
        fi_opts.comments[i] = i < static_cast<int>(comments.size())
                                  ? comments[static_cast<std::size_t>(i)].data()
                                  : nullptr;
    // Copied before fi_opts.suffix and plain_base use it, and kept as the suggestion for the next
    // dialog.
    copy_text(name, sizeof name, gtk_entry_get_text(GTK_ENTRY(ww.name_field)));
    fi_opts.dir = cur_dir;
    fi_opts.use_ftp = last_use_ftp = active(ww.use_ftp);
    if (fi_opts.use_ftp && !take_ftp_fields()) return -1;
    fi_opts.suffix = name;
    fi_opts.num_images = count;
    fi_opts.ext = const_cast<char *>(kExt[file_type]);
    fi_opts.clist = clist;
    const int mode = numbering_mode();
    int result = 0, err = 0;
    std::vector<std::string> made; // files that were not there before
    // Another machine's files are looked up there.
    std::function<bool(const char *)> remote_existed;
    // The files of the images from the base name.
    const auto write_images = [&](const char *base) {
        // Stops at the first failure, because result is shared with the enclosing function. The
        // callers below decide from it whether to record the number or delete files.
        for (int m = 0; m < count && result == 0; ++m) {
            // An entry with a row writes just that row: row 12 sets both y1 and y2 to 12,
            // replacing the region's rows, while x1 and x2 stay as chosen.
            if (clist[m].row >= 0) y1 = y2 = clist[m].row;
            IMAGE *img = get_image(clist[m].inum);
            // An image that no longer exists is passed over without making the write fail.
            if (!img) continue;
            extend_path(base, outname, count == 1 ? -1 : m, kExt[file_type]);
            if (check_exists(outname, mwp) != 0) {
                // Declining to overwrite is not an error to report, so it gets its own value and
                // no error box. Being non-zero, it still keeps the number from being taken.
                result = 1000;
                break;
            }
            struct stat was {};
            // Must be asked before writing, as afterwards the file is there in any case. lstat
            // also counts a link whose target is missing, so such a link is not later taken for a
            // file made here.
            const bool existed =
                remote_existed ? remote_existed(outname) : ::lstat(outname, &was) == 0;
            std::printf("Writing Image '%s' region (%d,%d)-(%d,%d) to %s file '%s'\n", img->title,
                        x1, y1, x2, y2, kProgress[file_type], outname);
            std::fflush(stdout);
            // errno is cleared first and saved straight after the write, since the calls that
            // follow could change it before it is shown.
            errno = 0;
            result = write_as_chosen_type(img, x1, y1, x2, y2);
            err = errno;
            // Only new files are noted. A file that was overwritten is not deleted if a later
            // image fails.
            if (result == 0 && !existed) made.emplace_back(outname);
            if (result != 0)
                dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                           "Cannot output file '%s'\n Errno=%d\n", outname, err);
        }
        std::fflush(stdout);
    };
    // Plain names involve no index, so nothing is recorded and files already written stay when a
    // later one fails.
    if (mode == 0) {
        const std::optional<std::string> b = plain_base();
        if (!b) return 1;
        write_images(b->c_str());
        return result;
    }
    if (!fi_opts.use_ftp) {
        // A local directory: the files are written under the index's lock,
        // and the index and the log entry are recorded only once every
        // file is whole.  A failed write spends no number and logs nothing.
        RunIndexRequest req;
        req.dir = cur_dir;
        req.comments = comments;
        // Mode 2 adds to the current number; mode 1 asks for a new one.
        req.append = mode != 1;
        req.prefix_line = true; // this program's index keeps its prefix line
        // Marks where the user's own lines end, so that the callback can drop image lines from an
        // earlier call before adding them again.
        const std::size_t user_comments = req.comments.size();
        const std::optional<std::string> suffix =
            *name ? std::optional<std::string>(name) : std::nullopt;
        bool named = false;
        req.write = [&](const RunIndexResult &res) {
            // Without a usable number the callback gives up before setting named, so the message
            // about the sequence number is shown below.
            if (res.index < 0) return false;
            // From here on the callback shows its own messages. named keeps the box about the
            // sequence number from appearing on top of them.
            named = true;
            const std::string b = run_index_base_name(res.state, res.index, suffix);
            const std::string full = ko::path_in(cur_dir, b);
            if (full.size() > FILE_INDEX_PATH_MAX - 12) {
                dialog_box(mwp, "OK", nullptr, nullptr, nullptr, "File name too long\n");
                result = 1;
                return false;
            }
            // The entry names each image and its file: its lines are taken
            // from req once this gives true.
            req.comments.resize(user_comments);
            for (int m = 0; m < count; ++m) {
                char file[FILE_INDEX_PATH_MAX + 1];
                // Same arguments as in write_images but without the directory, so the entry holds
                // the bare name of the file written there.
                extend_path(b.c_str(), file, count == 1 ? -1 : m, kExt[file_type]);
                const IMAGE *img = get_image(clist[m].inum);
                // The title is padded to 30 characters so that the file names line up: "scan" is
                // followed by 26 blanks before " File=".
                req.comments.push_back(ko::string_printf("Image=%-30s File=%s",
                                                         img ? img->title : "Unknown Image", file));
            }
            write_images(full.c_str());
            if (result == 0) return true;
            // The files of the images already written go too: an index
            // not taken names no file.
            for (const std::string &f : made) ::unlink(f.c_str());
            return false;
        };
        req.while_waiting = display_while_index_waits;
        RunIndexResult res;
        if (run_index_request(ko::session_report(STDERR_FILENO), req, res) < 0 && !named) {
            dialog_box(mwp, "OK", nullptr, nullptr, nullptr,
                       "Error getting sequence number in '%s'\n", cur_dir);
            return -1;
        }
        return result;
    }
    // Another machine (no lock): the number is looked up, the files are
    // written, and the index is advanced and the entry logged only once
    // every file is whole.  A failed or declined write spends no number,
    // logs nothing and deletes the files it made.
    int number = 0;
    // Comes first because the file names are built from the number. Nothing has been written yet,
    // so a failure needs no clearing up.
    if (!remote_number(mode, mwp, number)) return -1;
    const std::string base = file_index_path(&fi_opts, number);
    if (base.size() > FILE_INDEX_PATH_MAX - 12) {
        dialog_box(mwp, "OK", nullptr, nullptr, nullptr, "File name too long\n");
        return 1;
    }
    std::vector<std::string> remote_new; // files of this write that were not there before
    remote_existed = [&](const char *path) {
        const bool there = file_index_remote_exists(&fi_opts, path);
        // Noted before the write starts, so a file left half-written by a failed transfer is also
        // among those deleted.
        if (!there) remote_new.emplace_back(path);
        return there;
    };
    write_images(base.c_str());
    remote_existed = nullptr;
    if (result == 0) {
        // Hands over the number already used in the file names for this one call. It is set back
        // to -1 right after, so that later queries do not carry it.
        fi_opts.record_seq = number;
        const int recorded =
            file_get_index(&fi_opts, mode == 1 ? FileIndexNext : FileIndexCurrent, nullptr);
        fi_opts.record_seq = -1;
        if (recorded == 0) return 0;
        dialog_box(mwp, "OK", nullptr, nullptr, nullptr, "Error getting sequence number '%s'\n",
                   vyld_error_message);
        // A failure to record counts as a failed write and falls through to the deletion, since
        // the files would carry a number the index does not know.
        result = -1;
    }
    file_index_remote_delete(&fi_opts, remote_new);
    return result;
}

} // namespace

int build_radio_buttons(GtkWidget *container, const char *label, int n, const char *const *strings,
                        GtkWidget **buttons) {
    GtkWidget *column = gtk_vbox_new(FALSE, 0);
    GSList *group = nullptr;
    int i = 0;
    // strings[i] is read before i is compared with n, so the array needs an ending null or more
    // than n entries. buttons needs room for n.
    for (; strings[i] && i < n; ++i) {
        buttons[i] = gtk_radio_button_new_with_label(group, strings[i]);
        group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(buttons[i]));
        gtk_box_pack_start(GTK_BOX(column), buttons[i], FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(container), framed(label, column), FALSE, FALSE, 0);
    // Gives 1 when strings holds more labels than the n buttons made, 0 when all were used.
    return strings[i] ? 1 : 0;
}

int check_exists(const char *file, MainWin *mwp) {
    if (::access(file, F_OK) != 0) return 0;
    // dialog_box gives 0 for its first button, here "Yes"; any other answer is taken as a refusal.
    return dialog_box(mwp, "Yes", "No", nullptr, nullptr, "File %s Exists\nOverwrite ?", file) == 0
               ? 0
               : -1;
}

// clist must end with an entry whose inum is negative. An x1 of -1 asks for the whole image.
// Returns the result of write_files, or 1 when the list is not usable or the dialog is cancelled.
int write_image(Vector *clist, int x1, int y1, int x2, int y2, MainWin *mwp) {
    if (!clist || !get_image(clist[0].inum)) {
        std::fprintf(stderr, "WRITE_IMAGE: Passed invalid image number %d\n",
                     clist ? clist[0].inum : -1);
        return 1;
    }
    first_sel_specified = 1;
    const IMAGE *first = get_image(clist[0].inum);
    // Entry 0 has been checked above, so counting starts at 1; the loop then stops at the ending
    // entry.
    int count = 1;
    different_sizes = 0;
    for (; clist[count].inum >= 0; ++count) {
        const IMAGE *img = get_image(clist[count].inum);
        if (!img) {
            std::fprintf(stderr, "WRITE_IMAGE: Passed invalid image number %d\n",
                         clist[count].inum);
            return 1;
        }
        // Widths must agree in either case. Heights are compared only when the first entry has no
        // row, since single rows of 512 x 100 and 512 x 400 images have the same size.
        if (img->num_x != first->num_x || (clist[0].row < 0 && img->num_y != first->num_y))
            different_sizes = 1;
    }
    if (different_sizes) {
        // A given region cannot fit images of different sizes, so these are accepted only with all
        // four limits negative, each image then being written whole.
        if (x1 >= 0 || y1 >= 0 || x2 >= 0 || y2 >= 0) {
            std::printf("Sorry: All images in a multiple write must be the same size\n");
            return 1;
        }
        std::printf("Allowing full image write of different size images\n");
    }
    // Set before the widgets are filled, because change_region_type reads the first image through
    // it.
    dialog_list = clist;
    mask_change_region = mask_change_dir = 1;
    build_dialog(mwp);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(ww.file_type[file_type]), TRUE);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(ww.ascii_type[ascii_type]), TRUE);
    gtk_entry_set_text(GTK_ENTRY(ww.host), ftp_host);
    gtk_entry_set_text(GTK_ENTRY(ww.user), ftp_user);
    gtk_entry_set_text(GTK_ENTRY(ww.passwd), ftp_passwd);
    gtk_entry_set_text(GTK_ENTRY(ww.name_field), name);
    gtk_widget_show_all(ww.dialog);
    mask_change_dir = 0;
    // A new combo box has no row selected, so this is a change and runs load_dir_type, which fills
    // the entry and the numbering.
    gtk_combo_box_set_active(GTK_COMBO_BOX(ww.dir_combo), dir_type);
    mask_change_region = 1;
    if (different_sizes) {
        // With "Whole Image" fixed, write_files passes -1 for the limits and does not read the
        // "Varies" texts, which would be taken as 0.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(ww.region[0]), TRUE);
        const char *texts[] = {"0", "Varies", "0", "Varies"};
        for (int i = 0; i < 4; ++i) {
            gtk_entry_set_text(GTK_ENTRY(ww.reg_entry[i]), texts[i]);
            gtk_widget_set_sensitive(ww.reg_entry[i], FALSE);
        }
        for (GtkWidget *b : ww.region) gtk_widget_set_sensitive(b, FALSE);
    } else {
        int rx1 = x1, ry1 = y1, rx2 = x2, ry2 = y2;
        // Position in ww.region of the button to select: 2 for a given region, 0 when x1 is -1 and
        // 1 when both rows are 0.
        int which = 2;
        if (x1 == -1) {
            rx1 = ry1 = 0;
            rx2 = first->num_x - 1;
            ry2 = first->num_y - 1;
            which = 0;
        } else if (y1 == 0 && y2 == 0) {
            which = 1;
        }
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(ww.region[which]), TRUE);
        const write_region r = order_region(first, rx1, ry1, rx2, ry2);
        // The entries run left, right, top, bottom, so x2 goes before y1 here, unlike the argument
        // order of order_region.
        set_entry_int(ww.reg_entry[0], r.x1);
        set_entry_int(ww.reg_entry[1], r.x2);
        set_entry_int(ww.reg_entry[2], r.y1);
        set_entry_int(ww.reg_entry[3], r.y2);
    }
    mask_change_region = mask_change_dir = 0;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(ww.use_ftp), last_use_ftp ? TRUE : FALSE);
    // Called by hand because the handler is not connected yet, and setting an unchanged state
    // emits nothing. It also hides the FTP frame that gtk_widget_show_all has just shown.
    change_use_ftp(GTK_TOGGLE_BUTTON(ww.use_ftp), nullptr);
    g_signal_connect(ww.use_ftp, "toggled", G_CALLBACK(change_use_ftp), nullptr);

    int result = 1;
    if (gtk_dialog_run(GTK_DIALOG(ww.dialog)) == GTK_RESPONSE_ACCEPT)
        result = write_files(clist, count, mwp);
    // ww.dialog is already null if the window was destroyed while the dialog ran, for example
    // together with its parent.
    if (ww.dialog) gtk_widget_destroy(ww.dialog);
    // The other members pointed at children of the dialog and are gone with it, so all are
    // cleared.
    ww = write_widgets{};
    dialog_list = nullptr;
    return result;
}

// Lets the user pick images and writes them whole. Returns 1 when none is picked. list stays valid
// throughout, as write_image returns only after the dialog is finished.
int write_funcs(MainWin *mwp) {
    std::vector<int> picked(VY_MAX_IMAGES);
    const int n = get_multi_inum(picked.data(), 0, mwp);
    if (n <= 0) return 1;
    std::vector<Vector> list;
    for (int i = 0; i < n; ++i) list.push_back({picked[static_cast<std::size_t>(i)], -1, 0, 0});
    // The negative inum ends the list; write_image counts up to it. The row of -1 in each entry
    // means the image is not limited to one row.
    list.push_back({-1, -1, 0, 0});
    return write_image(list.data(), -1, -1, -1, -1, mwp);
}
