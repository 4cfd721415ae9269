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

#include <gtest/gtest.h>

#include <string>

#include "rida/vm/run.hpp"

namespace vmtest {

// Runs a program on `m`; "" on success, else the error's debug form. Checks that the memory
// figure the machine keeps agrees with a recount.
inline std::string run_program(rida::vm::Machine& m, const rida::Program& p) {
    rida::vm::Status s = rida::vm::run(m, p);
    EXPECT_EQ(m.memory_used, m.recount_memory());
    return s ? std::string() : s.error().debug();
}
inline std::string run_on(rida::vm::Machine& m, const Code& code) { return run_program(m, code.program()); }

inline std::vector<std::int64_t> stack_of(const rida::vm::Machine& m) {
    auto v = m.stack_view();
    return {v.begin(), v.end()};
}

}  // namespace vmtest
