#pragma once
// Continuous update's look at derived images (cut rectangles, sections,
// integrals and centroids, curves derived from curves).  A derived image
// of data modules is recalculated in a pass only when the modules' bytes
// under what it reads changed (their bands, as a still module view looks
// at its own), or what it derives changed; every derived image counts the
// recalculations that changed its values, so that its views find it still,
// or changed, within a sweep of a change of its modules.

#include "vyld/store/image.h"
#include "vyld/views/common/still.h"

#include <cstdint>
#include <vector>

// At the start of a pass: derived images not among those `shown` now are
// forgotten (shown again, they are recalculated at once).
void derived_pass_begins(const std::vector<IMAGE *> &shown);
// In a pass: brings the shown derived image img (one with a recalculate
// operation) up to date, recalculating it quietly as a pass does unless
// it is found still; its parents are brought up to date in the pass's
// round.
void pass_recalculate(IMAGE *img, StillBands::Clock::time_point now);
// A count that moves whenever a pass finds the derived image's values
// changed (a new value each time, never one handed out before): 0 for an
// image no pass keeps a count of.
std::uint64_t derived_changes(const IMAGE *img);
