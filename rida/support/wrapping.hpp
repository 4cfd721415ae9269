// Two's-complement arithmetic on signed 64-bit values without undefined behaviour: the machine,
// the models and the penalty constructions all wrap on overflow. Computed in uint64_t and
// converted back, which is modular since C++20.
#pragma once

#include <cstdint>

namespace rida {

constexpr std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrapping_neg(std::int64_t a) { return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(a)); }

// The same bits read the other way, for wrapping arithmetic written out in uint64_t: a file
// that needs them says `using namespace rida::bits;`.
namespace bits {
constexpr std::uint64_t u(std::int64_t v) { return static_cast<std::uint64_t>(v); }
constexpr std::int64_t s(std::uint64_t v) { return static_cast<std::int64_t>(v); }
}  // namespace bits

}  // namespace rida
