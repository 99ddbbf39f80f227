/*
 * Plays an instrument's end of a line from one background thread, which polls the line together
 * with a wake pipe. Bytes read in run() go to handle(), which cuts them into lines, asks the
 * responder and sends its answer before it looks at the next line. A test sees the traffic through
 * copies taken under mutex_, while partial_ stays with the background thread and needs no lock.
 * The line is set up before the thread starts, and the destructor wakes and joins it.
 */
#include "fake_line.h"

#include "ko_test/eventually.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace ko_test {

FakeLine::FakeLine(Kind kind, char terminator, Responder responder)
    : kind_(kind), terminator_(terminator), responder_(std::move(responder)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    wake_[0].reset(p[0]);
    wake_[1].reset(p[1]);
    if (kind == Kind::pty) {
        master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
            throw std::runtime_error("pseudo-terminal");
        char name[128];
        if (::ptsname_r(master_.get(), name, sizeof name) != 0) throw std::runtime_error("ptsname");
        slave_path_ = name;
        slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave_) throw std::runtime_error("pty slave");
        // Until the server sets the line up, nothing is echoed back.
        termios t{};
        ::tcgetattr(slave_.get(), &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_.get(), TCSANOW, &t);
    } else {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The port stays zero, so the kernel picks a free one, and getsockname() below reads it
        // back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listener_.get(), 4) != 0)
            throw std::runtime_error("listener");
        socklen_t len = sizeof a;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { run(); });
}

FakeLine::~FakeLine() {
    // The byte is never read from the pipe, so it stays readable and ends both a delay in handle()
    // and the poll in run().
    const char c = 'x';
    (void)!::write(wake_[1].get(), &c, 1);
    thread_.join();
}

std::vector<ReceivedLine> FakeLine::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> FakeLine::texts() const {
    std::vector<std::string> out;
    for (const auto &l : lines()) out.push_back(l.text);
    return out;
}

std::string FakeLine::raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

// Leaves partial_ and unanswered_ alone: a line half received before the call still arrives whole
// in lines_ afterwards.
void FakeLine::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    raw_.clear();
}

bool FakeLine::wait_lines(std::size_t n, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            std::lock_guard lock(mutex_);
            return lines_.size() >= n;
        },
        timeout);
}

// A line counts as unanswered from the moment it is recorded, so wait for the line itself first:
// with nothing received this returns true at once.
bool FakeLine::wait_answered(std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            std::lock_guard lock(mutex_);
            return unanswered_ == 0;
        },
        timeout);
}

void FakeLine::handle(const std::string &bytes) {
    {
        std::lock_guard lock(mutex_);
        raw_ += bytes;
    }
    // Bytes after the last terminator stay here for the next read: with LF as terminator, "A", CR,
    // LF, "B" yields the line "A" and keeps "B".
    partial_ += bytes;
    std::size_t end;
    while ((end = partial_.find(terminator_)) != std::string::npos) {
        std::string text = partial_.substr(0, end);
        partial_.erase(0, end + 1);
        if (terminator_ == '\n' && !text.empty() && text.back() == '\r') text.pop_back();
        // The instrument acts on the line before a test can see it arrive,
        // so a test that waited for a line also sees its effect.
        const auto arrived = std::chrono::steady_clock::now();
        // Runs on the fake's thread without mutex_ held, so a responder may call lines() without a
        // deadlock.
        FakeAnswer a = responder_(text);
        {
            std::lock_guard lock(mutex_);
            lines_.push_back({arrived, text});
            ++unanswered_;
        }
        if (a.delay.count() > 0) {
            // A slow instrument: the wait ends early when the fake goes.
            pollfd p{wake_[0].get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(a.delay.count())) > 0) return;
        }
        std::size_t done = 0;
        // One call may take just part of the answer, so the loop goes on from done. MSG_NOSIGNAL
        // makes a closed connection an error here, not a SIGPIPE.
        while (done < a.bytes.size() && master_) {
            const ssize_t n = kind_ == Kind::tcp ? ::send(master_.get(), a.bytes.data() + done,
                                                          a.bytes.size() - done, MSG_NOSIGNAL)
                                                 : ::write(master_.get(), a.bytes.data() + done,
                                                           a.bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Closed before the count goes down, so that wait_answered() covers the hang-up too.
        if (a.hang_up && kind_ == Kind::tcp) master_.reset();
        {
            std::lock_guard lock(mutex_);
            --unanswered_;
        }
        if (a.hang_up && kind_ == Kind::tcp) {
            partial_.clear();
            return;
        }
    }
}

void FakeLine::run() {
    for (;;) {
        // poll() skips a negative descriptor. While a connection is open the listener is not
        // polled, so one client is served at a time.
        pollfd p[2] = {{wake_[0].get(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (master_)
            p[1].fd = master_.get();
        else if (listener_)
            p[1].fd = listener_.get();
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents) return;
        if (!p[1].revents) continue;
        if (!master_) {
            master_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // Half a line from the previous connection must not run into the first line of this
            // one.
            partial_.clear();
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(master_.get(), buf, sizeof buf);
        if (n > 0) {
            handle(std::string(buf, static_cast<std::size_t>(n)));
        } else if (kind_ == Kind::tcp && (n == 0 || errno != EINTR)) {
            master_.reset(); // the server closed: wait for the next connection
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // A pty master with no slave open reads EIO: wait a moment.
            ::poll(p, 1, 10);
        }
    }
}

} // namespace ko_test
