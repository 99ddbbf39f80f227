// The module subtree of vyld's command table: other programs make vyld
// show a data module with `module open` and find its image again with
// `module get-inum`.

#include "session_api/session_api.h"
#include "vyld/shell/commands.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/common/views.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/view2d.h"

namespace {

using ko::lang::pt_qual_bit;

constexpr char kOpenArgs[] = "%s display1d display2d pxr-times = %d";
constexpr char kGetInumArgs[] = "%s update = %d";

// A 2D module image of the module `mod`, or null.
IMAGE *find_module_image(ko::datamod::ModuleRef mod) {
    for (IMAGE *img : images)
        if (img && img->image_type == IMG_TYPE_MODULE && img->img_priv.mod.module == mod)
            return img;
    return nullptr;
}

int mod_sv_open(int quals, int cn, const char *name) {
    const int inum = mod_defimg(name, 1, DispModXY);
    if (inum < 0) {
        sv_printf(cn, "! Cannot link to image module '%s'\n", name);
        return -1;
    }
    // At most one display, by the first qualifier given; an image that a
    // view shows already is only redrawn.  An image that is no longer
    // available (its module cut or changed meanwhile) gets no window, and
    // the command fails after the line that says why.
    const auto shown = [&](auto &&draw) {
        const int rc = update_by_inum(cn, inum, 0);
        if (rc != 0) return rc > 0;
        const RefreshRound round;
        return draw() >= 0 && !round.said_unavailable();
    };
    bool ok = true;
    if (quals & pt_qual_bit(kOpenArgs, "display1d")) {
        ok = shown([&] { return dis_1d(inum, -1); });
    } else if (quals & pt_qual_bit(kOpenArgs, "display2d")) {
        ok = shown([&] { return dis_2d_pal(inum, 1, 1, nullptr); });
    } else if (quals & pt_qual_bit(kOpenArgs, "pxr-times")) {
        ok = shown([&] { return dis_1d_special(inum, -1, 7); });
    }
    if (!ok) return -1;
    return inum;
}

int mod_sv_get_inum(int quals, int cn, const char *name) {
    mh_com *head = nullptr;
    const ko::datamod::ModuleRef mod = ko::datamod::ModuleRef::link(name, &head);
    if (!mod) {
        sv_printf(cn, "! Cannot link to data module %s\n", name);
        return -1;
    }
    // Only the reference is wanted: an image of the module holds a link of
    // its own, so the mapping stays where it is while it is shown.
    munlink(head);
    IMAGE *img = find_module_image(mod);
    if (!img) {
        sv_printf(cn, "! Module '%s' not known at the moment\n", name);
        return -1;
    }
    // An image whose update is refused (its module cut or changed) is no
    // answer: the refusal's line stands, and the result with it.
    if ((quals & pt_qual_bit(kGetInumArgs, "update")) && update_by_inum(cn, img->inum, 0) < 0)
        return -1;
    return img->inum;
}

} // namespace

// clang-format off
PARSE_TREE vyld::module_tree[] = {
    PT_COMMAND("open", "Open data module and display it if requested", "Module name/Display as 1D/Display as 2D/Display as PXR times", kOpenArgs, mod_sv_open),
    PT_COMMAND("get-inum", "Return Image number for module", "Module name/Update display if found", kGetInumArgs, mod_sv_get_inum),
    PT_END,
};
// clang-format on
