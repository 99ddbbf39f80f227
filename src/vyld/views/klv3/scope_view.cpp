// Kelvane3 scope streams: the systems' scope modules, one 1D image per card
// and present stream reading its samples from the module, and the graph
// window showing a card's streams.

#include "vyld/views/klv3/scope_view.h"

#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "klv3/transport/kelvane3_error.h"
#include "vyld/frame/main_win.h"
#include "vyld/views/common/views.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/view2d.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// Links to the numbered scope modules, keeps one image per card and shown stream, and puts a
// card's streams into a graph window. kelvane3_scope_display finds and picks a system, then
// kelvane3_scope_config has kelvane3_scope_set_shape build or reuse the images before it lists
// them for plotting. Sample data is not loaded then: the getint and getfloat hooks copy it from
// the module when a region is asked for, and the update hook drops cached regions so that later
// reads fetch anew. The tables below are shared by these steps, so kelvane3_find_modules must have
// linked a system before it can be shaped.
std::array<Kelvane3Sys, KELVANE3_MAX_SYS> kelvane3_sys{};
// Currently selected system, -1 while none is. kelvane3_find_modules replaces only the -1, so an
// earlier choice survives a new search; the dialog overwrites it.
int kelvane3_sys_num = -1;
// System numbers packed by kelvane3_find_modules in the order found. With only systems 0 and 2
// present, entries 0 and 1 hold 0 and 2, and entries past the returned count mean nothing.
std::array<int, KELVANE3_MAX_SYS> kelvane3_sys_numbers{};

namespace {

constexpr int kDefaultNumX = 16384;

bool is_scope(const IMAGE *img) {
    return img && img->image_type == IMG_TYPE_KLV3_SCOPE;
}

KLV3ScopeModule *mod_of(const IMAGE *img) {
    return img->img_priv.kelvane3_scope.scope;
}

// The card's selection words as the image keeps them: the small header's
// words in entry 0 (entry 1 zero), the large header's two of each.
struct Words {
    // Zero initialisers matter for the small header, which fills entry 0 only: entry 1 then
    // compares equal on both sides and raises no false change.
    std::uint32_t chan_sel[2]{}, src_sel[2]{}, alternate[2]{};
    bool operator==(const Words &) const = default;
};

Words card_words(const Klv3ScopeHead &h, int card) {
    Words w;
    if (h.large) {
        const klv4_scope_card &c = h.big.card[card];
        for (int k = 0; k < 2; ++k) {
            w.chan_sel[k] = c.chan_sel[k];
            w.src_sel[k] = c.src_sel[k];
            w.alternate[k] = c.alternate[k];
        }
    } else {
        const klv3_scope_card &c = h.small.card[card];
        w.chan_sel[0] = c.chan_sel;
        w.src_sel[0] = c.src_sel;
        w.alternate[0] = c.alternate;
    }
    return w;
}

// Reads back what store_words saved, so that kelvane3_scope_update_name can tell whether the
// card's selection has changed since the image was last named.
Words image_words(const IMAGE *img) {
    const auto &p = img->img_priv.kelvane3_scope;
    Words w;
    for (int k = 0; k < 2; ++k) {
        w.chan_sel[k] = p.chan_sel[k];
        w.src_sel[k] = p.src_sel[k];
        w.alternate[k] = p.alternate[k];
    }
    return w;
}

void store_words(IMAGE *img, const Words &w) {
    auto &p = img->img_priv.kelvane3_scope;
    for (int k = 0; k < 2; ++k) {
        p.chan_sel[k] = w.chan_sel[k];
        p.src_sel[k] = w.src_sel[k];
        p.alternate[k] = w.alternate[k];
    }
}

// Stands in for the stop and discard hooks of live images, which have no acquisition of their own
// to end here.
int no_op(IMAGE *) {
    return 0;
}

// Where a stream's samples and digital bits lie, checked against the
// module as it is now: the byte offsets of the first sample of each and
// the step between samples in 16-bit words.
struct StreamSpan {
    std::int64_t samples = 0, digital = 0;
    int inc = 1;
    int ndig = 0, bit_posn = 0;
    int num_t = 0;
};

// Fills `out` with samples [base, base + count) of the image's stream
// (zeros beyond the stream's end), as integers with the digital bits above
// bit 16 (`with_digital`), or as floats.  False after a message.
template <class T> bool read_stream(IMAGE *img, int base, int count, T *out, bool with_digital) {
    const char *fn = with_digital ? "kelvane3_scope_getint" : "kelvane3_scope_getfloat";
    KLV3ScopeModule *mod = mod_of(img);
    const auto &p = img->img_priv.kelvane3_scope;
    Klv3ScopeHead h;
    if (!kelvane3_read_head(mod, h)) return false;
    int ndig = 0, posn = 0, dig_stream = -1;
    if (klv3_scope_stream_marks(mod, p.card, p.stream, &ndig, &posn, &dig_stream, nullptr, nullptr,
                                nullptr) < 0) {
        std::fprintf(stderr, " ERROR reading scope stream details:'%s'\n",
                     klv3_get_error_message());
        return false;
    }
    // Digital bits are merged only for integer reads and only when the count and position fit a
    // 16-bit sample. In all other cases ndig becomes 0 and the second stream is not read.
    if (!with_digital || dig_stream < 0 || ndig <= 0 || ndig > 16 || posn < 0 || posn > 15)
        ndig = 0;
    // Image rows are padded to full width, so a region can reach past the last sample. With 40000
    // samples in 3 rows of 16384, the final 9152 points are zeros; a base beyond the end gives n =
    // 0 and the module's samples are not touched.
    const int n = std::clamp(h.num_t - base, 0, count);
    std::fill(out + n, out + count, T{});
    if (n == 0) return true;

    // Both runs of samples copied out of the module through the guard.
    thread_local std::vector<std::uint16_t> samples, digital;
    std::string why = klv3_scope_mod_read_stream(mod, p.card, p.stream, samples, base, n);
    if (why.empty() && ndig > 0)
        why = klv3_scope_mod_read_stream(mod, p.card, dig_stream, digital, base, n);
    if (!why.empty()) {
        std::fprintf(stderr, "%s: %s\n", fn, why.c_str());
        return false;
    }
    const std::uint16_t *s = samples.data();
    if (ndig > 0) {
        const std::uint16_t *d = digital.data();
        const std::uint32_t mask = (1u << ndig) - 1u;
        // Digital bits are shifted down, masked and placed above the 16-bit sample. For ndig = 4,
        // posn = 8 and d = 0x0A00, the field is 0xA and adds 0xA0000 to the value. This agrees
        // with bpos_dig = 16 set on the image.
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<T>(((std::uint32_t{d[i]} >> posn) & mask) << 16 | s[i]);
    } else if constexpr (std::is_same_v<T, DFloat>) {
        // Only the float path applies the sign: the word 0xFFFF becomes -1.0 for a signed stream
        // and 65535.0 for an unsigned one. The integer path keeps the raw word, so that bits 16
        // and up stay free for the digital field.
        if (p.is_signed)
            for (int i = 0; i < n; ++i)
                out[i] = static_cast<DFloat>(static_cast<std::int16_t>(s[i]));
        else
            for (int i = 0; i < n; ++i) out[i] = static_cast<DFloat>(s[i]);
    } else {
        for (int i = 0; i < n; ++i) out[i] = static_cast<T>(s[i]);
    }
    return true;
}

// Asks for the stream's kind; the digital-bit count and sign with it.
int stream_kind(IMAGE *img) {
    const auto &p = img->img_priv.kelvane3_scope;
    int ndig = 0;
    return klv3_scope_stream_marks(mod_of(img), p.card, p.stream, &ndig, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
}

// Decides which streams get an image. An error return from the marks call matches none of these
// kinds, so such a stream counts as not shown.
bool shown_kind(int kind) {
    return kind == Klv3ScopeStream_Unsigned || kind == Klv3ScopeStream_Signed ||
           kind == Klv3ScopeStream_AllDigital;
}

} // namespace

// The small header is read first in either case, since its layout word tells which form the module
// has. From layout 8 on, the large form is read as well, again from offset 0. When false is
// returned, h may be partly filled and must not be used.
bool kelvane3_read_head(KLV3ScopeModule *mod, Klv3ScopeHead &h) {
    if (!mod) return false;
    std::string why = ko::datamod::read_span(mod, 0, &h.small, sizeof h.small);
    if (why.empty()) {
        h.layout = h.small.layout;
        h.large = h.layout >= 8;
        if (h.large) why = ko::datamod::read_span(mod, 0, &h.big, sizeof h.big);
    }
    if (!why.empty()) {
        std::printf("Cannot read the scope module header: %s\n", why.c_str());
        return false;
    }
    // The headers are packed: their fields are copied out, not bound to.
    const int cards = h.large ? h.big.num_cards : h.small.num_cards;
    const int frames = h.large ? h.big.num_t : h.small.num_t;
    // Counts come from shared memory, so they are bounded before they serve as loop limits: at
    // most 16 cards, and no negative sample count.
    h.num_cards = std::clamp(cards, 0, 16);
    h.num_t = std::max(frames, 0);
    return true;
}

// Can be called repeatedly: a system already linked keeps its link, and only its header is read
// again. A linked module with an unreadable header is left out of the count but stays linked.
int kelvane3_find_modules(int *first_valid) {
    int found = 0;
    for (int n = 0; n < KELVANE3_MAX_SYS; ++n) {
        Kelvane3Sys &sys = kelvane3_sys[static_cast<std::size_t>(n)];
        char name[32];
        std::snprintf(name, sizeof name, "klv3_scope%d", n);
        if (!sys.scope_mod) {
            // The link call takes the address of a char pointer, which the array cannot supply. A
            // separate pointer also leaves name usable in the messages below.
            const char *namep = name;
            mh_com *link = nullptr;
            mh_data *data = nullptr;
            errno = 0;
            if (_os_link(&namep, &link, &data, nullptr, nullptr) != 0) {
                if (n == 0)
                    std::printf("Cannot link to kelvane scope module '%s', err=%d\n", name, errno);
                continue;
            }
            // Only a module that carries the scope magic is taken.
            char magic[sizeof KLV3_SCOPE_MAGIC] = {};
            if (!ko::datamod::read_span(data, 0, magic, sizeof magic).empty() ||
                std::memcmp(magic, KLV3_SCOPE_MAGIC, sizeof magic) != 0) {
                std::printf("Module '%s' is not a kelvane3 scope module\n", name);
                // Gives back the link just taken, because this module is not stored in the table
                // and nothing else would release it.
                munlink(link);
                continue;
            }
            sys.scope_mod = reinterpret_cast<KLV3ScopeModule *>(data);
            sys.scope_link = link;
        }
        Klv3ScopeHead h;
        if (!kelvane3_read_head(sys.scope_mod, h)) continue;
        std::printf("System number %d, layout=%d\n", n, h.layout);
        kelvane3_sys_numbers[static_cast<std::size_t>(found)] = n;
        ++found;
        // Only the first readable system can replace -1, so the caller's existing selection is
        // kept.
        if (first_valid && *first_valid == -1) *first_valid = n;
    }
    if (found == 0) std::printf("Cannot link to any kelvane3 scope modules\n");
    return found;
}

// num_systems must be the count returned by kelvane3_find_modules, as it bounds the entries read
// from kelvane3_sys_numbers. Returns 0 on OK, even with nothing picked, in which case the
// selection stays as it was; any other way of closing gives -1.
int kelvane3_choose_system(const char *title, MainWin *mwp, int num_systems) {
    GtkWidget *dialog = gtk_dialog_new_with_buttons(
        title, mwp ? GTK_WINDOW(mwp->gtk_window) : nullptr, GTK_DIALOG_MODAL, GTK_STOCK_OK,
        GTK_RESPONSE_OK, GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, nullptr);
    if (!dialog) return -1;
    GtkWidget *row = gtk_hbox_new(FALSE, 6);
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new("System Number"), FALSE, FALSE, 4);
    GtkWidget *list = gtk_combo_box_new_text();
    for (int i = 0; i < num_systems; ++i) {
        const int n = kelvane3_sys_numbers[static_cast<std::size_t>(i)];
        gtk_combo_box_append_text(GTK_COMBO_BOX(list), std::to_string(n).c_str());
        if (n == kelvane3_sys_num) gtk_combo_box_set_active(GTK_COMBO_BOX(list), i);
    }
    gtk_box_pack_start(GTK_BOX(row), list, FALSE, FALSE, 4);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, FALSE, FALSE,
                       4);
    gtk_widget_show_all(dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    // The selection has to be read before the dialog is destroyed, since the list is destroyed
    // along with it.
    const int chosen = gtk_combo_box_get_active(GTK_COMBO_BOX(list));
    gtk_widget_destroy(dialog);
    if (response != GTK_RESPONSE_OK) return -1;
    if (chosen >= 0 && chosen < num_systems)
        kelvane3_sys_num = kelvane3_sys_numbers[static_cast<std::size_t>(chosen)];
    return 0;
}

int kelvane3_scope_display(MainWin *mwp) {
    const int n = kelvane3_find_modules(&kelvane3_sys_num);
    std::printf("Found %d systems, first number=%d\n", n, kelvane3_sys_num);
    // The dialog appears only when there is a choice to make; a single system is taken directly
    // through the selection made by the search.
    if (n > 1 && kelvane3_choose_system("KELVANE3 Scope Setup", mwp, n) != 0) return -1;
    if (n < 1 || kelvane3_sys_num < 0) {
        std::printf("No kelvane3 scope system to display\n");
        return -1;
    }
    Kelvane3Sys &sys = kelvane3_sys[static_cast<std::size_t>(kelvane3_sys_num)];
    if (sys.scope_num_x == 0) sys.scope_num_x = kDefaultNumX;
    return kelvane3_scope_config(kelvane3_sys_num, mwp, -1);
}

// Module, card and stream together identify an image, so the same card and stream numbers in two
// systems stay apart. Returns null when there is none.
IMAGE *kelvane3_scope_search_image(const KLV3ScopeModule *mod, int card, int stream) {
    for (IMAGE *img : images)
        if (is_scope(img) && img->img_priv.kelvane3_scope.scope == mod &&
            img->img_priv.kelvane3_scope.card == card &&
            img->img_priv.kelvane3_scope.stream == stream)
            return img;
    return nullptr;
}

// Safe to repeat after the setup changes: images of streams still shown are reused and reshaped,
// others are discarded or created. Returns the image number heading the first chain, or -1 on
// failure or when no stream is shown.
int kelvane3_scope_set_shape(int sys_num) {
    if (sys_num < 0 || sys_num >= KELVANE3_MAX_SYS) return -1;
    Kelvane3Sys &sys = kelvane3_sys[static_cast<std::size_t>(sys_num)];
    KLV3ScopeModule *mod = sys.scope_mod;
    Klv3ScopeHead h;
    if (!kelvane3_read_head(mod, h)) return -1;
    if (sys.scope_num_x <= 0) sys.scope_num_x = kDefaultNumX;
    const int x = sys.scope_num_x;
    // Rows are rounded up so that the last partial row is kept: 40000 samples at 16384 per row
    // give 56383 / 16384 = 3. The 64-bit sum avoids overflow for large counts, and an empty scope
    // still gets one row.
    const int y = std::max(1, static_cast<int>((std::int64_t{h.num_t} + x - 1) / x));

    // Per position among a card's shown streams: the head of the chain
    // (card 0's image, or the first card's that has one) and its last image.
    std::array<int, 16> head{};
    std::array<IMAGE *, 16> last{};
    head.fill(-1);
    for (int card = 0; card < h.num_cards; ++card) {
        std::array<int, 16> kinds{};
        std::array<int, 16> ndig{};
        for (int s = 0; s < 16; ++s) {
            kinds[static_cast<std::size_t>(s)] =
                klv3_scope_stream_marks(mod, card, s, &ndig[static_cast<std::size_t>(s)], nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
            // An image left from an earlier setup is discarded before the card's chains are
            // linked, so no link made below points at it.
            if (!shown_kind(kinds[static_cast<std::size_t>(s)]))
                if (IMAGE *old = kelvane3_scope_search_image(mod, card, s)) img_discard(old->inum);
        }
        // Counts shown streams, not stream numbers, so cards with different setups still line up.
        // If card 0 shows streams 0 and 2 and card 1 shows 1 and 3, position 1 links stream 2 of
        // card 0 to stream 3 of card 1.
        std::size_t pos = 0;
        for (int s = 0; s < 16; ++s) {
            if (!shown_kind(kinds[static_cast<std::size_t>(s)])) continue;
            IMAGE *img = kelvane3_scope_search_image(mod, card, s);
            if (!img) img = img_create();
            if (!img) {
                std::printf("Cannot create image for card=%d, stream=%d, returning inum=%d\n", card,
                            s, -1);
                return -1;
            }
            if (head[pos] < 0) head[pos] = img->inum;
            img->inum_tf0 = head[pos];
            // Ends the chain here until a later card extends it, which also clears any link left
            // from an earlier shaping.
            img->next_inum = -1;
            if (last[pos]) last[pos]->next_inum = img->inum;
            last[pos] = img;
            ++pos;

            // Regions cached under the old shape or setup no longer match, so they are dropped
            // before the fields change.
            img_invalidate_windows(img);
            img->data_type = 1;
            img->image_type = IMG_TYPE_KLV3_SCOPE;
            img->disp_type = 3;
            img->num_x = x;
            img->num_y = y;
            img->tf = card;
            auto &p = img->img_priv.kelvane3_scope;
            // Clears all the private fields first, so a reused image carries nothing over; the
            // sign flag is filled in by the naming call below.
            p = {};
            p.scope = mod;
            p.path = sys_num;
            p.card = card;
            p.stream = s;
            store_words(img, card_words(h, card));
            img->nbits_dig = ndig[static_cast<std::size_t>(s)];
            img->bpos_dig = 16;
            kelvane3_live_image_setup(img, kelvane3_scope_getint, kelvane3_scope_getfloat,
                                      kelvane3_scope_update, "t", "Row", "Value");
            // Naming must be forced: store_words has just recorded the current words, so an
            // unforced call would see no change and leave the titles unset.
            kelvane3_scope_update_name(img, 1);
        }
    }
    return head[0];
}

int kelvane3_scope_update_name(IMAGE *img, int force) {
    if (!is_scope(img)) return -1;
    KLV3ScopeModule *mod = mod_of(img);
    auto &p = img->img_priv.kelvane3_scope;
    Klv3ScopeHead h;
    if (!kelvane3_read_head(mod, h) || p.card >= h.num_cards) return -1;
    const Words now = card_words(h, p.card);
    // Titles are rebuilt only on a change of the selection words or when forced, which spares the
    // name lookups and the printed line on ordinary updates.
    if (force || !(now == image_words(img))) {
        store_words(img, now);
        const int chan = klv3_scope_chan(mod, p.card, p.stream);
        const char *name = klv3_scope_stream_name(mod, p.card, p.stream);
        if (!name) name = "Unknown";
        std::printf("Naming image %d: system %d, card %d, stream %d, channel %d, source '%s'\n",
                    img->inum, p.path, p.card, p.stream, chan, name);
        char text[256];
        std::snprintf(text, sizeof text, "klv3:%d,Card%d,Str%d:Ch%d:%s", p.path, p.card, p.stream,
                      chan, name);
        img_set_text(img->title, text, sizeof text);
        std::snprintf(text, sizeof text, "klv3:%d,Card%d,Ch%d:%s", p.path, p.card, chan, name);
        img_set_text(img->stitle, text, sizeof text);
    }
    const int kind = stream_kind(img);
    if (kind < 0) std::printf("Error reading flags : '%s'\n", klv3_get_error_message());
    // Refreshed on every call, even if the titles stand, because read_stream relies on it for
    // floats. A failed query leaves the stream unsigned.
    p.is_signed = kind == Klv3ScopeStream_Signed ? 1 : 0;
    return 0;
}

DLong *kelvane3_scope_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    if (!is_scope(img)) {
        std::printf("kelvane3_scope_getint: image %d is not a scope image\n", img ? img->inum : -1);
        return nullptr;
    }
    // Rows follow one another in the stream, so x = 10, y = 2 with 16384 columns is sample 32778.
    // A run may cross row ends but must stay inside the whole image; the 64-bit arithmetic keeps
    // the check itself from overflowing.
    const std::int64_t off = x + std::int64_t{img->num_x} * y;
    if (off < 0 || num < 1 || off + num > std::int64_t{img->num_x} * img->num_y) return nullptr;
    DLong *at = nullptr;
    // Only a result of 1 calls for filling the region; otherwise the pointer is handed back as it
    // was set, null included.
    if (new_region(img, static_cast<int>(off), num, num, &at) != 1) return at;
    if (!read_stream(img, img->int_base, img->int_size, img->int_ptr, true)) {
        // The region was set up but not properly filled, so it is dropped; otherwise a later
        // request could be answered from it.
        img_invalidate_windows(img);
        return nullptr;
    }
    return at;
}

DFloat *kelvane3_scope_getfloat(IMAGE *img, Coord x, Coord y, Coord num) {
    if (!is_scope(img)) {
        std::printf("kelvane3_scope_getfloat: image %d is not a scope image\n",
                    img ? img->inum : -1);
        return nullptr;
    }
    const std::int64_t off = x + std::int64_t{img->num_x} * y;
    if (off < 0 || num < 1 || off + num > std::int64_t{img->num_x} * img->num_y) return nullptr;
    DFloat *at = nullptr;
    if (new_fltreg(img, static_cast<int>(off), num, num, &at) != 1) return at;
    // Same course as the integer read, but into the float region and without digital bits, so the
    // values are plain samples with the stream's sign applied.
    if (!read_stream(img, img->float_base, img->float_size, img->float_ptr, false)) {
        img_invalidate_windows(img);
        return nullptr;
    }
    return at;
}

// Installs the hooks and neutral scaling of an image that reads from a live source. One integer
// reader serves all three integer hooks, and the factor 1 with offset 0 leaves values unconverted.
void kelvane3_live_image_setup(IMAGE *img, DLong *(*getint)(IMAGE *, Coord, Coord, Coord),
                               DFloat *(*getfloat)(IMAGE *, Coord, Coord, Coord),
                               int (*update)(IMAGE *), const char *x, const char *y,
                               const char *z) {
    img->version = 0;
    img->getintusr = img->getintsys = img->getintonb = getint;
    img->getfloat = getfloat;
    img->update = update;
    img->stop_collect = no_op;
    img->discard = no_op;
    // Nothing to re-collect: Clear passes these images over.
    img->recollect = nullptr;
    img->inc_type = 2;
    img->float2i_m = 1.0;
    img->float2i_c = 0.0;
    img_set_text(img->x_label, x);
    img_set_text(img->y_label, y);
    img_set_text(img->z_label, z);
    img->aspect = -1.0;
    img->cal_inum = -1;
    img->y_is_tf = 0;
}

// Drops cached regions so that the next read copies fresh samples, then renames the image if the
// card's selection has changed.
int kelvane3_scope_update(IMAGE *img) {
    if (!is_scope(img)) return -1;
    img_invalidate_windows(img);
    return kelvane3_scope_update_name(img, 0);
}

// A negative card means all cards. Shaping comes first, since the search below finds only images
// that already exist; with no image to show, it returns 0 without opening a window.
int kelvane3_scope_config(int sys_num, MainWin *mwp, int card) {
    const int first = kelvane3_scope_set_shape(sys_num);
    if (first < 0) return 0;
    KLV3ScopeModule *mod = kelvane3_sys[static_cast<std::size_t>(sys_num)].scope_mod;
    Klv3ScopeHead h;
    if (!kelvane3_read_head(mod, h)) return -1;
    if (card >= h.num_cards) {
        std::fprintf(stderr, " ERROR KELVANE3 Card %d is out of range\n", card);
        return -1;
    }
    // Half-open range of cards: card 2 gives 2 to 3, while -1 with four cards gives 0 to 4.
    const int c0 = card < 0 ? 0 : card, c1 = card < 0 ? h.num_cards : card + 1;
    const int nstreams = std::clamp(klv3_scope_mod_get_nstreams(mod), 0, 16);
    Vector list[VECTOR_LIST_MAX];
    int n = 0;
    for (int c = c0; c < c1; ++c)
        for (int s = 0; s < nstreams && n < VY_MAX_CURVES; ++s) {
            IMAGE *img = kelvane3_scope_search_image(mod, c, s);
            if (!img) continue;
            // The kind picks the plot style: a stream of digital bits only is drawn as 16 digital
            // lines, the others as mixed curves.
            const bool digital = stream_kind(img) == Klv3ScopeStream_AllDigital;
            list[n++] = Vector{img->inum, 0,
                               static_cast<signed char>(digital ? PLOT_DIG16 : PLOT_KLV3_MIXED), 0};
            std::printf("Stream %d Adding image number %d\n", s, img->inum);
        }
    // An image number of -1 ends the list, so the array needs one entry more than the curves it
    // can hold.
    list[n] = Vector{-1, 0, 0, 0};
    if (n == 0) return 0;
    // A window that already holds these images is redrawn in place. Otherwise a new one is opened
    // only if no window shows the first chain's head image, which avoids duplicates on repeated
    // calls.
    if (mwp && win_contains_images(mwp, list))
        dis_1d_list(list, 1, mwp, -1);
    else if (!find_win_by_img(get_image(first)))
        gtk_dis_1d_list(list, nullptr, 0, 1, -1, -1);
    return 0;
}
