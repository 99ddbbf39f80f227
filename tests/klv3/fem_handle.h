#pragma once
// A card transport handle of the hardware library owned by a test: closed
// when it goes.

#include "klv3/transport/kelvane3_fem.h"

#include <memory>

namespace ko_test {

struct FemHandleCloser {
    void operator()(FemHandle *h) const { kelvane3FemClose(h); }
};
using FemHandlePtr = std::unique_ptr<FemHandle, FemHandleCloser>;

} // namespace ko_test
