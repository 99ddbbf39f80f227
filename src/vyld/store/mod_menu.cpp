// The data-module menu: modules picked from the shared-memory folder and a
// numbered series of modules.

#include "vyld/forms/file_chooser.h"
#include "vyld/forms/pick_form.h"
#include "vyld/store/mod_image.h"

#include <cstdio>
#include <cstring>
#include <glib.h>
#include <string>
#include <vector>

namespace {

// Opens shared-memory data modules as images by passing bare names to mod_defimg, along two
// routes. select_data_modules gets full paths from a chooser, strips the folder prefix, opens the
// modules and then shows them if the button asks for it. mod_several gets a root name and two
// numbers from mod_form and opens one module per number, without showing them. The form's buffers
// are static, so the texts of one accepted form become the defaults of the next.
constexpr const char *kShm = "/dev/shm/";
constexpr int kMaxModules = 300;

// The texts of the "Headed data module 0..n" form, kept as the next defaults.
char root_default[31] = "tf_";
char first_default[7] = "0";
char last_default[7] = "9";
char root_text[31], first_text[7], last_text[7];

// clang-format off
FORM mod_form[] = {
    {.type = form_kind::title, .text = "Headed data module 0..n"},
    {.type = form_kind::text_entry, .text = "Root module name",
     .key_mask = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.$*?/+-",
     .width = 30, .default_text = root_default, .text_entry = std::span<char>(root_text), .y = 4},
    {.type = form_kind::text_entry, .text = "First ", .key_mask = "0123456789+-", .width = 6,
     .default_text = first_default, .text_entry = std::span<char>(first_text), .y = 3},
    {.type = form_kind::text_entry, .text = "Right  ", .key_mask = "0123456789+-", .width = 6,
     .default_text = last_default, .text_entry = std::span<char>(last_text), .y = 2},
    {.type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1},
    {.type = form_kind::stop_button, .text = "Cancel", .default_selected = 1, .x = 10, .stop_now = 1},
    {},
};
// clang-format on

// A decimal integer at the start of the text, as "%d" reads it.
bool read_int(const char *text, int *out) {
    return std::sscanf(text, "%d", out) == 1;
}

} // namespace

int select_data_modules(MainWin *mwp) {
    gchar **names = nullptr;
    const int r =
        mget_fname_dir("Select A Data Module to display", nullptr, &names, kMaxModules, mwp, kShm);
    if (r < 0) {
        g_strfreev(names);
        return -1;
    }
    // Two values come packed in one result: the order for mod_defimg in the upper half, the button
    // in the lower 16 bits. For example, 0x20001 gives order 2 and button 1.
    const int order = r >> 16, button = r & 0xffff;
    std::vector<int> opened;
    const std::size_t prefix = std::strlen(kShm);
    for (int i = 0; names && names[i] && i < kMaxModules; ++i) {
        int inum = -1;
        if (std::strncmp(names[i], kShm, prefix) != 0)
            std::printf("Invalid Shared Memory (Data module) name '%s'\n", names[i]);
        else
            inum = mod_defimg(names[i] + prefix, 1, order);
        opened.push_back(inum);
    }
    // The names are released only after the loop, because mod_defimg is given pointers into them.
    // The display below needs just the image numbers.
    g_strfreev(names);
    if (button == 1 || button == 2) {
        for (int inum : opened) {
            if (inum < 0) break;
            if (button == 2)
                show_image2d(inum, 1, 1, nullptr);
            else if (get_image(inum)->disp_type == 18)
                show_graph_as(inum, -1, 18);
            else
                show_graph(inum, -1);
        }
    }
    std::fflush(stdout);
    return 0;
}

int mod_several(MainWin *mwp) {
    const int r = pick_form(mod_form, mwp);
    if (r != 0) return r;
    // Saved before the numbers are checked, so a text that read_int refuses is offered again for
    // correction. Each default has the same size as its entry buffer, so the copies fit.
    std::strcpy(root_default, root_text);
    std::strcpy(first_default, first_text);
    std::strcpy(last_default, last_text);
    int first = 0, last = 0;
    if (!read_int(first_text, &first)) {
        std::fprintf(stderr, "Cannot understand First = %s\n", first_text);
        return 1;
    }
    if (!read_int(last_text, &last)) {
        std::fprintf(stderr, "Cannot understand last = %s\n", last_text);
        return 1;
    }
    // With root tf_, first 3 and last 5 this opens tf_3, tf_4 and tf_5. When first is above last
    // nothing is opened.
    for (int n = first; n <= last; ++n) {
        const std::string name = root_text + std::to_string(n);
        mod_defimg(name.c_str(), 1, DispModXY);
        if (n == last) break; // no wrap past the largest integer
    }
    std::fflush(stdout);
    return last;
}
