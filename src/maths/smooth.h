#pragma once
// Raised-cosine smoothing of module rows and images, contour marking, and
// 2D histograms of (x, y) pairs held in module rows.

#include <span>
#include <vector>

// The raised-cosine filter of full width N: w[j] = 0.5 + 0.5 cos(i 2 pi /
// (N - 1)), i = j - N / 2, never normalised; N = 1 is the single weight 1
// and N < 1 has no weights.  Kept between calls and rebuilt only when the
// width changes.
class RaisedCosineFilter {
  public:
    // The widest filter: far wider than any row or image a module holds,
    // and its weights alone take 4 MB.  A wider one is refused as one that
    // cannot be allocated (it would take gigabytes and hours).
    static constexpr int kMaxWidth = 1 << 20;
    // The weights for width n; false (the cache emptied) when they cannot
    // be allocated or n is wider than kMaxWidth.
    bool build(int n);
    std::span<const float> weights() const { return weights_; }
    int width() const { return last_full_width_; }

  private:
    int last_full_width_ = -1;
    std::vector<float> weights_;
};

// The filters of `smooth` and `smooth2d` (separate caches).
RaisedCosineFilter &smooth_filter();
RaisedCosineFilter &smooth2d_filter();

// Smooths points first..last of row src_row of module `name` into row
// dst_row with the filter of width n (wrapped: the window wraps round
// within first..last).  0 or -1 after an error line.
int maths_smooth_row(int cn, const char *name, int first, int last, int src_row, int dst_row, int n,
                     bool wrapped);
// Smooths the whole 2D module `src` into the float module `dst`.
int maths_smooth_image(int cn, const char *src, const char *dst, int n);
// Marks in the 32-bit integer module `dst` (made when missing) the pixels of
// `src` where the image crosses `level` percent of its maximum (or of its
// cumulative distribution).
int maths_contour(int cn, const char *src, const char *dst, int level, int value, bool clear,
                  bool cumulative);

struct HistogramOptions {
    int x_row = 0, y_row = 1;
    bool has_num = false;
    int num = 0;
    bool has_hist_x = false, has_hist_y = false;
    int hist_x = 0, hist_y = 0;
    bool has_min_x = false, has_max_x = false, has_min_y = false, has_max_y = false;
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
};
// Counts the pairs (row x_row[i], row y_row[i]) of module `src` into the
// 32-bit integer module `dst`.  0 or -1 after an error line.
int maths_histogram2d(int cn, const char *src, const char *dst, const HistogramOptions &o);
