// The kinds of value a register, calldata slot or output slot holds. The machine's register
// variant and the verifier's kind states both follow this order, so one list names them all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rida {

enum class ValueKind : std::uint8_t { Unset, Int, VecInt, VecKrmx, Model, Sample };

inline constexpr std::size_t kValueKindCount = 6;

// The type name used in messages, by kind.
inline constexpr std::array<std::string_view, kValueKindCount> kValueKindNames = {"unset",     "int",   "vec<int>",
                                                                                  "vec<krmx>", "model", "sample"};

constexpr std::size_t kind_index(ValueKind k) { return static_cast<std::size_t>(k); }

static_assert(kind_index(ValueKind::Sample) + 1 == kValueKindCount, "kValueKindCount counts every kind");

}  // namespace rida
