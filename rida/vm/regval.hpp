// Register values and loop frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "rida/vm/model_types.hpp"

namespace rida::vm {

using VecInt = std::vector<std::int64_t>;
using VecKrmx = std::vector<KrmxModel>;
struct Unset {
    friend bool operator==(Unset, Unset) = default;
};

// The value of a register, calldata slot or output slot. The alternatives are in the order of
// RegKind; copying a RegVal copies everything it holds (vectors, models, samples).
using RegVal = std::variant<Unset, std::int64_t, VecInt, VecKrmx, KrmxModel, KrmxSample>;

enum RegKind : std::size_t { kUnset = 0, kInt, kVecInt, kVecKrmx, kModel, kSample };

inline constexpr std::array<std::string_view, 6> kTypeNames = {"unset", "int", "vec<int>", "vec<krmx>", "model", "sample"};

// The type name used in messages ("unset", "int", "vec<int>", "vec<krmx>", "model", "sample").
inline std::string_view type_name(const RegVal& v) { return kTypeNames[v.index()]; }

// Expectation texts of RegisterType beyond the six type names.
inline constexpr std::string_view kExpectVec = "vec";
inline constexpr std::string_view kExpectModelOrSample = "model|sample";

// Loop frames. Iterations own a copy of the iterated slice, so changing the register does not
// disturb a running loop.
struct RangeFrame {
    std::int64_t current = 0;
    std::int64_t end = 0;  // exclusive
};
struct IntIterFrame {
    VecInt items;
    std::int64_t start = 0;   // index of items[0] in the source vector, never negative
    std::uint64_t index = 0;  // iteration index
};
struct ModelIterFrame {
    VecKrmx items;
    std::int64_t start = 0;
    std::uint64_t index = 0;
};

struct LoopFrame {
    std::variant<RangeFrame, IntIterFrame, ModelIterFrame> loop;
    std::size_t body_pos = 0;  // byte offset of the instruction after RANGE / ITER

    // Where body_pos sits in the run's pre-decoded code; only trusted while chain_tag matches the
    // decoded code in use (frames outlive runs, and a later run may run other code).
    std::uint64_t chain_tag = 0;
    std::size_t body_index = 0;
};

}  // namespace rida::vm
