// Arbitrary text to the assembler. The parser's fast scan and the recording grammar matcher
// must agree on every input (same items or the same message); any disagreement aborts. The help
// beside the messages must hold up too: hints for every failure, and the way back from code to
// source for every success.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "krasm/assembler.hpp"
#include "krasm/hints.hpp"
#include "krasm/source_map.hpp"
#include "krasm/parser.hpp"

namespace {

bool same(const krasm::FlatProgram& a, const krasm::FlatProgram& b) {
    if (a.items.size() != b.items.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!(a.item(i) == b.item(i))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    auto fast = krasm::parse_flat(source);
    auto reference = krasm::parse_flat_reference(source);
    if (fast.has_value() != reference.has_value() ||
        (fast ? !same(*fast, *reference) : !(fast.error() == reference.error()))) {
        std::fprintf(stderr, "fast scan and grammar matcher disagree\n");
        std::abort();
    }
    auto program = krasm::assemble(source);
    if (!program && program.error().display().empty()) std::abort();
    if (program && !fast) std::abort();
    if (!program) {
        for (const std::string& note : krasm::hints(program.error(), source))
            if (note.empty()) std::abort();
    } else if (!program->code.empty() && !krasm::source_offset_of(source, *program, 0)) {
        std::abort();  // every assembled instruction has its source line
    }
    return 0;
}
