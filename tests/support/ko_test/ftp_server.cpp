#include "ko_test/ftp_server.h"

#include "ko_test/netns.h"
#include "ko_test/timing.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>

namespace ko_test {

std::string base64(std::string_view plain) {
    static constexpr std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((plain.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < plain.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, plain.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<unsigned char>(plain[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? digits[group >> (18 - 6 * k) & 0x3f] : '=';
    }
    return out;
}

std::string own_ftp_port() {
    static const std::string why = enter_private_netns();
    return why;
}

namespace {

// How long the server waits for the port while something else holds it:
// another run on the machine where the test shares the machine's port, or
// the server of an earlier test of this process that is still ending.
constexpr std::chrono::seconds kPortWait{60};

} // namespace

FtpServer::FtpServer(const std::filesystem::path &script) : root_(dir_ / "root") {
    const std::string why = own_ftp_port();
    std::filesystem::create_directory(root_);
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", script.string(), "--root", root_.string(), "--user", user, "--password",
        password, "--port", "21", "--port-wait", std::to_string(kPortWait.count())});
    // Starting Python and loading the library is slow on a loaded machine.
    if (!proc_->wait_for_output("READY", late(kPortWait + kLate)))
        throw std::runtime_error("FTP test server did not start" +
                                 (why.empty() ? std::string() : " (shared port: " + why + ")") +
                                 ":\n" + proc_->output());
}

FtpServer::~FtpServer() {
    if (proc_ && proc_->running()) {
        proc_->signal(SIGTERM);
        proc_->wait(std::chrono::seconds(5));
    }
}

} // namespace ko_test
