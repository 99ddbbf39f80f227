// Opening graph windows from image rows and curve lists, bringing them up
// to date and rescaling them, the graph toolbar and the rescale modes of
// continuous update for graphs.

#include "vyld/views/graph/graph.h"

#include "vyld/forms/form_number.h"
#include "vyld/forms/pick_form.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/image_pickers.h"
#include "vyld/views/common/update.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// gtk_dis_1d_list sets this back to 0 as soon as it has a main window to fill, before the graph
// record is made, so it is 0 even when the graph then can't be created.
int cont1d_on = 0;
// plot_options compares this with the window it was opened for once its form has run, and drops
// what was typed when the two differ.
WIN1D *cur_win1d = nullptr;

namespace {

// The range is tested before the lookup, so -1, the end mark of curve lists, never reaches
// get_image. A number in range can still give null, and callers have to test for it.
IMAGE *valid_image(int inum) {
    return inum >= 0 && inum < VY_MAX_IMAGES ? get_image(inum) : nullptr;
}

void show_posn_cb(int x, int y, void *data) {
    show_graph_posn(x, y, data);
}

// The void pointer is the image that gtk_dis_1d_list hands to set_main_win_menubar along with this
// function; the cast holds only while an IMAGE is passed there.
GtkWidget *toolbar_builder1d(MainWin *mwp, void *img) {
    return create_toolbar1d(mwp, static_cast<IMAGE *>(img));
}

// ---- Toolbar actions.

// The number typed in a toolbar entry; false after the refusal of one that
// holds no number.
bool entry_number(GtkWidget *entry, const char *what, int &v) {
    // A missing entry gives false without a message, because the test stops before its text is
    // read. Callers use v only after true.
    return entry && form_integer(what, gtk_entry_get_text(GTK_ENTRY(entry)), v);
}

// A "clicked" handler receives one data pointer, already taken by the main window, so the step is
// a template argument and each step size becomes a function of its own. The last argument 1 marks
// N as a relative step; row_go passes 0 with an absolute index.
template <int N> void row_step(GtkWidget *, gpointer mw) {
    chng_row1d(static_cast<MainWin *>(mw), N, 1);
}
template <int N> void img_step(GtkWidget *, gpointer mw) {
    chng_img1d(static_cast<MainWin *>(mw), N, 1);
}
// Serves both the Go button and the Enter key in the entry. It reads the entry through the main
// window and not through the widget that fired, so either source works.
void row_go(GtkWidget *, gpointer data) {
    auto *mw = static_cast<MainWin *>(data);
    int row = 0;
    if (entry_number(mw->row_entry, "a row number", row)) chng_row1d(mw, typed_index(row), 0);
}
void img_go(GtkWidget *, gpointer data) {
    auto *mw = static_cast<MainWin *>(data);
    int image = 0;
    if (entry_number(mw->img_entry, "an image number", image))
        chng_img1d(mw, typed_index(image), 0);
}
void update_clicked(GtkWidget *, gpointer mw) {
    update1d(static_cast<MainWin *>(mw));
}
void zall_clicked(GtkWidget *, gpointer mw) {
    zall1d(static_cast<MainWin *>(mw));
}

// A null action gives a button that does nothing when clicked; create_toolbar1d uses such buttons
// as captions between the step buttons.
void add_button(GtkWidget *box, const char *text, GCallback action, MainWin *mw) {
    GtkWidget *b = gtk_button_new_with_label(text);
    if (action) g_signal_connect(b, "clicked", action, mw);
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
}

GtkWidget *add_entry(GtkWidget *box, GCallback action, MainWin *mw) {
    GtkWidget *e = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(e), 4);
    g_signal_connect(e, "activate", action, mw);
    gtk_box_pack_start(GTK_BOX(box), e, FALSE, FALSE, 0);
    return e;
}

} // namespace

// ---- Entry points.

int dis_1d(int inum, int row) {
    return _dis_1d(inum, row, 1, 1, PLOT_NORMAL);
}

// Passing 0 for maximise places the graph between one and three quarters of _ACmaxX and _ACmaxY
// instead of filling the main window. The third argument is ignored.
int pop_1d(int inum, int row, int) {
    return _dis_1d(inum, row, 1, 0, PLOT_NORMAL);
}

int dis_1d_special(int inum, int row, int plot_type) {
    return _dis_1d(inum, row, 1, 1, plot_type);
}

namespace {

// Wherever graphs can be made, the store's images are shown through them.
[[maybe_unused]] const bool graphs_named =
    (set_image_views({.graph = dis_1d, .graph_as = dis_1d_special, .pop_graph = pop_1d}), true);

} // namespace

// The plot type is passed twice so that the first curve is drawn like the others. With -1, each
// curve takes the type stored in its own list entry. The integer argument is ignored.
int dis_1d_list(const Vector *clist, int, MainWin *mwp, int plot_type) {
    return gtk_dis_1d_list(clist, mwp, 1, 1, plot_type, plot_type);
}

// Here alt0 sets the type of the first curve alone, while plot_type holds for the rest.
int dis_1d_list_alt0(const Vector *clist, int, MainWin *mwp, int plot_type, int alt0) {
    return gtk_dis_1d_list(clist, mwp, 1, 1, plot_type, alt0);
}

// Builds a curve list from one image and leaves the opening to gtk_dis_1d_list. A row past the
// last is refused here, whereas a row below -1 passes and is replaced by row 0 there.
int _dis_1d(int inum, int row, int check_existing, int maximise, int plot_type) {
    IMAGE *img = valid_image(inum);
    if (!img) {
        std::printf("Invalid image\n");
        return -1;
    }
    if (row > img->num_y - 1) {
        std::printf("Row %d too large num_y = %d\n", row, img->num_y);
        return -1;
    }
    std::printf("Displaying image name %s, plot_type=%d\n", img->title, plot_type);
    // Needs room for VY_MAX_CURVES entries and the end mark after them.
    Vector list[VECTOR_LIST_MAX];
    int n = 0;
    if (row == -1) {
        // An image of 3 rows fills list[0] to list[2] with rows 0, 1 and 2, and the end mark then
        // goes to list[3]. Rows beyond VY_MAX_CURVES are left out.
        for (; n < std::min(img->num_y, VY_MAX_CURVES); ++n) list[n] = Vector{inum, n, 0, 0};
    } else {
        list[n++] = Vector{inum, row, 0, 0};
    }
    list[n] = Vector{-1, 0, 0, 0};
    return gtk_dis_1d_list(list, nullptr, check_existing, maximise, plot_type, plot_type);
}

// Fills a main window with one graph of the listed curves, replacing what its slots held. The list
// ends at the first negative image number, or after VY_MAX_CURVES entries. Its first entry must
// name an existing image, since that image gives the window title and the toolbar labels;
// otherwise nothing is opened.
int gtk_dis_1d_list(const Vector *clist, MainWin *mwp, int check_existing, int maximise,
                    int plot_type, int alt0) {
    if (check_existing) std::printf("Cannot check existing yet\n");
    std::printf("Plotting graphs with plot_type=%d\n", plot_type);
    IMAGE *first = clist ? valid_image(clist[0].inum) : nullptr;
    if (!first) return -1;

    // A main window in state 100 is not reused: like a null mwp, it leads to a new one. A window
    // filled here goes to state 10 further down.
    if (mwp && mwp->scrn_state != 100) {
        gtk_window_set_title(GTK_WINDOW(mwp->gtk_window), first->title);
    } else {
        const int m = create_main_win(first->title, maximise);
        if (m < 0) return -1;
        mwp = main_win[static_cast<std::size_t>(m)].get();
    }
    set_main_win_menubar(mwp, menubar1d, toolbar_builder1d, first);
    // The slots are plain pointers, while win_list owns the graph records, so emptying them frees
    // nothing.
    mwp->slot_used.fill(nullptr);
    mwp->curr_win = nullptr;
    cont1d_on = 0;

    const int wnum = get_next_win();
    if (wnum < 0) {
        std::printf("No more windows available\n");
        return -1;
    }
    // In the smaller form, _ACmaxX of 1600 gives 400 and 1200 as the horizontal limits.
    std::unique_ptr<WIN1D> made =
        maximise ? create_1d(mwp, 0, 0, _ACmaxX - 1, _ACmaxY - ACstartY - 26)
                 : create_1d(mwp, _ACmaxX / 4, _ACmaxY / 4, 3 * _ACmaxX / 4, 3 * _ACmaxY / 4);
    if (!made) {
        std::fprintf(stderr, "Error allocating 1d plotting window\n");
        return 1;
    }
    // The plain pointer is taken before the move, which leaves made empty. From then on win_list
    // owns the record.
    WIN1D *wd = made.get();
    win_list[static_cast<std::size_t>(wnum)] = std::move(made);
    mwp->slot_used[0] = wd;
    mwp->curr_win = wd;
    mwp->scrn_state = 10;
    // Kept apart because mwp may no longer point to a live window after the scaling. The check
    // below looks up the slot by this number and compares pointers without reading through mwp.
    const int mnum = mwp->num;

    const bool xy = plot_type == PLOT_XY || plot_type == PLOT_XY_FORWARD_REQUEST ||
                    plot_type == PLOT_XY_FORWARD;
    int n = 0;
    if (xy)
        for (; n < VY_MAX_CURVES && clist[n].inum >= 0; ++n)
            if (!valid_image(clist[n].inum))
                std::printf("Invalid image number %d\n", clist[n].inum);
    bool have_first = false;
    for (n = 0; n < VY_MAX_CURVES && clist[n].inum >= 0; ++n) {
        IMAGE *img = valid_image(clist[n].inum);
        if (!img) {
            std::printf("Invalid image number %d\n", clist[n].inum);
            continue;
        }
        int row = clist[n].row;
        // A bad row is drawn as row 0, not dropped: with 4 rows, both 7 and -1 become 0. A request
        // for all rows must therefore be expanded before it gets here, as _dis_1d does.
        if (row < 0 || row >= img->num_y) {
            std::fprintf(stderr, "ERROR: Invalid row number %d, img->num_y=%d\n", row, img->num_y);
            row = 0;
        }
        if (!have_first) {
            // The first curve looks at alt0 and the later ones at plot_type; in both cases -1
            // hands the choice to the list entry.
            first_curve(wd, img, row, 1, alt0 == -1 ? clist[n].plot_type : alt0);
            have_first = true;
            // This plot type shows a single curve, so the rest of the list is ignored.
            if (plot_type == PLOT_PXR_TIMES) break;
        } else {
            add_curve(wd, img, row, 1, plot_type == -1 ? clist[n].plot_type : plot_type);
        }
    }
    auto_scale_1d(wd);
    // A message box of the scaling may have let the user close the main
    // window; the graph, not yet packed into it, then goes too.
    if (main_win[static_cast<std::size_t>(mnum)].get() != mwp) {
        // The pointer is copied because destroying the widget frees wd. Since the widget was never
        // packed, its reference is still floating; taking it over keeps the object valid through
        // the destroy until the unref.
        GtkWidget *area = wd->win_id.on_screen;
        g_object_ref_sink(area);
        gtk_widget_destroy(area); // frees the record
        g_object_unref(area);
        return -1;
    }

    gtk_box_pack_start(GTK_BOX(mwp->menu_vbox), wd->win_id.on_screen, TRUE, TRUE, 0);
    status1d();
    ACregister_usershow(wd->win_id, wd, show_posn_cb, nullptr);
    gtk_widget_show_all(mwp->gtk_window);
    // The graph's index sits in the low 16 bits and the main window's number above them: graph 3
    // in main window 2 gives 3 + 2 * 65536 = 131075.
    return wnum | mwp->num << 16;
}

int status1d() {
    // The hint "LEFT: ZOOM IN or PAN, MIDDLE: ZOOM OUT, RIGHT: MENU" has no
    // status line to go to.
    return 0;
}

namespace {

constexpr const char *kRedispTimes[] = {"Wait 50 ms", "100 ms", "200 ms", "500 ms", "1 s",
                                        "2 s",        "5 s",    "10 s",   "20 s",   nullptr};
// Matched by position with kRedispTimes, so a time added to one must be added to the other at the
// same place.
constexpr double kRedispSec[] = {0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0};

// Choosing "500 ms", entry 3, passes 0.5 to dis_rt. A cancelled list returns 1 and leaves the mode
// alone.
int rescale_clearing(int type) {
    const int k = pick_list(0, 0, "Select Time to collect data", kRedispTimes, 0, nullptr);
    if (k < 0 || k >= static_cast<int>(std::size(kRedispSec))) return 1;
    dis_rt(type, kRedispSec[k]);
    return 0;
}

// "ROW %3d" texts of every row of an image.
std::vector<std::string> row_texts(const IMAGE *img) {
    // Callers build lists of pointers into these strings, so the returned vector must outlive the
    // list or form that shows them. With num_from_one at 1, row 0 reads "ROW   1".
    std::vector<std::string> texts;
    char buf[32];
    for (int r = 0; r < img->num_y; ++r) {
        std::snprintf(buf, sizeof buf, "ROW %3d", r + num_from_one);
        texts.emplace_back(buf);
    }
    return texts;
}

// The rows form of get_curve_list.
char multi_rows_title[IMG_LABEL_LEN];
// get_curve_list reaches the list and the check box as entries 1 and 4, so the order of the rows
// matters. The stop buttons give 0 for OK and 1 for Cancel.
FORM get_multi_rows_form[] = {
    {.type = form_kind::title, .text = "Select multiple rows"},
    {.type = form_kind::multi_list, .text = "Rows: ", .width = 12, .height = 3, .y = 5},
    {.type = form_kind::text, .text = "For Image:", .y = 4},
    {.type = form_kind::text, .text = multi_rows_title, .y = 3},
    // Above the buttons, which take rows 0 and 1.
    {.type = form_kind::check_box, .text = " Same for others Images", .y = 2},
    {.type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1},
    {.type = form_kind::stop_button,
     .text = "Cancel",
     .default_selected = 1,
     .x = 6,
     .stop_now = 1},
    {},
};

} // namespace

// The three chng_1drc functions ask for a collecting time first; the chng_1dr ones below set the
// same modes with -1 in its place.
int chng_1drc_fixed() {
    return rescale_clearing(RT_NONE);
}

int chng_1drc_jump() {
    return rescale_clearing(RT_JUMP);
}

int chng_1drc_smooth() {
    return rescale_clearing(RT_AUTO);
}

// Returns a row index, -1 for all rows, or -2 for a null image or a cancelled list. An image of
// one row gives 0 without asking.
int get_row(IMAGE *img, int suggest, MainWin *mwp) {
    if (!img) return -2;
    if (img->num_y == 1) return 0;
    std::vector<std::string> texts = row_texts(img);
    std::vector<const char *> list{"ALL ROWS"};
    for (const std::string &t : texts) list.push_back(t.c_str());
    list.push_back(nullptr);
    // "ALL ROWS" takes place 0 and shifts the rows by one: a suggested row 4 preselects place 5,
    // and picking place 5 returns 4.
    const int k = pick_list(0, 0, "SELECT ROW", list.data(), suggest + 1, mwp);
    if (k < 0) return -2;
    return k - 1;
}

// Asks for images, then for rows of each, and writes one entry per curve. clist needs room for
// VY_MAX_CURVES entries plus the end mark, which is written on every path. The result is the
// number of curves, 0 if no row was ticked, or -1 if no image was picked.
int get_curve_list(Vector *clist, MainWin *mwp) {
    std::vector<int> inums(VY_MAX_IMAGES, -1);
    const int picked = get_multi_inum(inums.data(), 3, mwp);
    if (picked <= 0) {
        clist[0] = Vector{-1, 0, 0, 0};
        return -1;
    }
    FORM &rows = get_multi_rows_form[1];
    FORM &same = get_multi_rows_form[4];
    // The form is static and would otherwise bring back the tick of an earlier call.
    same.default_selected = 0;
    int n = 0;
    // The rows chosen for the first image asked, once "Same for others
    // Images" is ticked, and that image's row count.
    std::vector<int> same_rows;
    bool use_same = false;
    int same_num_y = 0;
    for (int k = 0; k < picked && n < VY_MAX_CURVES; ++k) {
        IMAGE *img = get_image(inums[static_cast<std::size_t>(k)]);
        if (!img) continue;
        // Makes no check for room itself; each place that calls it has tested n against
        // VY_MAX_CURVES.
        auto add = [&](int row) {
            clist[n] = Vector{img->inum, row, 0, 0};
            std::printf("Curve %d is image number %d, row %d\n", n, img->inum, row);
            ++n;
        };
        if (img->num_y == 1) {
            add(0);
            continue;
        }
        // Rows this image lacks are skipped: if 2 and 9 were ticked, an image of 5 rows adds row 2
        // alone.
        if (use_same) {
            for (int r : same_rows)
                if (r < img->num_y && r < same_num_y && n < VY_MAX_CURVES) add(r);
            continue;
        }
        const std::vector<std::string> texts = row_texts(img);
        std::vector<const char *> list;
        for (const std::string &t : texts) list.push_back(t.c_str());
        list.push_back(nullptr);
        std::vector<int> ticks(texts.size() + 1, 0);
        rows.strings = list.data();
        rows.multi_select = std::span<int>(ticks.data(), texts.size());
        // At least 3 lines, and no more than the screen allows: with _ACmaxY at 800 the limit is
        // 800 / 16 - 17 = 33, so 100 rows get 33 lines and 2 rows get 3.
        rows.height = std::max(3, std::min(img->num_y, _ACmaxY / 16 - 17));
        img_set_text(multi_rows_title, img->title);
        const int r = pick_form(get_multi_rows_form, mwp);
        // The form outlives these local vectors, so its references to them are dropped before any
        // way out of this pass.
        rows.strings = nullptr;
        rows.multi_select = {};
        // Cancel passes over this image only; the next one is still asked about.
        if (r != 0) continue;
        for (int row = 0; row < img->num_y && n < VY_MAX_CURVES; ++row)
            if (ticks[static_cast<std::size_t>(row)]) add(row);
        if (same.selected) {
            use_same = true;
            same_num_y = img->num_y;
            for (int row = 0; row < img->num_y; ++row)
                if (ticks[static_cast<std::size_t>(row)]) same_rows.push_back(row);
        }
    }
    clist[n] = Vector{-1, 0, 0, 0};
    std::fflush(stdout);
    return n;
}

namespace {

// The curves are asked for first, so a cancelled choice leaves every window as it was. Without
// same_window the null main window makes gtk_dis_1d_list create a new, smaller one.
int open_picked(MainWin *mwp, bool same_window, int plot_type) {
    Vector list[VECTOR_LIST_MAX];
    if (get_curve_list(list, mwp) <= 0) return -1;
    return gtk_dis_1d_list(list, same_window ? mwp : nullptr, 1, same_window ? 1 : 0, plot_type,
                           plot_type);
}

} // namespace

int dis_1d_opt(MainWin *mwp) {
    return open_picked(mwp, true, PLOT_NORMAL);
}

int dis_1d_add(MainWin *mwp) {
    return open_picked(mwp, false, PLOT_NORMAL);
}

int dis_1d_xy_opt(MainWin *mwp) {
    return open_picked(mwp, true, PLOT_XY);
}

int dis_1d_xy_add(MainWin *mwp) {
    return open_picked(mwp, false, PLOT_XY);
}

// clang-format off
MENU disp1d_menu[] = {
    {item, "Display 1d", nullptr, [](void *mw) { dis_1d_opt(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr},
    {item, "Add Graph Window", nullptr, [](void *mw) { dis_1d_add(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr},
    {item, "Display 1d XY", nullptr, [](void *mw) { dis_1d_xy_opt(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr},
    {item, "Add 1D-XY Window", nullptr, [](void *mw) { dis_1d_xy_add(static_cast<MainWin *>(mw)); }, nullptr, nullptr, nullptr},
    {endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
// clang-format on

int chng_1dr_fixed() {
    dis_rt(RT_NONE, -1);
    return 0;
}

int chng_1dr_jump() {
    dis_rt(RT_JUMP, -1);
    return 0;
}

int chng_1dr_smooth() {
    dis_rt(RT_AUTO, -1);
    return 0;
}

// ---- Update and autoscale.

int win1d_update(view *w) {
    WIN1D *wd = as_graph(w);
    if (!wd) return -1;
    const RefreshRound round; // an image of several curves is updated once
    int widest = 1;
    // Free slots hold no image and are passed over.
    for (CURVE_DEF &cd : wd->curve) {
        if (!cd.img) continue;
        if (refresh_image(cd.img, wd->win_id.main_win) < 0) return -1;
        if (IMAGE *cal = cd.img->cal_inum >= 0 ? get_image(cd.img->cal_inum) : nullptr;
            cal && cal->update)
            cal->update(cal);
        widest = std::max(widest, static_cast<int>(cd.img->num_x));
    }
    // The x range is reset only when the widest image has changed size: 512 channels with
    // max_x_out at 511 leave it alone, 1024 channels set it to 1023. An image of one channel gets
    // 1 as its end, not 0.
    if (widest - 1 != wd->max_x_out) {
        const int last = widest == 1 ? 1 : widest - 1;
        wd->max_x_out = wd->max_x = last;
        wd->fmax_x_out = wd->fmax_x = last;
    }
    plot_1d(wd);
    return 0;
}

int win1d_autoscale(view *w) {
    WIN1D *wd = as_graph(w);
    if (!wd) return -1;
    const RefreshRound round;
    auto_scale_1d(wd);
    plot_1d(wd);
    return 0;
}

int update1d(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    return wd ? win1d_update(wd) : 1;
}

int zall1d(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    zall_1d(wd);
    plot_1d(wd);
    return 0;
}

// ---- Toolbar.

GtkWidget *create_toolbar1d(MainWin *mwp, IMAGE *img) {
    // The first group of buttons steps through rows and the second through images, with "N"
    // standing for 10. img may be null, which gives the captions "Row" and an empty text.
    GtkWidget *box = gtk_hbox_new(FALSE, 0);
    add_button(box, "Update", G_CALLBACK(update_clicked), mwp);
    add_button(box, "Zoom All", G_CALLBACK(zall_clicked), mwp);
    add_button(box, "-N", G_CALLBACK(row_step<-10>), mwp);
    add_button(box, "-1", G_CALLBACK(row_step<-1>), mwp);
    // A y label of more than 6 characters would widen the toolbar, so "Channel", with 7, is
    // replaced by "Row".
    add_button(box, img && std::char_traits<char>::length(img->y_label) <= 6 ? img->y_label : "Row",
               nullptr, mwp);
    mwp->row_entry = add_entry(box, G_CALLBACK(row_go), mwp);
    add_button(box, "Go", G_CALLBACK(row_go), mwp);
    add_button(box, "+1", G_CALLBACK(row_step<1>), mwp);
    add_button(box, "+N", G_CALLBACK(row_step<10>), mwp);
    add_button(box, "-N", G_CALLBACK(img_step<-10>), mwp);
    add_button(box, "-1", G_CALLBACK(img_step<-1>), mwp);
    add_button(box, img ? img->t_label : "", nullptr, mwp);
    mwp->img_entry = add_entry(box, G_CALLBACK(img_go), mwp);
    add_button(box, "Go", G_CALLBACK(img_go), mwp);
    add_button(box, "+1", G_CALLBACK(img_step<1>), mwp);
    add_button(box, "+N", G_CALLBACK(img_step<10>), mwp);
    gtk_widget_show_all(box);
    return box;
}

// Setting the text does not fire "activate", so showing the row here does not call row_go in turn.
void toolbar_set_row(MainWin *mwp, int row) {
    if (!mwp || !mwp->row_entry) return;
    const std::string text = std::to_string(row + num_from_one);
    gtk_entry_set_text(GTK_ENTRY(mwp->row_entry), text.c_str());
}

void toolbar_set_img(MainWin *mwp, IMAGE *img) {
    if (!mwp || !mwp->img_entry || !img) return;
    const std::string text = std::to_string(img->tf + num_from_one);
    gtk_entry_set_text(GTK_ENTRY(mwp->img_entry), text.c_str());
}
