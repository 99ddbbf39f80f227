/*
 * Builds datagrams of packed difference codes from the text options of the diffs command and hands
 * them to the card's emitter. Options are worked through from left to right: one opens a datagram,
 * the following ones add codes or whole words, and the next opening or the end of the list seals
 * it into the job. Channel, seed and channel count therefore affect only what comes after them. A
 * refused option ends the build with an error text, and no job is started.
 */
#include "diffs_emitter.h"

#include "farm_emitter.h"
#include "numbers.h"
#include "simulator.h"
#include "udp_emitter.h"

#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <sched.h>

namespace klv3sim {

namespace {

constexpr std::uint64_t bit(int n) {
    return std::uint64_t{1} << n;
}

// The datagrams the options of "diffs NAME send" build.
struct Builder {
    int chan = 0;
    int bad_chan = -1; // channel field of the next marker word only
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> fields; // codes not yet packed
    // Padding length in words, kept until the open datagram closes.
    std::uint64_t pad = 0;
    bool open = false;
    // Channel at the time of opening; a later chan= changes the following marker words but not the
    // channel of this datagram.
    int open_chan = 0;

    // Needs three values in v: the first fills bits 0 to 25, the second bits 30 to 53 and the
    // third bit 54, each cut to its width. Channel 2 with first=5,0,1 gives 0x1940000000000005.
    std::uint64_t marker(bool first, const std::vector<std::uint64_t> &v) {
        const std::uint64_t c = static_cast<std::uint64_t>(bad_chan >= 0 ? bad_chan : chan) & 15;
        bad_chan = -1;
        return bit(60) | (first ? bit(59) : 0) | c << 55 | (v[2] & 1) << 54 |
               (v[1] & 0xFFFFFF) << 30 | (v[0] & 0x3FFFFFF);
    }
    // Packs the codes given so far, six to a word from bit 0 (the last
    // word filled with code 0).
    void pack() {
        // Six codes fill bits 0 to 59, so bits 60 to 63 of a packed word stay 0, while markers and
        // trailers set some of them. Seven codes make two words, the second with one code in bits
        // 0 to 9.
        for (std::size_t i = 0; i < fields.size(); i += 6) {
            std::uint64_t w = 0;
            for (std::size_t k = 0; k < 6 && i + k < fields.size(); ++k)
                w |= static_cast<std::uint64_t>(fields[i + k] & 0x3FF) << (10 * k);
            words.push_back(w);
        }
        fields.clear();
    }
    void close(FarmJob &job) {
        if (!open) return;
        pack();
        std::uint64_t trailer = bit(63) | bit(62);
        // The count includes the word that holds it: pad=3 adds the words 0, 0 and 3 and sets bit
        // 61 in the trailer.
        if (pad > 0) {
            for (std::uint64_t k = 1; k < pad; ++k) words.push_back(0);
            words.push_back(pad);
            trailer |= bit(61);
        }
        words.push_back(trailer);
        FarmDatagram d;
        d.chan = open_chan;
        d.header = false;
        d.bytes.resize(words.size() * 8);
        // The bytes are copied as the words lie in host memory, with no swap to network order.
        std::memcpy(d.bytes.data(), words.data(), d.bytes.size());
        job.datagrams.push_back(std::move(d));
        words.clear();
        pad = 0;
        open = false;
    }
    void start(FarmJob &job, const std::vector<std::uint64_t> &v) {
        // Must come before open_chan is set, because the former datagram still needs its own
        // channel.
        close(job);
        open = true;
        open_chan = chan;
        words.push_back(marker(true, v));
    }
};

// `fill=D,WORDS`: D full datagrams per channel (over `chans` channels in
// turn), each a first marker word and WORDS data words of small random
// differences, the timestamps running on from datagram to datagram.
void fill(Builder &b, FarmJob &job, std::uint64_t count, std::uint64_t per, std::uint64_t chans,
          std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::uint32_t> diff(120, 136);
    const std::uint64_t nchan = chans ? chans : 1;
    // One running timestamp per channel, starting again at 0 with each fill option.
    std::vector<std::uint64_t> ts(16, 0);
    for (std::uint64_t k = 0; k < count * nchan; ++k) {
        // With chans=4, fill=2,10 makes eight datagrams on channels 0 to 3 and again 0 to 3, each
        // with 60 codes; the second on each channel has timestamp 60.
        const int c = chans ? static_cast<int>(k % nchan) : b.chan;
        // The marker takes its channel from b.chan, so that is changed for the call and put back
        // for the options after the fill.
        const int keep = b.chan;
        b.chan = c;
        b.start(job, {ts[static_cast<std::size_t>(c)], 0, 1});
        b.chan = keep;
        for (std::uint64_t i = 0; i < per * 6; ++i) b.fields.push_back(diff(rng));
        b.close(job);
        // The timestamp advances by one per code and wraps at the 26 bits the marker word has for
        // it.
        ts[static_cast<std::size_t>(c)] = (ts[static_cast<std::size_t>(c)] + per * 6) & 0x3FFFFFF;
    }
}

// Returns an empty string on success. On an error the job may be partly filled, and the caller
// drops it.
std::string build(SimCard &c, const std::vector<std::string> &w, FarmJob &job) {
    const Link link = link_of(*c.card);
    job.from = link.from;
    // Destinations are read from the card once, here, so the job carries the values held when the
    // command was given. The port is the low 16 bits of its word.
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        sockaddr_in &to = job.to[ch];
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(rdma(*c.card, 0x10000 + ch)));
        to.sin_addr.s_addr = htonl(rdma(*c.card, 0x10100 + ch));
    }
    Builder b;
    std::uint64_t seed = 1, chans = 0;
    for (std::size_t i = 3; i < w.size(); ++i) {
        const auto eq = w[i].find('=');
        const std::string key = w[i].substr(0, eq);
        std::vector<std::uint64_t> v;
        if (eq == std::string::npos || !number_list(w[i].substr(eq + 1), v))
            return "bad option " + w[i];
        const std::uint64_t x = v[0];
        const bool one = v.size() == 1;
        if (key == "first" && v.size() == 3) {
            b.start(job, v);
        } else if (key == "fill" && v.size() == 2 && v[1] >= 1 && v[1] <= 1097) {
            // The largest fill, 1097 data words, comes to 1099 words or 8792 bytes with marker and
            // trailer.
            b.close(job);
            fill(b, job, x, v[1], chans, seed);
        } else if (key == "fields" || key == "marker" || key == "abs" || key == "raw" ||
                   key == "pad") {
            if (!b.open) return "no datagram open for " + w[i] + " (first=TS,TF,CE opens one)";
            if (key == "fields") {
                // Larger codes are refused here because pack would silently cut them to 10 bits.
                for (auto f : v)
                    if (f > 1023) return "bad option " + w[i];
                b.fields.insert(b.fields.end(), v.begin(), v.end());
            } else if (key == "marker" && v.size() == 3) {
                // Codes given earlier must precede the marker, so they are packed now even if
                // their last word is not full.
                b.pack();
                b.words.push_back(b.marker(false, v));
            } else if (key == "abs" && one && x < (1u << 18)) {
                // Code 1 announces two 9-bit halves, high one first: abs=1000 adds 1, 1 and 488.
                // They queue with the other codes and may straddle two words.
                b.fields.push_back(1);
                b.fields.push_back(static_cast<std::uint32_t>(x >> 9) & 0x1FF);
                b.fields.push_back(static_cast<std::uint32_t>(x) & 0x1FF);
            } else if (key == "raw") {
                b.pack();
                b.words.insert(b.words.end(), v.begin(), v.end());
            } else if (key == "pad" && one && x < 1100) {
                b.pad = x;
            } else {
                return "bad option " + w[i];
            }
        } else if (!one) {
            // Lists of a wrong length end here, such as first=5,0, and so do fill values out of
            // range.
            return "bad option " + w[i];
        } else if (key == "chan" && x < 16) {
            b.chan = static_cast<int>(x);
        } else if (key == "badchan" && x < 16) {
            b.bad_chan = static_cast<int>(x);
        } else if (key == "chans" && x <= 16) {
            chans = x;
        } else if (key == "seed") {
            seed = x;
        } else if (key == "pps") {
            job.pps = static_cast<double>(x);
        } else if (key == "repeat" && x >= 1) {
            job.repeat = x;
        } else if (key == "cpu" && x < CPU_SETSIZE) {
            job.cpu = static_cast<int>(x);
        } else {
            return "bad option " + w[i];
        }
    }
    b.close(job);
    if (job.datagrams.empty()) return "no datagrams (first=TS,TF,CE ... or fill=D,WORDS)";
    return {};
}

} // namespace

std::string diffs_control(Simulator &sim, const std::vector<std::string> &w) {
    const char *usage =
        "! usage: diffs NAME send OPTIONS... | diffs NAME status | diffs NAME stop\n";
    if (w.size() < 3) return usage;
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    FarmEmitter &e = c->diffs;
    auto status = [&] {
        // The emitter's own status without the event counts, which
        // difference datagrams do not have.
        std::string s = e.status();
        if (const auto at = s.find(" acks="); at != std::string::npos) s.resize(at);
        return "* diffs " + w[1] + " " + s + "\n";
    };
    if (w[2] == "status") return status();
    if (w[2] == "stop") {
        e.stop();
        return status();
    }
    if (w[2] != "send") return usage;
    // The running job is stopped before the options are read, so a refused send does not resume
    // it.
    e.stop();
    FarmJob job;
    std::string err = build(*c, w, job);
    if (err.empty()) {
        // Both texts are taken before the job is moved away. The number counts the datagrams
        // built, without repeats.
        const std::size_t n = job.datagrams.size();
        const std::string from = address_text(job.from);
        err = e.start(std::move(job));
        if (err.empty())
            return "* diffs " + w[1] + " sending " + std::to_string(n) + " datagrams from " + from +
                   "\n";
    }
    return "! diffs " + w[1] + ": " + err + "\n";
}

} // namespace klv3sim
