// The .krasm parser: source text to label definitions and instructions with typed operands.
//
// The whole text is matched first, so a syntax error anywhere wins over a bad operand token;
// tokens are then converted in source order and the first conversion failure is the answer.
// The parser knows no instruction names: mnemonics are only upper-cased.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "krasm/parse_error.hpp"
#include "rida/support/expected.hpp"

namespace krasm {

struct Operand {
    enum class Kind : std::uint8_t { Register, Integer, Label };
    Kind kind = Kind::Integer;
    std::int64_t value = 0;  // register index, integer value or label number

    static Operand reg(std::uint8_t index) { return {Kind::Register, index}; }
    static Operand integer(std::int64_t v) { return {Kind::Integer, v}; }
    static Operand label(std::uint16_t number) { return {Kind::Label, number}; }

    std::uint8_t reg_index() const { return static_cast<std::uint8_t>(value); }
    std::uint16_t label_number() const { return static_cast<std::uint16_t>(value); }

    friend bool operator==(const Operand&, const Operand&) = default;
};

struct ParsedItem {
    enum class Kind : std::uint8_t { Label, Instruction };
    Kind kind = Kind::Instruction;
    std::size_t offset = 0;         // byte offset of the label definition or of the mnemonic
    std::uint16_t label = 0;        // Label
    std::string mnemonic;           // Instruction: ASCII upper case
    std::vector<Operand> operands;  // Instruction, in source order

    friend bool operator==(const ParsedItem&, const ParsedItem&) = default;
};

rida::Expected<std::vector<ParsedItem>, ParseError> parse(std::string_view source);

// The same result without one allocation per item, for the assembler. Operands of all items
// share one array; a mnemonic is a view of the source (original case) starting at `offset`.
struct FlatItem {
    std::size_t offset = 0;
    std::size_t mnemonic_length = 0;  // Instruction
    std::size_t operands_begin = 0;   // Instruction: [operands_begin, operands_end) in `operands`
    std::size_t operands_end = 0;
    std::uint16_t label = 0;  // Label
    ParsedItem::Kind kind = ParsedItem::Kind::Instruction;
};

struct FlatProgram {
    std::string_view source;
    std::vector<FlatItem> items;
    std::vector<Operand> operands;

    std::string_view mnemonic(const FlatItem& item) const { return source.substr(item.offset, item.mnemonic_length); }
    std::string upper_mnemonic(const FlatItem& item) const;
    ParsedItem item(std::size_t index) const;
};

rida::Expected<FlatProgram, ParseError> parse_flat(std::string_view source);

// The unabridged path: the grammar matcher with failure recording and a node walk. `parse_flat`
// answers the same on every input (it defers to this one whenever its scan does not accept);
// exposed so tests and the fuzzer can hold the two against each other.
rida::Expected<FlatProgram, ParseError> parse_flat_reference(std::string_view source);

}  // namespace krasm
