/*
 * Starts the simulator as a child process, talks to it over one TCP control connection and turns
 * its text replies into C++ values. A request for a card becomes a space-separated line that goes
 * through ok() or control(), and the reply is then split into words or lines. A refused line is
 * recorded as a test failure by ok(), while the log methods throw instead. The free functions need
 * no simulator: they filter log entries already fetched and convert hex text, byte words and host
 * names.
 */
#include "klv3sim_harness.h"

#include "ko_test/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace ko_test {

Klv3Sim::Klv3Sim(std::vector<std::string> args) {
    std::vector<std::string> argv{KLV3SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<ChildProcess>(argv);
    const std::string ready = "klv3sim ready control=";
    if (!proc_->wait_for_output(ready))
        throw std::runtime_error("klv3sim did not start: " + proc_->output());
    std::string out = proc_->output();
    // The control port is the number right after the ready text; stoi stops at the first character
    // that is not a digit, so later output does no harm.
    int port = std::stoi(out.substr(out.find(ready) + ready.size()));
    ctl_ = std::make_unique<TcpClient>(port);
}

Klv3Sim::~Klv3Sim() = default;

std::string Klv3Sim::control(const std::string &line) {
    return ctl_->command(line);
}

std::string Klv3Sim::ok(const std::string &line) {
    std::string r = control(line);
    // Success is a line starting with "* ", either the first or a later one after other output.
    // The failure is non-fatal and the reply is still returned, so callers go on to parse a
    // refusal.
    if (r.rfind("* ", 0) != 0 && r.find("\n* ") == std::string::npos)
        ADD_FAILURE() << "klv3sim: '" << line << "' answered: " << r;
    return r;
}

SimCard Klv3Sim::card(const std::string &name, const std::string &persona,
                      const std::string &options) {
    std::string r = ok("card " + name + " " + persona + " " + options);
    std::istringstream in(r);
    // The first two words of the reply are skipped; the name, persona, address and two ports
    // follow in that order.
    std::string star, word;
    SimCard c;
    in >> star >> word >> c.name >> c.persona >> c.address >> c.port1 >> c.port2;
    return c;
}

void Klv3Sim::poke(const std::string &card, const std::string &space, std::uint32_t address,
                   const std::vector<std::uint32_t> &values) {
    std::string line = "poke " + card + " " + space + " " + std::to_string(address);
    for (auto v : values) line.append(" ").append(std::to_string(v));
    ok(line);
}

std::vector<std::uint32_t> Klv3Sim::peek(const std::string &card, const std::string &space,
                                         std::uint32_t address, int n) {
    std::string r =
        ok("peek " + card + " " + space + " " + std::to_string(address) + " " + std::to_string(n));
    // Drops the leading "*" so that only numbers remain. Base 0 takes both notations: "* 0x10 7"
    // gives 16 and 7. A word that is no number makes stoul throw.
    std::istringstream in(r.substr(1));
    std::vector<std::uint32_t> v;
    for (std::string w; in >> w;)
        v.push_back(static_cast<std::uint32_t>(std::stoul(w, nullptr, 0)));
    return v;
}

void Klv3Sim::board(const std::string &card, std::uint32_t revision, int slots, std::uint32_t w0,
                    std::uint32_t w1, std::uint32_t w2) {
    ok("board " + card + " " + std::to_string(revision) + " " + std::to_string(slots) + " " +
       std::to_string(w0) + " " + std::to_string(w1) + " " + std::to_string(w2));
}

std::vector<std::uint32_t> Klv3Sim::regpeek(const std::string &card, int chan, int region,
                                            int offset, int n) {
    std::string r =
        ok("regpeek " + card + " " + std::to_string(chan) + " " + std::to_string(region) + " " +
           std::to_string(offset) + " " + std::to_string(n));
    std::istringstream in(r.substr(1));
    std::vector<std::uint32_t> v;
    for (std::string w; in >> w;)
        v.push_back(static_cast<std::uint32_t>(std::stoul(w, nullptr, 0)));
    return v;
}

void Klv3Sim::regpoke(const std::string &card, int chan, int region, int offset,
                      const std::vector<std::uint32_t> &values) {
    std::string line = "regpoke " + card + " " + std::to_string(chan) + " " +
                       std::to_string(region) + " " + std::to_string(offset);
    for (auto v : values) line.append(" ").append(std::to_string(v));
    ok(line);
}

// `k` counts from 1, the very next transaction; 0 is refused.
void Klv3Sim::fault(const std::string &card, int k, const std::string &spec) {
    ok("fault " + card + " " + std::to_string(k) + " " + spec);
}

std::vector<SimLogEntry> Klv3Sim::log(const std::string &card, std::uint64_t from,
                                      std::size_t max) {
    std::string line = "log " + card + " " + std::to_string(from);
    if (max != SIZE_MAX) line.append(" ").append(std::to_string(max));
    std::string r = control(line);
    std::vector<SimLogEntry> out;
    std::istringstream in(r);
    for (std::string l; std::getline(in, l);) {
        // Lines starting with "*" are status, such as "* next 12", and not entries.
        if (l.empty() || l[0] == '*') continue;
        if (l[0] == '!') throw std::runtime_error("klv3sim: " + l);
        std::istringstream f(l);
        SimLogEntry e;
        std::string hex;
        f >> e.index >> e.conn >> e.kind >> e.txn >> e.len >> hex;
        // A "-" stands for no bytes. `len` comes from its own column, so it can exceed
        // bytes.size() when `max` cut the entry.
        if (hex != "-") e.bytes = unhex(hex);
        out.push_back(std::move(e));
    }
    return out;
}

std::uint64_t Klv3Sim::log_next(const std::string &card) {
    // Starts at the largest 64-bit index, so no entries are copied and the status line "* next N"
    // is what matters; the 7 below is the length of "* next ".
    std::string r = control("log " + card + " 18446744073709551615");
    auto pos = r.find("* next ");
    if (pos == std::string::npos) throw std::runtime_error("klv3sim: " + r);
    return std::stoull(r.substr(pos + 7));
}

std::uint64_t Klv3Sim::transactions(const std::string &card) {
    return std::stoull(ok("txn " + card).substr(2));
}

int Klv3Sim::connections(const std::string &card) {
    return std::stoi(ok("conns " + card).substr(2));
}

bool Klv3Sim::wait_connections(const std::string &card, int n, std::chrono::milliseconds timeout) {
    // Asks anew on each poll and wants exactly `n`; more connections than that do not satisfy it.
    return eventually([&] { return connections(card) == n; }, timeout);
}

void Klv3Sim::print_diagnostics(const std::string &card) {
    std::printf("%s\n", process().output().c_str());
    // The log comes over the control connection and needs a live process, whereas the output
    // already printed is available after an exit too.
    if (!process().running()) return;
    for (const auto &e : log(card, 0, 40))
        std::printf("log %llu conn %d %s txn %llu len %zu\n",
                    static_cast<unsigned long long>(e.index), e.conn, e.kind.c_str(),
                    static_cast<unsigned long long>(e.txn), e.len);
}

std::vector<char> fem_host_names(const std::vector<std::string> &hosts) {
    std::vector<char> names(16 * hosts.size(), '\0');
    // Card i starts at byte 16 * i. copy() adds no terminator, so at most 15 characters are taken
    // and the zero fill ends the text; a longer name is cut.
    for (std::size_t i = 0; i < hosts.size(); ++i)
        hosts[i].copy(names.data() + 16 * i, std::min<std::size_t>(hosts[i].size(), 15));
    return names;
}

std::vector<SimLogEntry> of_kind(const std::vector<SimLogEntry> &log, const std::string &kind) {
    std::vector<SimLogEntry> out;
    for (const auto &e : log)
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::vector<SimLogEntry> writes_of(const std::vector<SimLogEntry> &log) {
    std::vector<SimLogEntry> out;
    for (const auto &e : log) {
        // Byte 8 is read below, so a log fetched with `max` under 9 yields no writes at all.
        if (e.kind != "req" || e.bytes.size() < 9) continue;
        const bool gen1 = e.bytes[0] == 0xDE; // big-endian magic
        const int command = e.bytes[8];
        // Generation 1 is judged by byte 7 alone, generation 2 by byte 8: commands 2, 3, 4 and 6
        // upwards count as writes, while 0, 1 and 5 do not.
        const bool write = gen1 ? e.bytes[7] == 2 /* STATE_WRITE */
                                : (command >= 2 && command <= 4) || command >= 6;
        if (write) out.push_back(e);
    }
    return out;
}

std::uint32_t le32_at(const std::vector<std::uint8_t> &b, std::size_t off) {
    // Each byte is widened before its shift, since a plain byte would become a signed int and 24
    // places could reach the sign bit. Bytes 78 56 34 12 give 0x12345678; at() throws when fewer
    // than four bytes remain.
    return std::uint32_t{b.at(off)} | std::uint32_t{b.at(off + 1)} << 8 |
           std::uint32_t{b.at(off + 2)} << 16 | std::uint32_t{b.at(off + 3)} << 24;
}

std::uint32_t be32_at(const std::vector<std::uint8_t> &b, std::size_t off) {
    return std::uint32_t{b.at(off)} << 24 | std::uint32_t{b.at(off + 1)} << 16 |
           std::uint32_t{b.at(off + 2)} << 8 | std::uint32_t{b.at(off + 3)};
}

std::vector<std::uint8_t> unhex(const std::string &hex) {
    std::vector<std::uint8_t> out;
    // Takes two digits at a time and ignores an odd last one: "abc" gives the single byte 0xAB.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace ko_test
