// vyld under test.

#include "xkit/vyld_run.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace xkit {

ko_test::ProcessOptions vyld_options(const Xvfb &x, const std::filesystem::path &cwd) {
    ko_test::ProcessOptions o = ko_test::in_folder(cwd);
    o.env = x.program_env();
    o.env.push_back("LSAN_OPTIONS=suppressions=" KO_SOURCE_DIR "/tests/vyld/lsan.supp");
    // Under ThreadSanitizer the races inside the display libraries are
    // suppressed (tsan.supp); the options the test runs with (halting at
    // the first report) hold for vyld's own code.
    const char *tsan = std::getenv("TSAN_OPTIONS");
    o.env.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") +
                    " suppressions=" KO_SOURCE_DIR "/tests/vyld/tsan.supp");
    return o;
}

bool sanitizer_clean(const std::string &output) {
    return output.find("Sanitizer") == std::string::npos &&
           output.find("runtime error") == std::string::npos;
}

VyldRun::VyldRun(std::vector<std::string> extra_args) {
    server = std::make_unique<ko_test::ServerProcess>(VYLD_PATH, std::move(extra_args),
                                                      vyld_options(x, dir.path()));
}

VyldExit run_vyld(const Xvfb &x, const std::filesystem::path &cwd,
                  const std::vector<std::string> &args) {
    std::vector<std::string> argv{VYLD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ko_test::ChildProcess p(argv, vyld_options(x, cwd));
    VyldExit r;
    const auto status = p.wait(std::chrono::seconds(60));
    if (!status) throw std::runtime_error("vyld did not end: " + p.output());
    r.status = *status;
    r.output = p.output();
    return r;
}

} // namespace xkit
