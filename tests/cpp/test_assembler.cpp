// The .krasm assembler: pseudo-forms, raw forms, labels, and the order of its checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "krasm/assembler.hpp"
#include "rida/bytecode/container.hpp"

using Bytes = std::vector<std::uint8_t>;

namespace {

// A source that assembles after all gives "<assembled>", which is none of the expected messages,
// so a wrongly accepted row fails its comparison instead of reading an error that does not exist.
std::string error_of(std::string_view source) {
    auto r = krasm::assemble(source);
    return r ? std::string("<assembled>") : r.error().display();
}

}  // namespace

// Compares the whole code byte for byte. Operands are big-endian: PUSH 300 becomes 0x12 0x01 0x2C,
// as 1 * 256 + 44 = 300. JUMP and JUMPI need their label in the source, while the forms with a
// width in their name, such as JUMP2 .300, write the number as it stands.
TEST(Assembler, Encodings) {
    struct Case {
        std::string source;
        Bytes code;
    } cases[] = {
        {"", {}},
        {"; nothing but a comment\n\n", {}},
        {".0:\nJUMP .0", {0x00, 0x01, 0x00}},
        {".3:", {0x00}},
        {"JUMPI .0\n.0:", {0x02, 0x00, 0x00}},
        {"TARGET .4\njump .4", {0x00, 0x01, 0x00}},
        // Numbering follows placement, not label numbers.
        {".1:\n.0:\nJUMP .0\nJUMPI .1", {0x00, 0x00, 0x01, 0x01, 0x02, 0x00}},
        {"push -1", {0x11, 0xFF}},
        {"PUSH 300", {0x12, 0x01, 0x2C}},
        {"PushC 0x7FFFFFFFFFFFFFFF", {0x18, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"TARGET\nHALT", {0x00, 0xFF}},
        {"JUMP2 .300", {0x03, 0x01, 0x2C}},
        {"JUMPI2 .1", {0x04, 0x00, 0x01}},
        {"JUMP1 .255", {0x01, 0xFF}},
        {".0:\nJUMP1 .0", {0x00, 0x01, 0x00}},  // at offset 0 the label may go unused
        {"LOAD r255\nslack r1 r2\nEQUALITY r1 r2 r3", {0x0A, 0xFF, 0x54, 0x01, 0x02, 0x74, 0x01, 0x02, 0x03}},
        {"ADD ; sum\nSUB", {0x20, 0x21}},
    };
    for (const Case& c : cases) {
        auto p = krasm::assemble(c.source);
        // Stops at a row that does not assemble, since p-> below needs a program.
        ASSERT_TRUE(p) << c.source << ": " << p.error().display();
        EXPECT_EQ(p->code, c.code) << c.source;
    }
}

// Rows with more than one fault fix which is reported: ATLEASTW 1 .0 r2 has two operands of the
// wrong kind, and the message names the first. PUSH1 without an operand is a count error, but
// PUSH1 5 is an unknown mnemonic, so the count is checked before that form is refused.
TEST(Assembler, Errors) {
    struct Case {
        std::string source;
        std::string message;
    } cases[] = {
        {"ADD ,", "parsing error: expected EOI or operand"},
        {"frob r1", "unknown mnemonic `FROB`"},
        {"averyveryverylongname", "unknown mnemonic `AVERYVERYVERYLONGNAME`"},
        {"PUSH1 5", "unknown mnemonic `PUSH1`"},
        {"PUSH1", "'PUSH1' expects 1 operand(s), got 0"},
        {"push8 1 2", "'PUSH8' expects 1 operand(s), got 2"},
        {"PUSH", "'PUSH' expects 1 operand(s), got 0"},
        {"PUSHC 1 2", "'PUSHC' expects 1 operand(s), got 2"},
        {"PUSH r1", "operand 'imm' of 'PUSH' must be a integer literal"},
        {"PUSHC .1", "operand 'imm' of 'PUSHC' must be a integer literal"},
        {"JUMP", "'JUMP' expects 1 operand(s), got 0"},
        {"JUMPI .1 .2", "'JUMPI' expects 1 operand(s), got 2"},
        {"JUMP r1", "operand 'label' of 'JUMP' must be a label reference (e.g. .0)"},
        {"ADD r1", "'ADD' expects 0 operand(s), got 1"},
        {"EQUALITY r1 r2", "'EQUALITY' expects 3 operand(s), got 2"},
        {"LOAD 5", "operand 'reg' of 'LOAD' must be a register (e.g. r0)"},
        {"SLACK r1 5", "operand 'coeffs' of 'SLACK' must be a register (e.g. r0)"},
        {"REDUCE .1", "operand 'model' of 'REDUCE' must be a register (e.g. r0)"},
        {"ENERGY r1 .0", "operand 'sample' of 'ENERGY' must be a register (e.g. r0)"},
        {"ATLEASTW 1 .0 r2", "operand 'model' of 'ATLEASTW' must be a register (e.g. r0)"},
        {"JUMP1 .300", "operand 'label' of 'JUMP1' must be a u8 label reference (id < 256, e.g. .0)"},
        {"JUMPI1 .256", "operand 'label' of 'JUMPI1' must be a u8 label reference (id < 256, e.g. .0)"},
        {"JUMP1 5", "operand 'label' of 'JUMP1' must be a label reference (e.g. .0)"},
        {"JUMP2 r0", "operand 'label' of 'JUMP2' must be a label reference (e.g. .0)"},
        {"TARGET r1", "operand 'label' of 'TARGET' must be a label reference (e.g. .0)"},
        {"TARGET .1 .2", "'TARGET' expects 1 operand(s), got 2"},
        {"JUMP .5", "undefined label '.5'"},
        {"NOP\n.3:", "label '.3' is defined but never used"},
        {".7:\n.7:", "label '.7' is defined more than once"},
        {".7:\nTARGET .7", "label '.7' is defined more than once"},
        // A raw jump is no use of a label.
        {"NOP\n.0:\nJUMP2 .0", "label '.0' is defined but never used"},
        // Conversion (whole text) before items; items in order: mnemonic, count, kinds.
        {"frob\nPUSH 99999999999999999999", "invalid integer literal '99999999999999999999'"},
        {"frob\nADD r1", "unknown mnemonic `FROB`"},
        {"ADD r1\nfrob", "'ADD' expects 0 operand(s), got 1"},
        {"SLACK 1 2", "operand 'indices' of 'SLACK' must be a register (e.g. r0)"},
        {".1:\n.1:\nJUMP .2", "label '.1' is defined more than once"},
        // After the items: undefined (first jump in order) before never used (first mention).
        {"NOP\n.5:\nJUMP .6\nJUMP .4", "undefined label '.6'"},
        {"NOP\n.3:\n.2:", "label '.3' is defined but never used"},
        {"JUMP .9\nNOP\n.8:\n.9:", "label '.8' is defined but never used"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.source), c.message) << c.source;
}

TEST(Assembler, EveryLabelNumberDefinedAndJumpedTo) {
    std::string source;
    // Label n is placed as number n, so its index equals its number, and the jump after it keeps
    // it from being reported as never used.
    for (int n = 0; n < 65536; ++n) source += "." + std::to_string(n) + ":\nJUMP ." + std::to_string(n) + "\n";
    auto p = krasm::assemble(source);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->targets.size(), 65536u);
    // One byte per TARGET, two per jump to indices 0 to 255, three for the other 65280 jumps:
    // 65536 + 512 + 195840 = 261888.
    EXPECT_EQ(p->code.size(), 65536u + 256 * 2 + (65536 - 256) * 3);
    // The last jump is long and names the last target.
    const std::size_t n = p->code.size();
    // 0x03 is JUMP2, and 0xFF 0xFF is index 65535, the highest that two bytes can hold.
    EXPECT_EQ((Bytes{p->code[n - 3], p->code[n - 2], p->code[n - 1]}), (Bytes{0x03, 0xFF, 0xFF}));
}

// Checks that a source of this size assembles; the result is not run and no time limit is
// asserted. 60000 blocks keep the labels below the limit of 65536 targets.
TEST(Assembler, MillionLines) {
    std::string source;
    // 60000 blocks of four lines, then plain instructions up to 10^6 lines.
    for (int i = 0; i < 60000; ++i) {
        source += ".";
        source += std::to_string(i);
        source += ":\nPUSH ";
        source += std::to_string(i * 37);
        source += "\nLOAD r";
        // Wraps so that the register stays within r0 to r255; a number such as r300 is a parse
        // error.
        source += std::to_string(i % 256);
        source += "\nJUMPI .";
        source += std::to_string(i);
        source += "\n";
    }
    for (int i = 0; i < 1000000 - 240000; ++i) source += "ADD\n";
    auto p = krasm::assemble(source);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->targets.size(), 60000u);
}

TEST(Assembler, Container) {
    auto bytes = krasm::assemble_container("HALT");
    ASSERT_TRUE(bytes);
    // Fifteen header bytes and the one HALT byte, which comes last because the code follows the
    // header.
    EXPECT_EQ(bytes->size(), 16u);
    EXPECT_EQ(bytes->back(), 0xFF);
    auto p = rida::read_container(*bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code, (Bytes{0xFF}));
    // An assembly error comes out with the same text as from assemble().
    EXPECT_EQ(krasm::assemble_container("JUMP .1").error().display(), "undefined label '.1'");
}

// Offsets count bytes from the start of the source. FROB stands at 6: four bytes for the first
// line with its newline, then two spaces. A parse error points at the token, so r300 is at 4 + 5 =
// 9. A label defined twice is reported at its second definition, an undefined one at the first
// jump to it.
TEST(Assembler, ErrorsKeepTheOffsetTheyAreAbout) {
    struct Case {
        std::string source;
        krasm::AsmError::Kind kind;
        std::optional<std::size_t> offset;
    } cases[] = {
        {"NOP\n  FROB", krasm::AsmError::Kind::UnknownMnemonic, 6},
        {"NOP\nADD r1", krasm::AsmError::Kind::OperandCount, 4},
        {"JUMP .1\nNOP\nJUMP .1", krasm::AsmError::Kind::UndefinedLabel, 0},
        {"NOP\n.2:", krasm::AsmError::Kind::LabelNeverUsed, 4},
        {".2:\nJUMP .2\nTARGET .2", krasm::AsmError::Kind::LabelDefinedTwice, 12},
        {"NOP\nLOAD r300", krasm::AsmError::Kind::Parse, 9},
        {"NOP\nADD ,", krasm::AsmError::Kind::Parse, 8},
    };
    for (const auto& c : cases) {
        auto r = krasm::assemble(c.source);
        ASSERT_FALSE(r) << c.source;
        EXPECT_EQ(r.error().kind, c.kind) << c.source;
        EXPECT_EQ(r.error().offset, c.offset) << c.source;
    }
}

TEST(Assembler, PositionsCountLinesAndCharacters) {
    struct Case {
        std::string_view source;
        std::size_t offset, line, column;
    } cases[] = {
        {"", 0, 1, 1},
        {"NOP", 2, 1, 3},
        {"NOP\nADD", 4, 2, 1},
        {"NOP\n\nADD", 6, 3, 2},
        {"\xc3\xa9\xc3\xa9X", 4, 1, 3},  // two two-byte characters before X
        {"AB\r\nCD", 5, 2, 2},           // a carriage return ends no line by itself
        {"AB", 99, 1, 3},                // past the end: the end
    };
    for (const auto& c : cases) {
        const krasm::SourcePosition at = krasm::position_of(c.source, c.offset);
        EXPECT_EQ(at.line, c.line) << c.source;
        EXPECT_EQ(at.column, c.column) << c.source;
    }
}
