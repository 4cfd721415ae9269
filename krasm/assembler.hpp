// The .krasm assembler: parsed items to a Program through the bytecode builder.
//
// Raw instructions are emitted as written. Pseudo-forms work with labels and constants:
// ".N:" and "TARGET .N" define a label, "JUMP .N" / "JUMPI .N" jump to one (the builder picks
// the width), "PUSH v" / "PUSHC v" push a constant in the narrowest PUSHn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rida/bytecode/container.hpp"
#include "rida/support/expected.hpp"

namespace krasm {

struct AsmError {
    enum class Kind : std::uint8_t {
        UnknownMnemonic,
        OperandCount,
        OperandKind,
        UndefinedLabel,
        LabelDefinedTwice,
        LabelNeverUsed,
        Build,  // a builder failure other than the two label ones: its own text
        Parse,  // syntax or token conversion: the parser's text
        CodeTooLong,  // the container cannot hold the code
    };
    Kind kind = Kind::Parse;
    std::string mnemonic;       // UnknownMnemonic, OperandCount, OperandKind
    std::size_t expected = 0;   // OperandCount
    std::size_t actual = 0;     // OperandCount
    std::string_view field;     // OperandKind: operand field name
    std::string_view description;  // OperandKind: the expected kind
    std::uint16_t label = 0;    // label errors: source label number
    std::string message;        // Build, Parse, CodeTooLong

    std::string display() const;
};

rida::Expected<rida::Program, AsmError> assemble(std::string_view source);

// assemble() followed by the container writer: the KRBC bytes.
rida::Expected<std::vector<std::uint8_t>, AsmError> assemble_container(std::string_view source);

}  // namespace krasm
