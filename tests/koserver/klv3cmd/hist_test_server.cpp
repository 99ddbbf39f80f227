// ko.server for the tests of the histogram and scaler commands: the real
// session server and ko.server's whole root table (so `read`, `close`,
// `ustatus` and the unif-get commands work on the handles), with a
// `klv3-test` table that sets systems up through the library until
// `kelvane3 config` and `format-run` do it:
//   config DUMMY NCARDS [HOSTS PORT]  a system (DUMMY 0: real cards at the
//                                     comma-separated hosts); the path
//   modules PATH ROOT NUM_TF          histogram modules ROOT<chan> of NUM_TF
//                                     frames and, with software scalers, the
//                                     scaler module ROOTscalers
//   shape PATH E A1 A2                every channel's histogram shape
//   sub-frames PATH Q                 Q sub-frames per time frame

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_soft_scaler.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "koserver/main_tree/main_parse_tree.h"
#include "koserver/startup.h"
#include "session_api/session_api.h"

#include "host_table.h"

#include <string>
#include <vector>

namespace {

int fail(int cn, int rc) {
    sv_printf(cn, "! %s\n", klv3_get_error_message());
    return rc < 0 ? rc : -1;
}

int test_config(int, int cn, int dummy, int ncards, const char *hosts, int port) {
    const std::vector<char> names = klv3cmd_test::host_table(hosts, ncards);
    const int path = klv3_config_tcp(hosts ? names.data() : nullptr, port, ncards, -1, 0,
                                     static_cast<KelvaneDummy>(dummy));
    if (path < 0) return fail(cn, path);
    if (int rc = klv3_features_unpack(path, -1); rc != 0) return fail(cn, rc);
    return path;
}

int test_modules(int, int cn, int path, const char *root, int num_tf) {
    if (int rc = klv3_histogram_mkmod(path, -1, root, num_tf, 1); rc < 0) return fail(cn, rc);
    if (path >= 0 && path < KLV3_NUM_PATHS && Klv3Sys[path].features.soft_scalers) {
        const std::string name = std::string(root) + "scalers";
        if (int rc = klv3_config_soft_scaler(path, name.c_str(), num_tf); rc < 0)
            return fail(cn, rc);
    }
    return 0;
}

// The channel records of every card of the path.
template <typename F> int each_record(int path, F f) {
    const int n = klv3_get_num_chan(path);
    for (int ch = 0; ch < n; ++ch) {
        int leaf, idx;
        if (klv3_resolve_path(path, ch, &leaf, &idx) < 0) return -1;
        f(Klv3Sys[leaf].histogram[idx]);
    }
    return n < 0 ? n : 0;
}

int test_shape(int, int cn, int path, int eng, int aux1, int aux2) {
    const int rc = each_record(path, [&](Histogram &h) {
        h.nbins_eng = eng;
        h.nbins_aux1 = aux1;
        h.nbins_aux2 = aux2;
    });
    return rc < 0 ? fail(cn, rc) : 0;
}

int test_sub_frames(int, int cn, int path, int q) {
    int rc = each_record(path, [&](Histogram &h) { h.num_sub_frames = q; });
    if (rc >= 0) rc = klv3_update_scalar_num_sub_frames(path);
    return rc < 0 ? fail(cn, rc) : 0;
}

// clang-format off
PARSE_TREE klv3_test_tree[] = {
    PT_COMMAND("config", "configure a system", "dummy kind (0 real)/cards/hosts/FEM port", "%d %d + %s %d = %d", test_config),
    PT_COMMAND("modules", "histogram and scaler modules", "path/root name/frames", "%d %s %d = %d", test_modules),
    PT_COMMAND("shape", "histogram shape of every channel", "path/energy bins/aux1 bins/aux2 bins", "%d %d %d %d = %d", test_shape),
    PT_COMMAND("sub-frames", "sub-frames per time frame", "path/sub-frames", "%d %d = %d", test_sub_frames),
    PT_END,
};
// clang-format on

} // namespace

int main(int argc, char **argv) {
    // ko.server's own rows, then `klv3-test`.
    std::vector<PARSE_TREE> root;
    for (PARSE_TREE *r = main_parse_tree; r->type != PT_TYPE_END; ++r)
        root.push_back(PARSE_TREE{r->type, r->subtree, r->name, r->help, r->arghelp, r->raw_args,
                                  r->cmd_flags, nullptr, r->fn, r->file, r->line});
    root.push_back(PT_SUBTREE("klv3-test", "systems for the tests", klv3_test_tree));
    root.push_back(PT_END);
    lang_application app = ko_server_language();
    app.root = root.data();
    lang_install_application(app);
    sv_set_application(ko_server_application());
    return sv_main(argc, argv);
}
