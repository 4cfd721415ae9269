// Loop kernels (loop_kernel.hpp) against the loop running every iteration itself
// (Machine::loop_kernels off): random loop bodies of the kind kernels run and near misses, over
// registers, vectors and models that make instructions fail part-way through a loop, under
// step limits at every step near the interesting ones, polls, and memory and work budgets,
// must leave the same error at the same position, steps, stack, registers, frames, models,
// notices and budgets.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "machine_diff.hpp"
#include "rida/vm/run.hpp"
#include "vm_code.hpp"

using namespace rida;
using namespace rida::vm;
using vmtest::Code;
using vmtest::difference;
using vmtest::outcome;
using O = Opcode;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Registers of the programs: r0 a model, r11 a model or a sample, r1 a vector, r2 … r5 integers
// the bodies read, r6 … r9 integers they write, r10 a vector (of integers or of models) or an
// integer.
struct State {
    std::uint64_t size = 40;       // of the model in r0
    std::vector<std::int64_t> vec; // r1
    std::int64_t ints[4]{};        // r2 … r5
    bool temps_unset = false;      // r6 … r9 unset before the run
    int r10 = 0;                   // an integer vector, a vector of models, an integer
    bool r11_sample = false;
    bool shared = false;           // r0's terms also held by output slot 0
    std::uint64_t step_limit = 200'000;  // a jump back to a TARGET in a body loops forever
    std::uint64_t memory_slack = 1 << 24;  // memory budget beyond what the state holds
    std::uint64_t work_limit = 1 << 20;
    std::size_t depth = 0;         // values on the stack before the run

    void apply(Machine& m) const {
        KrmxModel model(Domain::binary(), size);
        for (std::uint64_t k = 0; k + 1 < size && k < 8; k += 3) {
            model.add_linear(k, 2);
            model.add_quad(k, k + 1, 5);
        }
        m.regs[0] = model;
        m.regs[1] = VecInt(vec);
        for (int k = 0; k < 4; ++k) m.regs[2 + k] = ints[k];
        for (int k = 6; k <= 9; ++k) m.regs[k] = temps_unset ? RegVal{} : RegVal{std::int64_t{k}};
        m.regs[10] = r10 == 0 ? RegVal{VecInt{2, 0, 1}}
                     : r10 == 1 ? RegVal{VecKrmx(40, KrmxModel(Domain::binary(), 2))}
                                : RegVal{std::int64_t{3}};
        if (r11_sample)
            m.regs[11] = KrmxSample{Domain::binary(), std::vector<std::int64_t>(30, 1), 0, 0};
        else
            m.regs[11] = KrmxModel(Domain::binary(), 5);
        (void)m.set_output_slots(1);
        if (shared) m.outputs[0] = Slot(RegVal(m.regs[0]));
        for (std::size_t i = 0; i < depth; ++i) (void)m.push(0, static_cast<std::int64_t>(i));
        m.memory_used = m.recount_memory();
        m.memory_limit = m.memory_used + memory_slack;
        m.work_limit = work_limit;
        m.set_step_limit(step_limit);
    }
};

// Two machines in the same state: kernels on and off.
struct Pair {
    Machine on, off;
    explicit Pair(const State& s) {
        off.loop_kernels = false;
        s.apply(on);
        s.apply(off);
    }
    std::string run(const Program& p) {
        const std::string a = outcome(vm::run(on, p));
        const std::string b = outcome(vm::run(off, p));
        if (a != b) return "error " + a + " vs " + b;
        if (off.kernel_iterations != 0) return "kernels ran while off";
        return difference(on, off);
    }
};

// A hook that stops a run at its `stops`-th poll, polled every 1 … 40 steps (the same sequence
// for both machines of a pair).
struct Poller {
    std::mt19937_64 rng;
    int stops;
    static std::uint64_t next(void* c) {
        auto* p = static_cast<Poller*>(c);
        if (--p->stops <= 0) return 0;
        return 1 + p->rng() % 40;
    }
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }
    std::int64_t extreme() {
        switch (below(8)) {
            case 0: return kMin;
            case 1: return kMax;
            case 2: return kMax / 3;
            case 3: return -1;
            default: return below(2000) - 1000;
        }
    }

    State state() {
        State s;
        s.size = chance(20) ? 6 : chance(20) ? 300 : 40;
        s.vec.resize(static_cast<std::size_t>(chance(15) ? below(8) : 30 + below(40)));
        for (auto& v : s.vec) v = chance(10) ? extreme() : below(60) - 5;
        for (auto& v : s.ints) v = chance(25) ? extreme() : below(30);
        s.temps_unset = chance(20);
        s.r10 = chance(60) ? 0 : chance(50) ? 1 : 2;
        s.r11_sample = chance(40);
        s.shared = chance(20);
        if (chance(15)) s.memory_slack = static_cast<std::uint64_t>(below(20000));
        if (chance(15)) s.work_limit = static_cast<std::uint64_t>(below(60));
        if (chance(10)) s.depth = kStackCapacity - static_cast<std::size_t>(below(8));
        return s;
    }

    // A program: a loop (sometimes inside another whose body changes the registers the inner one
    // reads) whose body computes the operands of one ADDQUAD or ADDLINE; now and then with
    // something that keeps it from being a kernel.
    Code program() {
        Code c;
        written_.clear();
        const bool outer = chance(30);
        if (outer) c.pushn(1, 0).pushn(1, 1 + below(4)).op(O::RANGE);
        if (chance(75)) {
            const std::int64_t start = chance(10) ? kMax - below(4) : chance(10) ? -3 : below(3);
            c.pushn(8, start).pushn(2, chance(10) ? below(3) : 10 + below(300)).op(O::RANGE);
        } else {
            c.pushn(1, below(3)).pushn(1, chance(10) ? 200 : below(70)).r(O::ITER, chance(80) ? 1 : 10);
        }
        const bool quad = chance(75);
        const int miss = chance(15) ? below(7) : -1;  // a near miss
        if (miss == 0) c.r(O::LOAD, 6).op(O::POP);     // reads a register the body writes
        if (quad) index(c);
        if (miss == 1) c.r(O::DROP, 9);
        index(c);
        if (miss == 2) c.pushn(1, 1);  // a value left on the stack every iteration
        value(c, 3);
        if (miss == 3) c.jump(O::JUMP1, 0).op(O::TARGET);
        c.r(quad ? O::ADDQUAD : O::ADDLINE, chance(70) ? 0 : chance(80) ? 11 : 10);
        if (miss == 4) c.op(O::NOP);
        if (miss == 5) c.pushn(1, 0).pushn(1, 0).r(O::ADDQUAD, 0);
        if (miss == 6) c.r(O::LOAD, 2).r(O::STOW, 1);  // the vector replaced by an integer
        c.op(O::NEXT);
        if (outer) c.r(O::LOAD, 2).op(O::INC).r(O::STOW, 2).op(O::NEXT);
        if (chance(50)) c.pushn(1, 0).r(O::OUTPUT, 0);
        c.op(O::HALT);
        return c;
    }

private:
    std::uint8_t temp() { return static_cast<std::uint8_t>(6 + below(4)); }

    // A variable index: mostly in range of the model, now and then out of it.
    void index(Code& c) {
        switch (below(7)) {
            case 0: c.r(O::LOAD, static_cast<std::uint8_t>(2 + below(4))); break;
            case 1:
            case 2: loop_value(c, O::LIDX); break;
            case 3:
                loop_value(c, chance(50) ? O::LIDX : O::LVAL);
                c.pushn(1, 41).op(O::MOD);
                break;
            case 4:
                loop_value(c, O::LIDX);
                c.r(O::VECGET, 1);
                break;
            case 5: value(c, 2); break;
            default:
                loop_value(c, O::LIDX);
                c.pushn(1, below(5)).op(chance(50) ? O::ADD : O::SUB);
                break;
        }
    }

    // LIDX or LVAL into a temporary, then its LOAD.
    void loop_value(Code& c, O op) {
        const std::uint8_t t = temp();
        c.r(op, t).r(O::LOAD, t);
        written_.push_back(t);
    }

    // Any value, of up to `depth` levels of operations.
    void value(Code& c, int depth) {
        if (chance(10)) c.op(chance(50) ? O::NOP : O::TARGET);
        const int leaves = 5;
        const int kind = depth <= 0 ? below(leaves) : below(leaves + 9);
        switch (kind) {
            case 0: c.pushn(8, extreme()); break;
            case 1: c.r(O::LOAD, static_cast<std::uint8_t>(2 + below(4))); break;
            case 2: loop_value(c, chance(50) ? O::LIDX : O::LVAL); break;
            case 3:
                if (!written_.empty()) {
                    c.r(O::LOAD, written_[static_cast<std::size_t>(below(static_cast<int>(written_.size())))]);
                } else {
                    c.pushn(1, below(9));
                }
                break;
            case 4: c.pushn(1, below(9) - 2); break;
            case 5:
            case 6: {
                value(c, depth - 1);
                value(c, depth - 1);
                static constexpr O kBinary[] = {O::ADD, O::SUB, O::MUL, O::MUL, O::DIV, O::MOD, O::MIN, O::MAX, O::EQ,
                                                O::LT,  O::GTE, O::AND, O::XOR, O::BAND, O::BXOR, O::SHL, O::SHR, O::IDXTRIU};
                c.op(kBinary[below(static_cast<int>(std::size(kBinary)))]);
                break;
            }
            case 7: {
                value(c, depth - 1);
                static constexpr O kUnary[] = {O::SQR, O::ABS, O::NEG, O::INC, O::DEC, O::BITLEN, O::NOT, O::BNOT};
                c.op(kUnary[below(static_cast<int>(std::size(kUnary)))]);
                break;
            }
            case 8:
                value(c, depth - 1);
                c.r(O::VECGET, chance(90) ? 1 : 10);
                break;
            case 9:
                value(c, depth - 1);
                value(c, depth - 1);
                value(c, depth - 1);
                c.op(O::IDXGRID);
                break;
            case 10:
                value(c, depth - 1);
                c.op(O::COPY).op(chance(50) ? O::MUL : O::ADD);
                break;
            case 11:
                value(c, depth - 1);
                value(c, depth - 1);
                c.op(O::SWAP).op(O::SUB);
                break;
            case 12: {
                value(c, depth - 1);
                const std::uint8_t t = temp();
                c.r(O::STOW, t).r(O::LOAD, t);
                written_.push_back(t);
                break;
            }
            default:
                value(c, depth - 1);
                c.pushn(1, 7).op(O::POP);
                break;
        }
    }

    std::mt19937_64 rng_;
    std::vector<std::uint8_t> written_;
};

TEST(LoopKernels, RandomLoopsRunAsTheLoopRunsThem) {
    std::uint64_t kernel_runs = 0;
    for (std::uint64_t seed = 1; seed <= 700; ++seed) {
        Generator g(seed);
        const Program p = g.program().program();
        State s = g.state();
        Pair full(s);
        ASSERT_EQ(full.run(p), "") << "seed " << seed;
        kernel_runs += full.on.kernel_iterations != 0;
        const std::uint64_t steps = full.on.steps;
        // Step limits at every step of the first iterations (a kernel starts with four left) and
        // of the last ones, and between.
        std::vector<std::uint64_t> limits;
        for (std::uint64_t l = 1; l <= 100 && l <= steps + 1; ++l) limits.push_back(l);
        for (std::uint64_t l = steps > 30 ? steps - 30 : 1; l <= steps + 1; ++l) limits.push_back(l);
        for (int k = 0; k < 12 && steps > 1; ++k) limits.push_back(1 + static_cast<std::uint64_t>(g.below(static_cast<int>(steps))));
        for (const std::uint64_t limit : limits) {
            s.step_limit = limit;
            Pair pair(s);
            ASSERT_EQ(pair.run(p), "") << "seed " << seed << ", step limit " << limit;
        }
        s.step_limit = 200'000;
        for (int k = 0; k < 3; ++k) {
            Pair pair(s);
            Poller a{std::mt19937_64(seed * 7 + static_cast<std::uint64_t>(k)), 1 + g.below(6)}, b = a;
            const std::uint64_t first = 1 + static_cast<std::uint64_t>(g.below(60));
            const std::string x = outcome(vm::run(pair.on, p, Poll{&Poller::next, &a, first}));
            const std::string y = outcome(vm::run(pair.off, p, Poll{&Poller::next, &b, first}));
            ASSERT_EQ(x, y) << "seed " << seed << ", poll " << k;
            ASSERT_EQ(difference(pair.on, pair.off), "") << "seed " << seed << ", poll " << k;
        }
    }
    EXPECT_GT(kernel_runs, 150u);  // many programs reach a kernel; else this compares nothing
}

// ---- the loops of the benchmarks, and failures part-way through them ----------------------

// Number partitioning as the Python front end writes it (bench/dense_build.py): for i, then for
// j > i, ADDQUAD (i, j, 8 s_i s_j); s in r1, n in r0.
Code partition(std::uint8_t model_reg = 3) {
    Code c;
    c.r(O::LOAD, 0).r(O::BQMX, model_reg);
    c.pushn(1, 0).r(O::LOAD, 0).op(O::RANGE).r(O::LIDX, 4);
    c.r(O::LOAD, 4).r(O::VECGET, 1).pushn(1, 8).op(O::MUL).r(O::STOW, 5);
    c.r(O::LOAD, 4).op(O::INC).r(O::LOAD, 0).r(O::LOAD, 4).op(O::INC).op(O::SUB).op(O::RANGE).r(O::LIDX, 6);
    c.r(O::LOAD, 4).r(O::LOAD, 6).r(O::LOAD, 5).r(O::LOAD, 6).r(O::VECGET, 1).op(O::MUL).r(O::ADDQUAD, model_reg);
    c.op(O::NEXT).op(O::NEXT);
    return c;
}

// The tour's distance loop (bench/tsp.krasm): ITER over a row of distances, LIDX and LVAL.
Code tour_row() {
    Code c;
    c.pushn(1, 0).pushn(1, 30).r(O::ITER, 1);
    c.r(O::LOAD, 2).r(O::LIDX, 9).r(O::LOAD, 9).r(O::LOAD, 3).op(O::ADD).r(O::LVAL, 10).r(O::LOAD, 10).r(O::ADDQUAD, 0);
    c.op(O::NEXT);
    return c;
}

struct Case {
    const char* what;
    Code code;
    State state;
    const char* error;  // expected error name, "" for success
    bool kernel = true; // a kernel runs some of the iterations
    bool partition = false;  // r0 holds n = 40 (the partition program's input)
};

State base_state(std::size_t vec_len) {
    State s;
    for (std::size_t k = 0; k < vec_len; ++k) s.vec.push_back(static_cast<std::int64_t>(k % 13) + 1);
    s.ints[0] = 3;  // r2
    s.ints[1] = 5;  // r3
    return s;
}
template <class F>
State with(State s, F f) {
    f(s);
    return s;
}

TEST(LoopKernels, FailuresPartWayThroughALoopAreTheLoopsOwn) {
    Code negative_index;  // ADDQUAD (r2, 20 - j, 1): negative from j = 21 on
    negative_index.pushn(1, 0).pushn(1, 40).op(O::RANGE).r(O::LIDX, 6).r(O::LOAD, 2).pushn(1, 20).r(O::LOAD, 6).op(O::SUB)
        .pushn(1, 1).r(O::ADDQUAD, 0).op(O::NEXT);
    Code beyond_size;  // ADDQUAD (r2, j, 1) for j up to 59 on a model of 40: a notice, no error
    beyond_size.pushn(1, 0).pushn(1, 60).op(O::RANGE).r(O::LIDX, 6).r(O::LOAD, 2).r(O::LOAD, 6).pushn(1, 1)
        .r(O::ADDQUAD, 0).op(O::NEXT);
    Code division;  // d = 100 / (j - 17)
    division.pushn(1, 0).pushn(1, 30).op(O::RANGE).r(O::LIDX, 6).r(O::LOAD, 6).r(O::LOAD, 6).pushn(1, 100).r(O::LOAD, 6)
        .pushn(1, 17).op(O::SUB).op(O::DIV).r(O::ADDQUAD, 0).op(O::NEXT);
    Code lines;  // ADDLINE (j, s_j) over the vector
    lines.pushn(1, 0).pushn(1, 39).op(O::RANGE).r(O::LIDX, 6).r(O::LOAD, 6).r(O::LOAD, 6).r(O::VECGET, 1).r(O::ADDLINE, 0)
        .op(O::NEXT).op(O::HALT);
    Code sample_lines;  // ADDLINE (j, j) into the sample in r11, j up to 39 on 30 values
    sample_lines.pushn(1, 0).pushn(1, 40).op(O::RANGE).r(O::LIDX, 6).r(O::LOAD, 6).r(O::LOAD, 6).r(O::ADDLINE, 11)
        .op(O::NEXT);
    Code model_rows;  // ITER over a vector of models, the index only: no kernel, the loop's own way
    model_rows.pushn(1, 0).pushn(1, 40).r(O::ITER, 10).r(O::LIDX, 6).r(O::LOAD, 6).r(O::LOAD, 6).pushn(1, 1)
        .r(O::ADDQUAD, 0).op(O::NEXT);
    Code overflow;  // the index from a wrapping product
    overflow.pushn(1, 0).pushn(1, 20).op(O::RANGE).r(O::LIDX, 6).r(O::LOAD, 6).pushn(8, kMax).r(O::LOAD, 6).op(O::MUL)
        .pushn(1, 3).op(O::MOD).r(O::LOAD, 6).r(O::ADDQUAD, 0).op(O::NEXT);
    Code pairs;  // three values on the stack at once in every iteration
    pairs.pushn(1, 0).pushn(1, 40).op(O::RANGE).r(O::LIDX, 6).r(O::LOAD, 2).r(O::LOAD, 6).pushn(1, 1).r(O::ADDQUAD, 0)
        .op(O::NEXT);
    const auto near_full = [](std::size_t free) {
        return with(base_state(0), [&](State& s) { s.depth = kStackCapacity - free; });
    };

    const Case cases[] = {
        {"the vector ends part-way: VECGET fails", partition(), base_state(25), "IndexOutOfBounds", true, true},
        {"a negative index part-way: ADDQUAD fails", negative_index, base_state(0), "IndexOutOfBounds"},
        {"indices past the size: notices", beyond_size, base_state(0), ""},
        {"division by zero at j = 17", division, base_state(0), "DivisionByZero"},
        {"linear terms", lines, base_state(39), ""},
        {"linear terms on a shared model", lines, with(base_state(39), [](State& s) { s.shared = true; }), ""},
        {"linear terms on a shared model, too little work to copy it", lines,
         with(base_state(39), [](State& s) { s.shared = true, s.work_limit = 2; }), "WorkLimitExceeded", false},
        {"wrapping products", overflow, base_state(0), ""},
        {"a sample's values, past its end part-way", sample_lines, with(base_state(0), [](State& s) { s.r11_sample = true; }),
         "IndexOutOfBounds"},
        {"a loop over models", model_rows, with(base_state(0), [](State& s) { s.r10 = 1; }), "", false},
        {"the memory budget ends part-way", partition(),
         with(base_state(40), [](State& s) { s.memory_slack = 8248 + 2000; }), "MemoryLimitExceeded", true, true},
        {"the tour's row loop", tour_row(), with(base_state(30), [](State& s) { s.size = 100; }), ""},
        {"a stack with just the room", pairs, near_full(3), ""},
        {"a stack one value short of the room", pairs, near_full(2), "StackOverflow", false},
        {"a model shared with an output slot", partition(), with(base_state(40), [](State& s) { s.shared = true; }), "", true,
         true},
    };
    for (const Case& tc : cases) {
        State s = tc.state;
        auto prepare = [&](Pair& pair) {
            for (Machine* m : {&pair.on, &pair.off}) {
                if (tc.partition) m->regs[0] = std::int64_t{40};
                m->memory_used = m->recount_memory();
                m->memory_limit = m->memory_used + s.memory_slack;
            }
        };
        Pair full(s);
        prepare(full);
        const Program p = tc.code.program();
        const Status st = vm::run(full.on, p);
        EXPECT_EQ(st ? std::string() : std::string(st.error().name()), tc.error) << tc.what;
        EXPECT_EQ(full.on.kernel_iterations > 0, tc.kernel) << tc.what;
        const Status su = vm::run(full.off, p);
        ASSERT_EQ(outcome(st), outcome(su)) << tc.what;
        ASSERT_EQ(difference(full.on, full.off), "") << tc.what;
        EXPECT_EQ(full.on.memory_used, full.on.recount_memory()) << tc.what;
        // Every step limit up to the end.
        for (std::uint64_t limit = 1; limit <= full.on.steps + 1; ++limit) {
            s.step_limit = limit;
            Pair pair(s);
            prepare(pair);
            ASSERT_EQ(pair.run(p), "") << tc.what << ", step limit " << limit;
        }
    }
}

}  // namespace
