// How many values each instruction takes from the stack and how many it puts back, read from the
// stack pictures of the instruction table ("a b → c": two taken, one pushed). The net of the two
// is the table's stack-effect column, which is checked here for every row, so the pictures and
// the effects cannot drift apart. The strict verifier and the run notes use these counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rida/bytecode/opcodes.hpp"
#include "rida/bytecode/opdocs.hpp"

namespace rida {

struct StackNeed {
    std::uint8_t pops = 0;    // values the instruction takes (each pop may underflow)
    std::uint8_t pushes = 0;  // values it pushes afterwards (each push may overflow)
    bool resets = false;      // SCLR: empties the stack
};

namespace detail {

constexpr std::size_t count_words(std::string_view s) {
    std::size_t n = 0;
    bool in_word = false;
    for (char c : s) {
        if (c == ' ') {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++n;
        }
    }
    return n;
}

constexpr StackNeed need_of(const OpInfo& info, std::string_view picture) {
    if (info.stack_effect == kResetsStack) return {0, 0, true};
    constexpr std::string_view kArrow = "→";
    const std::size_t arrow = picture.find(kArrow);
    if (arrow == std::string_view::npos) return {0, 0, false};
    return {static_cast<std::uint8_t>(count_words(picture.substr(0, arrow))),
            static_cast<std::uint8_t>(count_words(picture.substr(arrow + kArrow.size()))), false};
}

constexpr std::array<StackNeed, kOpcodeCount> make_needs() {
    std::array<StackNeed, kOpcodeCount> out{};
    for (std::size_t i = 0; i < kOpcodeCount; ++i) out[i] = need_of(kOpTable[i], kOpDocs[i].stack);
    return out;
}

constexpr bool needs_match_effects(const std::array<StackNeed, kOpcodeCount>& needs) {
    for (std::size_t i = 0; i < kOpcodeCount; ++i) {
        if (needs[i].resets) continue;
        if (static_cast<int>(needs[i].pushes) - static_cast<int>(needs[i].pops) != kOpTable[i].stack_effect) return false;
    }
    return true;
}

}  // namespace detail

inline constexpr std::array<StackNeed, kOpcodeCount> kStackNeeds = detail::make_needs();
static_assert(detail::needs_match_effects(kStackNeeds), "a stack picture disagrees with its row's stack effect");

constexpr const StackNeed& stack_need(Opcode op) { return kStackNeeds[static_cast<std::size_t>(op)]; }

}  // namespace rida
