#pragma once
// TCP helpers for end-to-end tests: a line client for command servers, a
// listener for the reverse data port, and a launcher that starts a command
// server on an ephemeral loopback port.

#include "common/unique_fd.h"
#include "ko_test/process.h"
#include "ko_test/timing.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ko_test {

using namespace std::chrono_literals;

// A port that was free on 127.0.0.1 a moment ago (another test may take it
// before it is used: see ServerProcess).
int free_tcp_port();

// True when process `pid` holds a socket listening on TCP port `port`.
bool listens_on(int pid, int port);

class TcpClient {
  public:
    // Connects to 127.0.0.1:port, retrying until `timeout`; throws on failure.
    explicit TcpClient(int port, std::chrono::milliseconds timeout = 10s);
    int fd() const { return fd_.get(); }
    void send_raw(const std::string &bytes);
    void send_line(const std::string &line) { send_raw(line + "\r\n"); }
    // Reads until the received text ends with `marker` (default the prompt
    // "> "); returns everything read, marker included.  Throws on time-out
    // or end of stream.
    std::string read_until(const std::string &marker = "> ",
                           std::chrono::milliseconds timeout = kPatience);
    // Reads until the text received holds `text` anywhere; returns everything
    // read.  Throws on time-out or end of stream.
    std::string read_until_contains(const std::string &text,
                                    std::chrono::milliseconds timeout = kPatience);
    // Reads until at least `n` bytes have arrived; returns everything read.
    // Throws on time-out or end of stream.
    std::string read_at_least(std::size_t n, std::chrono::milliseconds timeout = kPatience);
    // Reads whatever arrives within `wait`.
    std::string read_some(std::chrono::milliseconds wait = 200ms);
    // Sends a line and returns the reply up to the next prompt, with CR LF
    // turned into LF and the trailing prompt removed.
    std::string command(const std::string &line, std::chrono::milliseconds timeout = kPatience);
    // True when the server closed the connection within `timeout`.
    bool wait_closed(std::chrono::milliseconds timeout = 10s);
    void close() { fd_.reset(); }
    // Closes with a reset, as a client killed or closed with replies
    // unread does: the server sees its client gone at once.
    void reset();
    // Ends the client's input (a half-close): it still reads the replies.
    void end_input();

  private:
    // Reads until done(text received) holds; returns the text, leaving
    // nothing pending.  `what` names the wait in the error of a time-out.
    template <class Done>
    std::string read_while_not(Done done, const std::string &what,
                               std::chrono::milliseconds timeout);

    ko::unique_fd fd_;
    std::string pending_;
};

// Listens on 127.0.0.1 at an ephemeral port (the data-port side of a client).
class TcpListener {
  public:
    TcpListener();
    int port() const { return port_; }
    // Accepts one connection; -1 on time-out.
    ko::unique_fd accept(std::chrono::milliseconds timeout = 10s);

  private:
    ko::unique_fd fd_;
    int port_ = 0;
};

// Reads from fd until end of stream or `timeout`.
std::string read_all(int fd, std::chrono::milliseconds timeout = kPatience);

// A command server (ko.server, or any program with the same options) started
// on a free port, waited for until it accepts connections.  Another test may
// take the port between the choice and the server's bind: the server then
// says "Can't bind socket." and exits, and it is started again on another
// port.  Any other early end throws with the server's output.
class ServerProcess {
  public:
    ServerProcess(const std::string &program, std::vector<std::string> extra_args = {},
                  ProcessOptions opts = {});
    int port() const { return port_; }
    ChildProcess &process() { return *proc_; }
    std::unique_ptr<TcpClient> connect();

  private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> proc_;
};

std::string crlf_to_lf(std::string s);

} // namespace ko_test
