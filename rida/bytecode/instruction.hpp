// One decoded instruction, and the codec: decode, encode and the one-line text form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rida/bytecode/code_step.hpp"
#include "rida/bytecode/opcodes.hpp"
#include "rida/support/catalogue.hpp"
#include "rida/support/expected.hpp"

namespace rida {

// An opcode plus its operand bytes exactly as on the wire (registers, a big-endian target
// index, or PUSHn's n immediate bytes). Fixed size and trivially copyable: decoding allocates
// nothing.
struct Instruction {
    Opcode op = Opcode::NOP;
    std::array<std::uint8_t, 8> operand{};

    const OpInfo& info() const { return rida::info(op); }
    std::size_t length() const { return info().length(); }
    std::uint8_t reg(std::size_t i = 0) const { return operand[i]; }
    // Target index of a jump (8- or 16-bit form).
    std::uint16_t label() const { return decode_label(info().shape, operand.data()); }
    // PUSHn: the immediate bytes read big-endian and sign-extended.
    std::int64_t imm() const;

    static Instruction plain(Opcode op) { return Instruction{op, {}}; }
    static Instruction with_regs(Opcode op, std::uint8_t a, std::uint8_t b = 0, std::uint8_t c = 0) {
        return Instruction{op, {a, b, c}};
    }
    // JUMP1/JUMPI1 take the low byte; JUMP2/JUMPI2 the full 16 bits.
    static Instruction jump(Opcode op, std::uint16_t index);
    // PUSHn (n = 1..8) with the low n bytes of value, most significant first.
    static Instruction push(std::size_t n, std::int64_t value);
    // The instruction a decoding step found, its operand bytes copied.
    static Instruction of(const CodeStep& step) {
        Instruction in{step.op(), {}};
        for (std::size_t i = 1; i < step.length; ++i) in.operand[i - 1] = step.at[i];
        return in;
    }

    friend bool operator==(const Instruction&, const Instruction&) = default;
};

// Every field a decode error may carry: the byte that is no opcode, or the opcode cut short with
// the operand bytes it needs and the ones available.
#define RIDA_DECODE_ERROR_FIELDS(F) \
    F(byte, std::uint8_t)           \
    F(opcode, std::uint8_t)         \
    F(needed, std::size_t)          \
    F(available, std::size_t)

#define RIDA_DECODE_ERRORS(X)                                                 \
    X(EmptyInput, empty_input)                                                \
    X(UnknownOpcode, unknown_opcode, byte)                                    \
    X(TruncatedOperand, truncated_operand, opcode, needed, available)

struct DecodeError {
    RIDA_CATALOGUE(DecodeError, RIDA_DECODE_ERRORS, RIDA_DECODE_ERROR_FIELDS)

    std::string debug() const { return debug_form(*this); }
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

struct Decoded {
    Instruction instr;
    std::size_t length;
};

// Decodes one instruction from `bytes`, reading at most `available` bytes.
Expected<Decoded, DecodeError> decode(const std::uint8_t* bytes, std::size_t available);

// Appends the instruction's encoding.
void encode_into(const Instruction& instr, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode(const Instruction& instr);

// Appends the one-line text form ("PUSH1   -1", "EQUALITYr1, r2, r3"); no line end.
void write_text(const Instruction& instr, std::string& out);

}  // namespace rida
