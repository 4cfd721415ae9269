// Assembler throughput on a generated 10^6-line program: parse only, assemble to a Program,
// and assemble to KRBC bytes. Reports bytes/s and lines/s.
#include <benchmark/benchmark.h>

#include "bench/krasm_source.hpp"
#include "krasm/assembler.hpp"
#include "krasm/parser.hpp"

namespace {

// Times the stages of assembling one large generated source text. Source makes the text and its
// line count once, on the first call to source(), and the benchmarks share that one object by
// const reference. Each loop hands the whole text to a single entry point, records an error if the
// result holds none, and then calls report(), which turns the shared sizes into rates.
struct Source {
    std::string text;
    std::size_t lines = 0;
    Source() { text = bench::krasm_source(1000000, &lines); }
};

const Source& source() {
    static const Source s;
    return s;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source().text.size()));
    // The library multiplies this count by the iterations and divides by the time: 1,000,000 lines
    // over 10 iterations in 2 s show as 5,000,000 lines/s.
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(source().lines),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Parse(benchmark::State& state) {
    for (auto _ : state) {
        auto r = krasm::parse_flat(source().text);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    report(state);
}

// Same text and loop as BM_Parse, so the two rates compare directly.
void BM_ParseRecordingMatcher(benchmark::State& state) {
    for (auto _ : state) {
        auto r = krasm::parse_flat_reference(source().text);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    report(state);
}

void BM_Assemble(benchmark::State& state) {
    for (auto _ : state) {
        auto r = krasm::assemble(source().text);
        if (!r) state.SkipWithError(r.error().display().c_str());
        benchmark::DoNotOptimize(r);
    }
    report(state);
}

void BM_AssembleContainer(benchmark::State& state) {
    for (auto _ : state) {
        auto r = krasm::assemble_container(source().text);
        if (!r) state.SkipWithError(r.error().display().c_str());
        benchmark::DoNotOptimize(r);
    }
    report(state);
}

}  // namespace

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRecordingMatcher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assemble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleContainer)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
