// The verifier: structural verdict, control-flow graph, register type-states, stack depths.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rida/bytecode/instruction.hpp"
#include "rida/verifier/cfg.hpp"
#include "rida/verifier/register_states.hpp"
#include "rida/verifier/stack_depths.hpp"
#include "rida/verifier/verifier.hpp"

using namespace rida;
using Bytes = std::vector<std::uint8_t>;

namespace {

// "ok", or the message Python users see.
std::string verdict(const Bytes& code) {
    const VerifyResult r = verify(Program::from_code(code));
    if (r) return "ok";
    return std::string(r.error().name()) + ": " + r.error().display();
}

Bytes repeat(const Bytes& part, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Case {
    const char* what;
    Bytes code;
    std::string expected;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(verdict(c.code), c.expected) << c.what;
}

}  // namespace

TEST(Verifier, PassesRunInOrderAndStopAtTheFirstError) {
    const Verifier v = default_verifier();
    ASSERT_EQ(v.passes.size(), 2u);
    EXPECT_EQ(v.passes[0].name, "structural");
    EXPECT_EQ(v.passes[1].name, "semantic");
    EXPECT_TRUE(verify(Program::from_code({})).has_value());
    // The structural pass alone: an undefined jump is its verdict, and the semantic pass never
    // sees the program (it would also find the underflow).
    const Program p = Program::from_code({0x10, 0x01, 0x00});
    EXPECT_EQ(run(Verifier{{v.passes[1]}}, p).error().kind, VerifyError::Kind::StackUnderflow);
    EXPECT_EQ(verify(p).error().kind, VerifyError::Kind::UndefinedJumpTarget);
    EXPECT_TRUE(run(Verifier{}, p).has_value());
}

TEST(Verifier, StructuralVerdicts) {
    check({
        {"ITER without NEXT", {0x09, 0x01},
         "UnmatchedLoop: unmatched loop: RANGE/ITER at byte 0x0000 has no corresponding NEXT (1 loop(s) still open "
         "at end of program)"},
        {"NEXT alone", {0x07}, "NoActiveLoop: loop instruction at byte 0x0000 executed outside any active loop"},
        {"LIDX alone", {0x05, 0x03}, "NoActiveLoop: loop instruction at byte 0x0000 executed outside any active loop"},
        {"LVAL after the loop closed", {0x11, 0x00, 0x11, 0x00, 0x08, 0x07, 0x06, 0x01},
         "NoActiveLoop: loop instruction at byte 0x0006 executed outside any active loop"},
        {"outer loop reported", {0x08, 0x08, 0x07},
         "UnmatchedLoop: unmatched loop: RANGE/ITER at byte 0x0000 has no corresponding NEXT (1 loop(s) still open "
         "at end of program)"},
        {"two open", {0x11, 0x00, 0x08, 0x08},
         "UnmatchedLoop: unmatched loop: RANGE/ITER at byte 0x0002 has no corresponding NEXT (2 loop(s) still open "
         "at end of program)"},
        {"undefined target", {0x01, 0x00},
         "UndefinedJumpTarget: jump at byte 0x0000 references undefined target label 0 (program has 0 targets)"},
        {"first undefined jump in stream order", {0x00, 0x03, 0x01, 0x00, 0x01, 0x07, 0x00},
         "UndefinedJumpTarget: jump at byte 0x0001 references undefined target label 256 (program has 2 targets)"},
        {"forward jump", {0x01, 0x00, 0x00}, "ok"},
        {"unknown opcode", {0x0D}, "BadOpcode: unknown opcode 0x0d at byte 0x0000"},
        {"truncated PUSH1", {0x11}, "TruncatedInstruction: truncated instruction at byte 0x0000"},
        {"truncated ENERGY", {0xF0, 0x7F, 0x01}, "TruncatedInstruction: truncated instruction at byte 0x0001"},
        {"loop error met first", {0x07, 0x0D},
         "NoActiveLoop: loop instruction at byte 0x0000 executed outside any active loop"},
        {"bad byte ends the walk", {0x08, 0x0D}, "BadOpcode: unknown opcode 0x0d at byte 0x0001"},
        {"open loop beats undefined target", {0x01, 0x05, 0x08},
         "UnmatchedLoop: unmatched loop: RANGE/ITER at byte 0x0002 has no corresponding NEXT (1 loop(s) still open "
         "at end of program)"},
        // After the first violation NEXT no longer pops, and later faults do not replace it.
        {"first violation kept", {0x06, 0x01, 0x08, 0x07, 0x07, 0xEE},
         "NoActiveLoop: loop instruction at byte 0x0000 executed outside any active loop"},
        {"positions above 0xffff", cat({Bytes(0x10000, 0xF0), {0x0D}}),
         "BadOpcode: unknown opcode 0x0d at byte 0x10000"},
    });
}

TEST(Verifier, StructuralVerdictOfCode) {
    struct Case {
        Bytes code;
        std::string verdict;  // "" when none
    } cases[] = {
        {{0x09, 0x01}, "unmatched loop: RANGE/ITER at byte 0x0000 has no corresponding NEXT (1 loop(s) still open at end of program)"},
        {{0x07}, "loop instruction at byte 0x0000 executed outside any active loop"},
        {{0x05, 0x03}, "loop instruction at byte 0x0000 executed outside any active loop"},
        {{0x08, 0x08, 0x07}, "unmatched loop: RANGE/ITER at byte 0x0000 has no corresponding NEXT (1 loop(s) still open at end of program)"},
        {{0x01, 0x00}, "jump at byte 0x0000 references undefined target label 0 (program has 0 targets)"},
        {{0x01, 0x00, 0x00}, ""},
        {{0x0D}, "unknown opcode 0x0d at byte 0x0000"},
        {{0x11}, "truncated instruction at byte 0x0000"},
        {{0x07, 0x0D}, "loop instruction at byte 0x0000 executed outside any active loop"},
        {{0x08, 0x0D}, "unknown opcode 0x0d at byte 0x0001"},
        {{0x01, 0x05, 0x08}, "unmatched loop: RANGE/ITER at byte 0x0002 has no corresponding NEXT (1 loop(s) still open at end of program)"},
        {{0x08, 0x07, 0x07, 0x08}, "loop instruction at byte 0x0002 executed outside any active loop"},
        {{0x04, 0x01, 0x00, 0x00}, "jump at byte 0x0000 references undefined target label 256 (program has 1 targets)"},
    };
    for (const auto& c : cases) {
        const auto v = structural_verdict(c.code);
        EXPECT_EQ(v ? v->display() : "", c.verdict);
    }
    EXPECT_EQ(structural_verdict(Bytes{0x08, 0x0D})->name(), "BadOpcode");
}

TEST(ControlFlowGraph, ExitIsTheLatestRecognisedBlockAtTheLastHalt) {
    // TARGET; PUSH1 1; JUMPI1 .1; HALT; TARGET; HALT
    const Program p = Program::from_code({0x00, 0x11, 0x01, 0x02, 0x01, 0xFF, 0x00, 0xFF});
    const Cfg g = build_cfg(p.code, p.targets);
    EXPECT_EQ(g.entry, 0u);
    EXPECT_EQ(g.exit, 5u);  // the TARGET at 6 became a leader but not the current block
    EXPECT_EQ(g.nodes, (std::vector<std::size_t>{0, 5, 6}));
    EXPECT_EQ(g.successors(0), (std::vector<std::size_t>{6, 5}));
    EXPECT_TRUE(g.successors(5).empty());
    EXPECT_TRUE(g.successors(6).empty());
    EXPECT_EQ(g.predecessors(6), (std::vector<std::size_t>{0}));
    EXPECT_EQ(g.leaders, (std::vector<std::size_t>{0, 5, 6}));

    // Without HALT the exit is the largest leader, here the end of the code.
    const Program q = Program::from_code({0x00, 0x01, 0x00});
    const Cfg h = build_cfg(q.code, q.targets);
    EXPECT_EQ(h.exit, 3u);
    EXPECT_EQ(h.nodes, (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(h.successors(0), (std::vector<std::size_t>{0}));
    EXPECT_EQ(h.predecessors(0), (std::vector<std::size_t>{0}));
}

TEST(ControlFlowGraph, LoopsAndSummaries) {
    // PUSH1 2; PUSH1 0; RANGE; PUSH1 1; POP; NEXT; SCLR; PUSH1 1; HALT
    const Program p = Program::from_code({0x11, 0x02, 0x11, 0x00, 0x08, 0x11, 0x01, 0x10, 0x07, 0x1A, 0x11, 0x01, 0xFF});
    const Cfg g = build_cfg(p.code, p.targets);
    EXPECT_EQ(g.exit, 9u);
    EXPECT_EQ(g.nodes, (std::vector<std::size_t>{0, 9, 5}));
    EXPECT_EQ(g.successors(0), (std::vector<std::size_t>{5, 9}));
    EXPECT_EQ(g.successors(5), (std::vector<std::size_t>{5, 9}));
    EXPECT_EQ(g.predecessors(5), (std::vector<std::size_t>{0, 5}));
    EXPECT_EQ(g.predecessors(9), (std::vector<std::size_t>{0, 5}));
    ASSERT_EQ(g.loops.size(), 1u);
    EXPECT_EQ(g.loops[0], (LoopRecord{4, 0, 5, 9}));
    EXPECT_EQ(*g.summary(0), (BlockSummary{SummaryMode::Relative, 0, 0, 0}));
    EXPECT_EQ(*g.summary(9), (BlockSummary{SummaryMode::Reset, 1, 1, 0}));

    // Needed depth before the first SCLR, and a pop below zero after it.
    struct SummaryCase {
        Bytes code;
        BlockSummary summary;
    } cases[] = {
        {{0x10, 0x1A, 0x10, 0x11, 0x01}, {SummaryMode::UnderflowAfterReset, 0, 0, 1}},
        {{0x1A, 0x10, 0x1A, 0x11, 0x01}, {SummaryMode::Reset, 1, 1, 0}},
        {{0x11, 0x01, 0x10, 0x10, 0x10, 0x11, 0x01}, {SummaryMode::Relative, -1, 0, 2}},
        {{0x1A, 0x11, 0x01, 0x10, 0x10, 0x1A}, {SummaryMode::Reset, 0, 0, 0}},
        {{0x72, 0x01, 0x74, 0x01, 0x02, 0x03}, {SummaryMode::Relative, -5, 0, 5}},
    };
    for (const SummaryCase& c : cases) {
        const Cfg h = build_cfg(c.code, {});
        BlockSummary s = *h.summary(0);
        if (s.mode == SummaryMode::UnderflowAfterReset) s.effect = 0;  // not meaningful in that mode
        EXPECT_EQ(s, c.summary);
    }
}

TEST(ControlFlowGraph, EdgesAddedTwiceAreListedTwice) {
    // TARGET; PUSH1 0; JUMPI1 .1; TARGET; HALT: the conditional jump and the fall-through
    // both lead to the TARGET at 5.
    const Program p = Program::from_code({0x00, 0x11, 0x00, 0x02, 0x01, 0x00, 0xFF});
    const Cfg g = build_cfg(p.code, p.targets);
    EXPECT_EQ(g.successors(0), (std::vector<std::size_t>{5, 5}));
    EXPECT_EQ(g.predecessors(5), (std::vector<std::size_t>{0, 0}));
}

TEST(RegisterStates, ReadsAndWrites) {
    check({
        {"LOAD first", {0x0A, 0x05}, "ReadUnsetRegister: register r5 read at byte 0x0000 before being written"},
        {"int is not a vec", {0x11, 0x01, 0x0B, 0x01, 0x53, 0x01},
         "RegisterTypeMismatch: register r1 at byte 0x0004: expected vec, got int"},
        {"ENERGY model, sample", {0x11, 0x00, 0x40, 0x01, 0x11, 0x00, 0x43, 0x02, 0x7F, 0x01, 0x02}, "ok"},
        {"ENERGY swapped names the first operand", {0x11, 0x00, 0x43, 0x01, 0x11, 0x00, 0x40, 0x02, 0x7F, 0x01, 0x02},
         "RegisterTypeMismatch: register r1 at byte 0x0008: expected model, got sample"},
        {"ENERGY second operand", {0x11, 0x00, 0x40, 0x01, 0x11, 0x00, 0x40, 0x02, 0x7F, 0x01, 0x02},
         "RegisterTypeMismatch: register r2 at byte 0x0008: expected sample, got model"},
        {"RESIZE a sample", {0x11, 0x00, 0x43, 0x01, 0x11, 0x00, 0x11, 0x00, 0x66, 0x01}, "ok"},
        {"RESIZE a vector", {0x4B, 0x01, 0x11, 0x00, 0x11, 0x00, 0x66, 0x01},
         "RegisterTypeMismatch: register r1 at byte 0x0006: expected model or sample, got vec<int>"},
        {"GETLINE wants a model here", {0x11, 0x00, 0x43, 0x01, 0x60, 0x01},
         "RegisterTypeMismatch: register r1 at byte 0x0004: expected model, got sample"},
        {"VECPUSH on vec<krmx>", {0x4C, 0x02, 0x11, 0x00, 0x50, 0x02},
         "RegisterTypeMismatch: register r2 at byte 0x0004: expected vec<int>, got vec<krmx>"},
        {"ITER over vec<krmx>", {0x4C, 0x02, 0x11, 0x00, 0x11, 0x00, 0x09, 0x02, 0x07}, "ok"},
        {"LOAD a model", {0x11, 0x00, 0x40, 0x03, 0x0A, 0x03},
         "RegisterTypeMismatch: register r3 at byte 0x0004: expected int, got model"},
        {"EQUALITY third operand", {0x11, 0x00, 0x40, 0x01, 0x4B, 0x02, 0x4C, 0x03, 0x11, 0x00, 0x11, 0x00, 0x74, 0x01, 0x02, 0x03},
         "RegisterTypeMismatch: register r3 at byte 0x000c: expected vec<int>, got vec<krmx>"},
        {"SLACK unset second operand", {0x4B, 0x01, 0x11, 0x00, 0x11, 0x00, 0x54, 0x01, 0x09},
         "ReadUnsetRegister: register r9 read at byte 0x0006 before being written"},
        {"OUTPUT of anything written", {0x4C, 0x02, 0x11, 0x00, 0x0F, 0x02}, "ok"},
        {"OUTPUT of nothing", {0x11, 0x00, 0x0F, 0x02},
         "ReadUnsetRegister: register r2 read at byte 0x0002 before being written"},
        {"INPUT is untyped", {0x11, 0x00, 0x0E, 0x01, 0x53, 0x01}, "ok"},
        {"LVAL is untyped", {0x11, 0x00, 0x11, 0x00, 0x4B, 0x01, 0x09, 0x01, 0x06, 0x02, 0x60, 0x02, 0x07}, "ok"},
        {"LIDX writes an int", {0x11, 0x00, 0x11, 0x00, 0x08, 0x05, 0x02, 0x53, 0x02, 0x10, 0x07},
         "RegisterTypeMismatch: register r2 at byte 0x0007: expected vec, got int"},
        {"DROP unsets", {0x11, 0x01, 0x0B, 0x01, 0x0C, 0x01, 0x0A, 0x01},
         "ReadUnsetRegister: register r1 read at byte 0x0006 before being written"},
        // JUMP1 .0; PUSH1 1; STOW r1; VECLEN r1; TARGET; HALT: the middle block has no
        // predecessor, starts all untyped and is skipped, even for its own writes.
        {"unreachable block skipped", {0x01, 0x00, 0x11, 0x01, 0x0B, 0x01, 0x53, 0x01, 0x00, 0xFF}, "ok"},
        {"register 255", {0x0A, 0xFF}, "ReadUnsetRegister: register r255 read at byte 0x0000 before being written"},
    });
}

TEST(RegisterStates, BranchMerges) {
    // PUSH1 0; JUMPI1 .0; PUSH1 7; STOW r1; TARGET .0; LOAD r1; POP; HALT
    const Bytes one_branch = {0x11, 0x00, 0x02, 0x00, 0x11, 0x07, 0x0B, 0x01, 0x00, 0x0A, 0x01, 0x10, 0xFF};
    // PUSH1 0; JUMPI1 .0; PUSH1 7; STOW r1; JUMP1 .1; TARGET .0; VECI r1; TARGET .1; LOAD r1; POP; HALT
    const Bytes both = {0x11, 0x00, 0x02, 0x00, 0x11, 0x07, 0x0B, 0x01, 0x01, 0x01,
                        0x00, 0x4B, 0x01, 0x00, 0x0A, 0x01, 0x10, 0xFF};
    // Three paths give r1 int, model, sample in predecessor order: int and model clash to
    // untyped, which then takes sample; GETLINE wants a model.
    const Bytes ordered = {0x11, 0x00, 0x02, 0x00, 0x11, 0x00, 0x02, 0x01, 0x11, 0x01, 0x0B, 0x01, 0x01, 0x02, 0x00,
                           0x11, 0x01, 0x40, 0x01, 0x01, 0x02, 0x00, 0x11, 0x01, 0x43, 0x01, 0x00, 0x60, 0x01, 0xFF};
    check({
        // Phase A: int merged with unset is untyped and passes; phase B: not written on every path.
        {"written on one branch", one_branch, "ReadUnsetRegister: register r1 read at byte 0x0009 before being written"},
        {"written on both branches", both, "ok"},
        {"order-dependent merge", ordered, "RegisterTypeMismatch: register r1 at byte 0x001b: expected model, got sample"},
        // A phase A fault later in the code wins over phase B's earlier one.
        {"phase A before phase B", cat({Bytes(one_branch.begin(), one_branch.end() - 1), {0x11, 0x01, 0x0B, 0x02, 0x53, 0x02, 0xFF}}),
         "RegisterTypeMismatch: register r2 at byte 0x0010: expected vec, got int"},
    });
    // A loop back to position 0 is not merged into the entry block: r1 is unset there.
    check({{"entry block ignores its predecessors", {0x00, 0x0A, 0x01, 0x0B, 0x01, 0x01, 0x00},
            "ReadUnsetRegister: register r1 read at byte 0x0001 before being written"}});
}

// The kind iteration need not settle: a block whose predecessors give int, itself, model and
// sample for r1 alternates between sample and untyped forever.
TEST(RegisterStates, KindIterationThatNeverSettlesIsBounded) {
    const Bytes oscillating = {
        0x11, 0x01, 0x0B, 0x01,  // 0x00 PUSH1 1; STOW r1
        0x00,                    // 0x04 TARGET .0
        0x51, 0x01,              // 0x05 VECGET r1: r1 is sample on the path from 0x0f
        0x11, 0x00, 0x02, 0x00,  // 0x07 PUSH1 0; JUMPI1 .0
        0x11, 0x01, 0x40, 0x01,  // 0x0b PUSH1 1; BQMX r1
        0x01, 0x00,              // 0x0f JUMP1 .0
        0x11, 0x01, 0x43, 0x01,  // 0x11 PUSH1 1; BSMX r1
        0x01, 0x00,              // 0x15 JUMP1 .0
    };
    const Program p = Program::from_code(oscillating);
    const Cfg g = build_cfg(p.code, p.targets);
    EXPECT_EQ(g.predecessors(4), (std::vector<std::size_t>{0, 4, 0x0b, 0x11}));
    const RegisterReport r = analyse_registers(p, g);
    EXPECT_FALSE(r.kinds_settled);
    // Phase A gives no verdict then; phase B still runs (r1 is written on every path).
    EXPECT_TRUE(r.result.has_value());
    EXPECT_EQ(verdict(oscillating), "ok");
    // Phase B faults are still found on such a graph.
    Bytes unset = oscillating;
    unset.insert(unset.begin() + 4, {0x0A, 0x07, 0x10});  // LOAD r7; POP
    EXPECT_EQ(verdict(unset), "ReadUnsetRegister: register r7 read at byte 0x0004 before being written");
}

TEST(StackDepths, Faults) {
    const Bytes push1 = {0x11, 0x01};
    check({
        {"pops within what the block pushed", {0x11, 0x01, 0x20, 0xFF}, "ok"},
        {"POP first", {0x10}, "StackUnderflow: stack underflow at byte 0x0000"},
        {"SCLR then POP", {0x1A, 0x10}, "StackUnderflow: stack underflow at byte 0x0000"},
        {"POP then SCLR", {0x10, 0x1A}, "StackUnderflow: stack underflow at byte 0x0000"},
        {"HALT does not end a block", {0xFF, 0x10}, "StackUnderflow: stack underflow at byte 0x0000"},
        {"8192 pushes", repeat(push1, 8192), "ok"},
        {"8193 pushes", repeat(push1, 8193), "StackOverflowRisk: potential stack overflow at byte 0x0000 (depth 8193)"},
        {"deep inside a block only", cat({repeat(push1, 9000), repeat({0x10}, 9000)}), "ok"},
        {"entry depth too deep", cat({repeat(push1, 8193), {0x00, 0x10, 0xFF}}),
         "StackOverflowRisk: potential stack overflow at byte 0x0000 (depth 8193)"},
        {"RANGE body pushes", {0x11, 0x03, 0x11, 0x00, 0x08, 0x11, 0x01, 0x07},
         "LoopStackImbalance: loop starting at byte 0x0004 has non-zero stack effect (entry depth 0, exit depth 1)"},
        {"RANGE body pushes, deeper", {0x11, 0x09, 0x11, 0x03, 0x11, 0x00, 0x08, 0x11, 0x01, 0x07},
         "LoopStackImbalance: loop starting at byte 0x0006 has non-zero stack effect (entry depth 1, exit depth 2)"},
        {"balanced loop", {0x11, 0x03, 0x11, 0x00, 0x08, 0x11, 0x01, 0x10, 0x07}, "ok"},
        {"join of depths 1 and 2", {0x11, 0x01, 0x11, 0x00, 0x02, 0x00, 0x11, 0x05, 0x00, 0xFF},
         "StackDepthMismatch: stack depth mismatch at join point byte 0x0008: one path has depth 1, another has depth 2"},
        {"unreached block not checked", {0x01, 0x00, 0x10, 0x00, 0xFF}, "ok"},
        // Loops are judged before joins, joins before underflow.
        {"loop before join", {0x11, 0x01, 0x11, 0x00, 0x02, 0x00, 0x11, 0x05, 0x00, 0x11, 0x03, 0x11, 0x00, 0x08, 0x11, 0x01, 0x07},
         "LoopStackImbalance: loop starting at byte 0x000d has non-zero stack effect (entry depth 1, exit depth 2)"},
        {"join before underflow", {0x11, 0x01, 0x11, 0x00, 0x02, 0x00, 0x11, 0x05, 0x00, 0x10, 0x10, 0x10, 0xFF},
         "StackDepthMismatch: stack depth mismatch at join point byte 0x0008: one path has depth 1, another has depth 2"},
        // A loop that pops on every round: the depth falls until it underflows.
        {"jump loop pops", cat({repeat(push1, 5), {0x00, 0x10, 0x11, 0x01, 0x02, 0x00, 0xFF}}),
         "StackUnderflow: stack underflow at byte 0x000a"},
        {"underflow after reset", {0x11, 0x01, 0x00, 0x1A, 0x10, 0x11, 0x01, 0xFF}, "StackUnderflow: stack underflow at byte 0x0002"},
    });
}

TEST(StackDepths, CreepingLoopIsBounded) {
    // 8000 pushes, then a loop that pops one value per round: the plain iteration would go
    // round 8000 times; it stops within its budget and reports the underflow the loop leads to.
    const Bytes code = cat({repeat({0x11, 0x01}, 8000), {0x00, 0x10, 0x11, 0x01, 0x02, 0x00, 0xFF}});
    const Program p = Program::from_code(code);
    const Cfg g = build_cfg(p.code, p.targets);
    const StackReport r = analyse_stack_depths(g);
    EXPECT_FALSE(r.depths_settled);
    EXPECT_EQ(r.result.error().display(), "stack underflow at byte 0x3e80");
}

namespace {

// The kind iteration as plainly as it can be written: a byte per register, whole states
// merged and compared on every visit, blocks first in, first out from position order, the same
// work bound. Gives whether it settled and the first kind fault (kind, position, register).
struct PlainKinds {
    bool settled = true;
    std::optional<std::tuple<VerifyError::Kind, std::size_t, std::uint8_t, std::uint8_t>> fault;
};

PlainKinds plain_kinds(const Program& p, const Cfg& g) {
    enum : std::uint8_t { Unset = 0, Int, VecInt, VecKrmx, Model, Sample, Untyped };
    using State = std::array<std::uint8_t, 256>;
    auto written = [](RegWrite w) -> std::uint8_t {
        switch (w) {
            case RegWrite::Unset: return Unset;
            case RegWrite::Int: return Int;
            case RegWrite::VecInt: return VecInt;
            case RegWrite::VecKrmx: return VecKrmx;
            case RegWrite::Model: return Model;
            case RegWrite::Sample: return Sample;
            default: return Untyped;
        }
    };
    auto accepts = [](RegRead r, std::uint8_t k) {
        switch (r) {
            case RegRead::Vec: return k == VecInt || k == VecKrmx;
            case RegRead::Int: return k == Int;
            case RegRead::VecInt: return k == VecInt;
            case RegRead::Model: return k == Model;
            case RegRead::ModelOrSample: return k == Model || k == Sample;
            case RegRead::Sample: return k == Sample;
            default: return true;
        }
    };
    const std::size_t n = g.nodes.size();
    std::vector<std::size_t> index(n);
    for (std::size_t k = 0; k < n; ++k) index[g.by_position[k]] = k;
    auto end_of = [&](std::size_t k) { return k + 1 < n ? g.nodes[g.by_position[k + 1]] : p.code.size(); };
    // Walks block k from `s`; `check` reports reads, which stop the walk when they fail.
    auto walk = [&](std::size_t k, State& s, auto check) {
        for (std::size_t pc = g.nodes[g.by_position[k]], end = std::min(end_of(k), p.code.size()); pc < end;) {
            auto d = decode(p.code.data() + pc, end - pc);
            if (!d) break;
            const Instruction& in = d->instr;
            const OpInfo& inf = in.info();
            for (std::size_t i = 0; i < 3; ++i)
                if (inf.reads[i] != RegRead::None && !check(pc, inf.reads[i], in.operand[i], s[in.operand[i]])) return;
            if (inf.write != RegWrite::None) s[in.operand[0]] = written(inf.write);
            pc += d->length;
        }
    };
    std::vector<State> exits(n);
    for (State& e : exits) e.fill(Untyped);
    auto entry = [&](std::size_t k) {
        State s;
        s.fill(k == 0 ? Unset : Untyped);
        if (k == 0) return s;
        for (Cfg::NodeId v : g.pred(g.by_position[k]))
            for (std::size_t r = 0; r < 256; ++r) {
                const std::uint8_t e = exits[index[v]][r];
                s[r] = s[r] == Untyped ? e : (e == Untyped || e == s[r]) ? s[r] : std::uint8_t{Untyped};
            }
        return s;
    };
    std::deque<std::size_t> queue;
    std::vector<bool> queued(n, true);
    for (std::size_t k = 0; k < n; ++k) queue.push_back(k);
    const std::size_t budget = 64 * (n + g.edges) + 1000;
    std::size_t work = 0;
    PlainKinds out;
    while (!queue.empty()) {
        const std::size_t k = queue.front();
        queue.pop_front();
        queued[k] = false;
        const Cfg::NodeId v = g.by_position[k];
        work += 1 + g.pred(v).size() + g.succ(v).size();
        if (work > budget) {
            out.settled = false;
            return out;
        }
        State s = entry(k);
        walk(k, s, [](auto...) { return true; });
        if (s == exits[k]) continue;
        exits[k] = s;
        for (Cfg::NodeId w : g.succ(v))
            if (!queued[index[w]]) {
                queued[index[w]] = true;
                queue.push_back(index[w]);
            }
    }
    for (std::size_t k = 0; k < n && !out.fault; ++k) {
        State s = entry(k);
        if (std::all_of(s.begin(), s.end(), [](std::uint8_t x) { return x == Untyped; })) continue;
        walk(k, s, [&](std::size_t pc, RegRead want, std::uint8_t r, std::uint8_t got) {
            if (got == Untyped || (got != Unset && accepts(want, got))) return true;
            out.fault = std::tuple{got == Unset ? VerifyError::Kind::ReadUnsetRegister : VerifyError::Kind::RegisterTypeMismatch,
                                   pc, r, got};
            return false;
        });
    }
    return out;
}

// Whether each register is certainly written, iterated plainly (the meet recomputed over all
// predecessors at every visit, whole states compared): the first read of one that may be
// unset, as (position, register).
std::optional<std::pair<std::size_t, std::uint8_t>> plain_unset_read(const Program& p, const Cfg& g) {
    const std::size_t n = g.nodes.size();
    std::vector<std::size_t> index(n);
    for (std::size_t k = 0; k < n; ++k) index[g.by_position[k]] = k;
    auto end_of = [&](std::size_t k) { return std::min(k + 1 < n ? g.nodes[g.by_position[k + 1]] : p.code.size(), p.code.size()); };
    using Written = std::array<bool, 256>;  // true: certainly written (or nothing known yet)
    auto walk = [&](std::size_t k, Written& s, std::optional<std::pair<std::size_t, std::uint8_t>>* fault) {
        for (std::size_t pc = g.nodes[g.by_position[k]], end = end_of(k); pc < end;) {
            auto d = decode(p.code.data() + pc, end - pc);
            if (!d) break;
            const OpInfo& inf = d->instr.info();
            for (std::size_t i = 0; i < 3 && fault; ++i)
                if (inf.reads[i] != RegRead::None && !s[d->instr.operand[i]]) {
                    *fault = std::pair{pc, d->instr.operand[i]};
                    return;
                }
            if (inf.write != RegWrite::None) s[d->instr.operand[0]] = inf.write != RegWrite::Unset;
            pc += d->length;
        }
    };
    std::vector<Written> exits(n);
    for (Written& e : exits) e.fill(true);
    auto entry = [&](std::size_t k) {
        Written s;
        s.fill(k != 0);
        if (k == 0) return s;
        for (Cfg::NodeId v : g.pred(g.by_position[k]))
            for (std::size_t r = 0; r < 256; ++r) s[r] = s[r] && exits[index[v]][r];
        return s;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t k = 0; k < n; ++k) {
            Written s = entry(k);
            walk(k, s, nullptr);
            changed |= s != exits[k];
            exits[k] = s;
        }
    }
    std::optional<std::pair<std::size_t, std::uint8_t>> fault;
    for (std::size_t k = 0; k < n && !fault; ++k) {
        Written s = entry(k);
        if (std::all_of(s.begin(), s.end(), [](bool w) { return w; })) continue;
        walk(k, s, &fault);
    }
    return fault;
}

// Random code with few registers and labels, so that joins clash and some iterations never
// settle: writes of every kind, typed reads, jumps both ways, loops.
Bytes clashing_code(std::mt19937_64& rng) {
    static constexpr Opcode kWrites[] = {Opcode::STOW, Opcode::BQMX, Opcode::BSMX, Opcode::VECI,
                                         Opcode::VECX, Opcode::DROP, Opcode::INPUT, Opcode::LIDX};
    static constexpr Opcode kReads[] = {Opcode::LOAD,    Opcode::VECLEN, Opcode::VECPUSH, Opcode::GETLINE,
                                        Opcode::ROWSUM,  Opcode::OUTPUT, Opcode::ITER,    Opcode::ENERGY};
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::size_t regs = 1 + pick(4);
    auto reg = [&] { return static_cast<std::uint8_t>(pick(regs)); };
    Bytes code;
    std::size_t targets = 0;
    const std::size_t count = 4 + pick(40);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t roll = pick(100);
        Instruction in;
        if (roll < 15) {
            in = Instruction::plain(Opcode::TARGET);
            ++targets;
        } else if (roll < 35) {
            static constexpr Opcode kJumps[] = {Opcode::JUMP1, Opcode::JUMPI1};
            in = Instruction::jump(kJumps[pick(2)], static_cast<std::uint16_t>(pick(targets + 2)));
        } else if (roll < 70) {
            in = Instruction::with_regs(kWrites[pick(std::size(kWrites))], reg());
        } else if (roll < 92) {
            in = Instruction::with_regs(kReads[pick(std::size(kReads))], reg(), reg());
        } else {
            static constexpr Opcode kLoops[] = {Opcode::RANGE, Opcode::NEXT, Opcode::HALT};
            in = Instruction::plain(kLoops[pick(3)]);
        }
        encode_into(in, code);
    }
    return code;
}

}  // namespace

// The register analysis keeps states in whatever form is fastest; its verdicts must stay those
// of the plain iterations, settled or not, including the order-dependent ones.
TEST(RegisterStates, KindsAgreeWithAPlainIteration) {
    std::mt19937_64 rng(20261215);
    std::size_t unsettled = 0, faults = 0;
    for (int round = 0; round < 20000; ++round) {
        const Program p = Program::from_code(clashing_code(rng));
        if (p.code.empty()) continue;
        const Cfg g = build_cfg(p.code, p.targets);
        const RegisterReport got = analyse_registers(p, g);
        const PlainKinds want = plain_kinds(p, g);
        ASSERT_EQ(got.kinds_settled, want.settled) << round;
        unsettled += !want.settled;
        if (!want.settled || !want.fault) {
            // Only the written-before-read phase speaks; it settles in any order, so it is
            // compared with a round-robin iteration.
            const auto unset = plain_unset_read(p, g);
            ASSERT_EQ(got.result.has_value(), !unset) << round;
            if (unset) {
                EXPECT_EQ(got.result.error().kind, VerifyError::Kind::ReadUnsetRegister) << round;
                EXPECT_EQ(got.result.error().pc, unset->first) << round;
                EXPECT_EQ(got.result.error().reg, unset->second) << round;
            }
            continue;
        }
        ++faults;
        ASSERT_FALSE(got.result.has_value()) << round;
        const auto& [kind, pc, reg, kind_got] = *want.fault;
        EXPECT_EQ(got.result.error().kind, kind) << round;
        EXPECT_EQ(got.result.error().pc, pc) << round;
        EXPECT_EQ(got.result.error().reg, reg) << round;
    }
    EXPECT_GT(unsettled, 10u);
    EXPECT_GT(faults, 1000u);
}
