// The .krasm grammar, its syntax messages, and token conversion.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "krasm/parser.hpp"

using krasm::Operand;
using krasm::ParsedItem;

namespace {

ParsedItem label(std::size_t offset, std::uint16_t n) {
    ParsedItem it;
    it.kind = ParsedItem::Kind::Label;
    it.offset = offset;
    it.label = n;
    return it;
}

ParsedItem instr(std::size_t offset, std::string m, std::vector<Operand> ops = {}) {
    ParsedItem it;
    it.kind = ParsedItem::Kind::Instruction;
    it.offset = offset;
    it.mnemonic = std::move(m);
    it.operands = std::move(ops);
    return it;
}

std::string error_of(std::string_view source) {
    auto r = krasm::parse(source);
    return r ? std::string("<parsed>") : r.error().message;
}

std::vector<ParsedItem> items_of(const krasm::FlatProgram& p) {
    std::vector<ParsedItem> out;
    for (std::size_t i = 0; i < p.items.size(); ++i) out.push_back(p.item(i));
    return out;
}

// Both paths must give the same items or the same message.
void expect_paths_agree(const std::string& source) {
    auto fast = krasm::parse_flat(source);
    auto ref = krasm::parse_flat_reference(source);
    ASSERT_EQ(fast.has_value(), ref.has_value()) << '"' << source << '"';
    if (fast) {
        EXPECT_EQ(items_of(*fast), items_of(*ref)) << '"' << source << '"';
    } else {
        EXPECT_EQ(fast.error(), ref.error()) << '"' << source << '"';
    }
}

}  // namespace

namespace krasm {
void PrintTo(const ParsedItem& it, std::ostream* os) {
    if (it.kind == ParsedItem::Kind::Label) {
        *os << "label ." << it.label << " @" << it.offset;
        return;
    }
    *os << it.mnemonic << " @" << it.offset << " [";
    for (const Operand& o : it.operands) *os << " " << static_cast<int>(o.kind) << ":" << o.value;
    *os << " ]";
}
}  // namespace krasm

TEST(Parser, AcceptedSources) {
    using O = Operand;
    struct Case {
        std::string source;
        std::vector<ParsedItem> items;
    } cases[] = {
        {"", {}},
        {";only a comment", {}},
        {"\n\n  \t\n; c\r\n", {}},
        {".0:\nadd r1", {label(0, 0), instr(4, "ADD", {O::reg(1)})}},
        {"Add\naDD", {instr(0, "ADD"), instr(4, "ADD")}},
        {"  ADD   r1   r2  ; note", {instr(2, "ADD", {O::reg(1), O::reg(2)})}},
        {".0: ADD ;x", {label(0, 0), instr(4, "ADD")}},
        {".7 :JUMP .7", {label(0, 7), instr(4, "JUMP", {O::label(7)})}},
        // A lone "r" (and "r1" at the start of a line) is a mnemonic: lines never start with an operand.
        {"r", {instr(0, "R")}},
        {"r1 r1", {instr(0, "R1", {O::reg(1)})}},
        {"LOADr1", {instr(0, "LOADR1")}},
        {"PUSH-5", {instr(0, "PUSH", {O::integer(-5)})}},
        {"JUMP.3", {instr(0, "JUMP", {O::label(3)})}},
        {"x r1r2 r1.0 5.3", {instr(0, "X", {O::reg(1), O::reg(2), O::reg(1), O::label(0), O::integer(5), O::label(3)})}},
        {"x r1234", {instr(0, "X", {O::reg(123), O::integer(4)})}},
        {"PUSH 0x1F -0x1f +7", {instr(0, "PUSH", {O::integer(31), O::integer(-31), O::integer(7)})}},
        {"a ;\rstill comment\r\nb", {instr(0, "A"), instr(19, "B")}},
        {"a\r\n", {instr(0, "A")}},
    };
    for (const Case& c : cases) {
        auto r = krasm::parse(c.source);
        ASSERT_TRUE(r) << c.source << ": " << r.error().message;
        EXPECT_EQ(*r, c.items) << c.source;
        expect_paths_agree(c.source);
    }
}

// Each expected list is worked out from the recording rules: failures of node rules at the
// furthest position, a rule standing in for its sub-rules unless exactly one of them was
// recorded, names in declaration order (EOI, integer, register, label_id, mnemonic, operand,
// label_def, instruction, line, program).
TEST(Parser, SyntaxErrors) {
    struct Case {
        std::string source;
        std::string message;
    } cases[] = {
        // Everything fails at 0: label_id, mnemonic (twice, as line is tried twice) and EOI make
        // five entries under program, which then stands for them alone.
        {"5", "expected program"},
        {",", "expected program"},
        {"0X10", "expected program"},
        {"- 5", "expected program"},
        {"\r", "expected program"},
        // The blank moves everything to 1, past program's own start, so program records nothing.
        {" 5", "expected EOI, label_id, or mnemonic"},
        {"\t5", "expected EOI, label_id, or mnemonic"},
        // operand fails at the comma with three sub-entries, so it replaces them; the
        // repetition of the line adds it again; then EOI fails there too.
        {"ADD ,", "expected EOI or operand"},
        {"ADD r1, r2", "expected EOI or operand"},
        {"ADD r1 $", "expected EOI or operand"},
        // "r" needs a digit to be a register, and it is no integer or label either.
        {"ADD r", "expected EOI or operand"},
        // 0 is an integer; "X" then starts an operand that fails.
        {"PUSH 0X10", "expected EOI or operand"},
        // "0x" without a hex digit is the integer 0 followed by "x".
        {"PUSH 0x", "expected EOI or operand"},
        // The sign must touch its digits: operand fails at "-".
        {"PUSH - 5", "expected EOI or operand"},
        // Three digits make the register; "x" is left over (beats the range check of r256).
        {"ADD r256x", "expected EOI or operand"},
        // A carriage return alone is no line end: operand fails right after NOP.
        {"NOP\rNOP", "expected EOI or operand"},
        // At the start of a line after "\n": label_id and mnemonic fail (each is the only
        // sub-entry of label_def / instruction), then EOI.
        {"NOP\n\rNOP", "expected EOI, label_id, or mnemonic"},
        {";c\n5", "expected EOI, label_id, or mnemonic"},
        // A syntax error anywhere wins over a token that would not convert.
        {"PUSH 99999999999999999999\n,", "expected EOI, label_id, or mnemonic"},
        // The second label_def position: the optional instruction's mnemonic fails at 4 (its
        // single sub-entry), twice, then EOI.
        {".0: .1:", "expected EOI or mnemonic"},
        // label_id matches but ":" does not: label_def fails with no sub-entry, so it is named;
        // at offset 0 program still stands for all of it, on a later line it does not.
        {".0 x", "expected program"},
        {".0:\n.1 x", "expected EOI, mnemonic, or label_def"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.source), "parsing error: " + c.message) << c.source;
        expect_paths_agree(c.source);
    }
}

TEST(Parser, TokenConversion) {
    struct Case {
        std::string operand;
        std::int64_t value;  // used when message is empty
        std::string message;
    } cases[] = {
        {"9223372036854775807", INT64_MAX, ""},
        {"9223372036854775808", 0, "integer literal '9223372036854775808' overflows i64"},
        {"-9223372036854775808", INT64_MIN, ""},
        {"-9223372036854775809", 0, "integer literal '-9223372036854775809' underflows i64"},
        {"-18446744073709551615", 0, "integer literal '-18446744073709551615' underflows i64"},
        {"18446744073709551615", 0, "integer literal '18446744073709551615' overflows i64"},
        {"18446744073709551616", 0, "invalid integer literal '18446744073709551616'"},
        {"-18446744073709551616", 0, "invalid integer literal '-18446744073709551616'"},
        {"0xFFFFFFFFFFFFFFFF", 0, "integer literal '0xFFFFFFFFFFFFFFFF' overflows i64"},
        {"0x10000000000000000", 0, "invalid integer literal '0x10000000000000000'"},
        {"-0x8000000000000000", INT64_MIN, ""},
        {"+0x7fffffffffffffff", INT64_MAX, ""},
        {"0x00000000000000001", 1, ""},
        {"000000000000000000000042", 42, ""},
        {"-0", 0, ""},
        {"r0", 0, ""},
        {"r255", 255, ""},
        {"r007", 7, ""},
        {"r256", 0, "register index 256 is out of range [0, 255]"},
        {"r999", 0, "register index 999 is out of range [0, 255]"},
        {".65535", 65535, ""},
        {".0000065535", 65535, ""},
        {".00000000000000000000000001", 1, ""},
        {".65536", 0, "label index '.65536' is not a valid u16"},
        {".99999", 0, "label index '.99999' is not a valid u16"},
        {".99999999999999999999999", 0, "label index '.99999999999999999999999' is not a valid u16"},
    };
    for (const Case& c : cases) {
        const std::string source = "OP " + c.operand;
        auto r = krasm::parse(source);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << source << ": " << r.error().message;
            ASSERT_EQ(r->size(), 1u);
            ASSERT_EQ((*r)[0].operands.size(), 1u);
            EXPECT_EQ((*r)[0].operands[0].value, c.value) << source;
        } else {
            ASSERT_FALSE(r) << source;
            EXPECT_EQ(r.error().message, c.message);
        }
        expect_paths_agree(source);
    }
    // Label definitions convert the same way.
    EXPECT_EQ(error_of(".65536:"), "label index '.65536' is not a valid u16");
    EXPECT_EQ(krasm::parse(".65535:")->at(0), label(0, 65535));
}

TEST(Parser, FirstConversionFailureInSourceOrder) {
    // The label definition comes first on its line.
    EXPECT_EQ(error_of(".70000: PUSH 99999999999999999999"), "label index '.70000' is not a valid u16");
    EXPECT_EQ(error_of("PUSH 99999999999999999999 r300\nLOAD r300"),
              "invalid integer literal '99999999999999999999'");
    EXPECT_EQ(error_of("LOAD r1\nLOAD r300\nJUMP .70000"), "register index 300 is out of range [0, 255]");
}

// The fast scan against the recording matcher on generated text: mostly token soup that is
// often valid, plus raw character noise.
TEST(Parser, FastScanAgreesWithMatcher) {
    const std::vector<std::string> tokens = {
        "ADD", "push", "r1", "r256", "r12345", ".0", ".0:", ".70000", ":", "0x1F", "0x", "0X", "-5", "+", "-",
        "99999999999999999999", "7", " ", " ", "\t", ";c", "; \r x", "\n", "\n", "\r\n", "\r", ",", "x", ".",
        "\xc3\xa9", "r", "LOADr1"};
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string source;
        const std::size_t len = rng() % 12;
        for (std::size_t k = 0; k < len; ++k) source += tokens[rng() % tokens.size()];
        expect_paths_agree(source);
    }
    const std::string chars = " \t;\n\r.:-+0x9rRa,\x01";
    for (int round = 0; round < 20000; ++round) {
        std::string source;
        const std::size_t len = rng() % 10;
        for (std::size_t k = 0; k < len; ++k) source += chars[rng() % chars.size()];
        expect_paths_agree(source);
    }
}

TEST(Parser, MillionLinesBothPaths) {
    std::string source;
    for (int i = 0; i < 1000000; ++i) source += (i % 2 ? "  ADD r1 r2 ; c\n" : ".1: PUSH -0x10\n");
    auto fast = krasm::parse_flat(source);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->items.size(), 1500000u);
    source += ",";  // fails at the very end: the recording matcher runs over everything
    EXPECT_EQ(krasm::parse_flat(source).error().message, "parsing error: expected EOI, label_id, or mnemonic");
}
