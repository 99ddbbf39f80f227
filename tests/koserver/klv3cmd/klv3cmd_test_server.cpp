// ko.server for the tests of the `kelvane3` command sets whose systems are
// configured by commands that are not in the tree yet: the real session
// server and the real `kelvane3` tree, with `include`, and a `klv3-test`
// table that configures and closes systems through the library.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "koserver/klv3cmd/tree.h"
#include "koserver/klv3cmd/trigger/trigger_cmds.h"
#include "koserver/main_tree/main_parse_tree.h"
#include "koserver/startup.h"
#include "lang/scripts.h"
#include "session_api/session_api.h"

#include "host_table.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// dummy kind (0 real), cards, and for real cards their comma-separated
// host names and the first FEM port: the path, or -1.
int test_config(int, int cn, int dummy, int ncards, const char *hosts, int port) {
    const std::vector<char> names = klv3cmd_test::host_table(hosts, ncards);
    const int path = klv3_config_tcp(hosts ? names.data() : nullptr, port, ncards, -1, 0,
                                     static_cast<KelvaneDummy>(dummy));
    if (path < 0 || (dummy == 0 && klv3_features_unpack(path, -1) != 0)) {
        sv_printf(cn, "! %s\n", klv3_get_error_message());
        return -1;
    }
    return path;
}

int test_close(int, int, int path) {
    return klv3_close(path, Klv3UnlinkNone);
}

// The trigger change engines as the calibration commands call them.
int test_trigb_change(int, int cn, int path, int chan, int what, int value, int otd_len, int dt2) {
    return kelvane3_trigger_b_change(cn, path, chan, what, value, otd_len, dt2);
}
int test_trigc_change(int, int cn, int path, int chan, int what, int value) {
    return kelvane3_trigger_c_change(cn, path, chan, what, value, 0, 0);
}

// The synchronisation word the library keeps for the path.
int test_sync_mode(int, int, int path) {
    return klv3_get_sync_mode(path, nullptr, nullptr, nullptr);
}

// Gives every channel of a path a histogram buffer of `words` words (kept
// until the server ends), as a configured system has.
int test_buffers(int, int cn, int path, int words) {
    static std::vector<std::vector<std::uint32_t>> buffers;
    const int n = klv3_get_num_chan(path);
    for (int chan = 0; chan < n; ++chan) {
        buffers.emplace_back(static_cast<std::size_t>(words));
        if (klv3_set_data_buffer(path, chan, buffers.back().data(),
                                 static_cast<std::uint32_t>(words)) < 0) {
            sv_printf(cn, "! %s\n", klv3_get_error_message());
            return -1;
        }
    }
    return 0;
}

// How long a playback upload waits for each acknowledge: the simulated
// cards answer from a busy test host, not from hardware.
int test_ack_wait(int, int, int microseconds) {
    klv3::set_upload_ack_wait(std::chrono::microseconds(microseconds));
    return 0;
}

// clang-format off
PARSE_TREE klv3_test_tree[] = {
    PT_COMMAND("config", "configure a system", "dummy kind (0 real)/cards/hosts/FEM port", "%d %d + %s %d = %d", test_config),
    PT_COMMAND("close", "close a system", "path", "%d = %d", test_close),
    PT_COMMAND("trigb-change", "trigger-B change engine", "path/chan/code/value/OTD length/dt2", "%d %d %d %d %d %d = %d", test_trigb_change),
    PT_COMMAND("trigc-change", "trigger-C change engine", "path/chan/code/value", "%d %d %d %d = %d", test_trigc_change),
    PT_COMMAND("buffers", "histogram buffers for every channel", "path/words", "%d %d = %d", test_buffers),
    PT_COMMAND("ack-wait", "acknowledge limit of playback uploads", "microseconds", "%d = %d", test_ack_wait),
    PT_COMMAND("sync-mode", "the synchronisation word of a system", "path", "%d = %d", test_sync_mode),
    PT_END,
};

PARSE_TREE test_root_tree[] = {
    PT_COMMAND("include", "include a command file at this point", "file name", kIncludeArgs, simple_do_include),
    PT_SUBTREE("kelvane3", "prefix for KELVANE3 functions", kelvane3_tree),
    PT_SUBTREE("klv3-test", "systems for the tests", klv3_test_tree),
    PT_END,
};
// clang-format on

} // namespace

int main(int argc, char **argv) {
    lang_application app = ko_server_language();
    app.root = test_root_tree;
    lang_install_application(app);
    sv_set_application(ko_server_application());
    return sv_main(argc, argv);
}
