// Verification cost against code size: programs of 10^4, 10^5 and 10^6 instructions made of
// branch diamonds, counted loops (plain and nested), a jump loop and model-building code. The
// time per instruction should stay flat as the program grows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "rida/bytecode/instruction.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/verifier/strict.hpp"
#include "rida/verifier/verifier.hpp"

namespace {

using rida::Instruction;
using rida::Opcode;

class Generator {
public:
    std::vector<std::uint8_t> code;
    std::size_t instructions = 0;

    void emit(const Instruction& in) {
        rida::encode_into(in, code);
        ++instructions;
    }
    void op(Opcode o) { emit(Instruction::plain(o)); }
    void reg(Opcode o, std::uint8_t r) { emit(Instruction::with_regs(o, r)); }
    void push(std::int64_t v) { emit(Instruction::push(1, v)); }
    std::uint16_t target() {
        op(Opcode::TARGET);
        return next_target_++;
    }
    void jump(Opcode o, std::uint16_t index) { emit(Instruction::jump(o, index)); }

    // One segment, 2 targets and about 45 instructions, stack-neutral.
    void segment() {
        const std::uint16_t a = next_target_;
        const std::uint16_t b = static_cast<std::uint16_t>(a + 1);
        // if/else writing r2 on both paths, then a read after the join
        push(0);
        jump(Opcode::JUMPI2, a);
        push(5);
        reg(Opcode::STOW, 2);
        jump(Opcode::JUMP2, b);
        target();
        push(6);
        reg(Opcode::STOW, 2);
        target();
        reg(Opcode::LOAD, 2);
        op(Opcode::POP);
        // counted loop
        push(3);
        push(0);
        op(Opcode::RANGE);
        reg(Opcode::LIDX, 1);
        reg(Opcode::LOAD, 1);
        reg(Opcode::LOAD, 2);
        op(Opcode::ADD);
        op(Opcode::POP);
        op(Opcode::NEXT);
        // nested loops over a vector
        reg(Opcode::VECI, 4);
        push(7);
        reg(Opcode::VECPUSH, 4);
        push(2);
        push(0);
        op(Opcode::RANGE);
        push(2);
        push(0);
        reg(Opcode::ITER, 4);
        reg(Opcode::LVAL, 5);
        reg(Opcode::VECLEN, 4);
        op(Opcode::POP);
        op(Opcode::NEXT);
        op(Opcode::NEXT);
        // model building
        push(4);
        reg(Opcode::BQMX, 3);
        push(1);
        push(2);
        reg(Opcode::ADDLINE, 3);
        push(0);
        push(1);
        push(3);
        reg(Opcode::ADDQUAD, 3);
        push(0);
        reg(Opcode::ROWSUM, 3);
        op(Opcode::POP);
    }

    void program(std::size_t at_least) {
        reg(Opcode::VECI, 4);
        while (instructions < at_least) segment();
        op(Opcode::HALT);
    }

private:
    std::uint16_t next_target_ = 0;
};

void BM_Verify(benchmark::State& state) {
    Generator gen;
    gen.program(static_cast<std::size_t>(state.range(0)));
    const rida::Program program = rida::Program::from_code(gen.code);
    if (auto r = rida::verify(program); !r) {
        std::fprintf(stderr, "generated program rejected: %s\n", r.error().display().c_str());
        std::abort();
    }
    for (auto _ : state) benchmark::DoNotOptimize(rida::verify(program));
    const double n = static_cast<double>(gen.instructions);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(gen.instructions));
    state.counters["instructions"] = n;
    state.counters["ns_per_instruction"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Verify)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Worst cases the fixpoints are bounded for: register kinds that never settle (each segment's
// join sees int, itself, model and sample in that order) and a stack depth that falls by one
// per round of a loop. Cost must stay linear here too.
void BM_VerifyBounded(benchmark::State& state) {
    Generator gen;
    const auto want = static_cast<std::size_t>(state.range(0));
    for (int i = 0; i < 8000; ++i) gen.push(1);
    const std::uint16_t loop = gen.target();
    gen.op(Opcode::POP);
    gen.push(1);
    gen.jump(Opcode::JUMPI2, loop);
    for (int i = 1; gen.instructions < want; ++i) {
        const auto k = static_cast<std::uint16_t>(i);
        gen.push(1);
        gen.reg(Opcode::STOW, 1);
        gen.target();
        gen.push(0);
        gen.jump(Opcode::JUMPI2, k);
        gen.push(1);
        gen.reg(Opcode::BQMX, 1);
        gen.jump(Opcode::JUMP2, k);
        gen.push(1);
        gen.reg(Opcode::BSMX, 1);
        gen.jump(Opcode::JUMP2, k);
    }
    gen.op(Opcode::HALT);
    const rida::Program program = rida::Program::from_code(gen.code);
    // Both iterations run out of budget; the verdict is the underflow the falling loop leads to.
    if (auto r = rida::verify(program); r || r.error().kind != rida::VerifyError::Kind::StackUnderflow) {
        std::fprintf(stderr, "unexpected verdict for the bounded case\n");
        std::abort();
    }
    for (auto _ : state) benchmark::DoNotOptimize(rida::verify(program));
    const double n = static_cast<double>(gen.instructions);
    state.counters["instructions"] = n;
    state.counters["ns_per_instruction"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifyBounded)->Arg(10'000)->Arg(100'000)->Arg(500'000)->Unit(benchmark::kMillisecond);

// Adversarial programs: a jump target every 64 bytes (the 4 MiB programs use all 65536 labels),
// writes of every kind (int, vec<int>, vec<krmx>, model, sample, untyped, unset) to registers
// drawn from all 256, and jumps to any label, forward or back. Joins see clashing kinds on most
// registers, so the kind iteration keeps wide states moving around the whole graph. Two shapes:
// one block per label ending in a jump (the iteration never settles and runs to its bound at
// every size), and short blocks, a conditional jump every 11 bytes (six times the blocks and
// edges; it settles on small programs and runs to its bound on large ones). The cost per byte
// should stay near flat from 0.25 MiB to 4 MiB.
std::vector<std::uint8_t> adversarial_code(std::size_t bytes, bool short_blocks) {
    constexpr std::size_t kSegment = 64;
    const std::size_t segments = bytes / kSegment;
    std::mt19937_64 rng(20261215);
    Generator gen;
    auto write = [&] {
        const auto r = static_cast<std::uint8_t>(rng());
        switch (rng() % 7) {
            case 0: gen.push(1); gen.reg(Opcode::STOW, r); break;
            case 1: gen.push(1); gen.reg(Opcode::BQMX, r); break;
            case 2: gen.push(1); gen.reg(Opcode::BSMX, r); break;
            case 3: gen.push(0); gen.reg(Opcode::INPUT, r); break;
            case 4: gen.reg(Opcode::VECI, r); gen.reg(Opcode::VECX, static_cast<std::uint8_t>(r + 1)); break;
            case 5: gen.reg(Opcode::VECX, r); gen.reg(Opcode::DROP, static_cast<std::uint8_t>(r + 1)); break;
            default: gen.reg(Opcode::DROP, r); gen.reg(Opcode::VECI, static_cast<std::uint8_t>(r + 1)); break;
        }
    };
    auto label = [&] { return static_cast<std::uint16_t>(rng() % segments); };
    for (std::size_t s = 0; s < segments; ++s) {
        const std::size_t begin = gen.code.size();
        gen.target();
        if (short_blocks) {
            // Two writes (at most 8 bytes), PUSH1 0, JUMPI2: at most 13 bytes a block.
            while (gen.code.size() - begin + 13 <= kSegment) {
                write();
                write();
                gen.push(0);
                gen.jump(Opcode::JUMPI2, label());
            }
            while (gen.code.size() - begin < kSegment) gen.op(Opcode::NOP);
            continue;
        }
        // Writes until the jump fills the segment: 6 bytes remain for it.
        while (gen.code.size() - begin + 4 <= kSegment - 6) write();
        while (gen.code.size() - begin < kSegment - 6) gen.op(Opcode::NOP);
        if (rng() % 4 == 0) {
            for (int i = 0; i < 3; ++i) gen.op(Opcode::NOP);
            gen.jump(Opcode::JUMP2, label());
        } else {
            gen.op(Opcode::NOP);
            gen.push(0);
            gen.jump(Opcode::JUMPI2, label());
        }
    }
    gen.op(Opcode::HALT);
    return gen.code;
}

void BM_VerifyAdversarial(benchmark::State& state) {
    const rida::Program program = rida::Program::from_code(
        adversarial_code(static_cast<std::size_t>(state.range(0)), state.range(1) != 0));
    benchmark::DoNotOptimize(rida::verify(program));
    for (auto _ : state) benchmark::DoNotOptimize(rida::verify(program));
    const double n = static_cast<double>(program.code.size());
    state.counters["bytes"] = n;
    state.counters["ns_per_byte"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifyAdversarial)
    ->ArgNames({"bytes", "short_blocks"})
    ->ArgsProduct({{1 << 18, 1 << 20, 1 << 21, 1 << 22}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The strict verifier on the same two kinds of program, which it accepts: the segments of
// BM_Verify, and the adversarial programs (every block stack-neutral, no loops, kinds clashing at
// every join). Its cost includes the default verifier's, which runs first. The cost per byte
// should stay near flat from 0.25 MiB to 4 MiB here too.
void BM_VerifyStrict(benchmark::State& state) {
    Generator gen;
    gen.program(static_cast<std::size_t>(state.range(0)));
    const rida::Program program = rida::Program::from_code(gen.code);
    if (auto r = rida::verify_strict(program); !r) {
        std::fprintf(stderr, "generated program rejected: %s\n", r.error().error.display().c_str());
        std::abort();
    }
    for (auto _ : state) benchmark::DoNotOptimize(rida::verify_strict(program));
    const double n = static_cast<double>(gen.instructions);
    state.counters["instructions"] = n;
    state.counters["ns_per_instruction"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifyStrict)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_VerifyStrictAdversarial(benchmark::State& state) {
    const rida::Program program = rida::Program::from_code(
        adversarial_code(static_cast<std::size_t>(state.range(0)), state.range(1) != 0));
    if (auto r = rida::verify_strict(program); !r) {
        std::fprintf(stderr, "adversarial program rejected: %s\n", r.error().error.display().c_str());
        std::abort();
    }
    for (auto _ : state) benchmark::DoNotOptimize(rida::verify_strict(program));
    const double n = static_cast<double>(program.code.size());
    state.counters["bytes"] = n;
    state.counters["ns_per_byte"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifyStrictAdversarial)
    ->ArgNames({"bytes", "short_blocks"})
    ->ArgsProduct({{1 << 18, 1 << 20, 1 << 21, 1 << 22}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
