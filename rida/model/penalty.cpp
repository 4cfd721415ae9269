#include "rida/model/penalty.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace rida {

namespace {

// Two's-complement products and sums without undefined behaviour.
std::uint64_t u(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::int64_t s(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

void add_equality_penalty(KrmxModel& model, std::span<const std::uint64_t> indices,
                          std::span<const std::int64_t> coeffs, std::int64_t target, std::int64_t weight) {
    const std::size_t n = indices.size();
    const std::uint64_t two_t = 2 * u(target);
    const std::uint64_t two_p = 2 * u(weight);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t c = u(coeffs[k]);
        model.add_linear_deferred(indices[k], s(c * u(weight) * (c - two_t)));
    }
    if (n < 2) return;
    if (std::is_sorted(indices.begin(), indices.end(), std::less_equal<>())) {
        // Strictly ascending indices (one-hot lines, most lists) make the pairs come in key
        // order, which the term map records in runs.
        // The pair (k1, k2) comes next; a = 2P * c_k1. Held by value: the term map keeps the
        // generator's state in registers.
        model.quadratic.add_deferred_ascending(
            pair_count(n),
            [indices, coeffs, n, two_p, k1 = std::size_t{0}, k2 = std::size_t{1},
             a = two_p * u(coeffs[0])](QuadKey& key, std::int64_t& delta) mutable {
                key = {indices[k1], indices[k2]};
                delta = s(u(coeffs[k2]) * a);
                if (++k2 == n) {
                    ++k1;
                    k2 = k1 + 1;
                    a = two_p * u(coeffs[k1]);
                }
            },
            indices[n - 1]);
        return;
    }
    for (std::size_t k1 = 0; k1 < n; ++k1) {
        const std::uint64_t a = two_p * u(coeffs[k1]);
        const std::uint64_t i = indices[k1];
        for (std::size_t k2 = k1 + 1; k2 < n; ++k2) model.add_quad_deferred(i, indices[k2], s(u(coeffs[k2]) * a));
    }
}

std::uint64_t pair_count(std::uint64_t n) {
    if (n < 2) return 0;
    std::uint64_t a = n;
    std::uint64_t b = n - 1;
    if (a % 2 == 0) {
        a /= 2;
    } else {
        b /= 2;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return a > kMax / b ? kMax : a * b;
}

}  // namespace rida
