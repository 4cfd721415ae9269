// The strict verifier, the stack counts it reads from the instruction table, instruction
// positions of assembled source, and the machine's notices of silent mistakes.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "krasm/assembler.hpp"
#include "krasm/positions.hpp"
#include "rida/bytecode/stack_needs.hpp"
#include "rida/verifier/strict.hpp"
#include "rida/verifier/verifier.hpp"
#include "rida/vm/machine.hpp"
#include "rida/vm/run.hpp"

using namespace rida;

namespace {

// EXPECT rather than ASSERT, since a gtest ASSERT cannot return from a function with a result.
// Source that does not assemble marks the test failed and yields an empty Program, so callers
// carry on with that.
Program assembled(const std::string& source) {
    auto p = krasm::assemble(source);
    EXPECT_TRUE(p) << source;
    return p ? std::move(*p) : Program{};
}

// "ok", or "<Variant>: <text> @ <instruction pc>".
std::string strict_verdict(const std::string& source) {
    const StrictResult r = verify_strict(assembled(source));
    if (r) return "ok";
    return std::string(r.error().error.name()) + ": " + r.error().error.display() + " @ " +
           std::to_string(r.error().instruction_pc);
}

// Pops count what must already be on the stack, not the net change: SWAP leaves the depth as it
// was yet is listed as 2 and 2, and COPY needs 1 to leave 2.
TEST(StackNeeds, PicturesGiveThePopsAndPushes) {
    for (auto [op, pops, pushes] : {std::tuple{Opcode::ADD, 2, 1}, std::tuple{Opcode::COPY, 1, 2},
                                    std::tuple{Opcode::SWAP, 2, 2}, std::tuple{Opcode::IDXGRID, 3, 1},
                                    std::tuple{Opcode::VECGET, 1, 1}, std::tuple{Opcode::LOAD, 0, 1},
                                    std::tuple{Opcode::ADDQUAD, 3, 0}, std::tuple{Opcode::NOP, 0, 0}}) {
        EXPECT_EQ(stack_need(op).pops, pops) << info(op).mnemonic;
        EXPECT_EQ(stack_need(op).pushes, pushes) << info(op).mnemonic;
    }
    EXPECT_TRUE(stack_need(Opcode::SCLR).resets);
}

TEST(StrictVerifier, FindsWhatTheDefaultLetsThrough) {
    // Positions are byte offsets: PUSH 1 takes two bytes, so the ADD after it sits at 2 and finds
    // one value where it needs two. In the VECI case r1 is a vec if the jump is taken and a model
    // if it falls through, and the clash shows where the paths meet, at the VECLEN at byte 11.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PUSH 1\nADD\nHALT", "StackUnderflow: stack underflow at byte 0x0002 @ 2"},
        {"PUSH 1\nSWAP\nPOP", "StackUnderflow: stack underflow at byte 0x0002 @ 2"},
        {"PUSH 0\nPUSH 2\nRANGE\n.0:\nNEXT\nJUMP .0",
         "JumpAcrossLoop: jump at byte 0x0007 to target label 0 crosses a loop boundary (a strictly verified jump "
         "stays inside its loop) @ 7"},
        {"VECI r1\nPUSH 0\nJUMPI .0\nPUSH 1\nBQMX r1\n.0:\nVECLEN r1",
         "RegisterTypeMismatch: register r1 at byte 0x000b: expected vec, got model @ 11"},
        {"PUSH 1\nPUSH 2\nSWAP\nADD\nADD", "StackUnderflow: stack underflow at byte 0x0006 @ 6"},
        {"PUSH 0\nPUSH 3\nRANGE\nLIDX r1\nLOAD r1\nPOP\nNEXT\nHALT", "ok"},
        {"PUSH 0\nINPUT r2\nVECLEN r2\nPOP", "ok"},  // calldata kinds are not judged
        {"", "ok"},
    };
    for (const auto& [source, want] : cases) EXPECT_EQ(strict_verdict(source), want) << source;
    // The default verifier's own findings come first and unchanged.
    const StrictResult r = verify_strict(assembled("POP"));
    // ASSERT, because the lines below read r.error(), which needs a failed result.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().from_default);
    EXPECT_EQ(r.error().error, verify(assembled("POP")).error());
}

TEST(StrictVerifier, DeepStacksAreExact) {
    std::string deep;
    // 8192 values are the deepest stack accepted: one more PUSH is refused, while POP then COPY
    // goes down to 8191 and back up to the limit.
    for (int i = 0; i < 8192; ++i) deep += "PUSH 1\n";
    EXPECT_EQ(strict_verdict(deep), "ok");
    EXPECT_NE(strict_verdict(deep + "PUSH 1"), "ok");
    EXPECT_EQ(strict_verdict(deep + "POP\nCOPY"), "ok");
}

TEST(Positions, EveryInstructionHasItsLineColumnAndText) {
    const std::string source = "; x\n  PUSH 300 ; c\n.0:\r\nJUMP .0\n";
    const auto rows = krasm::instruction_positions(source, assembled(source));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::tie(rows[0].pc, rows[0].line, rows[0].column, rows[0].text), std::make_tuple(0, 2, 3, std::string("PUSH 300")));
    EXPECT_EQ(std::tie(rows[1].pc, rows[1].line, rows[1].text), std::make_tuple(3, 3, std::string(".0:")));
    EXPECT_EQ(std::tie(rows[2].pc, rows[2].line, rows[2].text), std::make_tuple(4, 4, std::string("JUMP .0")));
}

TEST(RunNotices, OnePerPositionAndRun) {
    // The ADDQUAD with index 9 on a model of size 4 runs on each pass of the loop but must leave a
    // single notice.
    const Program p = assembled("PUSH 4\nBQMX r0\nPUSH 0\nPUSH 3\nRANGE\nPUSH 0\nPUSH 9\nPUSH 1\nADDQUAD r0\nNEXT\n"
                                "PUSH 0\nPUSH 1\nONEHOTR r0");
    vm::Machine m;
    ASSERT_TRUE(vm::run(m, p));
    ASSERT_EQ(m.notices.list().size(), 2u);
    EXPECT_EQ(m.notices.list()[0].kind, vm::NoticeKind::TermBeyondSize);
    EXPECT_EQ(m.notices.list()[0].index, 9);
    EXPECT_EQ(m.notices.list()[1].kind, vm::NoticeKind::OneHotWithoutGrid);
    vm::Machine clean;
    // Index 3 is the last one inside size 4, so nothing is noted.
    ASSERT_TRUE(vm::run(clean, assembled("PUSH 4\nBQMX r0\nPUSH 0\nPUSH 3\nPUSH 1\nADDQUAD r0")));
    EXPECT_TRUE(clean.notices.empty());
}

}  // namespace
