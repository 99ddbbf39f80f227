// The `module` command set: create, headed, clear, set-aspect, set-point,
// get-point and resize, with the rows of save and load (module_save.cpp),
// open, close and copy.

#include "koserver/module/module_cmds.h"
#include "koserver/module/module_handle_cmds.h"

#include "datamod/access.h"
#include "lang/variables.h"
#include "session_api/session_api.h"
#include "unified/handles/unif_elements.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

using ko::module::ModuleLink;
using ko::module::ModView;

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// Argument signatures of the rows below; the handlers' qualifier bits are
// derived from them.
constexpr char kCreateArgs[] = "%s + %d %d %s %s %s header size %d float double num-t %d = %d";
// The value is taken as a double whatever the module holds; module_set_point converts it to the
// stored type.
constexpr char kSetPointArgs[] = "%s %d %d %f t %d = %d ";
constexpr char kGetPointArgs[] = "%s %d %d %s local t %d = %d ";

// Two kinds of constant are needed: the masks test bits of quals, the kCreate...Qual numbers index
// Qualifier[]. size is the second keyword, so its mask is 2 and its index 1; mixing them up would
// compile.
constexpr int CREATE_HEADER = pt_qual_bit(kCreateArgs, "header");
constexpr int CREATE_SIZE = pt_qual_bit(kCreateArgs, "size");
constexpr int CREATE_FLOAT = pt_qual_bit(kCreateArgs, "float");
constexpr int CREATE_DOUBLE = pt_qual_bit(kCreateArgs, "double");
constexpr int CREATE_NUM_T = pt_qual_bit(kCreateArgs, "num-t");
constexpr int kCreateSizeQual = pt_qual_index(kCreateArgs, "size");
constexpr int kCreateNumTQual = pt_qual_index(kCreateArgs, "num-t");

// t has a separate constant for each row because its place differs: it is keyword 0 in set-point,
// but 1 in get-point, where local comes first.
constexpr int SET_POINT_T = pt_qual_bit(kSetPointArgs, "t");
constexpr int kSetPointTQual = pt_qual_index(kSetPointArgs, "t");
constexpr int GET_POINT_LOCAL = pt_qual_bit(kGetPointArgs, "local");
constexpr int GET_POINT_T = pt_qual_bit(kGetPointArgs, "t");
constexpr int kGetPointTQual = pt_qual_index(kGetPointArgs, "t");

// Stands in for a null name wherever text is required, since printing a null pointer with %s is
// undefined.
const char *shown(const char *name) {
    return name ? name : "";
}

// True when a linked module's header fits its object; false after an error
// line.
bool header_fits(int cn, const char *name, const ModuleLink &link) {
    // The checks and the span calls in this file report through a string: empty means success,
    // anything else is the reason to print.
    const std::string why = ko::datamod::check_mapped_module(link.mod(), shown(name));
    if (why.empty()) return true;
    sv_printf(cn, "! ERROR, %s\n", why.c_str());
    return false;
}

// The view of a linked module whose header fits its object; nullopt after
// an error line.  Unknown data types are the caller's to refuse.
std::optional<ModView> header_view(int cn, const char *name, const ModuleLink &link) {
    // The header is checked first because the sizes and the type in the view are what the later
    // bounds checks rely on.
    if (!header_fits(cn, name, link)) return std::nullopt;
    std::string why;
    // shown(name) only labels messages here; the module itself is the one already linked.
    auto v = ko::module::view_module(link.mod(), shown(name), &why);
    if (!v) sv_printf(cn, "! ERROR: %s\n", why.c_str());
    return v;
}

// Checks the point (x, y) or (x, y, t) against the module; false after the
// offsets line.
bool point_inside(int cn, const ModView &v, int x, int y, int t) {
    // Valid positions run from 0 to size - 1: with nx 512, x 511 passes and 512 is refused. In a
    // 2D module t is not examined at all.
    if (v.three_d) {
        if (x < 0 || x >= v.nx || y < 0 || y >= v.ny || t < 0 || t >= v.nt) {
            sv_printf(cn, "! 3-d Offsets (%d, %d, %d) wrong. Module size is (%d, %d, %d)\n", x, y,
                      t, static_cast<int>(v.nx), static_cast<int>(v.ny), static_cast<int>(v.nt));
            return false;
        }
        return true;
    }
    if (x < 0 || x >= v.nx || y < 0 || y >= v.ny) {
        sv_printf(cn, "! Offsets (%d, %d) lie outside module size  (%d, %d)\n", x, y,
                  static_cast<int>(v.nx), static_cast<int>(v.ny));
        return false;
    }
    return true;
}

// The type switches in module_set_point and module_get_point treat anything but float and double
// as DATA_LONG. This check keeps other types away from them, so a type added here needs a case in
// both.
bool point_type_known(int cn, const ModView &v, const char *name) {
    if (v.type == DATA_LONG || v.type == DATA_FLOAT || v.type == DATA_DOUBLE) return true;
    sv_printf(cn, "! ERROR: Unknow data type %d in module '%s'\n", v.type, shown(name));
    return false;
}

// A point of a linked module: the module's view and the point's byte offset
// from the module start.
struct ModulePoint {
    // A copy of the view, so the struct does not depend on the local variable it was filled from.
    ModView v;
    std::int64_t offset;
};

// Links `name` and checks the point (x, y), or (x, y, t) in a 3D module,
// and the module's data type; nullopt after an error line.
std::optional<ModulePoint> module_point(int cn, const char *name, ModuleLink &link, int x, int y,
                                        int t) {
    // The link is the caller's object, passed in by reference, because the caller still reads or
    // writes through link.mod() after this function has returned.
    if (!link.link(name)) {
        sv_printf(cn, "! Cannot link to module '%s'\n", shown(name));
        return std::nullopt;
    }
    auto v = header_view(cn, name, link);
    if (!v) return std::nullopt;
    // A 2D module has no frames, so a typed t is dropped rather than refused, and the offset below
    // is worked out with 0.
    if (!v->three_d) t = 0;
    // The left check runs first and stops the second, so a bad point gives one error line.
    // offset_of is reached only with a position inside the module and a known type.
    if (!point_inside(cn, *v, x, y, t) || !point_type_known(cn, *v, name)) return std::nullopt;
    return ModulePoint{*v, v->offset_of(x, y, t)};
}

using ko::unified::load;
using ko::unified::low_bits;
using ko::unified::store;

} // namespace

// Takes one of two routes: size makes a plain module of that many bytes, header makes a module
// with dimensions and labels, in 3D when num-t is typed. Name and labels are checked before the
// module is made, so a refused label leaves nothing behind.
int do_create(int quals, int cn, const char *name, int width, int height, const char *x_lab,
              const char *y_lab, const char *t_lab) {
    const bool header = (quals & CREATE_HEADER) != 0;
    const bool size = (quals & CREATE_SIZE) != 0;
    // Equal flags mean neither or both were typed; either way the usage is shown and nothing is
    // made.
    if (header == size) {
        sv_printf(cn, "# Format of the 'module create' command:\n");
        sv_printf(cn, "# (a)  module create <name> <width> <height> [<xlabel> <ylabel>] header\n");
        sv_printf(cn, "# (b)  module create <name> size <bytes>\n");
        sv_printf(cn, "! You must supply one of 'header' or 'size xxx'\n");
        return -1;
    }
    if (!ko::module::check_module_name(cn, name)) return -1;
    // This route ends here: width, height, the labels and the float, double and num-t keywords
    // have no effect on it.
    if (size) return mkmod_nohead(cn, name, Qualifier[kCreateSizeQual].IntArg);

    // Codes the data type as 0 for neither keyword, 1 for float and 2 for double. double is tested
    // first, so it wins when both are typed.
    const int data_float = (quals & CREATE_DOUBLE) ? 2 : (quals & CREATE_FLOAT) ? 1 : 0;
    if (!ko::module::check_label(cn, "X", x_lab) || !ko::module::check_label(cn, "Y", y_lab))
        return -1;
    // Filled in by whichever of the two make functions runs, and used only to give the link back
    // at the end.
    mh_com *head = nullptr;
    if (quals & CREATE_NUM_T) {
        // The T label matters for a 3D module alone, so without num-t it is neither checked nor
        // used.
        if (!ko::module::check_label(cn, "T", t_lab)) return -1;
        if (!app_mkmod3d(cn, name, width, height, Qualifier[kCreateNumTQual].IntArg, x_lab, y_lab,
                         t_lab, nullptr, data_float, &head))
            return -1;
    } else if (!app_mkmod_head(cn, name, width, height, x_lab, y_lab, data_float, &head)) {
        return -1;
    }
    // Gives back the link obtained while creating. The failure paths return earlier and do not use
    // head.
    munlink(head);
    return 0;
}

// The older form of create with a header: it makes the same name and X and Y label checks, but
// offers no type, size or num-t keyword, which is why the qualifier word is unnamed.
int do_bc_mkmod_head(int, int cn, const char *name, int width, int height, const char *x_lab,
                     const char *y_lab) {
    if (!ko::module::check_module_name(cn, name) || !ko::module::check_label(cn, "X", x_lab) ||
        !ko::module::check_label(cn, "Y", y_lab))
        return -1;
    return mkmod_head(cn, name, width, height, x_lab, y_lab, 0);
}

int do_clear(int, int cn, const char *name) {
    ModuleLink link;
    if (!link.link(name)) {
        sv_printf(cn, "! Cannot link to data module %s\n", shown(name));
        return -1;
    }
    // The view itself is not needed; the call is made for its checks, so that a module with an
    // unfit header is refused before any data is touched.
    if (!header_view(cn, name, link)) return -1;
    // Whole pages are released rather than written with zeros, so a clear
    // never needs room in shared memory for more than its partial pages; a
    // large module takes a while, and the command's stop is asked as it goes.
    std::string why;
    // There are two separate ways to fail: a false result means the user stopped the command,
    // while true with text in why means an error. Both must be tested. After a stop, part of the
    // module may already be cleared.
    if (!clear_mod_unless_asked_to_end(link.mod(), &why)) {
        sv_printf(cn, "! STOPPED By ^c: the clear of module '%s' was given up\n", shown(name));
        return -1;
    }
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    return 0;
}

// Changes one header field and leaves the data alone, so it needs header_fits but no view, and
// does not care about the data type.
int module_set_aspect(int, int cn, const char *name, double aspect) {
    ModuleLink link;
    if (!link.link(name)) {
        sv_printf(cn, "! Cannot link to module '%s'\n", shown(name));
        return -1;
    }
    if (!header_fits(cn, name, link)) return -1;
    // The same place in both header layouts.
    static_assert(offsetof(mod_header, aspect) == offsetof(mod_header3d, aspect));
    // The write goes by byte offset and size, so thanks to the assertion above one call serves 2D
    // and 3D modules. The new ratio itself is stored without a range check.
    const std::string why =
        ko::datamod::write_span(link.mod(), offsetof(mod_header, aspect), &aspect, sizeof aspect);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    return 0;
}

// Locates the point, converts the value into a small buffer in the module's type, then writes just
// those bytes. Everything that can be refused is refused before the write.
int module_set_point(int quals, int cn, const char *name, int x, int y, double value) {
    // Without the keyword t is 0, so in a 3D module the point is set in the first frame.
    const int t = (quals & SET_POINT_T) ? Qualifier[kSetPointTQual].IntArg : 0; // 3D only
    ModuleLink link;
    const std::optional<ModulePoint> point = module_point(cn, name, link, x, y, t);
    if (!point) return -1;
    // Refers into point, which therefore has to stay alive until the end of the function.
    const ModView &v = point->v;
    // Eight bytes hold the largest of the three types, a double. The write below takes v.es bytes,
    // so a float or a long uses the first part of the buffer only.
    std::byte bytes[8];
    switch (v.type) {
    case DATA_FLOAT:
        // Narrowing can lose digits: 0.1 is stored as the nearest float and reads back as about
        // 0.100000001.
        store(bytes, static_cast<float>(value));
        break;
    case DATA_DOUBLE:
        store(bytes, value);
        break;
    default: // DATA_LONG: the low 32 bits of the truncated value
        // 3.9 is stored as 3, and -1 as 0xFFFFFFFF, which module_get_point turns back into -1.
        store(bytes, low_bits<std::uint32_t>(value));
        break;
    }
    const std::string why = ko::datamod::write_span(link.mod(), point->offset, bytes, v.es);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    return 0;
}

// The reverse of module_set_point: it finds the point the same way, reads v.es bytes and puts the
// number into a variable whose type follows the data type.
int module_get_point(int quals, int cn, const char *name, int x, int y, const char *var) {
    const bool local = (quals & GET_POINT_LOCAL) != 0;
    const int t = (quals & GET_POINT_T) ? Qualifier[kGetPointTQual].IntArg : 0; // 3D only
    ModuleLink link;
    const std::optional<ModulePoint> point = module_point(cn, name, link, x, y, t);
    if (!point) return -1;
    const ModView &v = point->v;
    std::byte p[8];
    // Reading comes before the variable is made, so a failed read leaves no new variable behind.
    const std::string why = ko::datamod::read_span(link.mod(), point->offset, p, v.es);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    // The last argument is the opposite of local: 0 when the keyword was typed, 1 otherwise.
    Variable *variable = make_variable(cn, shown(var), local ? 0 : 1);
    if (!variable) {
        sv_printf(cn, "! Cannot create new variable\n");
        return -1;
    }
    // Type and value are set together in each case, because the type tells later readers which
    // member holds the number.
    switch (v.type) {
    case DATA_FLOAT:
        variable->type = vt_double;
        // A float is widened to double, which is exact, so float and double modules both give a
        // vt_double variable.
        variable->DoubleVar = load<float>(p);
        break;
    case DATA_DOUBLE:
        variable->type = vt_double;
        variable->DoubleVar = load<double>(p);
        break;
    default: // DATA_LONG
        variable->type = vt_int;
        // Loaded as unsigned and then cast, so the upper half of the range comes out negative: a
        // stored 3000000000 gives -1294967296.
        variable->IntVar = static_cast<int>(load<std::uint32_t>(p));
        break;
    }
    return 0;
}

// Links and checks the header, then leaves the resizing and its result to app_mod_resize. The data
// type plays no part here.
int mod_resize(int, int cn, const char *name, int width, int height, int frames) {
    ModuleLink link;
    if (!link.link(name)) {
        sv_printf(cn, "! ERROR: Cannot link to module '%s'\n", shown(name));
        return -1;
    }
    if (!header_fits(cn, name, link)) return -1;
    // 0 frames are passed on as 1, the count the help text names for 2D modules. Width, height and
    // any other frame count go on unchanged.
    return app_mod_resize(cn, link.mod(), width, height, frames == 0 ? 1 : frames);
}

// clang-format off
PARSE_TREE module_tree[] = {
    PT_COMMAND("create", "create a data module and initialize it if 'header' given",
               "module name/width/height/X label/Y label/T labels if 3d/vyld compatible data module with header/optional initial size/floating point data/Double prec floating data/Create 3d module with specified num-t",
               kCreateArgs, do_create),
    PT_COMMAND("clear", "", "module name", "%s = %d", do_clear),
    PT_COMMAND("save", "save a data module into a local file (see also ftp functions)",
               "module name/file name on server (or path name using index numbered files/OS9 module save/ASCII rows format (default)/ASCII columns format/Detfile/Raw binary data/Raw 32 bit longs/Raw 32 bit floats/Raw 64 bit doubles/read command qualifiers/Use Next file index with this filename suffix to make (<path_name>/<next_index>_<suffix>)/First comment to add to log file/Second comment to add to log file/Add automatic comments from Wevq of given sys name/Specify the directory to save the calling script into. (<save_dir>/<seq_num>_<script_name>)/Use current file index to make name (<path_name>/<current_index>_<suffix>)",
               module_save_args, do_save),
    PT_COMMAND("load", "Load data module from file using the file open command",
               "File name/Module name/Overried qualifier to file open (default ascii-vy)/Force data u_int32 (default float)/Force data double/Specifeid module num-t/Open detfile and try to determine data type from the file",
               module_load_args, module_load),
    PT_COMMAND("headed", "create and initialize a headed module (backwards compatible)",
               "module name/width/height/X label/Y label", "%s %d %d + %s %s = %d",
               do_bc_mkmod_head),
    PT_COMMAND("open", "open a unified read connection to a module currently must be headed",
               "module name/Use the module's header", module_open_args, cli_module_open),
    PT_COMMAND("close", "close a unified read connection to a module", "Unified path number",
               "%d  = %d", cli_module_close),
    PT_COMMAND("get-remote", "Copy a remote module to a local module",
               "Remote module name/Optional different local name/Form ADC X/ADC Y/ Lookup X/Lookup Y/Correlator/Motor Server/User server1/User Server2/Display in vyld viewer/Display as 2D in vyld viewer",
               module_get_remote_args, cli_module_get_remote),
    PT_COMMAND("set-point", "Set a data point in a module",
               "Module name/X position/Y Position/Value/t coordiante for 3d modules",
               kSetPointArgs, module_set_point),
    PT_COMMAND("get-point", "",
               "Module name/X position/Y Position/Variable to set/Set local variable/t coordiante for 3d modules",
               kGetPointArgs, module_get_point),
    PT_COMMAND("set-aspect", "Set a data aspect ratio for a headed data module",
               "Module name/Aspect Ratio", "%s %f = %d ", module_set_aspect),
    PT_COMMAND("copy", "Copy an 'vy' module to another name",
               "Old module name/New module name/swap x y/Source start x (default 0)/Destination Start X (default 0)/Num X (default=num_x, unless src-x specifed, then 1)/Source Start y (default 0)/Destination Start y (default 0)/Num y (default=num_y, unless src-y specifed, then 1)/Source Start t (default 0)/Destination Start t (default 0)/Num t (default=num_t, unless src-t specifed, then 1)/Dst Module num_x (default dst-x + num-x)/Dst Module num_y (default dst-y + num-y)/Dst Module num_t (default dst-t + num-t)/Supress Messages/More messages/Scaling data ebfore copying or adding/Add data to target image",
               module_copy_args, cli_module_copy),
    PT_COMMAND("resize", "Resize data module",
               "Module name/New num-x/New num-y/New num-t (omit or 1 for 2-d modules)",
               "%s %d %d + %d = %d", mod_resize),
    PT_END,
};
// clang-format on
