// The machine's dispatch speed on a tight loop:
//     acc = 0; for i in range(n): acc = acc + (i*i mod 7)
// counted (BM_VmLoop): RANGE / LIDX / LOAD / SQR / PUSH1 / MOD / LOAD / ADD / STOW / NEXT, nine
// steps per iteration; with jumps (BM_VmLoopJump): TARGET / LOAD / SQR / PUSH1 / MOD / LOAD /
// ADD / STOW / LOAD / INC / STOW / LOAD / PUSH8 / LT / JUMPI1, fifteen steps per iteration.
// Reports ns per executed step and per iteration (bench/vm_loop_peers.py compares with Lua and
// CPython), and the counted loop with a poll hook (BM_VmLoopPolled; bench/threads.py compares
// it with the plain loop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "rida/bytecode/instruction.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/support/fault.hpp"
#include "rida/vm/run.hpp"

namespace {

using rida::Instruction;
using rida::Opcode;

// The body both loop forms share: r0 += (r1 * r1) % 7.
template <class Put>
void put_body(Put& put) {
    put(Instruction::with_regs(Opcode::LOAD, 1));
    put(Instruction::plain(Opcode::SQR));
    put(Instruction::push(1, 7));
    put(Instruction::plain(Opcode::MOD));
    put(Instruction::with_regs(Opcode::LOAD, 0));
    put(Instruction::plain(Opcode::ADD));
    put(Instruction::with_regs(Opcode::STOW, 0));
}

rida::Program loop_program(std::int64_t n) {
    std::vector<std::uint8_t> code;
    auto put = [&](const Instruction& in) { rida::encode_into(in, code); };
    put(Instruction::push(1, 0));
    put(Instruction::with_regs(Opcode::STOW, 0));
    put(Instruction::push(1, 0));
    put(Instruction::push(8, n));
    put(Instruction::plain(Opcode::RANGE));
    put(Instruction::with_regs(Opcode::LIDX, 1));
    put_body(put);
    put(Instruction::plain(Opcode::NEXT));
    put(Instruction::with_regs(Opcode::LOAD, 0));
    put(Instruction::plain(Opcode::HALT));
    return rida::Program::from_code(std::move(code));
}

rida::Program jump_program(std::int64_t n) {
    std::vector<std::uint8_t> code;
    auto put = [&](const Instruction& in) { rida::encode_into(in, code); };
    put(Instruction::push(1, 0));
    put(Instruction::with_regs(Opcode::STOW, 0));
    put(Instruction::push(1, 0));
    put(Instruction::with_regs(Opcode::STOW, 1));
    put(Instruction::plain(Opcode::TARGET));
    put_body(put);
    put(Instruction::with_regs(Opcode::LOAD, 1));
    put(Instruction::plain(Opcode::INC));
    put(Instruction::with_regs(Opcode::STOW, 1));
    put(Instruction::with_regs(Opcode::LOAD, 1));
    put(Instruction::push(8, n));
    put(Instruction::plain(Opcode::LT));
    put(Instruction::jump(Opcode::JUMPI1, 0));
    put(Instruction::with_regs(Opcode::LOAD, 0));
    put(Instruction::plain(Opcode::HALT));
    return rida::Program::from_code(std::move(code));
}

void run_loop(benchmark::State& state, const rida::Program& program) {
    const std::int64_t n = state.range(0);
    rida::vm::Machine m;
    m.set_step_limit(0);
    std::uint64_t steps = 0;
    for (auto _ : state) {
        m.reset();
        if (!rida::vm::run(m, program)) rida::fault("loop benchmark failed");
        steps = m.steps;
        benchmark::DoNotOptimize(m.stack_view()[0]);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["steps"] = static_cast<double>(steps);
    // Seconds per step and per loop iteration (printed with an "n" for nanoseconds).
    state.counters["per_step"] = benchmark::Counter(runs * static_cast<double>(steps),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_iter"] = benchmark::Counter(runs * static_cast<double>(n),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VmLoop(benchmark::State& state) { run_loop(state, loop_program(state.range(0))); }
void BM_VmLoopJump(benchmark::State& state) { run_loop(state, jump_program(state.range(0))); }
BENCHMARK(BM_VmLoop)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmLoopJump)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// The same loop with a poll hook as the Python binding installs one: a look at a stop request
// and at the clock, and an interval that doubles up to 2^24 steps while polls come fast.
struct Watch {
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point last{};
    std::uint64_t interval = 4096;
    std::uint64_t calls = 0;
    static std::uint64_t next(void* self) {
        auto& w = *static_cast<Watch*>(self);
        ++w.calls;
        if (w.stop.load(std::memory_order_acquire)) return 0;
        const auto now = std::chrono::steady_clock::now();
        if (now - w.last < std::chrono::microseconds(250)) w.interval = std::min<std::uint64_t>(w.interval * 2, 1u << 24);
        w.last = now;
        return w.interval;
    }
};

void BM_VmLoopPolled(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const rida::Program program = loop_program(n);
    rida::vm::Machine m;
    m.set_step_limit(0);
    std::uint64_t steps = 0, calls = 0;
    for (auto _ : state) {
        m.reset();
        Watch watch;
        const rida::vm::Poll poll{&Watch::next, &watch, 4096};
        if (!rida::vm::run(m, program, poll)) rida::fault("loop benchmark failed");
        steps = m.steps;
        calls = watch.calls;
        benchmark::DoNotOptimize(m.stack_view()[0]);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["steps"] = static_cast<double>(steps);
    state.counters["polls"] = static_cast<double>(calls);
    state.counters["per_step"] = benchmark::Counter(runs * static_cast<double>(steps),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_iter"] = benchmark::Counter(runs * static_cast<double>(n),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VmLoopPolled)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
