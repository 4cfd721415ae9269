// A tiny code builder for machine tests: raw instruction bytes without an assembler.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "rida/bytecode/instruction.hpp"
#include "rida/bytecode/program.hpp"

namespace vmtest {

using rida::Instruction;
using rida::Opcode;

struct Code {
    std::vector<std::uint8_t> bytes;

    std::size_t here() const { return bytes.size(); }
    Code& op(Opcode o) { return put(Instruction::plain(o)); }
    Code& r(Opcode o, std::uint8_t a, std::uint8_t b = 0, std::uint8_t c = 0) { return put(Instruction::with_regs(o, a, b, c)); }
    // PUSH8 always, so offsets are easy to count (9 bytes).
    Code& push(std::int64_t v) { return put(Instruction::push(8, v)); }
    Code& pushn(std::size_t n, std::int64_t v) { return put(Instruction::push(n, v)); }
    Code& pushes(std::initializer_list<std::int64_t> vs) {
        for (auto v : vs) push(v);
        return *this;
    }
    Code& jump(Opcode o, std::uint16_t label) { return put(Instruction::jump(o, label)); }
    Code& raw(std::initializer_list<std::uint8_t> bs) {
        bytes.insert(bytes.end(), bs);
        return *this;
    }
    Code& put(const Instruction& in) {
        rida::encode_into(in, bytes);
        return *this;
    }
    rida::Program program() const { return rida::Program::from_code(bytes); }
};

}  // namespace vmtest
