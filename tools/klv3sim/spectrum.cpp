#include "spectrum.h"

#include <array>
#include <cmath>

namespace klv3sim {

namespace {

constexpr std::uint32_t kBins = 4096;

// A line: its share of the events, centre and standard deviation in bins.
struct Line {
    double share, centre, sigma;
};
constexpr std::array<Line, 4> kLines = {{
    {0.16, 590, 9},
    {0.22, 1130, 12},
    {0.10, 1720, 14},
    {0.14, 2860, 19},
}};
// The rest of the events: an exponential background of this decay length
// (bins), cut at the last bin.
constexpr double kBackgroundDecay = 1100;

} // namespace

bool Spectrum::select(const std::string &name) {
    if (name != "flat" && name != "peaks") return false;
    name_ = name;
    return true;
}

const char *Spectrum::names() {
    return "flat, peaks";
}

std::uint32_t Spectrum::draw(std::mt19937_64 &rng) const {
    if (name_ == "flat") return std::uniform_int_distribution<std::uint32_t>(0, kBins - 1)(rng);
    std::uniform_real_distribution<double> unit(0, 1);
    for (;;) {
        double u = unit(rng), e = -1;
        for (const Line &l : kLines) {
            if (u < l.share) {
                e = std::normal_distribution<double>(l.centre, l.sigma)(rng);
                break;
            }
            u -= l.share;
        }
        if (e < 0) e = std::exponential_distribution<double>(1 / kBackgroundDecay)(rng);
        if (e >= 0 && e < kBins) return static_cast<std::uint32_t>(e);
    }
}

} // namespace klv3sim
