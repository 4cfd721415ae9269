// The .krasm grammar as a parsing-expression matcher that records failures the way the syntax
// messages need: the furthest failure position and the rules expected there.
//
//   WHITESPACE  = _{ " " | "\t" }                     (implicit, silent, atomic)
//   COMMENT     = _{ ";" ~ (!NEWLINE ~ ANY)* }         (implicit, silent, atomic)
//   NEWLINE     = _{ "\r\n" | "\n" }
//   integer     = @{ ("-" | "+")? ~ ("0x" ~ HEX+ | DIGIT+) }
//   register    = @{ "r" ~ DIGIT{1,3} }
//   label_id    = @{ "." ~ DIGIT+ }
//   mnemonic    = @{ ALPHA ~ ALNUM* }
//   operand     =  { register | integer | label_id }
//   label_def   =  { label_id ~ ":" }
//   instruction =  { mnemonic ~ operand* }
//   line        =  { (label_def ~ instruction? | instruction)? ~ COMMENT? }
//   program     =  { SOI ~ (line ~ NEWLINE)* ~ line? ~ EOI }
//
// This is the unabridged path; the parser's fast scan accepts the same language and defers
// to it for anything it does not accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rida/support/expected.hpp"

namespace krasm::grammar {

// In declaration order: error messages sort expected rules by it.
enum class Rule : std::uint8_t {
    EOI,
    WHITESPACE,
    COMMENT,
    NEWLINE,
    integer,
    register_,
    label_id,
    mnemonic,
    operand,
    label_def,
    instruction,
    line,
    program,
};

std::string_view rule_name(Rule rule);

// The nodes the parser reads, flattened in pre-order (a parent before its children). `line`,
// `program` and `EOI` nodes carry nothing the parser uses and are not kept.
enum class NodeKind : std::uint8_t { LabelDef, Instruction, Operand, Register, Integer, LabelId, Mnemonic };

struct Node {
    NodeKind kind;
    std::size_t start;
    std::size_t end;
};

// Why a match failed: the text after "parsing error: " (for example "expected EOI or operand")
// and the byte offset of the furthest failure, which that text is about.
struct Failure {
    std::string expected;
    std::size_t offset = 0;
};

// The node list of a successful match, or the failure.
rida::Expected<std::vector<Node>, Failure> match(std::string_view source);

}  // namespace krasm::grammar
