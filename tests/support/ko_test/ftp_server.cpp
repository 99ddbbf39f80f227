#include "ko_test/ftp_server.h"

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace ko_test {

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
