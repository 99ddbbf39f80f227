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
    std::exponential_distribution<double> background(1 / kBackgroundDecay);
    for (;;) {
        // A line by its share, else the background; drawn again until the
        // energy falls in a bin.
        double u = unit(rng), e = -1;
        bool line = false;
        for (const Line &l : kLines) {
            if (u < l.share) {
                e = std::normal_distribution<double>(l.centre, l.sigma)(rng);
                line = true;
                break;
            }
            u -= l.share;
        }
        if (!line) e = background(rng);
        if (e >= 0 && e < kBins) return static_cast<std::uint32_t>(e);
    }
}

} // namespace klv3sim
