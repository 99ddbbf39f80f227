// The one gateway to MINPACK's lmdif1_.
#include "maths/lmdif.h"

#include <minpack.h>

#include <vector>

namespace ko::maths {
namespace {

thread_local const LmdifFunction *current = nullptr;

void trampoline(int *m, int *n, double *x, double *fvec, int * /*iflag*/) {
    current->fn(current->context, *m, *n, x, fvec);
}

} // namespace

int lmdif1_call(const LmdifFunction &f, int m, std::span<double> x, std::span<double> fvec,
                double tol) {
    const int n = static_cast<int>(x.size());
    if (n < 1 || m < n || !(tol >= 0.0) || fvec.size() < static_cast<std::size_t>(m) || !f.fn)
        return 0;
    // Work areas of (m + 5) n + m doubles and n ints.
    int lwa = (m + 5) * n + m;
    std::vector<double> wa(static_cast<std::size_t>(lwa));
    std::vector<int> iwa(static_cast<std::size_t>(n));
    const LmdifFunction *outer = current; // a residual function may itself solve
    current = &f;
    int info = 0;
    int mm = m, nn = n;
    lmdif1_(trampoline, &mm, &nn, x.data(), fvec.data(), &tol, &info, iwa.data(), wa.data(), &lwa);
    current = outer;
    return info;
}

double machine_precision() {
    int i = 1;
    return dpmpar_(&i);
}

} // namespace ko::maths
