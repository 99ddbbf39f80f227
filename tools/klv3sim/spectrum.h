#pragma once
// Named sources of event energies (12-bit bins, 0..4095) for the cards'
// emitters: "flat" draws every bin alike, "peaks" a detector's spectrum of
// four Gaussian lines on a background that falls with energy.

#include <cstdint>
#include <random>
#include <string>

namespace klv3sim {

class Spectrum {
  public:
    // The source of that name; false when there is none.
    bool select(const std::string &name);
    const std::string &name() const { return name_; }
    // One energy bin.
    std::uint32_t draw(std::mt19937_64 &rng) const;

    // "flat, peaks": the names a source may take.
    static const char *names();

  private:
    std::string name_ = "flat";
};

} // namespace klv3sim
