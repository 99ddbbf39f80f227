#include "ko_test/ftp_server.h"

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

FtpServer::FtpServer(const std::filesystem::path &script) : root_(dir_ / "root") {
    std::filesystem::create_directory(root_);
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", script.string(), "--root", root_.string(),
                                 "--user", user, "--password", password, "--port", "21"});
    if (!proc_->wait_for_output("READY", std::chrono::seconds(40)))
        throw std::runtime_error("FTP test server did not start:\n" + proc_->output());
}

FtpServer::~FtpServer() {
    if (proc_ && proc_->running()) {
        proc_->signal(SIGTERM);
        proc_->wait(std::chrono::seconds(5));
    }
}

} // namespace ko_test
