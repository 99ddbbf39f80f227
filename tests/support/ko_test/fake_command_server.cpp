/*
 * Runs a Python script as a child process and learns its state from the text it prints. The
 * constructor blocks until the script has announced its port; the queries then re-read the child's
 * whole output on each call, so they keep no copy that could go stale.
 */
#include "ko_test/fake_command_server.h"

#include "ko_test/eventually.h"

#include <algorithm>
#include <csignal>
#include <sstream>
#include <stdexcept>

namespace ko_test {

FakeCommandServer::FakeCommandServer(const std::filesystem::path &script,
                                     std::vector<std::string> options) {
    std::vector<std::string> argv{"/usr/bin/python3", script.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    proc_ = std::make_unique<ChildProcess>(std::move(argv));
    if (!proc_->wait_for_output("READY ", std::chrono::seconds(40)))
        throw std::runtime_error("fake command server did not start:\n" + proc_->output());
    // The port follows "READY " on the first line.
    std::string out;
    // READY can be seen before its line is complete. Waiting for the newline keeps a port such as
    // 45123 from being read as 451.
    eventually([&] {
        out = proc_->output();
        return out.find('\n', out.find("READY ")) != std::string::npos;
    });
    port_ = std::stoi(out.substr(out.find("READY ") + 6));
}

FakeCommandServer::~FakeCommandServer() {
    if (proc_ && proc_->running()) {
        // A polite stop first. A child still running after five seconds is killed when proc_ is
        // destroyed.
        proc_->signal(SIGTERM);
        proc_->wait(std::chrono::seconds(5));
    }
}

std::vector<std::string> FakeCommandServer::lines() const {
    std::vector<std::string> out;
    std::istringstream in(proc_->output());
    for (std::string l; std::getline(in, l);)
        if (l.rfind("RECV ", 0) == 0) out.push_back(l.substr(5));
    // Strips the five characters of "RECV ", so callers compare the bare line.
    return out;
}

std::size_t FakeCommandServer::count(const std::string &prefix) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

bool FakeCommandServer::wait_for_line(const std::string &line,
                                      std::chrono::milliseconds timeout) const {
    return eventually(
        [&] {
            const auto all = lines();
            return std::find(all.begin(), all.end(), line) != all.end();
        },
        timeout);
}

} // namespace ko_test
