// The human-readable listing of a program: one line per cursor item, with byte position,
// jump label and text form. For display only; the assembler does not read it back.
#pragma once

#include <string>

#include "rida/bytecode/program.hpp"
#include "rida/support/expected.hpp"

namespace rida {

// The sink could not take more text (its buffer cannot grow).
struct ListingWriteError {
    std::string text;
    std::string display() const { return text; }
};

// Appends the listing of `program` to `out`. On a write error the text written so far stays.
Expected<void, ListingWriteError> write_listing(const Program& program, std::string& out);

}  // namespace rida
