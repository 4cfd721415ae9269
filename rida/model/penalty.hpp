// The equality penalty: the one construction behind EQUALITY, ATLEAST, ATLEASTW and the one-hot
// rows and columns.
#pragma once

#include <cstdint>
#include <span>

#include "rida/model/model.hpp"

namespace rida {

// Adds P * (c0*x[i0] + ... + c(n-1)*x[i(n-1)] - T)^2 to `model`, expanded under x*x = x and
// without its constant P*T^2: first the linear amount c_k*P*(c_k - 2T) at each i_k in order,
// then the quadratic amount c_k2*(2P*c_k1) at each pair (i_k1, i_k2), k1 < k2, in order. Every
// product and sum wraps. An index listed twice gets both linear amounts and a diagonal pair.
// `indices` and `coeffs` have the same length (the caller checked it).
//
// The terms are added deferred (KrmxModel::add_quad_deferred): settle the model before reading
// it. The term maps may throw std::bad_alloc part-way; the terms added before stay.
void add_equality_penalty(KrmxModel& model, std::span<const std::uint64_t> indices,
                          std::span<const std::int64_t> coeffs, std::int64_t target, std::int64_t weight);

// Quadratic updates the penalty makes over n indices, n(n-1)/2, saturating at the largest
// unsigned 64-bit value.
std::uint64_t pair_count(std::uint64_t n);

}  // namespace rida
