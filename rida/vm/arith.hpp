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
__extension__ using int128 = __int128;

// Division by a divisor d >= 2 known ahead (a PUSH before DIV or MOD) as a multiplication by a
// magic number and a shift (Hacker's Delight, 10-1): a hardware division takes tens of cycles.
struct Divisor {
    std::int64_t magic = 0;
    std::uint8_t shift = 0;
};
inline Divisor divisor(std::int64_t d) {
    const std::uint64_t two63 = std::uint64_t{1} << 63;
    const auto ad = static_cast<std::uint64_t>(d);
    const std::uint64_t anc = two63 - 1 - two63 % ad;
    std::uint64_t q1 = two63 / anc, r1 = two63 - q1 * anc;
    std::uint64_t q2 = two63 / ad, r2 = two63 - q2 * ad;
    unsigned p = 63;
    std::uint64_t delta;
    do {
        ++p;
        q1 *= 2;
        r1 *= 2;
        if (r1 >= anc) {
            ++q1;
            r1 -= anc;
        }
        q2 *= 2;
        r2 *= 2;
        if (r2 >= ad) {
            ++q2;
            r2 -= ad;
        }
        delta = ad - r2;
    } while (q1 < delta || (q1 == delta && r1 == 0));
    return Divisor{static_cast<std::int64_t>(q2 + 1), static_cast<std::uint8_t>(p - 64)};
}
// a / d rounded toward zero, for the d that `v` was made from.
inline std::int64_t trunc_div(std::int64_t a, Divisor v) {
    auto q = static_cast<std::int64_t>((static_cast<int128>(v.magic) * a) >> 64);
    if (v.magic < 0) q = add(q, a);
    q >>= v.shift;
    return q + static_cast<std::int64_t>(static_cast<std::uint64_t>(q) >> 63);
}
// floor_div and floor_mod by d >= 2 through its Divisor.
inline std::int64_t floor_div(std::int64_t a, std::int64_t d, Divisor v) {
    const std::int64_t q = trunc_div(a, v);
    return a - q * d < 0 ? q - 1 : q;
}
inline std::int64_t floor_mod(std::int64_t a, std::int64_t d, Divisor v) {
    const std::int64_t r = a - trunc_div(a, v) * d;
    return r < 0 ? r + d : r;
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
