// Instruction table, codec, container, scan and cursor.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rida/support/crc32.hpp"
#include "rida/bytecode/container.hpp"
#include "rida/bytecode/cursor.hpp"

using namespace rida;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The result of write_container is dereferenced unchecked, so pass only code that it accepts.
Bytes container(const Bytes& code, std::uint8_t inputs = 0, std::uint8_t outputs = 0) {
    Program p{code, {}, inputs, outputs};
    return *write_container(p);
}

std::string text(const Instruction& in) {
    std::string s;
    write_text(in, s);
    return s;
}

}  // namespace

TEST(OpcodeTable, DerivedTablesAgree) {
    std::set<std::uint8_t> bytes;
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < kOpTable.size(); ++i) {
        const OpInfo& inf = kOpTable[i];
        // The enumerator's value doubles as the row index, so a row added or moved without its
        // enumerator fails here.
        EXPECT_EQ(static_cast<std::size_t>(inf.op), i);
        EXPECT_TRUE(bytes.insert(inf.byte).second) << inf.mnemonic;
        EXPECT_TRUE(names.insert(inf.mnemonic).second);
        EXPECT_EQ(opcode_from_byte(inf.byte), inf.op);
        EXPECT_EQ(kRowOfByte[inf.byte].length, inf.length());
        // PUSH8 reaches this bound with its opcode byte and eight bytes of immediate.
        EXPECT_LE(inf.length(), 9u);
        // Every operand the assembler writes has a field name, and none beyond.
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(!inf.fields[k].empty(), k < inf.operand_count()) << inf.mnemonic;
    }
    EXPECT_EQ(kOpTable.size(), 93u);
    EXPECT_EQ(kOpTable.front().op, Opcode::TARGET);
    EXPECT_EQ(kOpTable.back().op, Opcode::HALT);
    EXPECT_EQ(256 - bytes.size(), 163u);
    // The converse check: a byte that no row claims must lead to no row, or an unassigned byte
    // would look like an opcode.
    for (std::size_t b = 0; b < 256; ++b)
        EXPECT_EQ(kRowOfByte[b].info == nullptr, !bytes.count(static_cast<std::uint8_t>(b))) << b;
}

// `needed` is the size of the operand being read, not of all operands. A two-byte label with one
// byte left gives needed 2, available 1. Registers are read one at a time, so EQUALITY with two of
// its three gives needed 1, available 0.
TEST(Decode, Errors) {
    const std::uint8_t b[] = {0x0D};
    EXPECT_EQ(decode(b, 0).error().debug(), "EmptyInput");
    EXPECT_EQ(decode(b, 1).error().debug(), "UnknownOpcode { byte: 13 }");
    struct Case {
        Bytes code;
        std::string debug;
    } cases[] = {
        {{0x11}, "TruncatedOperand { opcode: 17, needed: 1, available: 0 }"},
        {{0x18, 1, 2, 3}, "TruncatedOperand { opcode: 24, needed: 8, available: 3 }"},
        {{0x03, 0}, "TruncatedOperand { opcode: 3, needed: 2, available: 1 }"},
        {{0x74, 1, 2}, "TruncatedOperand { opcode: 116, needed: 1, available: 0 }"},
        {{0x54, 1}, "TruncatedOperand { opcode: 84, needed: 1, available: 0 }"},
        {{0x0A}, "TruncatedOperand { opcode: 10, needed: 1, available: 0 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.code.data(), c.code.size()).error().debug(), c.debug);
}

// Immediates are big-endian two's complement of their own width. 0xFF 0x7F is 65407, and minus
// 65536 that is -129; 0x00 0x80 keeps its top bit clear and stays 128.
TEST(Decode, ImmediatesSignExtend) {
    struct Case {
        Bytes code;
        std::int64_t value;
    } cases[] = {
        {{0x18, 0x80, 0, 0, 0, 0, 0, 0, 0}, INT64_MIN},
        {{0x13, 0xFF, 0xFF, 0xFF}, -1},
        {{0x11, 0xFF}, -1},
        {{0x12, 0x00, 0x80}, 128},
        {{0x12, 0xFF, 0x7F}, -129},
        {{0x12, 0x01, 0x00}, 256},
        {{0x13, 0x80, 0x00, 0x00}, -8388608},
    };
    for (const auto& c : cases) {
        auto d = decode(c.code.data(), c.code.size());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->instr.imm(), c.value);
        EXPECT_EQ(d->length, c.code.size());
    }
}

TEST(Decode, SpecialBytes) {
    const std::uint8_t nop = 0xF0, halt = 0xFF;
    EXPECT_EQ(decode(&nop, 1)->instr.op, Opcode::NOP);
    EXPECT_EQ(decode(&halt, 1)->instr.op, Opcode::HALT);
}

TEST(Codec, RoundTripEveryOpcodeAndOperandByte) {
    for (const OpInfo& inf : kOpTable) {
        // An opcode without operands has nothing to vary, so a step of 256 runs it once.
        for (int v = 0; v < 256; v += (inf.operand_bytes() ? 1 : 256)) {
            Bytes code{inf.byte};
            // The factor 37 makes the operand bytes of one instruction differ, for instance 0, 37,
            // 74 for v = 0, so swapped operands would show. Sums above 255 wrap in the cast.
            for (std::size_t k = 0; k < inf.operand_bytes(); ++k) code.push_back(static_cast<std::uint8_t>(v + 37 * k));
            code.push_back(0x99);  // a following byte is never read
            auto d = decode(code.data(), code.size());
            ASSERT_TRUE(d) << inf.mnemonic;
            EXPECT_EQ(d->length, inf.length());
            code.pop_back();
            EXPECT_EQ(encode(d->instr), code) << inf.mnemonic;
        }
    }
}

// The mnemonic is padded to eight columns with no separator after it, so eight-letter names such
// as EQUALITY run straight into their first operand, and HALT keeps its trailing spaces.
TEST(Codec, TextForms) {
    EXPECT_EQ(text(Instruction::jump(Opcode::JUMP2, 300)), "JUMP2   .300");
    EXPECT_EQ(text(Instruction::push(1, -1)), "PUSH1   -1");
    EXPECT_EQ(text(Instruction::with_regs(Opcode::LOAD, 3)), "LOAD    r3");
    EXPECT_EQ(text(Instruction::with_regs(Opcode::ENERGY, 1, 2)), "ENERGY  r1, r2");
    EXPECT_EQ(text(Instruction::with_regs(Opcode::EQUALITY, 1, 2, 3)), "EQUALITYr1, r2, r3");
    EXPECT_EQ(text(Instruction::with_regs(Opcode::ATLEASTW, 0, 0, 255)), "ATLEASTWr0, r0, r255");
    EXPECT_EQ(text(Instruction::plain(Opcode::HALT)), "HALT    ");
    EXPECT_EQ(text(Instruction::push(8, INT64_MIN)), "PUSH8   -9223372036854775808");
    EXPECT_EQ(text(Instruction::jump(Opcode::JUMPI1, 7)), "JUMPI1  .7");
}

TEST(Crc32, KnownValues) {
    const std::string s = "123456789";
    // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits.
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), 0xCBF43926u);
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    // The sliced loop and the byte loop agree at every split.
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::uint32_t whole = crc32(data.data(), data.size());
    for (std::size_t cut : {1u, 15u, 16u, 17u, 500u, 999u})
        EXPECT_EQ(crc32(data.data() + cut, data.size() - cut, crc32(data.data(), cut)), whole);
}

TEST(Crc32, LongInputsMatchBitwiseReference) {
    // Works bit by bit with the reflected polynomial, starting from all ones and inverting at the
    // end, so it shares no table or block loop with the function under test.
    auto reference = [](const Bytes& d, std::size_t n) {
        std::uint32_t c = ~0u;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= d[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    Bytes data(70001);
    std::uint32_t x = 12345;
    // A fixed seed and wrapping unsigned arithmetic give the same bytes on each run; bits 16 to 23
    // of the state are used.
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    // The first three lengths lie just below, at and seven bytes past 16384.
    for (std::size_t n : {16383u, 16384u, 16391u, 40000u, 70001u}) EXPECT_EQ(crc32(data.data(), n), reference(data, n)) << n;
}

TEST(Container, HeaderOnlyRoundTrip) {
    // The 15 header bytes are the magic (0 to 3), version (4), input and output counts (5 and 6),
    // code length (7 to 10) and CRC (11 to 14). The CRC is zero here because that is the CRC-32 of
    // no bytes.
    const Bytes file{'K', 'R', 'B', 'C', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto p = read_container(file);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->code.empty());
    EXPECT_TRUE(p->targets.empty());
    EXPECT_EQ(p->input_count, 0);
    EXPECT_EQ(*write_container(*p), file);
}

TEST(Container, CountsComeFromTheCode) {
    // Counts of 7 are passed in, but the only instruction is a NOP, so reading must yield 0 for
    // both, and writing again must store those zeros.
    Bytes file = container({0xF0}, 7, 7);
    auto p = read_container(file);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->input_count, 0);
    EXPECT_EQ(p->output_count, 0);
    const Bytes again = *write_container(*p);
    EXPECT_EQ(again[5], 0);
    EXPECT_EQ(again[6], 0);

    Bytes many;
    // 300 instructions of each kind must stop at 255; wrapping to a byte would give 44.
    for (int i = 0; i < 300; ++i) many.insert(many.end(), {0x0E, 1, 0x0F, 2});
    auto q = Program::from_code(many);
    EXPECT_EQ(q.input_count, 255);
    EXPECT_EQ(q.output_count, 255);
}

TEST(Container, ErrorsInOrder) {
    const Bytes good = container({0x11, 5, 0xFF});
    struct Case {
        Bytes file;
        std::string display, debug;
    };
    Bytes bad_magic = good;
    bad_magic[0] = 'X';
    Bytes v2 = good;
    v2[4] = 2;
    Bytes extra = good;
    extra.push_back(0);
    Bytes missing = good;
    missing.pop_back();
    Bytes crc = good;
    // Byte 14 is the lowest byte of the big-endian CRC, so flipping its last bit makes the stored
    // value real ^ 1. The CRC covers only the code, the three bytes from offset 15.
    crc[14] ^= 0x01;
    const std::uint32_t real = crc32(good.data() + 15, 3);
    char want_display[128];
    std::snprintf(want_display, sizeof want_display, "CRC-32 mismatch: expected 0x%08X, computed 0x%08X", real ^ 1u, real);
    // The three-byte file also has a wrong first letter, yet truncation is reported, so the size
    // is checked before the magic. 14 bytes are one short of a header. display() prints the
    // checksums in hex, debug() in decimal.
    const Case cases[] = {
        {Bytes(14, 'K'), "KRBC header is truncated", "TruncatedHeader"},
        {Bytes{'X', 'R', 'B'}, "KRBC header is truncated", "TruncatedHeader"},
        {bad_magic, "not an KRBC file (wrong magic bytes)", "BadMagic"},
        {v2, "unsupported KRBC version 2 (expected 1)", "UnsupportedVersion { found: 2, expected: 1 }"},
        {extra, "instruction stream length mismatch: header says 3 bytes, got 4", "LengthMismatch { expected: 3, got: 4 }"},
        {missing, "instruction stream length mismatch: header says 3 bytes, got 2", "LengthMismatch { expected: 3, got: 2 }"},
        {crc, want_display,
         "ChecksumMismatch { expected: " + std::to_string(real ^ 1u) + ", got: " + std::to_string(real) + " }"},
    };
    for (const auto& c : cases) {
        auto r = read_container(c.file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.display);
        EXPECT_EQ(r.error().debug(), c.debug);
    }
}

TEST(Container, ChecksumTextKeepsLeadingZeros) {
    ContainerError e{ContainerError::Kind::ChecksumMismatch, 0, 0x1u, 0xABCDEFu};
    EXPECT_EQ(e.display(), "CRC-32 mismatch: expected 0x00000001, computed 0x00ABCDEF");
    EXPECT_EQ(e.debug(), "ChecksumMismatch { expected: 1, got: 11259375 }");
}

TEST(Container, HugeDeclaredLengthIsAMismatch) {
    Bytes file = container({});
    // All four length bytes set declare 4294967295 bytes of code. Adding the 15 header bytes in 32
    // bits would wrap to 14, so the comparison must not depend on such a sum.
    file[7] = file[8] = file[9] = file[10] = 0xFF;
    EXPECT_EQ(read_container(file).error().debug(), "LengthMismatch { expected: 4294967295, got: 0 }");
}

TEST(Cursor, LabelsAndUndecodablePositions) {
    {
        // TARGET, JUMP1 to index 0, TARGET. The zero at offset 2 is the jump's operand and not a
        // target, which is why the targets are 0 and 3.
        const Bytes code{0x00, 0x01, 0x00, 0x00};
        auto p = Program::from_code(code);
        EXPECT_EQ(p.targets, (std::vector<std::size_t>{0, 3}));
        InstructionCursor c(p.code, p.targets);
        // The initializers run from left to right, so a, b and d are successive items.
        auto a = c.next(), b = c.next(), d = c.next();
        EXPECT_EQ(a.label_text(), ".0");
        EXPECT_EQ(b.pos, 1u);
        EXPECT_FALSE(b.label);
        EXPECT_EQ(d.pos, 3u);
        EXPECT_EQ(d.label_text(), ".1");
        EXPECT_EQ(c.next().kind, CursorItem::Kind::End);
        EXPECT_EQ(c.next().kind, CursorItem::Kind::End);
    }
    {
        // The unknown byte ends the scan, so the TARGET at 2 is not in `targets`. The cursor steps
        // over that byte and still decodes the TARGET, but gives it no label.
        const Bytes code{0x00, 0x0D, 0x00};
        auto p = Program::from_code(code);
        EXPECT_EQ(p.targets, std::vector<std::size_t>{0});
        InstructionCursor c(p.code, p.targets);
        EXPECT_EQ(c.next().label_text(), ".0");
        auto u = c.next();
        EXPECT_EQ(u.kind, CursorItem::Kind::Undecodable);
        EXPECT_EQ(u.pos, 1u);
        EXPECT_FALSE(u.is_opcode);
        EXPECT_EQ(u.byte, 13);
        auto t = c.next();
        EXPECT_EQ(t.instr.op, Opcode::TARGET);
        EXPECT_FALSE(t.label);
    }
    {
        // JUMP2 with one operand byte missing: the opcode is known, so is_opcode is true. The
        // cursor moves on by a single byte and then reads the leftover operand 0x00 as a TARGET.
        const Bytes code{0x03, 0x00};
        InstructionCursor c(code);
        auto u = c.next();
        EXPECT_EQ(u.kind, CursorItem::Kind::Undecodable);
        EXPECT_TRUE(u.is_opcode);
        EXPECT_EQ(u.byte, 3);
        EXPECT_EQ(c.next().instr.op, Opcode::TARGET);
    }
}

// Operand bytes must not be counted. In the first nonempty row the 0x01 at offset 3 is the
// register of 0x0E, so the targets are 1 and 4 with one input. In the last row PUSH1 lacks its
// immediate, which ends the scan after the target at 0.
TEST(Scan, TargetsAndCountsAlongTheDecodeChain) {
    // Faults the verifier reports do not stop the scan; only undecodable bytes end it.
    struct Case {
        Bytes code;
        std::vector<std::size_t> targets;
        std::uint8_t inputs, outputs;
    } cases[] = {
        {{}, {}, 0, 0},
        {{0x07, 0x00, 0x0E, 0x01, 0x00}, {1, 4}, 1, 0},           // NEXT outside a loop, then on
        {{0x01, 0x09, 0x00, 0x0F, 0x02, 0x0F, 0x03}, {2}, 0, 2},   // jump to an undefined label
        {{0x00, 0x0D, 0x00}, {0}, 0, 0},                           // unknown byte ends it
        {{0x00, 0x11}, {0}, 0, 0},                                 // cut short
    };
    for (const Case& c : cases) {
        const ProgramScan s = scan(c.code);
        EXPECT_EQ(s.targets, c.targets);
        EXPECT_EQ(s.input_count, c.inputs);
        EXPECT_EQ(s.output_count, c.outputs);
    }
    Bytes many_inputs;
    for (int i = 0; i < 300; ++i) many_inputs.insert(many_inputs.end(), {0x0E, 0x01});
    EXPECT_EQ(scan(many_inputs).input_count, 255);  // counts saturate
}
