// Register values and loop frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rida/bytecode/value_kind.hpp"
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

// RegVal's alternative indices, one per ValueKind (a plain enum: the indices go to std::get).
enum RegKind : std::size_t {
    kUnset = kind_index(ValueKind::Unset),
    kInt = kind_index(ValueKind::Int),
    kVecInt = kind_index(ValueKind::VecInt),
    kVecKrmx = kind_index(ValueKind::VecKrmx),
    kModel = kind_index(ValueKind::Model),
    kSample = kind_index(ValueKind::Sample),
};
static_assert(std::variant_size_v<RegVal> == kValueKindCount, "one alternative per value kind");
static_assert(std::is_same_v<std::variant_alternative_t<kUnset, RegVal>, Unset> &&
                  std::is_same_v<std::variant_alternative_t<kInt, RegVal>, std::int64_t> &&
                  std::is_same_v<std::variant_alternative_t<kVecInt, RegVal>, VecInt> &&
                  std::is_same_v<std::variant_alternative_t<kVecKrmx, RegVal>, VecKrmx> &&
                  std::is_same_v<std::variant_alternative_t<kModel, RegVal>, KrmxModel> &&
                  std::is_same_v<std::variant_alternative_t<kSample, RegVal>, KrmxSample>,
              "RegVal's alternatives are in ValueKind order");

inline constexpr const std::array<std::string_view, kValueKindCount>& kTypeNames = kValueKindNames;

// The type name used in messages ("unset", "int", "vec<int>", "vec<krmx>", "model", "sample").
inline std::string_view type_name(const RegVal& v) { return kTypeNames[v.index()]; }

// Expectation texts of RegisterType beyond the six type names.
inline constexpr std::string_view kExpectVec = "vec";
inline constexpr std::string_view kExpectModelOrSample = "model|sample";

// A calldata or output slot. Integers and unset slots are held inline and any other value in a
// box of its own: a RegVal is as large as a model (a few hundred bytes), and calldata of
// millions of integers or output slots by the million would otherwise cost that per entry.
class Slot {
public:
    Slot() = default;
    explicit Slot(RegVal&& v) { set(std::move(v)); }
    Slot(const Slot& o) : v_(o.v_.index() == 2 ? Held(std::make_unique<RegVal>(*std::get<2>(o.v_))) : Held(o.inline_copy())) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(const Slot& o) {
        if (this != &o) *this = Slot(o);  // may throw; *this untouched
        return *this;
    }
    Slot& operator=(Slot&&) noexcept = default;

    // The RegKind of the value.
    std::size_t index() const {
        if (const auto* b = std::get_if<2>(&v_)) return (*b)->index();
        return v_.index() == 1 ? kInt : kUnset;
    }
    // The boxed value; null for an integer or an unset slot.
    const RegVal* boxed() const {
        const auto* b = std::get_if<2>(&v_);
        return b != nullptr ? b->get() : nullptr;
    }
    // A copy of the value.
    RegVal value() const {
        if (const RegVal* b = boxed()) return *b;
        if (const auto* i = std::get_if<1>(&v_)) return RegVal(std::in_place_index<kInt>, *i);
        return RegVal{};
    }
    void set(RegVal&& v) {
        if (v.index() == kUnset) {
            v_.emplace<0>();
        } else if (const auto* i = std::get_if<kInt>(&v)) {
            v_.emplace<1>(*i);
        } else {
            v_.emplace<2>(std::make_unique<RegVal>(std::move(v)));
        }
    }

    friend bool operator==(const Slot& a, const Slot& b) { return a.value() == b.value(); }

private:
    using Held = std::variant<Unset, std::int64_t, std::unique_ptr<RegVal>>;
    Held inline_copy() const {
        if (const auto* i = std::get_if<1>(&v_)) return Held(std::in_place_index<1>, *i);
        return Held{};
    }
    Held v_;
};
static_assert(sizeof(Slot) <= 16, "a slot is an integer or a pointer, and a tag");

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

// Position of the current element of an iteration frame in its source vector (start is never
// negative), capped at the largest signed value.
inline std::int64_t iter_position(std::int64_t start, std::uint64_t index) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto s = static_cast<std::uint64_t>(start);
    const std::uint64_t sum = s + index;
    return sum < s || sum > kMax ? static_cast<std::int64_t>(kMax) : static_cast<std::int64_t>(sum);
}

struct LoopFrame {
    std::variant<RangeFrame, IntIterFrame, ModelIterFrame> loop;
    std::size_t body_pos = 0;  // byte offset of the instruction after RANGE / ITER

    // Where body_pos sits in the run's pre-decoded code; only trusted while chain_tag matches the
    // decoded code in use (frames outlive runs, and a later run may run other code).
    std::uint64_t chain_tag = 0;
    std::size_t body_index = 0;
};

}  // namespace rida::vm
