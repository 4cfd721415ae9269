// The machine: state, execution loop, control flow, scalar and vector instructions.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "rida/vm/run.hpp"
#include "vm_code.hpp"

using namespace rida;
using namespace rida::vm;
using vmtest::Code;
using O = Opcode;

using vmtest::run_on;
using vmtest::run_program;
using vmtest::stack_of;
using I64s = std::vector<std::int64_t>;

TEST(VmLoop, SumOfSquaresMod7) {
    Machine m;
    Code c;
    c.push(0).r(O::STOW, 0).push(0).push(100).op(O::RANGE);
    c.r(O::LIDX, 1).r(O::LOAD, 1).op(O::SQR).pushn(1, 7).op(O::MOD).r(O::LOAD, 0).op(O::ADD).r(O::STOW, 0).op(O::NEXT);
    c.r(O::LOAD, 0);
    EXPECT_EQ(run_on(m, c), "");
    std::int64_t acc = 0;
    for (int i = 0; i < 100; ++i) acc += (i * i) % 7;
    EXPECT_EQ(stack_of(m), std::vector<std::int64_t>{acc});
    EXPECT_EQ(m.steps, 5u + 9u * 100u + 1u + 1u);
}

// ---- machine state ------------------------------------------------------------------------

TEST(VmState, FreshMachine) {
    Machine m;
    EXPECT_EQ(m.stack_size(), 0u);
    for (const RegVal& r : m.regs) EXPECT_EQ(r.index(), kUnset);
    EXPECT_TRUE(m.loops.empty());
    EXPECT_TRUE(m.calldata.empty());
    EXPECT_TRUE(m.outputs.empty());
    EXPECT_EQ(m.step_limit, 10'000'000u);
    EXPECT_EQ(m.steps, 0u);
    EXPECT_EQ(m.memory_used, 0u);
}

TEST(VmState, TypeNames) {
    const RegVal vals[] = {Unset{}, std::int64_t{1}, VecInt{}, VecKrmx{}, KrmxModel{}, KrmxSample{}};
    const char* names[] = {"unset", "int", "vec<int>", "vec<krmx>", "model", "sample"};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(type_name(vals[i]), names[i]);
}

TEST(VmState, ErrorDebugForms) {
    const std::pair<VmError, const char*> cases[] = {
        {VmError::stack_underflow(12), "StackUnderflow { pos: 12 }"},
        {VmError::stack_overflow(3), "StackOverflow { pos: 3 }"},
        {VmError::register_type(3, "int", "vec<int>"), "RegisterType { reg: 3, expected: \"int\", got: \"vec<int>\" }"},
        {VmError::unset_register(4, 255), "UnsetRegister { pos: 4, reg: 255 }"},
        {VmError::division_by_zero(7), "DivisionByZero { pos: 7 }"},
        {VmError::index_out_of_bounds(1, -1, 0), "IndexOutOfBounds { pos: 1, index: -1, len: 0 }"},
        {VmError::no_active_loop(2), "NoActiveLoop { pos: 2 }"},
        {VmError::bad_jump_target(0, 99), "BadJumpTarget { pos: 0, target: 99 }"},
        {VmError::invalid_label(5, 9), "InvalidLabel { pos: 5, label: 9 }"},
        {VmError::bad_opcode(0, 13), "BadOpcode { pos: 0, byte: 13 }"},
        {VmError::truncated_instruction(6), "TruncatedInstruction { pos: 6 }"},
        {VmError::call_data_index(-1, 2), "CallDataIndex { index: -1, len: 2 }"},
        {VmError::output_index(4, 0), "OutputIndex { index: 4, len: 0 }"},
        {VmError::size_mismatch(3, 2), "SizeMismatch { model_size: 3, sample_len: 2 }"},
        {VmError::vec_length_mismatch("indices", 2, "coeffs", 3),
         "VecLengthMismatch { what: \"indices\", a: 2, other: \"coeffs\", b: 3 }"},
        {VmError::step_limit_exceeded(3), "StepLimitExceeded { limit: 3 }"},
        {VmError::invalid_shift(8, -9223372036854775807 - 1), "InvalidShift { pos: 8, amount: -9223372036854775808 }"},
        {VmError::invalid_grid_dimensions(1, 0, -2), "InvalidGridDimensions { pos: 1, rows: 0, cols: -2 }"},
        {VmError::invalid_discrete_k(1, 1), "InvalidDiscreteK { pos: 1, k: 1 }"},
        {VmError::unmatched_loop(18), "UnmatchedLoop { pos: 18 }"},
        {VmError::work_limit_exceeded(2, 300, 200), "WorkLimitExceeded { pos: 2, work: 300, limit: 200 }"},
        {VmError::memory_limit_exceeded(0, 18446744073709551615u, 1073741824),
         "MemoryLimitExceeded { pos: 0, bytes: 18446744073709551615, limit: 1073741824 }"},
        {VmError::out_of_memory(5), "OutOfMemory { pos: 5 }"},
        {VmError::interrupted(12), "Interrupted { pos: 12 }"},
        {VmError::size_overflow(27, 18446744073709551615u), "SizeOverflow { pos: 27, model_size: 18446744073709551615 }"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.debug(), text);
}

TEST(VmState, StackBoundsAndUnderflowEmptiesOperands) {
    Machine m;
    m.sp = kStackCapacity - 1;
    EXPECT_EQ(run_on(m, Code().pushn(1, 1)), "");
    EXPECT_EQ(m.stack_size(), kStackCapacity);
    EXPECT_EQ(run_on(m, Code().pushn(1, 1)), "StackOverflow { pos: 0 }");
    EXPECT_EQ(m.stack_size(), kStackCapacity);

    m.sp = 1;
    EXPECT_EQ(run_on(m, Code().op(O::ADD)), "StackUnderflow { pos: 0 }");
    EXPECT_EQ(m.stack_size(), 0u);
    EXPECT_EQ(run_on(m, Code().op(O::ADD)), "StackUnderflow { pos: 0 }");
    EXPECT_EQ(m.stack_size(), 0u);
}

TEST(VmState, RunsContinueFromTheStateLeftAndResetClearsIt) {
    Machine m;
    m.set_calldata({RegVal(std::int64_t{5})});
    ASSERT_TRUE(m.set_output_slots(2));
    m.set_step_limit(50);
    const Code c = Code().push(0).r(O::INPUT, 1).r(O::LOAD, 1).push(1).r(O::OUTPUT, 1);
    EXPECT_EQ(run_on(m, c), "");
    EXPECT_EQ(m.steps, 6u);
    EXPECT_EQ(run_on(m, Code().r(O::LOAD, 1).op(O::ADD)), "");  // sees register 1 and the stack
    EXPECT_EQ(stack_of(m), I64s{10});
    EXPECT_EQ(m.steps, 3u);
    m.reset();
    EXPECT_EQ(m.stack_size(), 0u);
    EXPECT_EQ(m.regs[1].index(), kUnset);
    EXPECT_EQ(m.steps, 0u);
    EXPECT_EQ(m.calldata.size(), 1u);
    ASSERT_EQ(m.outputs.size(), 2u);
    EXPECT_EQ(std::get<kInt>(m.outputs[1].value()), 5);
    EXPECT_EQ(m.step_limit, 50u);
    EXPECT_EQ(m.memory_used, m.recount_memory());
}

TEST(VmState, OutputSlotsWithinTheMemoryBudget) {
    Machine m;
    ASSERT_TRUE(m.set_output_slots(3));
    Status s = m.set_output_slots(std::uint64_t{1} << 62);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, VmError::Kind::MemoryLimitExceeded);
    EXPECT_EQ(m.outputs.size(), 3u);
    s = m.set_output_slots(~std::uint64_t{0});
    ASSERT_FALSE(s);
    EXPECT_EQ(m.outputs.size(), 3u);
    EXPECT_EQ(m.memory_used, m.recount_memory());
    ASSERT_TRUE(m.set_output_slots(0));
    EXPECT_EQ(m.memory_used, 0u);
}

// ---- the loop and its step counting -------------------------------------------------------

TEST(VmLoop, StepCounting) {
    struct Case {
        Code code;
        std::uint64_t limit;
        const char* error;
        std::uint64_t steps;
    };
    const Code nop3_halt = Code().op(O::NOP).op(O::NOP).op(O::NOP).op(O::HALT);
    const Code nop2 = Code().op(O::NOP).op(O::NOP);
    const Case cases[] = {
        {Code(), 10, "", 1},
        {Code().op(O::HALT).raw({0x0D}), 10, "", 1},
        {Code().op(O::NOP).op(O::NOP).op(O::NOP).op(O::NOP).op(O::NOP), 100, "", 6},
        {Code().op(O::NOP).op(O::NOP).op(O::NOP).op(O::NOP).op(O::HALT), 100, "", 5},
        {nop3_halt, 3, "StepLimitExceeded { limit: 3 }", 3},
        {nop3_halt, 4, "", 4},
        {nop2, 3, "", 3},
        {nop2, 2, "StepLimitExceeded { limit: 2 }", 2},
        {Code().op(O::HALT), 1, "", 1},
        {Code().op(O::NOP), 1, "StepLimitExceeded { limit: 1 }", 1},
        {Code().op(O::NOP).raw({0x0D}), 10, "BadOpcode { pos: 1, byte: 13 }", 2},
        {Code().op(O::NOP).raw({0x12, 0x01}), 10, "TruncatedInstruction { pos: 1 }", 2},
        {Code().op(O::NOP).op(O::ADD), 10, "StackUnderflow { pos: 1 }", 2},
    };
    for (const Case& c : cases) {
        Machine m;
        m.set_step_limit(c.limit);
        EXPECT_EQ(run_on(m, c.code), c.error);
        EXPECT_EQ(m.steps, c.steps) << c.error;
    }
}

TEST(VmLoop, StepLimitZeroMeansNone) {
    Machine m;
    m.set_step_limit(0);
    EXPECT_EQ(m.step_limit, kNoStepLimit);
    Machine small;
    small.set_step_limit(5);
    // 200 iterations of one NEXT: 600 steps.
    const Code c = Code().push(0).push(200).op(O::RANGE).op(O::NOP).op(O::NEXT);
    EXPECT_EQ(run_on(m, c), "");
    EXPECT_EQ(m.steps, 3u + 400u + 1u);
    EXPECT_EQ(run_on(small, c), "StepLimitExceeded { limit: 5 }");
}

// ---- jumps -------------------------------------------------------------------------------

TEST(VmJump, ConditionalAndLabels) {
    Machine m;
    // JUMPI1 with an empty stack.
    EXPECT_EQ(run_on(m, Code().op(O::NOP).jump(O::JUMPI1, 0)), "StackUnderflow { pos: 1 }");
    // A zero condition pops and never looks at the (missing) label.
    m.reset();
    EXPECT_EQ(run_on(m, Code().pushes({7, 0}).jump(O::JUMPI2, 300)), "");
    EXPECT_EQ(stack_of(m), I64s{7});
    // Taken jumps skip code; JUMPI takes any non-zero value.
    m.reset();
    Code c;
    c.push(-5).jump(O::JUMPI1, 0).pushn(1, 1).op(O::TARGET).pushn(1, 2).jump(O::JUMP2, 1).pushn(1, 3).op(O::TARGET);
    EXPECT_EQ(run_on(m, c), "");
    EXPECT_EQ(stack_of(m), I64s{2});
    EXPECT_EQ(m.steps, 7u);
    // A label equal to the table length.
    m.reset();
    EXPECT_EQ(run_on(m, Code().op(O::TARGET).op(O::NOP).jump(O::JUMP1, 1)), "InvalidLabel { pos: 2, label: 1 }");
    EXPECT_EQ(m.steps, 3u);
}

TEST(VmJump, TargetTableEdges) {
    // Tables that the scan cannot produce: the loop takes them as given.
    const std::vector<std::uint8_t> code = {0x01, 0x00, 0x12, 0x11, 0x05, 0xFF};  // JUMP1 .0; PUSH2 0x1105; HALT
    struct Case {
        std::size_t target;
        const char* error;
        I64s stack;
        std::uint64_t steps;
    };
    const Case cases[] = {
        {6, "", {}, 2},                                  // the end of the code
        {7, "BadJumpTarget { pos: 0, target: 7 }", {}, 1},  // past it
        {3, "", {5}, 3},                                 // inside PUSH2: PUSH1 5, HALT
        {2, "", {0x1105}, 3},
    };
    for (const Case& c : cases) {
        Machine m;
        rida::Program p{code, {c.target}, 0, 0};
        EXPECT_EQ(run_program(m, p), c.error);
        EXPECT_EQ(stack_of(m), c.stack);
        EXPECT_EQ(m.steps, c.steps);
    }
}

TEST(VmJump, LoopsThroughAnOffChainTarget) {
    // Target 3 lies inside the PUSH2 of the main chain; the side chain from there loops back to
    // it three times through its own jump.
    // 0: PUSH1 3; 2: STOW r0; 4: PUSH2 [0x00 (TARGET@5)...]
    Machine m;
    std::vector<std::uint8_t> code = {
        0x11, 0x03,        // 0: PUSH1 3
        0x0B, 0x00,        // 2: STOW r0
        0x12, 0x00, 0x0A,  // 4: PUSH2 0x000A; from 5: TARGET, LOAD r0 (0x0A 0x00)
        0x00,              // 7: TARGET (or LOAD's operand)
        0x2B,              // 8: DEC
        0x1C,              // 9: COPY
        0x0B, 0x00,        // 10: STOW r0
        0x02, 0x00,        // 12: JUMPI1 .0
        0xFF,              // 14: HALT
    };
    rida::Program p{code, {5}, 0, 0};
    EXPECT_EQ(run_program(m, p), "");
    // Main chain: PUSH1, STOW, PUSH2 (10), TARGET, DEC, COPY, STOW, JUMPI (r0 = 9, taken); then
    // nine rounds from 5: TARGET, LOAD r0, DEC, COPY, STOW, JUMPI; then HALT.
    EXPECT_EQ(m.stack_size(), 0u);
    EXPECT_EQ(std::get<kInt>(m.regs[0]), 0);
    EXPECT_EQ(m.steps, 8u + 9u * 6u + 1u);
}

// ---- loops -------------------------------------------------------------------------------

TEST(VmLoop, RangeValues) {
    Machine m;
    Code c;
    c.pushes({10, 3}).op(O::RANGE).r(O::LIDX, 1).r(O::LOAD, 1).r(O::LVAL, 2).r(O::LOAD, 2).op(O::NEXT);
    EXPECT_EQ(run_on(m, c), "");
    EXPECT_EQ(stack_of(m), (I64s{10, 10, 11, 11, 12, 12}));
    EXPECT_TRUE(m.loops.empty());
    // The end is start + count and the step wraps too: from the top, the values go round.
    m.reset();
    Code w;
    w.pushes({std::numeric_limits<std::int64_t>::max(), 5}).op(O::RANGE).r(O::LIDX, 1).r(O::LOAD, 1).op(O::NEXT);
    EXPECT_EQ(run_on(m, w), "");
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(stack_of(m), (I64s{std::numeric_limits<std::int64_t>::max(), kMin, kMin + 1, kMin + 2, kMin + 3}));
}

TEST(VmLoop, SkippedRanges) {
    for (std::int64_t count : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        Machine m;
        m.store(3, VecInt{1, 2});
        Code c;
        c.pushes({0, count}).op(O::RANGE);                                 // RANGE at 18
        c.pushes({0, 2}).op(O::RANGE).pushn(1, 1).op(O::NEXT);             // nested RANGE
        c.pushes({0, 2}).r(O::ITER, 3).pushn(1, 2).op(O::NEXT);            // nested ITER
        c.jump(O::JUMP1, 9).op(O::TARGET).pushn(1, 3).op(O::NEXT);       // passed over, jumps included
        c.pushn(1, 4);
        EXPECT_EQ(run_on(m, c), "");
        EXPECT_EQ(stack_of(m), I64s{4});
        EXPECT_EQ(m.steps, 3u + 1u + 1u);
        // Without a matching NEXT.
        m.reset();
        Code u;
        u.pushes({0, count}).op(O::RANGE).pushes({0, 2}).op(O::RANGE).op(O::NEXT);
        EXPECT_EQ(run_on(m, u), "UnmatchedLoop { pos: 18 }");
        EXPECT_EQ(m.steps, 3u);
        m.reset();
        // An undecodable byte met while skipping fails as a decode failure.
        EXPECT_EQ(run_on(m, Code().pushes({0, count}).op(O::RANGE).op(O::NOP).raw({0x0D}).op(O::NEXT)),
                  "BadOpcode { pos: 20, byte: 13 }");
    }
}

TEST(VmLoop, IterOverIntegers) {
    Machine m;
    m.store(0, VecInt{5, 6, 7, 8});
    Code c;
    c.pushes({1, 3}).r(O::ITER, 0).r(O::LVAL, 1).r(O::LOAD, 1).r(O::LIDX, 2).r(O::LOAD, 2);
    c.pushn(1, 99).r(O::STOW, 0);  // replacing the register does not disturb the loop
    c.op(O::NEXT);
    EXPECT_EQ(run_on(m, c), "");
    EXPECT_EQ(stack_of(m), (I64s{6, 1, 7, 2}));
}

TEST(VmLoop, IterOverModels) {
    Machine m;
    KrmxModel a(Domain::binary(), 3), b(Domain::spin(), 4);
    b.set_linear(1, 9);
    m.store(0, VecKrmx{a, b});
    Code c;
    c.pushes({0, 2}).r(O::ITER, 0).r(O::LVAL, 1).r(O::LIDX, 2).r(O::LOAD, 2).op(O::NEXT);
    EXPECT_EQ(run_on(m, c), "");
    EXPECT_EQ(stack_of(m), (I64s{0, 1}));
    ASSERT_EQ(m.regs[1].index(), kModel);
    EXPECT_EQ(std::get<kModel>(m.regs[1]), b);
}

TEST(VmLoop, IterBounds) {
    struct Case {
        std::int64_t start, end;
        const char* error;
    };
    const Case cases[] = {
        {-1, -2, "IndexOutOfBounds { pos: 18, index: -1, len: 4 }"},
        {0, -2, "IndexOutOfBounds { pos: 18, index: -2, len: 4 }"},
        {5, 2, "IndexOutOfBounds { pos: 18, index: 5, len: 4 }"},
        {0, 5, "IndexOutOfBounds { pos: 18, index: 5, len: 4 }"},
        {3, 2, "IndexOutOfBounds { pos: 18, index: 2, len: 4 }"},
        {4, 4, ""},
        {0, 4, ""},
    };
    for (const Case& c : cases) {
        Machine m;
        m.store(0, VecInt{5, 6, 7, 8});
        EXPECT_EQ(run_on(m, Code().pushes({c.start, c.end}).r(O::ITER, 0).op(O::NEXT)), c.error);
        if (*c.error) EXPECT_EQ(m.stack_size(), 0u);
    }
    Machine m;
    m.store(0, std::int64_t{4});
    EXPECT_EQ(run_on(m, Code().pushes({0, 0}).r(O::ITER, 0)), "RegisterType { reg: 0, expected: \"vec\", got: \"int\" }");
    EXPECT_EQ(run_on(m, Code().pushes({0, 0}).r(O::ITER, 7)), "RegisterType { reg: 7, expected: \"vec\", got: \"unset\" }");
}

TEST(VmLoop, EmptyIterRunsOnce) {
    Machine m;
    m.store(0, VecInt{5, 6, 7, 8});
    EXPECT_EQ(run_on(m, Code().pushes({2, 2}).r(O::ITER, 0).r(O::LIDX, 1).r(O::LOAD, 1).op(O::NEXT)), "");
    EXPECT_EQ(stack_of(m), I64s{2});
    m.reset();
    m.store(0, VecInt{5, 6, 7, 8});
    EXPECT_EQ(run_on(m, Code().pushes({2, 2}).r(O::ITER, 0).r(O::LVAL, 1).op(O::NEXT)),
              "IndexOutOfBounds { pos: 20, index: 0, len: 0 }");
}

TEST(VmLoop, NoActiveLoop) {
    for (O op : {O::NEXT, O::LIDX, O::LVAL}) {
        Machine m;
        const Code c = rida::info(op).shape == rida::Shape::Reg ? Code().op(O::NOP).r(op, 0) : Code().op(O::NOP).op(op);
        EXPECT_EQ(run_on(m, c), "NoActiveLoop { pos: 1 }");
    }
}

TEST(VmLoop, FramesOutliveRuns) {
    // Run 1 leaves a range frame (current 0, end 3) whose body starts at 19.
    Machine m;
    EXPECT_EQ(run_on(m, Code().pushes({0, 3}).op(O::RANGE).op(O::HALT)), "");
    ASSERT_EQ(m.loops.size(), 1u);
    EXPECT_EQ(m.loops.back().body_pos, 19u);
    // Run 2: offset 19 is the last immediate byte of a PUSH8 here (0xFF, HALT when decoded).
    Code c;
    c.op(O::NEXT).op(O::NOP).push(1).push(0x00000000000000FF);
    EXPECT_EQ(run_on(m, c), "");
    EXPECT_EQ(m.steps, 2u);
    EXPECT_EQ(m.stack_size(), 0u);
    // Run 3: code shorter than 19: the NEXT returns past the end, which ends the run.
    EXPECT_EQ(run_on(m, Code().op(O::NEXT)), "");
    EXPECT_EQ(m.steps, 2u);
    // Run 4: the last iteration ends the loop and goes on after NEXT.
    EXPECT_EQ(run_on(m, Code().op(O::NEXT).pushn(1, 1)), "");
    EXPECT_EQ(stack_of(m), I64s{1});
    EXPECT_TRUE(m.loops.empty());
    // A jump out of a body keeps the frame; the next NEXT applies to it.
    m.reset();
    Code j;
    j.pushes({0, 2}).op(O::RANGE).jump(O::JUMP1, 0).op(O::TARGET).r(O::LIDX, 0).r(O::LOAD, 0).op(O::NEXT);
    EXPECT_EQ(run_on(m, j), "");
    EXPECT_EQ(stack_of(m), (I64s{0, 1}));
}

TEST(VmLoop, LandingOffTheDecodedCodeCostsWork) {
    // As above: the frame's body (19) is the last immediate byte of a PUSH8 in the new code, so
    // the run decodes from there (HALT, end: two entries) and pays two units of work for it.
    for (std::uint64_t limit : {1u, 2u}) {
        Machine m;
        m.work_limit = limit;
        EXPECT_EQ(run_on(m, Code().pushes({0, 3}).op(O::RANGE).op(O::HALT)), "");
        Code c;
        c.op(O::NEXT).op(O::NOP).push(1).push(0x00000000000000FF);
        EXPECT_EQ(run_on(m, c), limit == 1 ? "WorkLimitExceeded { pos: 0, work: 2, limit: 1 }" : "");
        EXPECT_EQ(m.work_used, limit == 1 ? 0u : 2u);
    }
}
