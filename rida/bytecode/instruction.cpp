/*
 * Converts instructions between wire bytes, Instruction values and text, with the operand layout
 * taken from the opcode's table row. decode and encode_into mirror each other: operand bytes are
 * copied as they stand and interpreted only by reg, label and imm. The factories jump and push
 * leave unused operand bytes zero, which matters because equality compares all eight.
 */
#include "rida/bytecode/instruction.hpp"

#include <algorithm>
#include <charconv>

namespace rida {

std::int64_t Instruction::imm() const {
    const std::size_t n = info().imm_bytes;
    // Starting from all ones sign-extends: FF 38 for PUSH2 gives -200. With no immediate the
    // result is 0.
    std::uint64_t v = (n > 0 && (operand[0] & 0x80)) ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | operand[i];
    return static_cast<std::int64_t>(v);
}

Instruction Instruction::jump(Opcode op, std::uint16_t index) {
    Instruction in{op, {}};
    // The rida:: prefix is needed because the member info hides the free function.
    if (rida::info(op).shape == Shape::Label16) {
        in.operand[0] = static_cast<std::uint8_t>(index >> 8);
        in.operand[1] = static_cast<std::uint8_t>(index);
    } else {
        in.operand[0] = static_cast<std::uint8_t>(index);
    }
    return in;
}

Instruction Instruction::push(std::size_t n, std::int64_t value) {
    // Relies on PUSH1 to PUSH8 being consecutive rows; n must be 1 to 8.
    Instruction in{static_cast<Opcode>(static_cast<std::size_t>(Opcode::PUSH1) + (n - 1)), {}};
    const auto u = static_cast<std::uint64_t>(value);
    // Higher bits are dropped: push(1, 200) stores C8, which imm reads back as -56.
    for (std::size_t i = 0; i < n; ++i) in.operand[i] = static_cast<std::uint8_t>(u >> (8 * (n - 1 - i)));
    return in;
}

Expected<Decoded, DecodeError> decode(const std::uint8_t* bytes, std::size_t available) {
    if (available == 0) return unexpected(DecodeError::empty_input());
    CodeStep step;
    if (step_at({bytes, available}, 0, available, step)) return Decoded{Instruction::of(step), step.length};
    // step_at failed, so the byte is unknown or its operands are cut short; the row tells which.
    const OpInfo* row = kRowOfByte[bytes[0]].info;
    if (row == nullptr) return unexpected(DecodeError::unknown_opcode(bytes[0]));
    // Register lists are read one byte at a time, so the first missing one is reported alone.
    const std::size_t rest = available - 1;
    const bool regs = row->shape == Shape::Reg2 || row->shape == Shape::Reg3;
    // PUSH4 with two operand bytes left reports 4 needed, 2 available; ENERGY with one left
    // reports 1 and 0.
    return unexpected(DecodeError::truncated_operand(bytes[0], regs ? 1 : row->operand_bytes(), regs ? 0 : rest));
}

void encode_into(const Instruction& instr, std::vector<std::uint8_t>& out) {
    const OpInfo& inf = instr.info();
    out.push_back(inf.byte);
    out.insert(out.end(), instr.operand.begin(), instr.operand.begin() + static_cast<std::ptrdiff_t>(inf.operand_bytes()));
}

std::vector<std::uint8_t> encode(const Instruction& instr) {
    std::vector<std::uint8_t> out;
    out.reserve(instr.length());
    encode_into(instr, out);
    return out;
}

namespace {
void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
void append_reg(std::string& out, std::uint8_t r) {
    out.push_back('r');
    append_int(out, r);
}
}  // namespace

void write_text(const Instruction& instr, std::string& out) {
    const OpInfo& inf = instr.info();
    out.append(inf.mnemonic);
    // The test keeps the unsigned subtraction from wrapping for a longer name.
    if (inf.mnemonic.size() < 8) out.append(8 - inf.mnemonic.size(), ' ');
    switch (inf.shape) {
        case Shape::None: break;
        case Shape::Reg: append_reg(out, instr.reg(0)); break;
        case Shape::Label8:
        case Shape::Label16:
            out.push_back('.');
            append_int(out, instr.label());
            break;
        case Shape::Imm: append_int(out, instr.imm()); break;
        case Shape::Reg2:
        case Shape::Reg3:
            for (std::size_t i = 0; i < inf.operand_count(); ++i) {
                if (i) out.append(", ");
                append_reg(out, instr.reg(i));
            }
            break;
    }
}

}  // namespace rida
