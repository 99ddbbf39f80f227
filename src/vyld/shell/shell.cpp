// The program shell: the images named on the command line.

#include "vyld/shell/shell.h"

#include "vyld/drawing/drawing.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/options.h"
#include "vyld/store/det_image.h"
#include "vyld/store/file_image.h"
#include "vyld/store/vkm_image.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace {

// A VKM header file name: a letter, five digits, a point and three more.
bool is_vkm_name(const std::string &base) {
    // The length 10 is 1 + 5 + 1 + 3, so "X01000.ABC" passes; it also keeps the indexes below in
    // range. The last three characters may be anything.
    if (base.size() != 10 || !std::isalpha(static_cast<unsigned char>(base[0]))) return false;
    for (int i = 1; i <= 5; ++i)
        if (!std::isdigit(static_cast<unsigned char>(base[static_cast<std::size_t>(i)])))
            return false;
    return base[6] == '.';
}

} // namespace

void add_commandline_images(MainWin *mwp) {
    std::printf("Add command line images not fully coded yet. Sorry\n");
    for (const std::string &name : file_names) {
        // An empty name ends the list, even if others follow it.
        if (name.empty()) break;
        std::printf("Processing file name '%s'\n", name.c_str());
        std::size_t cut = name.rfind('/');
        if (cut == std::string::npos) cut = name.rfind('\\');
        const std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
        const std::size_t dot = base.rfind('.');
        // Tested before the extension, so "X01000.det" is opened as a VKM image and not as a det
        // file.
        if (is_vkm_name(base)) {
            vkm_open(name.c_str(), mwp, 2);
        } else if (dot != std::string::npos && base.substr(dot + 1) == "det") {
            // A negative number means no image was defined, so there is nothing to display.
            const int inum = detfile_defimg(name.c_str());
            if (inum >= 0) display_file(inum, 2);
        }
    }
}
