/*
 * Turns the start and stop of a card's run into event traffic and a report. follow_run compares
 * the gate's counting state with the one kept in RunSource; on a start it hands udp_control or
 * farm_control a repeating job built by start_job, and on a stop it sums up what was sent. A Mini
 * source sends nothing during the run: its events are drawn at the stop, for the time the run
 * lasted, and pushed as one frame. source_command reads the same counts on request.
 */
#include "run_source.h"

#include "farm_emitter.h"
#include "simulator.h"
#include "spectrum.h"
#include "udp_emitter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <vector>

namespace klv3sim {

namespace {

// Events of a job: two seconds of the source, sent again and again.
constexpr double kPoolSeconds = 2;
constexpr std::uint64_t kPasses = std::uint64_t{1} << 40;
// Datagrams per second the jobs aim at.
constexpr std::uint64_t kAimPps = 20;
// Events a farm datagram takes at most (`farm ... fill=D,PER`).
constexpr std::uint64_t kFarmMaxPer = 1090;

std::array<std::uint64_t, 16> sent(SimCard &c) {
    switch (c.source.kind) {
    case RunSource::Kind::Udp:
        return c.udp.sent();
    case RunSource::Kind::Farm:
        return c.farm.sent();
    default:
        return c.source.framed;
    }
}

// The Mini's frame of a run of `secs` seconds: rate x secs events a
// channel in 4096 bins, pushed as frame `tf`.
std::string push_frame(SimCard &c, double secs, std::uint32_t tf) {
    RunSource &s = c.source;
    Spectrum spectrum;
    spectrum.select(s.spectrum);
    // Seeded with the run number, so a given run draws the same sequence whenever the simulator is
    // used again.
    std::mt19937_64 rng(s.runs);
    std::vector<std::vector<std::uint32_t>> hist(static_cast<std::size_t>(s.chans),
                                                 std::vector<std::uint32_t>(4096, 0));
    // Rounded to the nearest event: 100/s over 2.5 s gives 250 a channel.
    const auto n = static_cast<std::uint64_t>(double(s.rate) * secs + 0.5);
    s.framed.fill(0);
    for (std::size_t ch = 0; ch < hist.size(); ++ch) {
        for (std::uint64_t e = 0; e < n; ++e) ++hist[ch][spectrum.draw(rng)];
        s.framed[ch] = n;
    }
    const std::string err = send_histogram_frame(c.mini, tf, hist);
    // A frame that failed to go out counts no events in the report.
    if (!err.empty()) s.framed.fill(0);
    return err;
}

std::string counts(const std::array<std::uint64_t, 16> &per_chan, int chans, std::uint64_t &total) {
    std::string s;
    total = 0;
    for (int ch = 0; ch < chans; ++ch) {
        total += per_chan[static_cast<std::size_t>(ch)];
        if (ch) s += ' ';
        s += std::to_string(per_chan[static_cast<std::size_t>(ch)]);
    }
    return s;
}

// Starts the job of a run: `per` events a datagram, pps datagrams a second.
std::string start_job(Simulator &sim, SimCard &c) {
    RunSource &s = c.source;
    const std::uint64_t chans = static_cast<std::uint64_t>(s.chans);
    const std::uint64_t per_second = s.rate * chans;
    // The datagram size in 32-bit words, less two: 1024 bytes give 254. The floor of 3 keeps the
    // result at 1 or more, so it neither wraps nor becomes a zero divisor below.
    const std::uint64_t link_per =
        std::max<std::size_t>(link_of(*c.card).datagram_bytes / 4, 3) - 2;
    const std::uint64_t most = s.kind == RunSource::Kind::Farm ? kFarmMaxPer : link_per;
    // Rounding up keeps a datagram within its limit. With 1000/s on 16 channels and at most 254
    // events, pps is 63 and per is 253. With 2 events a second in all, per would be 0 and is
    // raised to 1, so pps is worked out again and falls from 20 to 2.
    std::uint64_t pps = std::max<std::uint64_t>(kAimPps, (per_second + most - 1) / most);
    const std::uint64_t per = std::max<std::uint64_t>(1, per_second / pps);
    pps = std::max<std::uint64_t>(1, per_second / per);
    // The pool holds at least one datagram a channel; 63 a second give 126. The farm command below
    // rounds that up to 128 for 16 channels.
    const std::uint64_t datagrams =
        std::max<std::uint64_t>(chans, static_cast<std::uint64_t>(kPoolSeconds * double(pps)));
    const std::string name = c.card->name();
    const std::string seed = "seed=" + std::to_string(s.runs);
    std::vector<std::string> w;
    if (s.kind == RunSource::Kind::Udp)
        w = {"udp",
             name,
             "send",
             "source=" + s.spectrum,
             "chans=" + std::to_string(chans),
             "events=" + std::to_string(datagrams * per),
             "per=" + std::to_string(per),
             "pps=" + std::to_string(pps),
             "repeat=" + std::to_string(kPasses),
             "run=1",
             seed};
    else
        w = {"farm", name, "send", "run=1", "source=" + s.spectrum,
             "chans=" + std::to_string(chans),
             // Whole rounds over the channels.
             "fill=" + std::to_string((datagrams + chans - 1) / chans * chans) + "," +
                 std::to_string(per),
             "pps=" + std::to_string(pps), "repeat=" + std::to_string(kPasses), seed};
    const std::string r =
        s.kind == RunSource::Kind::Udp ? udp_control(sim, w) : farm_control(sim, w);
    // A reply that starts with "* " is success and becomes an empty string; other text is passed
    // on as the error.
    return r.rfind("* ", 0) == 0 ? std::string() : r;
}

} // namespace

void follow_run(Simulator &sim, SimCard &c) {
    RunSource &s = c.source;
    if (s.kind == RunSource::Kind::None || c.run.counting() == s.counting) return;
    // Stored before the job starts, so a failing start is reported once and not after each
    // transaction.
    s.counting = c.run.counting();
    const std::string &name = c.card->name();
    if (s.counting) {
        // Raised before start_job, which uses it as the seed.
        ++s.runs;
        s.since = std::chrono::steady_clock::now();
        s.framed.fill(0);
        const std::string err = s.kind == RunSource::Kind::MiniFrames ? "" : start_job(sim, c);
        if (!err.empty())
            std::printf("%s: run started, but its events cannot be sent: %s", name.c_str(),
                        err.c_str());
        else
            std::printf("%s: run started: events of source %s, %llu/s per channel on %d "
                        "channels\n",
                        name.c_str(), s.spectrum.c_str(), static_cast<unsigned long long>(s.rate),
                        s.chans);
    } else {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s.since).count();
        if (s.kind == RunSource::Kind::MiniFrames) {
            // Pushed before the counts are taken, because push_frame fills the framed counts that
            // sent returns.
            const std::string err = push_frame(c, secs, c.run.first_frame());
            if (!err.empty())
                std::printf("%s: run stopped, but its histogram frame cannot be sent: %s\n",
                            name.c_str(), err.c_str());
        }
        // Taken now, the counts are final: the job sends nothing more
        // until the run starts again.
        std::uint64_t total = 0;
        const std::string each = counts(sent(c), s.chans, total);
        char head[160];
        std::snprintf(head, sizeof head, "%s: run stopped after %.1f s: %llu events sent (",
                      name.c_str(), secs, static_cast<unsigned long long>(total));
        s.last = head + each + ")";
        std::printf("%s\n", s.last.c_str());
    }
    // Shows the line at once even when standard output is a pipe or a file.
    std::fflush(stdout);
}

std::string source_command(Simulator &sim, const std::vector<std::string> &w) {
    if (w.size() != 2) return "! usage: source NAME\n";
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    const RunSource &s = c->source;
    if (s.kind == RunSource::Kind::None) return "* source " + w[1] + " none\n";
    std::uint64_t total = 0;
    // A Mini source shows 0 here while its run counts, since its events are drawn at the stop.
    const std::string each = counts(sent(*c), s.chans, total);
    return "* source " + w[1] + " " + s.spectrum + " rate=" + std::to_string(s.rate) +
           " chans=" + std::to_string(s.chans) + (s.counting ? " counting" : " stopped") +
           " runs=" + std::to_string(s.runs) + " sent=" + std::to_string(total) + " (" + each +
           ")\n";
}

} // namespace klv3sim
