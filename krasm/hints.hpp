// Help for assembly errors: what the source holds where an error is, and the likely fix. The
// error's own message stays as it is; these are extra lines (notes in Python, `note:` lines in
// krelt), so both say the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "krasm/assembler.hpp"

namespace krasm {

// The notes for `e` raised by assembling `source`, best first; empty when there is nothing to
// add to the message. The position itself is not among them (see position_of).
std::vector<std::string> hints(const AsmError& e, std::string_view source);

// The known mnemonics (the instruction table's and the assembler's own) closest to `text` in
// edit distance, nearest first, at most `limit`; none when nothing is close.
std::vector<std::string_view> closest_mnemonics(std::string_view text, std::size_t limit = 3);

}  // namespace krasm
