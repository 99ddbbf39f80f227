// Image pickers and the System menu's image entries.

#include "vyld/store/image_pickers.h"

#include "vyld/forms/pick_form.h"
#include "vyld/store/image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

// The current list lives in file-wide state: upd_image_list fills inames, inums and num_images
// together, the form shows inames, and the pickers turn a row back into an image number through
// inums at the same index. The form's radio boxes rebuild the list while the form runs, so a row
// number has a meaning only until the next rebuild. The extra element of inames leaves room for
// the closing null when every slot of the store holds a listed image.
std::array<const char *, VY_MAX_IMAGES + 1> inames{};
std::array<int, VY_MAX_IMAGES + 1> inums{};
int num_images = 0;
// Indexed by list row, not by image number. upd_image_list clears the flags, so changing a radio
// box drops the marks made so far.
std::array<int, VY_MAX_IMAGES> select_flags{};

// The position of an entry is the number passed to upd_image_list, so the order here must agree
// with the display type codes and, for img_type_strs, with the cases of source_matches.
constexpr const char *disp_type_strs[] = {"Any", "2D", "1D XY", "1D Y", nullptr};
constexpr const char *img_type_strs[] = {"Any",   "File",   "Module", "Internal",
                                         "QM200", "Brelox", nullptr};

// The picker form that runs: its list row and its two radio boxes.
FORM *picker = nullptr;

// Image types that no case names, such as 10, are listed under Any alone. The value -1 has no
// entry in img_type_strs.
bool source_matches(int img_type, int image_type) {
    switch (img_type) {
    case 0:
        return true;
    case 1:
        return image_type == 5 || image_type == 6 || image_type == 7 || image_type == 8 ||
               image_type == 9 || image_type == 12 || image_type == 14;
    case 2:
        return image_type == 4;
    case 3:
        return image_type == 3;
    case 4:
        return image_type == 2;
    case 5:
        return image_type == 13;
    case -1:
        return image_type == 11;
    default:
        return false;
    }
}

// Counts the store without a filter, so run_picker gives the list enough height for images that a
// later switch to Any brings in.
int count_images() {
    int n = 0;
    for (IMAGE *img : images)
        if (img) ++n;
    return n;
}

// The list row shows the new list from its top.
void relist(FORM *list_row) {
    list_row->max_strings = num_images;
    list_row->selected = 0;
    list_row->first_in_list = 0;
    list_row->repaint = 1;
}

// A radio box changed: rebuild; an empty list puts the other box back to Any.
void touched(FORM *changed, FORM *other, bool disp_changed) {
    FORM *disp = disp_changed ? changed : other, *src = disp_changed ? other : changed;
    upd_image_list(disp->selected, src->selected);
    // Example: with 2D chosen, the user picks Module and the only module images are 1D. The list
    // is empty, the display box goes back to Any, and the second rebuild lists them. With no
    // module image at all, the list stays empty.
    if (num_images == 0) {
        other->selected = 0;
        other->update = 1;
        upd_image_list(disp->selected, src->selected);
    }
    relist(&picker[1]);
}

// Returns the chosen image number for a single choice. For a multiple choice it returns 0 and
// leaves the marks in select_flags for get_multi_inum. A negative form result is passed on, and a
// positive one becomes -1.
int run_picker(int multi, int suggest, int display_type, MainWin *mwp) {
    const int existing = count_images();
    int longest = upd_image_list(display_type, 0);
    // A display type that matches nothing falls back to the unfiltered list, so the message below
    // appears only when the store is empty.
    if (num_images == 0) longest = upd_image_list(0, 0);
    if (num_images == 0) {
        std::printf("No images exist yet, use some config options\n");
        std::fflush(stdout);
        return -1;
    }
    int row = 0;
    // A negative suggestion counts as image 0. If the suggested image is not in the list, the
    // first row is preselected.
    for (int i = 0; i < num_images; ++i)
        if (inums[static_cast<std::size_t>(i)] == std::max(suggest, 0)) row = i;
    // With _ACmaxY at 768 there is room for 768 / 16 - 17 = 31 rows: 40 images get 31, 5 images
    // get 5, and a single image gets the minimum of 3.
    const int height = std::max(std::min(_ACmaxY / 16 - 17, existing), 3);
    // Names longer than the screen holds are cut where shown.
    const int width = list_row_width(longest, 10);
    // The order of these entries is fixed by index elsewhere: relist uses entry 1, the touch
    // callbacks use entries 2 and 3 as the display and source boxes, and the result is read from
    // entry 1.
    std::array<FORM, 7> form{
        FORM{.type = form_kind::title,
             .text = multi ? "Select multiple Images" : "Select One Image"},
        FORM{.type = multi ? form_kind::multi_list : form_kind::list,
             .text = "Images: ",
             .strings = inames.data(),
             .width = width,
             .height = height,
             .default_selected = multi ? 0 : row,
             .y = 10,
             .multi_select = select_flags},
        FORM{.type = form_kind::radio_box,
             .text = "Prefered Display type",
             .strings = disp_type_strs,
             .default_selected = std::clamp(display_type, 0, 3),
             .call = multi ? touch_multi_disp_type : touch_disp_type,
             .y = 2},
        FORM{.type = form_kind::radio_box,
             .text = "Source",
             .strings = img_type_strs,
             .call = multi ? touch_multi_img_type : touch_img_type,
             .x = 7,
             .y = 2},
        FORM{
            .type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1},
        FORM{.type = form_kind::stop_button,
             .text = "Cancel",
             .default_selected = 1,
             .x = 5,
             .stop_now = 1},
        FORM{},
    };
    // picker points into the local array, so it must be put back before this function returns.
    // Restoring the former value instead of null gives an outer picker its rows back.
    FORM *outer = picker;
    picker = form.data();
    const int r = pick_form(form.data(), mwp);
    picker = outer;
    if (r < 0) return r;
    if (r != 0) return -1;
    return multi ? 0
                 : inums[static_cast<std::size_t>(
                       std::clamp(form[1].selected, 0, std::max(num_images - 1, 0)))];
}

} // namespace

int upd_image_list(int display_type, int img_type) {
    int longest = 0, n = 0;
    for (IMAGE *img : images) {
        if (!img) continue;
        // Measured before the filters are applied, because run_picker sets the row width once and
        // later filter changes can bring in longer titles.
        longest = std::max(longest, static_cast<int>(strnlen(img->title, IMG_LABEL_LEN)));
        if (display_type != 0 && display_type != (img->disp_type & 0xf)) continue;
        if (!source_matches(img_type, img->image_type)) continue;
        // The list borrows the title inside the image record, so the entry is valid only as long
        // as that image exists.
        inames[static_cast<std::size_t>(n)] = img->title;
        inums[static_cast<std::size_t>(n)] = img->inum;
        ++n;
    }
    inames[static_cast<std::size_t>(n)] = nullptr;
    num_images = n;
    select_flags.fill(0);
    return longest;
}

void touch_disp_type(FORM *f) {
    if (picker) touched(f, &picker[3], true);
}

void touch_img_type(FORM *f) {
    if (picker) touched(f, &picker[2], false);
}

void touch_multi_disp_type(FORM *f) {
    if (picker) touched(f, &picker[3], true);
}

void touch_multi_img_type(FORM *f) {
    if (picker) touched(f, &picker[2], false);
}

int get_inum(int suggest, int display_type, MainWin *mwp) {
    return run_picker(0, suggest, display_type, mwp);
}

int get_multi_inum(int *inum_list, int display_type, MainWin *mwp) {
    const int r = run_picker(1, 0, display_type, mwp);
    // Zero means the form was accepted. If no row is marked then, the count returned is 0 as well,
    // which differs from the negative result of a cancelled form.
    if (r != 0) return r;
    int count = 0;
    for (int i = 0; i < num_images; ++i) {
        if (!select_flags[static_cast<std::size_t>(i)]) continue;
        const int inum = inums[static_cast<std::size_t>(i)];
        std::printf("Image:%s, inum %d\n", inames[static_cast<std::size_t>(i)], inum);
        inum_list[count++] = inum;
    }
    std::fflush(stdout);
    return count;
}

int img_describe(MainWin *mwp) {
    const int inum = get_inum(-1, 0, mwp);
    if (inum < 0 || inum >= VY_MAX_IMAGES) {
        std::fprintf(stderr, "ERROR: Invalid image number %d\n", inum);
        return 1;
    }
    IMAGE *img = get_image(inum);
    if (!img) {
        std::fprintf(stderr, "ERROR: None existant image number %d\n", inum);
        return 1;
    }
    std::printf("Image Title       = %s\n", img->title);
    std::printf("Image Short Title = %s\n", img->stitle);
    std::printf("Image size        = %d,%d\n", img->num_x, img->num_y);
    std::printf("Image type code   = %d\n", img->image_type);
    std::printf("DATA type code    = %d\n", img->data_type);
    std::fflush(stdout);
    return 0;
}

int img_discopt(MainWin *mwp) {
    const int inum = get_inum(0, 0, mwp);
    // Cancelling is not an error here: the store stays as it is and the result is 0.
    if (inum < 0) return 0;
    return img_discard(inum);
}
