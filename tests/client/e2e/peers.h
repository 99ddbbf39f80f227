#pragma once
// Peers of ko.server's sub-server links in end-to-end tests: a ko.server
// whose working folder holds a given ko.clients.ini, and the Python peer
// programs of this folder (motor server, misbehaving server), and results
// and raw reads of their replies.

#include "ko_test/e2e_helpers.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ko_test {

// A Python peer of this folder started with its arguments; it prints
// "PORT <n>" once it listens on 127.0.0.1.
class PythonPeer {
  public:
    PythonPeer(const std::string &script, std::vector<std::string> args = {}) {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(KO_SOURCE_DIR) + "/tests/client/e2e/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<ChildProcess>(argv);
        // Python can take over a minute to start on a loaded machine.
        if (!proc_->wait_for_output("PORT ", kPatience))
            throw std::runtime_error("peer did not start");
        const std::string out = proc_->output();
        port_ = std::stoi(out.substr(out.find("PORT ") + 5));
    }
    int port() const { return port_; }
    ChildProcess &process() { return *proc_; }

  private:
    std::unique_ptr<ChildProcess> proc_;
    int port_ = 0;
};

// ko.server in a folder of its own whose ko.clients.ini is `ini`.
class ServerWithSubServers {
  public:
    explicit ServerWithSubServers(const std::string &ini) {
        write_file(dir_ / "ko.clients.ini", ini);
        server_ = std::make_unique<ServerProcess>(KO_SERVER_PATH, std::vector<std::string>{},
                                                  in_folder(dir_.path()));
        c_ = server_->connect();
    }
    TcpClient &c() { return *c_; }
    ServerProcess &server() { return *server_; }

  private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<TcpClient> c_;
};

// The integer result at the end of a reply ("* <n>\n").
inline int result_of(const std::string &reply) {
    const auto at = reply.rfind("* ");
    if (at == std::string::npos) throw std::runtime_error("no result in: " + reply);
    return std::stoi(reply.substr(at + 2));
}

// The bytes a server writes for `read <region> from <handle> raw` into
// `file` of `dir`; the read must succeed.
inline std::string read_raw(TcpClient &c, const std::string &region, int handle, const TempDir &dir,
                            const std::string &file) {
    const auto path = dir / file;
    const std::string reply = c.command("read " + region + " from " + std::to_string(handle) +
                                        " raw to-local-file '" + path.string() + "'");
    EXPECT_EQ(result_of(reply), 0) << reply;
    return read_file(path);
}

// "key = 127.0.0.1 <port>"
inline std::string ini_line(const std::string &key, int port) {
    return key + " = 127.0.0.1 " + std::to_string(port) + "\n";
}

} // namespace ko_test
