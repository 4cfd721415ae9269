// The model and constraint instructions without Python in the way:
//   - the travelling-salesman build of bench/tsp.krasm (one-hot rows and columns, distances by
//     ADDQUAD in loops), per term added, up to n = 200 (15.9M terms, where the time per term
//     should stay near that of n = 60); and at n = 60 with constraint records off (0) and on
//     (1), the same run, for their ratio;
//   - the tour's model re-weighted (with_weights), per term of the model, at n = 60 and 200;
//   - ENERGY of a 3,000-term model, per term evaluated, and the energy function alone;
//   - one ONEHOTR over a row of 10,000 cells (5 * 10^7 pair updates), with the bytes it holds.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "krasm/assembler.hpp"
#include "rida/bytecode/instruction.hpp"
#include "rida/model/penalty_weights.hpp"
#include "rida/vm/run.hpp"

namespace {

using namespace rida;
using namespace rida::vm;

// Times machine programs that build or evaluate models, with energy() also called directly as a
// baseline. Programs are assembled or encoded once before the timed loop. Inputs reach the Machine
// as calldata or as a model stored in a register, run() executes the code, and the counters are
// taken from an output slot, a register or the machine itself. Random inputs use fixed seeds, so
// repeated runs do the same work, and a failed assembly or run goes to fault().
Program assemble_file(const char* name) {
    const auto path = std::filesystem::path(RIRIR_BENCH_DIR) / name;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto p = krasm::assemble(text.str());
    if (!p) fault("cannot assemble " + path.string() + ": " + p.error().display());
    // *p is an lvalue inside the result object, so without the move the whole program would be
    // copied.
    return std::move(*p);
}

// Symmetric distances between n cities, 1 to 100.
VecInt tsp_distances(std::int64_t n) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(n));
    VecInt d(static_cast<std::size_t>(n * n), 0);
    for (std::int64_t u = 0; u < n; ++u)
        for (std::int64_t v = u + 1; v < n; ++v)
            d[static_cast<std::size_t>(u * n + v)] = d[static_cast<std::size_t>(v * n + u)] =
                static_cast<std::int64_t>(rng() % 100 + 1);
    return d;
}

void tsp_build(benchmark::State& state, bool records) {
    const std::int64_t n = state.range(0);
    const Program program = assemble_file("tsp.krasm");
    const VecInt d = tsp_distances(n);
    Machine m;
    m.constraint_records = records;
    m.set_step_limit(0);
    (void)m.set_output_slots(1);
    std::size_t terms = 0;
    for (auto _ : state) {
        m.set_calldata({RegVal(n), RegVal(d), RegVal(std::int64_t{1000})});
        if (Status s = run(m, program); !s) fault("tsp run failed: " + s.error().debug());
        terms = std::get<KrmxModel>(*m.outputs[0].boxed()).term_count();
    }
    state.counters["terms"] = static_cast<double>(terms);
    state.counters["ns/term"] = benchmark::Counter(static_cast<double>(terms) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["steps"] = static_cast<double>(m.steps);
}
void BM_TspBuild(benchmark::State& state) { tsp_build(state, true); }
BENCHMARK(BM_TspBuild)->Arg(10)->Arg(30)->Arg(60)->Arg(200)->Unit(benchmark::kMillisecond);

// The second argument switches the records, while n stays 60 in both runs so that their times give
// the ratio.
void BM_TspBuildRecords(benchmark::State& state) { tsp_build(state, state.range(1) != 0); }
BENCHMARK(BM_TspBuildRecords)->Args({60, 0})->Args({60, 1})->Unit(benchmark::kMillisecond);

// The tour's model re-weighted from 1000 to 1700 (every record), against BM_TspBuild at the same n.
void BM_TspWithWeights(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    Machine m;
    m.set_step_limit(0);
    (void)m.set_output_slots(1);
    m.set_calldata({RegVal(n), RegVal(tsp_distances(n)), RegVal(std::int64_t{1000})});
    if (Status s = run(m, assemble_file("tsp.krasm")); !s) fault("tsp run failed: " + s.error().debug());
    const KrmxModel model = std::get<KrmxModel>(*m.outputs[0].boxed());
    const std::vector<std::int64_t> weights(model.constraints.size(), 1700);
    for (auto _ : state) benchmark::DoNotOptimize(with_weights(model, weights));
    state.counters["ns/term"] = benchmark::Counter(static_cast<double>(model.term_count()) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TspWithWeights)->Arg(60)->Arg(200)->Unit(benchmark::kMillisecond);

KrmxModel random_model(std::uint64_t vars, std::size_t terms) {
    std::mt19937_64 rng(7);
    KrmxModel md(Domain::binary(), vars);
    // Subtraction binds tighter than |, so the low bit is set last: weights are odd, from -49 to
    // 51, and never zero (0 becomes 1).
    for (std::uint64_t i = 0; i < vars; ++i) md.set_linear(i, static_cast<std::int64_t>(rng() % 101) - 50 | 1);
    while (md.term_count() < terms) md.set_quad(rng() % vars, rng() % vars, static_cast<std::int64_t>(rng() % 101) - 50 | 1);
    return md;
}

void BM_EnergyFunction(benchmark::State& state) {
    const KrmxModel md = random_model(100, 3000);
    std::mt19937_64 rng(3);
    std::vector<std::int64_t> x(100);
    for (auto& v : x) v = static_cast<std::int64_t>(rng() & 1);
    for (auto _ : state) benchmark::DoNotOptimize(energy(md, x));
    // The 3000.0 repeats the term count passed to random_model; change both together.
    state.counters["ns/term"] = benchmark::Counter(3000.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnergyFunction);

// bench/energy.krasm over 10^4 samples in calldata.
void BM_EnergyProgram(benchmark::State& state) {
    const Program program = assemble_file("energy.krasm");
    const std::int64_t count = 10'000;
    std::vector<RegVal> calldata{RegVal(count), RegVal(random_model(100, 3000))};
    // Same seed as BM_EnergyFunction, so the first sample equals the vector used there.
    std::mt19937_64 rng(3);
    for (std::int64_t k = 0; k < count; ++k) {
        std::vector<std::int64_t> x(100);
        for (auto& v : x) v = static_cast<std::int64_t>(rng() & 1);
        calldata.emplace_back(KrmxSample{Domain::binary(), std::move(x), 0, 0});
    }
    Machine m;
    (void)m.set_output_slots(1);
    // Set once, ahead of the timed loop: the count, the model, then the 10,000 samples, 10,002
    // values in all.
    m.set_calldata(std::move(calldata));
    for (auto _ : state)
        if (!run(m, program)) fault("energy run failed");
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnergyProgram)->Unit(benchmark::kMillisecond);

void BM_OneHotRow10000(benchmark::State& state) {
    std::vector<std::uint8_t> code;
    encode_into(Instruction::push(8, 0), code);
    encode_into(Instruction::push(8, 1), code);
    encode_into(Instruction::with_regs(Opcode::ONEHOTR, 0), code);
    const Program program = Program::from_code(std::move(code));
    Machine m;
    for (auto _ : state) {
        // A fresh model each iteration, since the previous run left its terms in register 0. The
        // single row of 10,000 cells has 10,000 * 9,999 / 2 = 49,995,000 pairs.
        m.store(0, KrmxModel(Domain::binary(), 10'000, 1, 10'000));
        if (!run(m, program)) fault("one-hot run failed");
    }
    state.counters["terms"] = static_cast<double>(std::get<KrmxModel>(m.reg(0)).term_count());
    state.counters["MiB held"] = static_cast<double>(m.memory_used) / (1 << 20);
}
BENCHMARK(BM_OneHotRow10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
