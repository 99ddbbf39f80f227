// The reassembly of a card's scope transfer: the checks of the status
// block's frames and of the frames a pass asks for.

#include "klv3/scope/kelvane3_scope_frames.h"

using klv3::set_error;

namespace klv3::scope {

// Stream 6 of a status block must describe frames that tile the transfer.
bool transfer_ok(const char *fn, const DMAStream &s) {
    const std::int64_t frames = s.num_frames, block = s.max_block_bytes, total = s.transfer_size;
    // With 3 frames of 100 bytes the total must lie in 201 to 300: less would leave the last frame
    // empty, more would not fit. Zero frames pass whatever the total.
    if (frames < 0 ||
        (frames > 0 && (block == 0 || frames * block < total || (frames - 1) * block >= total))) {
        set_error("%s: the card's status block describes %lld frames of %lld bytes for a transfer "
                  "of %lld bytes",
                  fn, static_cast<long long>(frames), static_cast<long long>(block),
                  static_cast<long long>(total));
        return false;
    }
    return true;
}

// The frames `first_frame`, `num_frames` (0, 0: the whole transfer) of the
// transfer `s6`; false with the text when they lie outside it.
bool pass_range(const char *fn, const DMAStream &s6, int first_frame, int num_frames,
                PassRange &r) {
    const std::int64_t block = s6.max_block_bytes, total = s6.transfer_size;
    const std::int64_t all_frames = s6.num_frames;
    const bool whole = first_frame == 0 && num_frames == 0;
    // The sum is taken in 64 bits so that two large ints cannot wrap and slip under the frame
    // count. A count of 0 is accepted only together with first frame 0.
    if (!whole && (first_frame < 0 || num_frames <= 0 ||
                   std::int64_t{first_frame} + num_frames > all_frames)) {
        set_error("%s: frames %d .. %d lie outside the transfer's %lld frames", fn, first_frame,
                  first_frame + num_frames - 1, static_cast<long long>(all_frames));
        return false;
    }
    const std::int64_t start = whole ? 0 : first_frame * block;
    r.whole = whole;
    r.base_frame = whole ? 0 : first_frame;
    r.nframes = whole ? all_frames : num_frames;
    // The last frame may be short, so a range reaching it ends at the total. With 3 frames of 100
    // bytes and a total of 250, frames 1 and 2 cover bytes 100 to 250, 150 in all.
    r.end = whole || first_frame + num_frames == all_frames ? total
                                                            : (first_frame + num_frames) * block;
    r.byte_count = r.end - start;
    r.runs.clear();
    r.frames.clear();
    if (!whole) r.runs.push_back({first_frame, num_frames});
    return true;
}

bool pass_runs(const char *fn, const DMAStream &s6, const std::vector<FrameRun> &runs,
               PassRange &r) {
    // A single run is contiguous, so it needs no frame table: frame_of() then just adds
    // base_frame.
    if (runs.size() == 1)
        return pass_range(fn, s6, static_cast<int>(runs[0].first),
                          static_cast<int>(runs[0].count), r);
    const std::int64_t block = s6.max_block_bytes, total = s6.transfer_size;
    r.whole = false;
    r.nframes = 0;
    r.byte_count = 0;
    r.runs = runs;
    r.frames.clear();
    std::int64_t after = 0; // the frame after the previous run
    for (const FrameRun &run : runs) {
        // Since `after` starts at 0, this also refuses a negative first frame. Runs may touch but
        // must not go back. On failure r is left partly filled.
        if (run.first < after || run.count <= 0 || run.first + run.count > s6.num_frames) {
            set_error("%s: frames %lld .. %lld lie outside the transfer's %lld frames or overlap "
                      "the run before",
                      fn, static_cast<long long>(run.first),
                      static_cast<long long>(run.first + run.count - 1),
                      static_cast<long long>(s6.num_frames));
            return false;
        }
        for (std::int64_t f = run.first; f < run.first + run.count; ++f) r.frames.push_back(f);
        after = run.first + run.count;
        // Only the transfer's last frame can be cut by the minimum: with a total of 250, runs
        // {0,1} and {2,1} of 100-byte frames add 100 and 50.
        r.byte_count += std::min(total, after * block) - run.first * block;
    }
    r.nframes = static_cast<std::int64_t>(r.frames.size());
    r.base_frame = r.nframes > 0 ? r.frames.front() : 0;
    // Gaps between runs lie below this end, so the assembly also checks the received bits before
    // it writes directly.
    r.end = std::min(total, after * block);
    return true;
}

// The runs come out increasing and separated by received frames, as pass_runs() requires. With
// frames 0 and 3 of 5 received, the result is {1,2} and {4,1}.
std::vector<FrameRun> missing_runs(const std::uint32_t *flags, std::int64_t nframes) {
    std::vector<FrameRun> runs;
    for (std::int64_t f = 0; f < nframes; ++f) {
        if (bit(flags, f)) continue;
        std::int64_t last = f;
        while (last + 1 < nframes && !bit(flags, last + 1)) ++last;
        runs.push_back({f, last - f + 1});
        f = last;
    }
    return runs;
}

} // namespace klv3::scope
