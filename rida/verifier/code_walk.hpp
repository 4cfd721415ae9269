// A lean step over the instruction chain for the verifier's repeated walks: the opcode row and
// the operand bytes in place, without building an Instruction. Same rules as decode(): an
// unknown byte or operands running past `end` stop the walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rida/bytecode/opcodes.hpp"

namespace rida {

struct CodeStep {
    const OpInfo* info = nullptr;
    const std::uint8_t* at = nullptr;  // the opcode byte
    std::size_t length = 0;

    Opcode op() const { return info->op; }
    std::uint8_t reg(std::size_t i) const { return at[1 + i]; }
    std::uint16_t label() const {
        return info->shape == Shape::Label16 ? static_cast<std::uint16_t>(at[1] << 8 | at[2]) : at[1];
    }
};

namespace detail {
constexpr std::array<const OpInfo*, 256> make_row_map() {
    std::array<const OpInfo*, 256> rows{};
    for (const OpInfo& inf : kOpTable) rows[inf.byte] = &inf;
    return rows;
}
inline constexpr std::array<const OpInfo*, 256> kRowOfByte = make_row_map();
}  // namespace detail

// The instruction at `p`, if it decodes within [p, end).
inline bool step_at(std::span<const std::uint8_t> code, std::size_t p, std::size_t end, CodeStep& out) {
    const OpInfo* inf = detail::kRowOfByte[code[p]];
    if (inf == nullptr) return false;
    const std::size_t len = inf->length();
    if (len > end - p) return false;
    out.info = inf;
    out.at = code.data() + p;
    out.length = len;
    return true;
}

}  // namespace rida
