// `module save` and `module load`: a module to a file and back, composed of
// other commands run as if the session had typed them (`module open`,
// `file open` and `read`), and of the run index for numbered file names.

#include "koserver/module/module_cmds.h"

#include "common/typed_line.h"
#include "datamod/img_mod.h"
#include "files/run_index.h"
#include "koserver/files/file_cmds.h"
#include "lang/dispatch.h"
#include "lang/session_report.h"
#include "lang/variables.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include <bit>
#include <optional>
#include <string>
#include <string_view>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

namespace {

constexpr auto &S = module_save_args;
constexpr int SAVE_OS9 = pt_qual_bit(S, "os9");
constexpr int SAVE_ASCII = pt_qual_bit(S, "ascii");
constexpr int SAVE_READ_QUALS = pt_qual_bit(S, "read-quals");
constexpr int SAVE_NEXT_FILE = pt_qual_bit(S, "next-file");
constexpr int SAVE_COMMENT1 = pt_qual_bit(S, "comment1");
constexpr int SAVE_COMMENT2 = pt_qual_bit(S, "comment2");
constexpr int SAVE_SAVE_SCRIPT = pt_qual_bit(S, "save-script");
constexpr int SAVE_CURRENT_FILE = pt_qual_bit(S, "current-file");

constexpr auto &L = module_load_args;
constexpr int LOAD_OPEN_QUALS = pt_qual_bit(L, "open-quals");
constexpr int LOAD_LONG = pt_qual_bit(L, "long");
constexpr int LOAD_DOUBLE = pt_qual_bit(L, "double");
constexpr int LOAD_NUM_T = pt_qual_bit(L, "num-t");
constexpr int LOAD_DETFILE = pt_qual_bit(L, "detfile");

// The format qualifiers of save and the read words they give.
struct FormatWord {
    int bit;
    const char *words;
};
constexpr FormatWord kFormats[] = {
    {pt_qual_bit(S, "asc-col"), " asc-col"}, {pt_qual_bit(S, "det"), " det"},
    {pt_qual_bit(S, "raw"), " raw"},         {pt_qual_bit(S, "long"), " long"},
    {pt_qual_bit(S, "float"), " float"},     {pt_qual_bit(S, "double"), " double"},
};
constexpr int kFormatBits = SAVE_ASCII | pt_qual_bit(S, "asc-col") | pt_qual_bit(S, "det") |
                            pt_qual_bit(S, "raw") | pt_qual_bit(S, "long") |
                            pt_qual_bit(S, "float") | pt_qual_bit(S, "double");

// The value of a string qualifier when given.
std::optional<std::string> string_qual(int quals, int bit) {
    if (!(quals & bit)) return std::nullopt;
    return std::string(Qualifier[std::countr_zero(static_cast<unsigned>(bit))].StringArg);
}

// A name that goes between quotes on a command line must hold no quote and
// no control character; false after an error line.
bool quotable(int cn, const char *what, const std::string &text) {
    const std::string why = ko::module::text_problem(text, KO_MAX_LINE);
    if (why.empty()) return true;
    sv_printf(cn, "! %s %s\n", what, why.c_str());
    return false;
}

// Qualifier text that is put on a command line as it is: no control
// characters; false after an error line.
bool plain_text(int cn, const char *what, const std::string &text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            sv_printf(cn, "! %s holds a control character\n", what);
            return false;
        }
    }
    return true;
}

// Runs a command line as if session cn had typed it; its result.
int run_line(int cn, const std::string &line) {
    if (line.size() > KO_MAX_LINE) {
        sv_printf(cn, "! ERROR: command line of %zu characters is too long\n", line.size());
        return -1;
    }
    return service_line(cn, line.c_str(), nullptr, 0, nullptr, nullptr, nullptr);
}

// Closes a unified handle this command opened when it goes.
struct HandleCloser {
    int cn;
    int handle;
    ~HandleCloser() {
        if (handle >= 0) unified_close_and_destroy(cn, handle);
    }
};

} // namespace

int do_save(int quals, int cn, const char *name, const char *file) {
    if (quals & SAVE_OS9) {
        sv_printf(cn, "! OS9 module save not supported on Linux\n");
        return -1;
    }
    // The qualifier values are read before any inner command replaces them.
    const auto read_quals = string_qual(quals, SAVE_READ_QUALS);
    const auto next_file = string_qual(quals, SAVE_NEXT_FILE);
    const auto current_file = string_qual(quals, SAVE_CURRENT_FILE);
    const auto comment1 = string_qual(quals, SAVE_COMMENT1);
    const auto comment2 = string_qual(quals, SAVE_COMMENT2);
    const auto save_script = string_qual(quals, SAVE_SAVE_SCRIPT);
    if (!ko::module::check_module_name(cn, name)) return -1;
    std::string fname = file ? file : name;
    if (!quotable(cn, "File name", fname) ||
        (read_quals && !plain_text(cn, "read-quals", *read_quals)))
        return -1;
    for (const auto &c : {comment1, comment2})
        if (c && !plain_text(cn, "Comment", *c)) return -1;

    // Saves the module to `path`: the read command's result.
    const auto save_to = [&](const std::string &path) {
        const int handle = run_line(cn, "module open " + ko::typed_name(name) + " header");
        if (handle < 0) return -1;
        HandleCloser closer{cn, handle};
        const int nx = unified_get_nx(handle);
        const int ny = unified_get_ny(handle);
        const int nt = unified_get_nt(handle);

        std::string words;
        for (const FormatWord &f : kFormats)
            if ((quals & kFormatBits) == f.bit) words = f.words;
        if (read_quals) words += " " + *read_quals;

        const std::string line = "read 0 0 0 " + std::to_string(nx) + " " + std::to_string(ny) +
                                 " " + std::to_string(nt) + " from " + std::to_string(handle) +
                                 " to-local-file " + ko::typed_name(path) + " " + words;
        sv_printf(cn, "# Saving '%s' using '%s'\n", name, line.c_str());
        return run_line(cn, line);
    };

    // The numbered file name from the run index: the index and its log
    // entry are recorded only once the file is whole.
    const auto &suffix = next_file ? next_file : current_file;
    if (!suffix) return save_to(fname);
    RunIndexRequest req;
    req.dir = fname;
    for (const auto &c : {comment1, comment2})
        if (c) req.comments.push_back(*c);
    req.file_suffix = *suffix;
    req.append = !next_file; // current-file: the index now in use
    if (next_file || save_script) req.script_name = running_script_name();
    if (save_script) req.save_script_dir = *save_script;
    int saved = -1;
    bool named = false; // a file name was had: its failure is the save's own
    req.write = [&](const RunIndexResult &res) {
        if (res.index < 0) return false;
        const auto full = run_index_full_name(req.dir, res, req.file_suffix);
        if (!full) {
            sv_printf(cn, "! ERROR: File name too long\n");
            named = true;
            return false;
        }
        Variable *v = make_variable(cn, "module_save_fname", 0);
        if (!v) {
            sv_printf(cn, "! ERROR : Somehow did not create file name variable\n");
            named = true;
            return false;
        }
        v->type = vt_string;
        v->StringVar = *full;
        named = true;
        if (!quotable(cn, "File name", *full)) return false;
        saved = save_to(*full);
        return saved >= 0;
    };
    RunIndexResult res;
    const int rc = run_index_request(ko::session_report(cn), req, res);
    if (rc < 0 || !res.ok || res.index < 0) {
        if (!named) sv_printf(cn, "! ERROR getting sequence number in '%s'\n", fname.c_str());
        return -1;
    }
    return saved;
}

int module_load(int quals, int cn, const char *file, const char *modname) {
    const auto open_quals = string_qual(quals, LOAD_OPEN_QUALS);
    const int num_t = Qualifier[pt_qual_index(L, "num-t")].IntArg;
    int data_float = (quals & LOAD_DOUBLE) ? 2 : (quals & LOAD_LONG) ? 0 : 1;
    const bool detfile = (quals & LOAD_DETFILE) != 0;
    const std::string fname = file ? file : "";
    if (!quotable(cn, "File name", fname) || !ko::module::check_module_name(cn, modname) ||
        (open_quals && !plain_text(cn, "open-quals", *open_quals)))
        return -1;

    const std::string open_line = "file open " + ko::typed_name(fname) + " " +
                                  (detfile      ? "detfile"
                                   : open_quals ? *open_quals
                                                : "ascii-vy");
    const int handle = run_line(cn, open_line);
    if (handle < 0) {
        sv_printf(cn, "! ERROR: Cannot open file using command '%s'\n", open_line.c_str());
        return -1;
    }
    HandleCloser closer{cn, handle};
    const int nx = unified_get_nx(handle);
    const int ny = unified_get_ny(handle);
    const int nt = unified_get_nt(handle);
    sv_printf(cn, "# Determined file size = (%d, %d, %d)\n", nx, ny, nt);
    if (detfile && !(quals & (LOAD_LONG | LOAD_DOUBLE))) {
        const int utype = unified_get_type(handle);
        sv_printf(cn, "# Determined utype=%d from detfile header\n", utype);
        data_float = utype == 3 ? 0 : utype == 6 ? 2 : 1;
    }
    int frames = nt;
    if (quals & LOAD_NUM_T) {
        if (num_t < nt) {
            sv_printf(cn, "! ERROR: Specified num-t (%d) is less than file num-t (%d)\n", num_t,
                      nt);
            return -1;
        }
        frames = num_t;
    }
    // The default text layout's first row holds the x positions, not data.
    const int skip = (!detfile && !open_quals) ? 1 : 0;
    if (ny - skip < 1) {
        sv_printf(cn, "! ERROR: file '%s' holds no data rows\n", fname.c_str());
        return -1;
    }
    // A module this command makes is removed again when the load fails.
    bool existed = false;
    {
        const char *names[] = {modname};
        mh_com *probe = nullptr;
        mh_data *data = nullptr;
        if (_os_link(names, &probe, &data, nullptr, nullptr) == 0) {
            existed = true;
            munlink(probe);
        }
    }
    mh_com *head = nullptr;
    const bool made =
        frames <= 1
            ? app_mkmod_head(cn, modname, nx, ny - skip, "X", "Y", data_float, &head) != nullptr
            : app_mkmod3d(cn, modname, nx, ny, frames, "X", "Y", "T", nullptr, data_float, &head) !=
                  nullptr;
    if (!made) return -1;
    static constexpr const char *kTypeWord[] = {"long", "float", "double"};
    const std::string line = "read 0 " + std::to_string(skip) + " 0 " + std::to_string(nx) + " " +
                             std::to_string(ny - skip) + " " + std::to_string(nt) + " from " +
                             std::to_string(handle) + " to-module " + ko::typed_name(modname) +
                             " " + kTypeWord[data_float];
    const int r = run_line(cn, line);
    if (r < 0 && !existed) {
        munlink_linux(head, ImgModUnlinkAll);
        sv_printf(cn, "# Module '%s' made for the load removed again\n", modname);
    } else {
        munlink(head);
    }
    return r;
}
