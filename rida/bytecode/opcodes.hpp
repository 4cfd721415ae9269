// The instruction set: one row per opcode, in opcode order.
//
// Every fact about an opcode lives in RIDA_OPCODES below and nowhere else: the wire byte,
// the operand shape, the stack effect the verifier assumes, the register kinds the verifier
// expects for each operand and the kind an instruction writes, and the operand field names the
// assembler uses in its messages. Decoding, encoding, mnemonic lookup, text forms, the assembler's
// table and the verifier's effect tables are all derived from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rida {

enum class Shape : std::uint8_t {
    None,     // no operand
    Reg,      // one register byte
    Label8,   // 8-bit target index
    Label16,  // 16-bit target index, big-endian
    Imm,      // PUSHn: n immediate bytes, big-endian two's complement
    Reg2,     // two register bytes
    Reg3,     // three register bytes
};

// What the verifier expects a register operand to hold when the instruction reads it.
enum class RegRead : std::uint8_t { None, Vec, Int, Written, VecInt, Model, ModelOrSample, Sample };

// The kind of value an instruction leaves in its (first) register operand, for the verifier.
enum class RegWrite : std::uint8_t { None, Unset, Int, VecInt, VecKrmx, Model, Sample, Untyped };

// Stack effect marker for SCLR, which empties the stack instead of moving its depth.
inline constexpr std::int8_t kResetsStack = -128;

// X(NAME, byte, shape, imm bytes, stack effect, read1, read2, read3, write, field1, field2, field3)
#define RIDA_OPCODES(X)                                                                    \
    X(TARGET, 0x00, None, 0, 0, None, None, None, None, "", "", "")                        \
    X(JUMP1, 0x01, Label8, 0, 0, None, None, None, None, "label", "", "")                  \
    X(JUMPI1, 0x02, Label8, 0, -1, None, None, None, None, "label", "", "")                \
    X(JUMP2, 0x03, Label16, 0, 0, None, None, None, None, "label", "", "")                 \
    X(JUMPI2, 0x04, Label16, 0, -1, None, None, None, None, "label", "", "")               \
    X(LIDX, 0x05, Reg, 0, 0, None, None, None, Int, "reg", "", "")                         \
    X(LVAL, 0x06, Reg, 0, 0, None, None, None, Untyped, "reg", "", "")                     \
    X(NEXT, 0x07, None, 0, 0, None, None, None, None, "", "", "")                          \
    X(RANGE, 0x08, None, 0, -2, None, None, None, None, "", "", "")                        \
    X(ITER, 0x09, Reg, 0, -2, Vec, None, None, None, "reg", "", "")                        \
    X(LOAD, 0x0A, Reg, 0, 1, Int, None, None, None, "reg", "", "")                         \
    X(STOW, 0x0B, Reg, 0, -1, None, None, None, Int, "reg", "", "")                        \
    X(DROP, 0x0C, Reg, 0, 0, None, None, None, Unset, "reg", "", "")                       \
    X(INPUT, 0x0E, Reg, 0, -1, None, None, None, Untyped, "reg", "", "")                   \
    X(OUTPUT, 0x0F, Reg, 0, -1, Written, None, None, None, "reg", "", "")                  \
    X(POP, 0x10, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(PUSH1, 0x11, Imm, 1, 1, None, None, None, None, "imm", "", "")                       \
    X(PUSH2, 0x12, Imm, 2, 1, None, None, None, None, "imm", "", "")                       \
    X(PUSH3, 0x13, Imm, 3, 1, None, None, None, None, "imm", "", "")                       \
    X(PUSH4, 0x14, Imm, 4, 1, None, None, None, None, "imm", "", "")                       \
    X(PUSH5, 0x15, Imm, 5, 1, None, None, None, None, "imm", "", "")                       \
    X(PUSH6, 0x16, Imm, 6, 1, None, None, None, None, "imm", "", "")                       \
    X(PUSH7, 0x17, Imm, 7, 1, None, None, None, None, "imm", "", "")                       \
    X(PUSH8, 0x18, Imm, 8, 1, None, None, None, None, "imm", "", "")                       \
    X(SCLR, 0x1A, None, 0, kResetsStack, None, None, None, None, "", "", "")               \
    X(SWAP, 0x1B, None, 0, 0, None, None, None, None, "", "", "")                          \
    X(COPY, 0x1C, None, 0, 1, None, None, None, None, "", "", "")                          \
    X(ADD, 0x20, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(SUB, 0x21, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(MUL, 0x22, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(DIV, 0x23, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(MOD, 0x24, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(SQR, 0x25, None, 0, 0, None, None, None, None, "", "", "")                           \
    X(ABS, 0x26, None, 0, 0, None, None, None, None, "", "", "")                           \
    X(NEG, 0x27, None, 0, 0, None, None, None, None, "", "", "")                           \
    X(MIN, 0x28, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(MAX, 0x29, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(INC, 0x2A, None, 0, 0, None, None, None, None, "", "", "")                           \
    X(DEC, 0x2B, None, 0, 0, None, None, None, None, "", "", "")                           \
    X(BITLEN, 0x2C, None, 0, 0, None, None, None, None, "", "", "")                        \
    X(EQ, 0x30, None, 0, -1, None, None, None, None, "", "", "")                           \
    X(LT, 0x31, None, 0, -1, None, None, None, None, "", "", "")                           \
    X(GT, 0x32, None, 0, -1, None, None, None, None, "", "", "")                           \
    X(LTE, 0x33, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(GTE, 0x34, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(NOT, 0x36, None, 0, 0, None, None, None, None, "", "", "")                           \
    X(AND, 0x37, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(OR, 0x38, None, 0, -1, None, None, None, None, "", "", "")                           \
    X(XOR, 0x39, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(BAND, 0x3A, None, 0, -1, None, None, None, None, "", "", "")                         \
    X(BOR, 0x3B, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(BXOR, 0x3C, None, 0, -1, None, None, None, None, "", "", "")                         \
    X(BNOT, 0x3D, None, 0, 0, None, None, None, None, "", "", "")                          \
    X(SHL, 0x3E, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(SHR, 0x3F, None, 0, -1, None, None, None, None, "", "", "")                          \
    X(BQMX, 0x40, Reg, 0, -1, None, None, None, Model, "reg", "", "")                      \
    X(SQMX, 0x41, Reg, 0, -1, None, None, None, Model, "reg", "", "")                      \
    X(KRMX, 0x42, Reg, 0, -2, None, None, None, Model, "reg", "", "")                      \
    X(BSMX, 0x43, Reg, 0, -1, None, None, None, Sample, "reg", "", "")                     \
    X(SSMX, 0x44, Reg, 0, -1, None, None, None, Sample, "reg", "", "")                     \
    X(XSMX, 0x45, Reg, 0, -2, None, None, None, Sample, "reg", "", "")                     \
    X(VEC, 0x4A, Reg, 0, 0, None, None, None, VecInt, "reg", "", "")                       \
    X(VECI, 0x4B, Reg, 0, 0, None, None, None, VecInt, "reg", "", "")                      \
    X(VECX, 0x4C, Reg, 0, 0, None, None, None, VecKrmx, "reg", "", "")                     \
    X(VECPUSH, 0x50, Reg, 0, -1, VecInt, None, None, None, "reg", "", "")                  \
    X(VECGET, 0x51, Reg, 0, 0, VecInt, None, None, None, "reg", "", "")                    \
    X(VECSET, 0x52, Reg, 0, -2, VecInt, None, None, None, "reg", "", "")                   \
    X(VECLEN, 0x53, Reg, 0, 1, Vec, None, None, None, "reg", "", "")                       \
    X(SLACK, 0x54, Reg2, 0, -2, VecInt, VecInt, None, None, "indices", "coeffs", "")       \
    X(IDXGRID, 0x5A, None, 0, -2, None, None, None, None, "", "", "")                      \
    X(IDXTRIU, 0x5B, None, 0, -1, None, None, None, None, "", "", "")                      \
    X(GETLINE, 0x60, Reg, 0, 0, Model, None, None, None, "reg", "", "")                    \
    X(SETLINE, 0x61, Reg, 0, -2, Model, None, None, None, "reg", "", "")                   \
    X(ADDLINE, 0x62, Reg, 0, -2, Model, None, None, None, "reg", "", "")                   \
    X(GETQUAD, 0x63, Reg, 0, -1, Model, None, None, None, "reg", "", "")                   \
    X(SETQUAD, 0x64, Reg, 0, -3, Model, None, None, None, "reg", "", "")                   \
    X(ADDQUAD, 0x65, Reg, 0, -3, Model, None, None, None, "reg", "", "")                   \
    X(RESIZE, 0x66, Reg, 0, -2, ModelOrSample, None, None, None, "reg", "", "")            \
    X(ROWFIND, 0x67, Reg, 0, -1, ModelOrSample, None, None, None, "reg", "", "")           \
    X(COLFIND, 0x68, Reg, 0, -1, ModelOrSample, None, None, None, "reg", "", "")           \
    X(ROWSUM, 0x69, Reg, 0, 0, ModelOrSample, None, None, None, "reg", "", "")             \
    X(COLSUM, 0x6A, Reg, 0, 0, ModelOrSample, None, None, None, "reg", "", "")             \
    X(ONEHOTR, 0x70, Reg, 0, -2, Model, None, None, None, "reg", "", "")                   \
    X(ONEHOTC, 0x71, Reg, 0, -2, Model, None, None, None, "reg", "", "")                   \
    X(EXCLUDE, 0x72, Reg, 0, -3, Model, None, None, None, "reg", "", "")                   \
    X(IMPLIES, 0x73, Reg, 0, -3, Model, None, None, None, "reg", "", "")                   \
    X(EQUALITY, 0x74, Reg3, 0, -2, Model, VecInt, VecInt, None, "model", "indices", "coeffs") \
    X(ATLEAST, 0x75, Reg2, 0, -2, Model, VecInt, None, None, "model", "indices", "")       \
    X(ATLEASTW, 0x76, Reg3, 0, -2, Model, VecInt, VecInt, None, "model", "indices", "coeffs") \
    X(REDUCE, 0x77, Reg, 0, -2, Model, None, None, None, "model", "", "")                  \
    X(ENERGY, 0x7F, Reg2, 0, 1, Model, Sample, None, None, "model", "sample", "")          \
    X(NOP, 0xF0, None, 0, 0, None, None, None, None, "", "", "")                           \
    X(HALT, 0xFF, None, 0, 0, None, None, None, None, "", "", "")

enum class Opcode : std::uint8_t {
#define RIDA_X(name, ...) name,
    RIDA_OPCODES(RIDA_X)
#undef RIDA_X
};

struct OpInfo {
    Opcode op;
    std::string_view mnemonic;
    std::uint8_t byte;
    Shape shape;
    std::uint8_t imm_bytes;      // PUSHn only
    std::int8_t stack_effect;    // kResetsStack for SCLR
    std::array<RegRead, 3> reads;
    RegWrite write;
    std::array<std::string_view, 3> fields;  // assembler operand field names, "" past the last

    // Operand bytes after the opcode byte.
    constexpr std::size_t operand_bytes() const {
        switch (shape) {
            case Shape::None: return 0;
            case Shape::Reg:
            case Shape::Label8: return 1;
            case Shape::Label16:
            case Shape::Reg2: return 2;
            case Shape::Reg3: return 3;
            case Shape::Imm: return imm_bytes;
        }
        return 0;
    }
    // Number of operands the assembler writes for the instruction.
    constexpr std::size_t operand_count() const {
        switch (shape) {
            case Shape::None: return 0;
            case Shape::Reg2: return 2;
            case Shape::Reg3: return 3;
            default: return 1;
        }
    }
    constexpr std::size_t length() const { return 1 + operand_bytes(); }
};

inline constexpr std::array<OpInfo, 93> kOpTable = {{
#define RIDA_X(name, byte, shape, imm, effect, r1, r2, r3, w, f1, f2, f3)                  \
    OpInfo{Opcode::name, #name, byte, Shape::shape, imm, effect,                           \
           {RegRead::r1, RegRead::r2, RegRead::r3}, RegWrite::w, {f1, f2, f3}},
    RIDA_OPCODES(RIDA_X)
#undef RIDA_X
}};

inline constexpr std::size_t kOpcodeCount = kOpTable.size();

constexpr const OpInfo& info(Opcode op) { return kOpTable[static_cast<std::size_t>(op)]; }
constexpr std::string_view mnemonic(Opcode op) { return info(op).mnemonic; }
constexpr std::uint8_t opcode_byte(Opcode op) { return info(op).byte; }

namespace detail {
inline constexpr std::uint8_t kNotAnOpcode = 0xFF;
constexpr std::array<std::uint8_t, 256> make_byte_map() {
    std::array<std::uint8_t, 256> map{};
    for (auto& m : map) m = kNotAnOpcode;
    for (std::size_t i = 0; i < kOpTable.size(); ++i) map[kOpTable[i].byte] = static_cast<std::uint8_t>(i);
    return map;
}
inline constexpr std::array<std::uint8_t, 256> kByteToOp = make_byte_map();
}  // namespace detail

// Encoded length by first byte (0 for bytes that are not opcodes): the decoder's one lookup.
inline constexpr std::array<std::uint8_t, 256> kLengthByByte = [] {
    std::array<std::uint8_t, 256> lengths{};
    for (const OpInfo& inf : kOpTable) lengths[inf.byte] = static_cast<std::uint8_t>(inf.length());
    return lengths;
}();

// The opcode a wire byte stands for, if any.
constexpr std::optional<Opcode> opcode_from_byte(std::uint8_t byte) {
    const std::uint8_t idx = detail::kByteToOp[byte];
    if (idx == detail::kNotAnOpcode) return std::nullopt;
    return static_cast<Opcode>(idx);
}

// Mnemonic lookup for the assembler (upper-case mnemonic text).
std::optional<Opcode> opcode_from_mnemonic(std::string_view text);

}  // namespace rida
