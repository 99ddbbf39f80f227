#pragma once
// Least squares through MINPACK's lmdif1_ (Levenberg-Marquardt with a
// forward-difference Jacobian).  MINPACK's callback carries no user
// pointer, so the residual function of a call is reached through a
// thread-local pointer set for the duration of that call: solves on
// several threads at once share nothing.

#include <span>
#include <type_traits>
#include <utility>

namespace ko::maths {

// The residual function of one call: fills fvec[0 .. m) for x[0 .. n).
struct LmdifFunction {
    void (*fn)(void *context, int m, int n, const double *x, double *fvec) = nullptr;
    void *context = nullptr;
};

// Minimises the sum of squares of the m residuals over the n = x.size()
// parameters, starting from x; on return x holds the solution and fvec
// (at least m values) the residuals there.  `tol` is MINPACK's relative
// tolerance.  Returns MINPACK's info (0 for improper input, which is also
// what this gives, without calling MINPACK, for m < n, n < 1, tol < 0 or
// fvec shorter than m).  Its work areas are sized for each call.
int lmdif1_call(const LmdifFunction &f, int m, std::span<double> x, std::span<double> fvec,
                double tol);

// The same for any callable f(m, n, const double *x, double *fvec).
template <class F>
int lmdif1(F &&f, int m, std::span<double> x, std::span<double> fvec, double tol) {
    using Fn = std::remove_reference_t<F>;
    LmdifFunction call{[](void *c, int mm, int nn, const double *xx, double *ff) {
                           (*static_cast<Fn *>(c))(mm, nn, xx, ff);
                       },
                       const_cast<void *>(static_cast<const void *>(&f))};
    return lmdif1_call(call, m, x, fvec, tol);
}

// MINPACK's machine precision (dpmpar_(1)).
double machine_precision();

} // namespace ko::maths
