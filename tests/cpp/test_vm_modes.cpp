// The execution loop's checked blocks and fused sequences against the plain loop
// (Machine::fast_blocks off): random programs, the example and benchmark programs, and step limits
// that stop runs at every step of a loop must leave the same error, steps, stack, registers, loop
// frames, outputs and budgets in both modes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "krasm/assembler.hpp"
#include "rida/vm/arith.hpp"
#include "rida/vm/run.hpp"
#include "machine_diff.hpp"
#include "vm_code.hpp"

using namespace rida;
using namespace rida::vm;
using vmtest::Code;
using O = Opcode;

namespace {

using vmtest::difference;
using vmtest::outcome;

// Two machines in the same state, one per mode.
struct Pair {
    Machine fast, plain;
    // The two machines differ in this switch alone, so whatever a comparison turns up comes from
    // the mode and not from the setup.
    Pair() { plain.fast_blocks = false; }
    // `f` is called twice, once per machine, so it must do the same thing both times. A random
    // draw inside it would give the machines different states; callers draw first and capture the
    // results.
    template <class F>
    void both(F&& f) {
        f(fast);
        f(plain);
    }
    // Runs `p` on both and compares; returns "" or what differs.
    std::string run(const Program& p) {
        // Both runs happen before anything is compared, so a failing program still leaves its
        // final state in both machines. The error texts are compared first, then the machine
        // states.
        const std::string a = outcome(vm::run(fast, p));
        const std::string b = outcome(vm::run(plain, p));
        if (a != b) return "error " + a + " vs " + b;
        return difference(fast, plain);
    }
};

// ---- division by a pushed constant through its magic number ---------------------------------

TEST(VmModes, DivisionByAConstantMatchesTheDivision) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Small values, powers of two and their neighbours, and the top of the range, where a
    // precomputed multiplier has the least room for rounding.
    std::vector<std::int64_t> divisors = {2, 3, 5, 6, 7, 10, 60, 64, 100, 641, 1 << 20, (std::int64_t{1} << 31) - 1,
                                          std::int64_t{1} << 31, (std::int64_t{1} << 32) + 1, std::int64_t{1} << 62,
                                          (std::int64_t{1} << 62) + 1, 3037000499, kMax - 1, kMax};
    std::mt19937_64 rng(7);
    // The shift of 1 to 62 leaves between 63 and 2 random bits, so divisors of very different
    // sizes come up and none is negative. Adding 2 keeps 0 and 1 out.
    for (int k = 0; k < 300; ++k) divisors.push_back(2 + static_cast<std::int64_t>(rng() >> (1 + rng() % 62)));
    for (const std::int64_t d : divisors) {
        const arith::Divisor v = arith::divisor(d);
        // Remainders change at multiples of the divisor, hence the values on and beside d and -d.
        // `d + 1` goes through `arith::add` because d can be kMax, where plain signed addition
        // would be undefined.
        std::vector<std::int64_t> values = {0, 1, -1, 2, -2, kMin, kMin + 1, kMax, kMax - 1, d, -d, d - 1, 1 - d, arith::add(d, 1), arith::sub(-d, 1)};
        // Doubling is only done where it fits: kMax / 2 is 2^62 - 1, so the divisor 2^62 is
        // already left out, as its double would be 2^63.
        if (d <= kMax / 2) values.insert(values.end(), {2 * d, -2 * d, 2 * d - 1, 1 - 2 * d});
        // The shift is applied after the cast to signed, so negative values stay negative; shifts
        // of 0 to 63 give both signs at many sizes, down to 0 and -1.
        for (int k = 0; k < 200; ++k) values.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 64));
        for (const std::int64_t a : values) {
            // The two-argument forms are the reference; the three-argument forms take the divisor
            // prepared once by `arith::divisor`.
            ASSERT_EQ(arith::floor_mod(a, d, v), arith::floor_mod(a, d)) << a << " mod " << d;
            ASSERT_EQ(arith::floor_div(a, d, v), arith::floor_div(a, d)) << a << " div " << d;
        }
    }
}

// ---- failures inside fused sequences ------------------------------------------------------

struct FailureCase {
    const char* what;
    Code code;
    std::size_t depth;        // values on the stack before the run
    std::uint64_t limit;      // step limit (0: none)
    const char* error;        // expected error name ("" for success)
    std::uint64_t steps;      // expected step count
};

// Each case puts a failure at a chosen instruction of a sequence that may run fused. The step
// count must include the failing instruction and nothing after it: with PUSH, LOAD r9, ADD, STOW,
// the unset register is met on step 2. An instruction refused by the step limit is not counted, so
// a limit of 3 ends with 3 steps.
TEST(VmModes, FailuresInsideFusedSequencesLeaveWhatThePlainSequenceLeaves) {
    Code jump_to_nowhere;
    // Register 0 holds 5, and 5 < 9 makes the jump taken. The code has a single TARGET, so label 7
    // lies outside the table and the failure falls on the fourth step.
    jump_to_nowhere.r(O::LOAD, 0).pushn(1, 9).op(O::LT).jump(O::JUMPI1, 7).op(O::TARGET);
    Code model_iteration;
    // Register 3 holds two models, so LVAL puts a model into register 1 and the LOAD after it, the
    // fifth step, finds no integer there.
    model_iteration.pushn(1, 0).pushn(1, 2).r(O::ITER, 3).r(O::LVAL, 1).r(O::LOAD, 1).op(O::NEXT);
    // The expected values rely on the registers set below: r0 is 5, r2 has two elements, r3 has
    // two models, r9 is unset. Depths are chosen so that a given LOAD is the one that overflows:
    // with room for two more values, the third LOAD fails, on step 3.
    const FailureCase cases[] = {
        {"unset register in LOAD ADD STOW", Code().pushn(1, 1).r(O::LOAD, 9).op(O::ADD).r(O::STOW, 1), 0, 0, "UnsetRegister", 2},
        {"vector in LOAD ADD STOW", Code().pushn(1, 1).r(O::LOAD, 2).op(O::ADD).r(O::STOW, 1), 0, 0, "RegisterType", 2},
        {"second LOAD of LOAD LOAD unset", Code().r(O::LOAD, 0).r(O::LOAD, 9).op(O::ADD), 0, 0, "UnsetRegister", 2},
        {"second LOAD of LOAD LOAD overflows", Code().r(O::LOAD, 0).r(O::LOAD, 0).op(O::ADD), kStackCapacity - 1, 0, "StackOverflow", 2},
        {"LOAD ADD underflows", Code().r(O::LOAD, 0).op(O::ADD).r(O::STOW, 1), 0, 0, "StackUnderflow", 2},
        {"PUSH 0 MOD", Code().pushn(1, 5).pushn(1, 0).op(O::MOD), 0, 0, "DivisionByZero", 3},
        {"LIDX LOAD without a loop", Code().r(O::LIDX, 1).r(O::LOAD, 1), 0, 0, "NoActiveLoop", 1},
        {"LVAL LOAD over models", model_iteration, 0, 0, "RegisterType", 5},
        {"LOAD PUSH LT JUMPI to a missing label", jump_to_nowhere, 0, 0, "InvalidLabel", 4},
        {"LOAD LOAD EQ JUMPI to a missing label", Code().r(O::LOAD, 0).r(O::LOAD, 0).op(O::EQ).jump(O::JUMPI1, 7), 0, 0,
         "InvalidLabel", 4},
        {"vector in LOAD LOAD LOAD IDXGRID", Code().r(O::LOAD, 0).r(O::LOAD, 2).r(O::LOAD, 0).op(O::IDXGRID), 0, 0, "RegisterType", 2},
        {"LOAD LOAD LOAD overflows before IDXGRID", Code().r(O::LOAD, 0).r(O::LOAD, 0).r(O::LOAD, 0).op(O::IDXGRID),
         kStackCapacity - 2, 0, "StackOverflow", 3},
        {"IDXGRID VECGET past the vector's end", Code().r(O::LOAD, 0).r(O::LOAD, 0).r(O::LOAD, 0).op(O::IDXGRID).r(O::VECGET, 2),
         0, 0, "IndexOutOfBounds", 5},
        {"IDXGRID VECGET of an integer register", Code().r(O::LOAD, 0).r(O::LOAD, 0).r(O::LOAD, 0).op(O::IDXGRID).r(O::VECGET, 0),
         0, 0, "RegisterType", 5},
        {"IDXGRID VECGET in range", Code().pushn(1, 0).r(O::STOW, 1).pushn(1, 1).r(O::LOAD, 1).r(O::LOAD, 1).r(O::LOAD, 0).op(O::IDXGRID)
         .r(O::VECGET, 2).op(O::HALT), 0, 0, "", 9},
        {"step limit inside LOAD ADD STOW", Code().pushn(1, 1).r(O::LOAD, 0).op(O::ADD).r(O::STOW, 1).op(O::HALT), 0, 3,
         "StepLimitExceeded", 3},
        {"step limit at the fused sequence's start", Code().pushn(1, 1).r(O::LOAD, 0).op(O::ADD).r(O::STOW, 1), 0, 1,
         "StepLimitExceeded", 1},
        {"whole block within the limit", Code().pushn(1, 1).r(O::LOAD, 0).op(O::ADD).r(O::STOW, 1).op(O::HALT), 0, 5, "", 5},
    };
    for (const FailureCase& fc : cases) {
        Pair pair;
        pair.both([&](Machine& m) {
            for (std::size_t i = 0; i < fc.depth; ++i) (void)m.push(0, 1);
            m.regs[0] = std::int64_t{5};
            m.regs[2] = VecInt{1, 2};
            m.regs[3] = VecKrmx(2, KrmxModel(Domain::binary(), 2));
            // The registers above were assigned directly, which does not touch the memory count,
            // so it is recomputed before the run.
            m.memory_used = m.recount_memory();
            m.set_step_limit(fc.limit);
        });
        const Program p = fc.code.program();
        // `Pair::run` is not used here because it only shows that the modes agree; the error name
        // and step count are also held against fixed expectations.
        const Status s = vm::run(pair.fast, p);
        EXPECT_EQ(s ? std::string() : std::string(s.error().name()), fc.error) << fc.what;
        EXPECT_EQ(pair.fast.steps, fc.steps) << fc.what;
        const Status t = vm::run(pair.plain, p);
        // This compares the full error text, including its position and operands, where the check
        // above looks at the name alone.
        EXPECT_EQ(outcome(s), outcome(t)) << fc.what;
        EXPECT_EQ(difference(pair.fast, pair.plain), "") << fc.what;
    }
}

// ---- random programs ----------------------------------------------------------------------

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1, so n must be at least 1. The standard fixes the engine's output but not
    // the distribution's algorithm, so a seed from a failure message repeats the same program only
    // with the same standard library.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }
    // Gives -2 to 6, so zero divisors, negative operands and equal pairs are frequent.
    std::int64_t small() { return below(9) - 2; }
    std::int64_t value() {
        switch (below(6)) {
            case 0: return std::numeric_limits<std::int64_t>::min();
            case 1: return std::numeric_limits<std::int64_t>::max();
            case 2: return below(200) - 100;
            default: return small();
        }
    }
    // Remembers the register it drew, so that a following LOAD can read what LIDX or LVAL has just
    // written. The range of 12 matches the registers filled in `state`.
    std::uint8_t reg() { return last_reg_ = static_cast<std::uint8_t>(below(12)); }

    // Instructions with their usual neighbours, so the fusable sequences (and near misses) come up
    // often, among everything else the machine runs.
    Code program() {
        Code c;
        const int labels = 1 + below(6);
        const int length = 5 + below(60);
        // Counts loops opened in the program text and not yet closed by a NEXT. Jumps may make the
        // frames at run time differ from it.
        int open_loops = 0;
        for (int k = 0; k < length; ++k) {
            switch (below(24)) {
                case 0: c.op(O::TARGET); break;
                case 1:
                    c.r(O::LOAD, reg()).r(O::LOAD, reg());
                    // A quarter of the pairs continue to a compare and jump, about another quarter
                    // to IDXGRID, and the rest stop after two LOADs as near misses.
                    if (chance(25)) {
                        c.op(O::EQ).jump(chance(50) ? O::JUMPI1 : O::JUMPI2, label(labels));
                    } else if (chance(35)) {
                        c.r(O::LOAD, reg()).op(O::IDXGRID);
                        if (chance(60)) c.r(O::VECGET, chance(70) ? 8 : reg());
                    }
                    break;
                case 2:
                    if (chance(40)) c.r(O::LOAD, reg());
                    // `last_reg_` is read in the same expression that sets it through `reg()`.
                    // This depends on the C++17 rule that the left part of a call chain is
                    // evaluated before the arguments of the next call.
                    c.r(O::LIDX, reg()).r(O::LOAD, chance(80) ? last_reg_ : reg());
                    break;
                case 3: c.r(O::LVAL, reg()).r(O::LOAD, last_reg_); break;
                case 4: c.r(O::LOAD, reg()).op(pick({O::ADD, O::SUB, O::MUL, O::INC})).r(O::STOW, reg()); break;
                case 5: c.r(O::LOAD, reg()).op(pick({O::ADD, O::SUB, O::MUL, O::MOD})); break;
                case 6: c.pushn(1 + below(8), value()).op(pick({O::ADD, O::SUB, O::MUL, O::MOD, O::DIV})); break;
                case 7:
                    // The constant runs from -6 to 18 in steps of 3 while most registers start
                    // between -2 and 6, so the jump is sometimes taken and sometimes not.
                    c.r(O::LOAD, reg()).pushn(1, small() * 3).op(O::LT).jump(chance(50) ? O::JUMPI1 : O::JUMPI2, label(labels));
                    break;
                case 8: c.op(O::LT).jump(O::JUMPI1, label(labels)); break;
                case 9: c.r(O::LVAL, reg()).r(O::LOAD, last_reg_).r(O::ADDQUAD, chance(80) ? 9 : reg()); break;
                case 10:
                    // The count is 0 to 4; a count of 0 makes the machine skip forward to the
                    // matching NEXT, or fail if there is none.
                    c.pushn(1, small()).pushn(1, below(5)).op(O::RANGE);
                    ++open_loops;
                    break;
                case 11:
                    // With no loop open, a NEXT is still emitted one time in ten, to reach the
                    // failure for a missing frame.
                    if (open_loops > 0 || chance(10)) {
                        c.op(O::NEXT);
                        if (open_loops > 0) --open_loops;
                    }
                    break;
                case 12:
                    // Start is 0 to 2 and end 0 to 4. A pair such as 2 and 1 is a bounds error,
                    // while equal ends, such as 2 and 2, run the body once over an empty span.
                    c.pushn(1, below(3)).pushn(1, below(5)).r(O::ITER, chance(70) ? 8 : reg());
                    ++open_loops;
                    break;
                case 13: c.jump(pick({O::JUMP1, O::JUMPI1, O::JUMP2, O::JUMPI2}), label(labels)); break;
                case 14: c.pushn(1 + below(8), value()); break;
                case 15: c.r(O::STOW, reg()); break;
                case 16:
                    c.op(pick({O::SQR, O::NEG, O::ABS, O::INC, O::DEC, O::COPY, O::SWAP, O::POP, O::ADD, O::MUL, O::DIV,
                               O::LT, O::EQ, O::SHL, O::MIN, O::NOT, O::BITLEN}));
                    break;
                case 17: c.op(chance(20) ? O::SCLR : O::NOP); break;
                case 18: c.pushn(1, below(20)).pushn(1, below(20)).pushn(1, small()).r(O::ADDQUAD, 9); break;
                case 19: c.pushn(1, below(4)).r(O::VECGET, 8); break;
                case 20: c.r(O::DROP, reg()); break;
                // `state` asks for two output slots, so index 2 is out of range.
                case 21: c.pushn(1, below(3)).r(O::OUTPUT, reg()); break;
                case 22:
                    // About 15% HALT, 17% a random byte and 68% a LOAD. The random byte may be no
                    // opcode at all, or one that takes the following bytes as its operand and so
                    // changes how the rest decodes.
                    if (chance(15)) c.op(O::HALT);
                    else if (chance(20)) c.raw({static_cast<std::uint8_t>(below(256))});
                    else c.r(O::LOAD, reg());
                    break;
                default: c.r(O::LOAD, reg()).r(O::LOAD, reg()).r(O::LOAD, reg()).r(O::ADDQUAD, 9); break;
            }
        }
        while (open_loops-- > 0 && chance(80)) c.op(O::NEXT);
        // Labels number the TARGETs in code order. Adding `labels` of them here normally gives
        // each label below that count a place to land, while TARGETs emitted earlier take the
        // lowest numbers and make backward jumps possible.
        for (int k = 0; k < labels; ++k) {  // the targets, in random places among the last ones
            c.op(O::TARGET);
            if (chance(50)) c.r(O::LOAD, reg()).op(O::POP);
        }
        return c;
    }

    // A machine state: registers of every kind, a stack of some depth (near empty, or near full),
    // calldata, outputs and small limits, so that every check is hit.
    void state(Pair& pair) {
        // One state in five has at most 11 free stack slots; the others start with 0 to 5 values,
        // so underflow is close.
        const std::size_t depth = chance(20) ? kStackCapacity - static_cast<std::size_t>(below(12)) : static_cast<std::size_t>(below(6));
        std::vector<std::int64_t> stack(depth);
        for (auto& v : stack) v = small();
        std::vector<RegVal> regs(12);
        for (std::size_t r = 0; r < 8; ++r) {
            const int kind = below(10);
            if (kind < 7) regs[r] = small();
            else if (kind == 7) regs[r] = Unset{};
            else if (kind == 8) regs[r] = VecInt{1, 2};
            else regs[r] = KrmxModel(Domain::binary(), 4);
        }
        // These four have fixed kinds because `program` names registers 8 and 9 directly: ITER and
        // VECGET favour the vector in 8, ADDQUAD the model in 9. The programs may still overwrite
        // them.
        regs[8] = VecInt{3, -1, 4, 1, 5};
        regs[9] = KrmxModel(Domain::binary(), 8);
        regs[10] = VecKrmx(2, KrmxModel(Domain::binary(), 2));
        regs[11] = std::int64_t{value()};
        // The limit is never 0, which would mean no limit: a random program can jump back forever,
        // and only the step limit is sure to end it.
        const std::uint64_t limit = chance(50) ? 1 + static_cast<std::uint64_t>(below(300)) : 5000;
        const std::uint64_t memory = chance(10) ? 2000 : 1 << 20;
        const std::uint64_t work = chance(10) ? 20 : 1 << 16;
        pair.both([&](Machine& m) {
            for (std::size_t i = 0; i < depth; ++i) (void)m.push(0, stack[i]);
            for (std::size_t r = 0; r < regs.size(); ++r) {
                // Assigning a register directly bypasses the memory count, so the difference
                // between its old and new footprint is passed on by hand.
                const std::uint64_t before = footprint(m.regs[r]);
                m.regs[r] = regs[r];
                m.adjust(before, footprint(m.regs[r]));
            }
            m.set_step_limit(limit);
            // The budget is in place before the output slots are requested, so a small one can
            // refuse them. The result is ignored because both machines get the same answer.
            m.memory_limit = memory;
            m.work_limit = work;
            m.set_calldata({std::int64_t{3}, VecInt{7, 8}});
            (void)m.set_output_slots(2);
        });
    }

private:
    O pick(std::initializer_list<O> ops) { return ops.begin()[below(static_cast<int>(ops.size()))]; }
    // One label in twenty is `labels` to `labels + 2`, which is missing unless the body happened
    // to emit extra TARGETs.
    std::uint16_t label(int labels) { return static_cast<std::uint16_t>(chance(95) ? below(labels) : labels + below(3)); }

    std::mt19937_64 rng_;
    std::uint8_t last_reg_ = 0;
};

TEST(VmModes, RandomProgramsRunAlikeInBothModes) {
    for (std::uint64_t seed = 1; seed <= 4000; ++seed) {
        Generator g(seed);
        const Code code = g.program();
        Pair pair;
        g.state(pair);
        ASSERT_EQ(pair.run(code.program()), "") << "seed " << seed;
        // Again on the state the first run left (loop frames included), on the code shifted by one
        // byte: frames then return to positions off the new code's decode chain.
        Code shifted;
        // Dropping the first byte makes a former operand byte decode as an opcode where the first
        // instruction had one. The emptiness test keeps `begin() + 1` from passing the end.
        shifted.bytes.assign(code.bytes.begin() + (code.bytes.empty() ? 0 : 1), code.bytes.end());
        ASSERT_EQ(pair.run(shifted.program()), "") << "seed " << seed << ", second run";
        // Back on the original code, but with the stack, registers and frames that the shifted run
        // left behind.
        ASSERT_EQ(pair.run(code.program()), "") << "seed " << seed << ", third run";
    }
}

// ---- example and benchmark programs ---------------------------------------------------------

std::string read_text(const std::string& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ProgramCase {
    const char* file;
    std::vector<RegVal> calldata;
};

// An n by n table in row order with zeros on the diagonal and 1 to 11 elsewhere. It is not
// symmetric: for (1, 2) the entry is 1 + 13 % 11 = 3, for (2, 1) it is 1 + 17 % 11 = 7.
std::vector<std::int64_t> square_distances(int n) {
    std::vector<std::int64_t> d;
    for (int u = 0; u < n; ++u)
        for (int v = 0; v < n; ++v) d.push_back(u == v ? 0 : 1 + (u * 7 + v * 3) % 11);
    return d;
}

// Linear terms run from -2 to 3 and the pairs form a ring, with variable 5 joined to 0. The
// leading 4 is the number of samples, so it must change together with the loop bound below.
std::vector<RegVal> energy_calldata() {
    KrmxModel model(Domain::binary(), 6);
    for (std::uint64_t i = 0; i < 6; ++i) {
        model.add_linear(i, static_cast<std::int64_t>(i) - 2);
        model.add_quad(i, (i + 1) % 6, 3);
    }
    std::vector<RegVal> data{std::int64_t{4}, model};
    for (int k = 0; k < 4; ++k) {
        std::vector<std::int64_t> x(6);
        // Variables three apart share a bit of k: k = 1 gives 1 0 0 1 0 0 and k = 3 gives 1 1 0 1
        // 1 0. Variables 2 and 5 stay 0 because k is below 4.
        for (int i = 0; i < 6; ++i) x[static_cast<std::size_t>(i)] = (k >> (i % 3)) & 1;
        data.push_back(KrmxSample{Domain::binary(), x, 0, 0});
    }
    return data;
}

// Calldata is positional, so its order and kinds belong to the program named beside it. Where a
// distance table is passed, the leading integer is the same n the table was built with.
const std::vector<ProgramCase>& program_cases() {
    static const std::vector<ProgramCase> cases = {
        {"examples/maxcut.krasm", {std::int64_t{4}, VecInt{0, 1, 5, 1, 2, 7, 2, 3, 1, 3, 0, 4, 0, 2, 2}}},
        {"examples/colouring.krasm", {std::int64_t{4}, std::int64_t{3}, VecInt{0, 1, 1, 2, 2, 3, 3, 0}}},
        {"examples/tsp.krasm", {std::int64_t{5}, square_distances(5), std::int64_t{40}}},
        {"examples/knapsack.krasm", {VecInt{3, 4, 5, 2}, VecInt{4, 5, 6, 3}, std::int64_t{9}}},
        {"examples/cubic.krasm", {std::int64_t{4}, VecInt{0, 2, 1, -3}, VecInt{0, 1, 2, 5, 1, 2, 3, -4}, std::int64_t{10}}},
        {"bench/tsp.krasm", {std::int64_t{6}, square_distances(6), std::int64_t{40}}},
        {"bench/tsp_plain.krasm", {std::int64_t{6}, square_distances(6), std::int64_t{40}}},
        {"bench/energy.krasm", energy_calldata()},
    };
    return cases;
}

void prepare(Pair& pair, const std::vector<RegVal>& calldata, std::uint64_t limit) {
    pair.both([&](Machine& m) {
        m.set_calldata(std::vector<RegVal>(calldata));
        (void)m.set_output_slots(1);
        m.set_step_limit(limit);
    });
}

TEST(VmModes, ExampleAndBenchmarkProgramsRunAlikeAtEveryStepLimit) {
    for (const ProgramCase& pc : program_cases()) {
        auto program = krasm::assemble(read_text(std::string(RIRIR_SOURCE_DIR) + "/" + pc.file));
        ASSERT_TRUE(program) << pc.file;
        Pair full;
        prepare(full, pc.calldata, 0);
        ASSERT_EQ(full.run(*program), "") << pc.file;
        // The comparison above also passes when both modes fail alike, so this second run, on the
        // state left by the first, shows that the program succeeds. Its step count sets the range
        // of limits below.
        ASSERT_TRUE(vm::run(full.fast, *program)) << pc.file << " fails";
        // Stopped by the step limit at every step (at most 3000 of them, spread over the run).
        const std::uint64_t steps = full.fast.steps;
        // Up to 2999 steps the stride is 1 and each limit is tried; for 10,000 steps it is 3 + 1 =
        // 4, giving 2500 runs.
        const std::uint64_t stride = steps / 3000 + 1;
        for (std::uint64_t limit = 1; limit <= steps; limit += stride) {
            Pair pair;
            prepare(pair, pc.calldata, limit);
            ASSERT_EQ(pair.run(*program), "") << pc.file << " at step limit " << limit;
        }
    }
}

// The loops of the loop benchmark, counted and with jumps, with a stack of every depth near its
// ends and step limits around a whole iteration.
Code counted_loop(std::int64_t n) {
    // Takes 5 steps of setup, 9 per iteration and 2 at the end: for n = 20 that is 187, the
    // largest limit tried below, so 186 stops just before HALT.
    Code c;
    c.pushn(1, 0).r(O::STOW, 0).pushn(1, 0).pushn(8, n).op(O::RANGE);
    c.r(O::LIDX, 1).r(O::LOAD, 1).op(O::SQR).pushn(1, 7).op(O::MOD).r(O::LOAD, 0).op(O::ADD).r(O::STOW, 0).op(O::NEXT);
    c.r(O::LOAD, 0).op(O::HALT);
    return c;
}
// Register 0 holds the sum and register 1 the counter. The test is at the bottom, so the body runs
// at least once even for n = 0. An iteration takes 15 steps, counting the TARGET it jumps to; n =
// 20 takes 4 + 300 + 2 = 306.
Code jump_loop(std::int64_t n) {
    Code c;
    c.pushn(1, 0).r(O::STOW, 0).pushn(1, 0).r(O::STOW, 1);
    c.op(O::TARGET);
    c.r(O::LOAD, 1).op(O::SQR).pushn(1, 7).op(O::MOD).r(O::LOAD, 0).op(O::ADD).r(O::STOW, 0);
    c.r(O::LOAD, 1).op(O::INC).r(O::STOW, 1);
    c.r(O::LOAD, 1).pushn(8, n).op(O::LT).jump(O::JUMPI1, 0);
    c.r(O::LOAD, 0).op(O::HALT);
    return c;
}

TEST(VmModes, LoopProgramsRunAlikeAtEveryDepthAndLimit) {
    const Code programs[] = {counted_loop(20), jump_loop(20)};
    for (const Code& code : programs) {
        const Program p = code.program();
        // Both programs need two free slots at their deepest, so kStackCapacity - 2 is the last
        // depth at which they can finish.
        for (std::size_t depth : {std::size_t{0}, std::size_t{1}, kStackCapacity - 3, kStackCapacity - 2, kStackCapacity - 1, kStackCapacity}) {
            // The first iteration covers steps 6 to 14 in the counted loop and 5 to 19 in the jump
            // loop, so limits 5 to 25 stop at each point of either. Only limit 0 lets the jump
            // loop finish.
            for (std::uint64_t limit : {0, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 100, 181, 182, 183, 184, 185, 186, 187}) {
                Pair pair;
                pair.both([&](Machine& m) {
                    for (std::size_t i = 0; i < depth; ++i) (void)m.push(0, static_cast<std::int64_t>(i));
                    m.set_step_limit(limit);
                });
                ASSERT_EQ(pair.run(p), "") << "depth " << depth << ", limit " << limit;
            }
        }
    }
}

// Agreement between modes would not reveal a wrong result common to both, so the sum is also
// computed here in C++.
TEST(VmModes, LoopProgramsComputeTheSum) {
    for (const Code& code : {counted_loop(1000), jump_loop(1000)}) {
        Machine m;
        ASSERT_TRUE(vm::run(m, code.program()));
        std::int64_t acc = 0;
        for (int i = 0; i < 1000; ++i) acc += (i * i) % 7;
        EXPECT_EQ(m.stack_view().back(), acc);
    }
}

}  // namespace

// Code longer than a decoded piece (65,536 instructions, decoded as control reaches it): a RANGE
// skipping its body to a NEXT two pieces on, a counted loop whose body crosses pieces, a jump
// forward over a piece to a label not yet decoded, a loop of jumps back, and at the end HALT or a
// RANGE no NEXT closes.
Code long_code(bool unmatched_end) {
    Code c;
    auto nops = [&](int n) {
        for (int i = 0; i < n; ++i) c.op(O::NOP);
    };
    c.pushn(1, 0).r(O::STOW, 2);
    // Start 5, count 0: the body is skipped and its NOPs cost no steps.
    c.pushn(1, 5).pushn(1, 0).op(O::RANGE);
    nops(140'000);
    c.op(O::NEXT);
    c.pushn(1, 0).pushn(1, 3).op(O::RANGE);
    nops(70'000);
    // LIDX stands behind the NOPs, so register 1 is written late in each pass and ends as 2, the
    // last index of three.
    c.r(O::LIDX, 1).op(O::NEXT);
    c.jump(O::JUMP1, 0);
    nops(150'000);
    // Two labels at one place: the forward jump lands on label 0, the backward jump below on label
    // 1.
    c.op(O::TARGET).op(O::TARGET);
    // Register 2 counts 1, 2, 3 and the jump is taken while it is below 3, so there are three
    // rounds and two jumps back.
    c.r(O::LOAD, 2).op(O::INC).r(O::STOW, 2).r(O::LOAD, 2).pushn(1, 3).op(O::LT).jump(O::JUMPI1, 1);
    if (unmatched_end) {
        c.pushn(1, 0).pushn(1, 0).op(O::RANGE);
        nops(70'000);
    } else {
        c.r(O::LOAD, 1).r(O::LOAD, 2).op(O::HALT);
    }
    return c;
}

TEST(VmModes, CodeDecodedInPiecesRunsAlikeAndGivesItsMemoryBack) {
    for (bool unmatched_end : {false, true}) {
        const Program p = long_code(unmatched_end).program();
        // The limits stop runs in the setup, around the first piece boundary, inside the counted
        // loop, and near its end: its third pass finishes at step 8 + 3 * 70,002 = 210,014, and
        // 210,020 falls in the first round of the jump loop.
        for (std::uint64_t limit : {0, 1, 3, 4, 5, 6, 65'535, 65'536, 65'537, 140'000, 210'008, 210'009, 210'010, 210'020}) {
            Pair pair;
            pair.both([&](Machine& m) { m.set_step_limit(limit); });
            ASSERT_EQ(pair.run(p), "") << "limit " << limit;
            // Checked for each limit, so the memory count must also match the remaining state
            // after runs that stopped early or failed.
            EXPECT_EQ(pair.fast.memory_used, pair.fast.recount_memory());
            if (limit == 0 && !unmatched_end) {
                ASSERT_EQ(pair.fast.stack_size(), 2u);
                EXPECT_EQ(pair.fast.stack_view()[0], 2);  // the last LIDX of the counted loop
                EXPECT_EQ(pair.fast.stack_view()[1], 3);
            }
        }
    }
}
