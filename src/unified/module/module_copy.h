#pragma once
// The `copy` command of the module set: copies a box of frames, rows and
// columns of one headed module into another (made when it does not exist),
// optionally transposed, scaled or added to what the destination holds.

#include <optional>
#include <string>

namespace ko::module {

// One axis of a copy as it was asked for; every value is optional.
struct CopyAxis {
    std::optional<int> src; // source start (default 0)
    std::optional<int> num; // count (default the source's size, 1 when src is given)
    std::optional<int> dst; // destination start (default the source start)
    std::optional<int> max; // the new module's extent (default what the box needs)
};

// One copy: what the command line asks for.
struct CopyRequest {
    std::string src_name, dst_name;
    CopyAxis x, y, t;
    bool transpose = false;
    int level = 1; // messages: 0 quiet, 1 normal, 2 verbose
    std::optional<double> scale;
    bool add = false;
};

// Plans the copy (links, checks the box against both modules and decides
// whether the destination is made) and then copies.  0, or -1 after one
// error line to session `cn`; no module is written before every check has
// passed.  A copy within one module works from a snapshot of the source
// box, so overlapping boxes copy as if the source were read first.
int copy_module(int cn, const CopyRequest &request);

} // namespace ko::module
