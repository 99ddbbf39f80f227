#pragma once
// A ko.server for the instrument tests: started on an ephemeral port with a
// short instrument time-out (and any further settings), with one session.

#include "fake_instruments.h"

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"

#include <memory>
#include <string>
#include <vector>

namespace ko_test {

// The lines a fake received, once at least as many as expected arrived
// (commands without a reply may still be on their way when the server's
// reply comes).
inline std::vector<std::string> sent_lines(FakeLine &line, std::size_t expected) {
    line.wait_lines(expected, std::chrono::seconds(5));
    return line.texts();
}

struct InstrumentServer {
    explicit InstrumentServer(std::vector<std::string> env = {}, std::string cwd = {},
                              std::vector<std::string> args = {}) {
        ProcessOptions o;
        o.env = {"KO_INSTRUMENT_TIMEOUT=2"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        if (!cwd.empty()) o.cwd = cwd;
        server = std::make_unique<ServerProcess>(KO_SERVER_PATH, std::move(args), o);
        session = server->connect();
    }
    std::string operator()(const std::string &line) { return session->command(line); }

    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<TcpClient> session;
};

} // namespace ko_test
