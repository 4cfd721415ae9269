// The machine's integer arithmetic: wrapping (rida/support/wrapping.hpp) and flooring, without
// undefined behaviour.
#pragma once

#include <bit>
#include <cstdint>

#include "rida/support/wrapping.hpp"

namespace rida::vm::arith {

inline std::int64_t add(std::int64_t a, std::int64_t b) { return wrapping_add(a, b); }
inline std::int64_t sub(std::int64_t a, std::int64_t b) { return wrapping_sub(a, b); }
inline std::int64_t mul(std::int64_t a, std::int64_t b) { return wrapping_mul(a, b); }
inline std::int64_t neg(std::int64_t a) { return wrapping_neg(a); }

// Quotient rounded toward negative infinity; b != 0. INT64_MIN / -1 wraps to INT64_MIN.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    if (b == -1) return neg(a);
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
// a - b * floor(a / b): 0 or the sign of b; b != 0.
inline std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    if (b == -1) return 0;
    std::int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}
// Shift amount n must be 0..63.
inline std::int64_t shl(std::int64_t a, std::int64_t n) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << n);
}
inline std::int64_t shr(std::int64_t a, std::int64_t n) { return a >> n; }  // arithmetic

inline std::int64_t bitlen(std::int64_t a) {
    return a <= 0 ? 0 : 64 - std::countl_zero(static_cast<std::uint64_t>(a));
}

}  // namespace rida::vm::arith
