// Throughput of the playback upload over the 10G link: a 4 MiB image sent
// to a simulated Kelvane4 card's receive DMA stream 7, one packet in flight
// and each acknowledged before the next.  Every round runs twice in the
// same run: the library's upload (data-path reset, descriptor, packets,
// completion check), and a plain loop on a bare socket that sends the same
// datagrams and waits for each acknowledge, the card's stream started
// beforehand and not timed.  It prints MB/s of each, their ratio (the goal
// is at least 0.8) and whether the card's memory holds the image.
//
// It needs root: it enters private network and mount namespaces (loopback
// aliases for the card and the host's 10G address) and starts the
// simulator there.
//   <build>/bench/klv3/klv3_playback_upload_bench [rounds]
// KLV3_BENCH_ACK_US sets the acknowledge limit (default the library's 500
// microseconds); KLV3_BENCH_MIB the image size (default 4).

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"

#include "bench_sim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace klv3_bench;
using Clock = std::chrono::steady_clock;

constexpr const char *kCtlIP = "127.0.0.2", *kHostIP = "127.0.0.10", *kTenG = "127.0.0.20";
constexpr int kCardPort = 0x2000, kHostPort = 30300, kPlainPort = 30400;

// The plain loop: every datagram of the upload, each acknowledge awaited.
bool plain_upload(const std::vector<std::uint8_t> &image) {
    const int fd = plain_socket(kHostIP, kPlainPort, 1 << 20);
    sockaddr_in card{};
    card.sin_family = AF_INET;
    card.sin_port = htons(kCardPort);
    ::inet_pton(AF_INET, kTenG, &card.sin_addr);
    check(::connect(fd, reinterpret_cast<sockaddr *>(&card), sizeof card) == 0, "plain connect");
    std::vector<std::uint8_t> tx(8 + KLV3_UPLOAD_PACKET_BYTES);
    std::uint8_t rx[9000];
    bool ok = true;
    for (const auto &p : klv3::upload_packets(image.size())) {
        std::memcpy(tx.data(), &p.frame, 4);
        std::memcpy(tx.data() + 4, &p.word, 4);
        std::memcpy(tx.data() + 8, image.data() + p.offset, p.bytes);
        check(::send(fd, tx.data(), 8 + p.bytes, 0) == static_cast<ssize_t>(8 + p.bytes),
              "plain send");
        check(::recv(fd, rx, sizeof rx, 0) >= 16, "plain acknowledge");
        std::uint32_t ack[2];
        std::memcpy(ack, rx + 8, 8);
        const bool first = (p.word & 0x0FFFFFFF) == 0;
        std::uint32_t want[2];
        std::memcpy(want, first ? tx.data() : tx.data() + 8, 8);
        ok = ok && ack[0] == want[0] && ack[1] == want[1];
    }
    ::close(fd);
    return ok;
}

// A few words of the card's memory against the image.
bool memory_holds(Simulator &sim, const std::vector<std::uint8_t> &image) {
    const std::size_t words = image.size() / 4;
    for (std::size_t at : {std::size_t{0}, words / 2, words - 16}) {
        std::istringstream in(
            sim.command("peek c0 dmabuf1 " + std::to_string(at) + " 16").substr(1));
        for (std::size_t i = 0; i < 16; ++i) {
            std::string w;
            in >> w;
            std::uint32_t want;
            std::memcpy(&want, image.data() + 4 * (at + i), 4);
            if (std::stoul(w, nullptr, 0) != want) return false;
        }
    }
    return true;
}

int run(int rounds, std::size_t bytes) {
    enter_private_namespaces(std::uint64_t{16} << 20);
    add_loopback_addresses({kCtlIP, kHostIP, kTenG});
    Simulator sim;
    sim.command(cat("card c0 gen2 addr=", kCtlIP, " port1=30123 port2=30124"));
    sim.command("board c0 " + std::to_string(0x00031000) + " 4");
    std::vector<char> hosts(16, '\0');
    std::string(kCtlIP).copy(hosts.data(), 15);
    const int path = klv3_config_tcp(hosts.data(), 30123, 1, -1, 0, KelvaneReal);
    check(path >= 0, std::string("configure: ") + klv3_get_error_message());
    check(klv3_features_unpack(path, -1) == 0, klv3_get_error_message());
    check(klv3_config_udp(path, 0, "2.0.0.0.0.1", kTenG, kCardPort, kHostIP, kHostPort, 0) == 0,
          klv3_get_error_message());
    if (const char *us = std::getenv("KLV3_BENCH_ACK_US"))
        klv3::set_upload_ack_wait(std::chrono::microseconds(std::atol(us)));

    std::vector<std::uint8_t> image(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        image[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    const double mb = double(bytes) / 1e6;
    std::printf("upload of %.2f MB, %zu datagrams\n", mb, klv3::upload_packets(bytes).size());
    std::printf("%-6s %12s %12s %8s %s\n", "round", "library MB/s", "plain MB/s", "ratio",
                "memory");
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        image[0] = static_cast<std::uint8_t>(r); // a new image each round
        auto t0 = Clock::now();
        const int sent =
            klv3_write_data_10g(path, 0, reinterpret_cast<const std::uint32_t *>(image.data()), 1,
                                0, static_cast<std::uint32_t>(bytes), 0);
        const double lib_s = std::chrono::duration<double>(Clock::now() - t0).count();
        check(sent >= 0, std::string("upload: ") + klv3_get_error_message());
        const bool lib_ok = memory_holds(sim, image);

        image[0] = static_cast<std::uint8_t>(r + 100);
        KLV3_DMA_MsgBuildDesc desc{1, 0, static_cast<std::uint32_t>(bytes), 0};
        const KLV3_DMA_MsgStart start{};
        check(klv3_dma_reset(path, 0, 0x80) == 0 && klv3_dma_build_desc(path, 0, 7, &desc) == 0 &&
                  klv3_dma_start(path, 0, 7, &start) == 0,
              klv3_get_error_message());
        t0 = Clock::now();
        const bool acks_ok = plain_upload(image);
        const double plain_s = std::chrono::duration<double>(Clock::now() - t0).count();
        const bool plain_ok = acks_ok && memory_holds(sim, image);

        const double lib = mb / lib_s, plain = mb / plain_s;
        ratios.push_back(lib / plain);
        std::printf("%-6d %12.1f %12.1f %8.2f %s\n", r, lib, plain, lib / plain,
                    lib_ok && plain_ok ? "whole" : "WRONG");
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio %.2f (goal >= 0.80)\n", ratios[ratios.size() / 2]);
    klv3_close(path, Klv3UnlinkNone);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const char *mib = std::getenv("KLV3_BENCH_MIB");
    const std::size_t bytes = std::size_t(mib ? std::max(1, std::atoi(mib)) : 4) << 20;
    try {
        return run(rounds, bytes);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "klv3_playback_upload_bench: %s\n", e.what());
        return 1;
    }
}
