// Arbitrary bytes as a KRBC file, and as bare code: read, scan, walk and count, and check the
// invariants every reader relies on.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rida/bytecode/container.hpp"
#include "rida/bytecode/cursor.hpp"
#include "rida/verifier/verifier.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Steps the cursor to its End item and checks that positions rise strictly within the code, which
// also bounds the number of items.
void walk(const rida::Program& p) {
    rida::InstructionCursor cursor(p.code, p.targets);
    std::size_t last = 0, items = 0;
    for (;;) {
        const rida::CursorItem item = cursor.next();
        if (item.kind == rida::CursorItem::Kind::End) break;
        // The first item may sit at 0, the starting value of `last`, so it is exempt.
        check(items == 0 || item.pos > last);
        check(item.pos < p.code.size());
        if (item.kind == rida::CursorItem::Kind::Instruction) {
            // Must come before the comparison below, which forms iterators up to this end.
            check(item.pos + item.length <= p.code.size());
            check(rida::encode(item.instr) ==
                  std::vector<std::uint8_t>(p.code.begin() + item.pos, p.code.begin() + item.pos + item.length));
            std::string text;
            rida::write_text(item.instr, text);
            check(!text.empty());
        }
        last = item.pos;
        ++items;
    }
    check(items <= p.code.size());
    for (std::size_t i = 1; i < p.targets.size(); ++i) check(p.targets[i] > p.targets[i - 1]);
}

}  // namespace

// Accepted containers are walked and written again, and the result must be readable; rejected ones
// must explain themselves.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto p = rida::read_container(bytes)) {
        walk(*p);
        auto again = rida::write_container(*p);
        check(again.has_value());
        check(rida::read_container(*again).has_value());
    } else {
        check(!p.error().display().empty() && !p.error().debug().empty());
    }
    // The same bytes are walked as plain code whatever the container reader said, so inputs it
    // rejects still exercise the cursor.
    const rida::Program bare = rida::Program::from_code(std::vector<std::uint8_t>(data, data + size));
    walk(bare);
    if (const auto verdict = rida::structural_verdict(bare.code)) check(!verdict->display().empty());
    return 0;
}
