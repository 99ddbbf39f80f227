#pragma once
// Integral non-linearity of a position-sensitive detector from the image of
// a test mask: twelve rows of holes in three phases, found in the profile
// perpendicular to the measured axis; 30 hole centroids per phase along the
// measured axis.

#include <span>

// Measured axis of 8192 positions, perpendicular axis of 256.
inline constexpr int kMaskLength = 8192;
inline constexpr int kMaskWidth = 256;
inline constexpr int kMaskRows = 12;
inline constexpr int kMaskPeaks = 30;

// The whole analysis of the image behind unified handle `handle` (8192 x
// 256 for X, 256 x 8192 for Y) into the modules "mask_x" (or "mask_y"),
// "raw_mask_x" ("raw_mask_y"), "perp_image" and "raw_perp_image".  0 when
// it ran to its end, -1 after an error line.
int mask_analyse(int cn, int handle, bool do_y);

// Peak smoothing of a phase profile: a raised-cosine window of
// trunc(3 / (200 / n)) points, results copied back over the data.  The
// weights and the work buffer are kept between calls of the same length.
void mask_smooth(std::span<float> data);
