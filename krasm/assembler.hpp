// The .krasm assembler: parsed items to a Program through the bytecode builder.
//
// Raw instructions are emitted as written. Pseudo-forms work with labels and constants:
// ".N:" and "TARGET .N" define a label, "JUMP .N" / "JUMPI .N" jump to one (the builder picks
// the width), "PUSH v" / "PUSHC v" push a constant in the narrowest PUSHn.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rida/bytecode/container.hpp"
#include "rida/support/catalogue.hpp"
#include "rida/support/expected.hpp"

namespace krasm {

// Every field an assembler error may carry. `field` and `description` name an operand and the
// kind it must be; `label` is a source label number; `message` is the whole text of the variants
// that carry another part's message.
#define KRASM_ASM_ERROR_FIELDS(F)     \
    F(mnemonic, std::string)          \
    F(expected, std::size_t)          \
    F(actual, std::size_t)            \
    F(field, std::string_view)        \
    F(description, std::string_view)  \
    F(label, std::uint16_t)           \
    F(message, std::string)

#define KRASM_ASM_ERRORS(X)                                                   \
    X(UnknownMnemonic, unknown_mnemonic, mnemonic)                            \
    X(OperandCount, operand_count, mnemonic, expected, actual)                \
    X(OperandKind, operand_kind, mnemonic, field, description)                \
    X(UndefinedLabel, undefined_label, label)                                 \
    X(LabelDefinedTwice, label_defined_twice, label)                          \
    X(LabelNeverUsed, label_never_used, label)                                \
    /* A builder failure other than the two label ones: its own text. */     \
    X(Build, build, message)                                                  \
    /* Syntax or token conversion: the parser's text. */                     \
    X(Parse, parse, message)                                                  \
    /* The container cannot hold the code. */                                \
    X(CodeTooLong, code_too_long, message)

struct AsmError {
    RIDA_CATALOGUE(AsmError, KRASM_ASM_ERRORS, KRASM_ASM_ERROR_FIELDS)
    // The source byte offset the error is about, when there is one: the token a parse error
    // names, the instruction or label definition an assembly error is about.
    std::optional<std::size_t> offset;

    std::string display() const;
};

// Where a byte offset of `source` is, for people: line and column from 1, the column counted in
// characters (UTF-8 sequences), not bytes. An offset past the end is the end.
struct SourcePosition {
    std::size_t line = 1;
    std::size_t column = 1;
};
SourcePosition position_of(std::string_view source, std::size_t offset);

// The assembler's own mnemonics beside the instruction table's: label jumps and constant pushes.
inline constexpr std::array<std::string_view, 4> kPseudoMnemonics = {"JUMP", "JUMPI", "PUSH", "PUSHC"};

rida::Expected<rida::Program, AsmError> assemble(std::string_view source);

// assemble() followed by the container writer: the KRBC bytes.
rida::Expected<std::vector<std::uint8_t>, AsmError> assemble_container(std::string_view source);

}  // namespace krasm
