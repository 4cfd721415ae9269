// Reading a 64 MiB container: our CRC-32 alone, zlib's crc32 over the same bytes, and the whole
// read (header checks, CRC, copy, structural scan). Compare bytes/s within one run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "rida/support/crc32.hpp"
#include "rida/bytecode/container.hpp"
#ifdef RIDA_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

constexpr std::size_t kCodeBytes = 64u << 20;

// Realistic code: a repeating mix of pushes, register moves, arithmetic, loops and jumps.
const std::vector<std::uint8_t>& container() {
    static const std::vector<std::uint8_t> file = [] {
        const std::vector<std::uint8_t> body = {0x00, 0x11, 0x05, 0x0B, 0x01, 0x0A, 0x01, 0x25, 0x12, 0x01,
                                                0x2C, 0x24, 0x20, 0x08, 0x05, 0x02, 0x07, 0x02, 0x00, 0xF0};
        rida::Program p;
        p.code.reserve(kCodeBytes);
        while (p.code.size() + body.size() <= kCodeBytes) p.code.insert(p.code.end(), body.begin(), body.end());
        p.code.resize(kCodeBytes, 0xF0);
        return *rida::write_container(p);
    }();
    return file;
}

void BM_Crc32_Ours(benchmark::State& state) {
    const auto& f = container();
    for (auto _ : state) benchmark::DoNotOptimize(rida::crc32(f.data() + 15, kCodeBytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCodeBytes));
}
BENCHMARK(BM_Crc32_Ours)->Unit(benchmark::kMillisecond);

#ifdef RIDA_HAVE_ZLIB
void BM_Crc32_Zlib(benchmark::State& state) {
    const auto& f = container();
    for (auto _ : state) benchmark::DoNotOptimize(::crc32(0L, f.data() + 15, static_cast<uInt>(kCodeBytes)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCodeBytes));
}
BENCHMARK(BM_Crc32_Zlib)->Unit(benchmark::kMillisecond);
#endif

void BM_ReadContainer(benchmark::State& state) {
    const auto& f = container();
    for (auto _ : state) {
        auto p = rida::read_container(f);
        benchmark::DoNotOptimize(p.has_value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_ReadContainer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
