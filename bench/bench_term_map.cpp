// Term updates: the B+ tree term map one update at a time and as a batch of waiting additions
// (btree_batched; packed_batched is the machine's path for quadratic terms), against std::map;
// same workloads, same run. Each
// benchmark builds a fresh map per iteration; the "ns_per_update" counter is the figure to
// compare (ratio = other time / tree time).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "rida/model/model.hpp"

namespace {

using rida::QuadKey;

// std::map with the same semantics as the term map (no zeros, wrapping add).
template <class Key>
struct StdTermMap {
    std::map<Key, std::int64_t> m;
    void add(const Key& k, std::int64_t d) {
        auto [it, inserted] = m.try_emplace(k, d);
        if (!inserted) {
            it->second = rida::wrapping_add(it->second, d);
            if (it->second == 0) m.erase(it);
        } else if (d == 0) {
            m.erase(it);
        }
    }
    std::size_t size() const { return m.size(); }
};

// The term map taking the updates as waiting additions, applied when the size is read: the
// machine's path for its term-adding instructions.
template <class Map>
struct Batched {
    Map m;
    void add(const typename Map::key_type& k, std::int64_t d) { m.add_deferred(k, d); }
    std::size_t size() {
        m.settle();
        return m.size();
    }
};

// A model's quadratic terms as the machine drives them: waiting additions, and keys packed into
// one word while every index fits 32 bits (btree_batched keeps full-width keys throughout).
struct PackedBatched {
    rida::QuadTerms m;
    void add(const QuadKey& k, std::int64_t d) { m.add_deferred(k, d); }
    std::size_t size() {
        m.settle();
        return m.size();
    }
};

struct Update {
    QuadKey key;
    std::int64_t delta;
};

std::vector<Update> random_linear(std::size_t n) {
    std::mt19937_64 rng(42);
    std::vector<Update> u(n);
    for (auto& x : u) x = {{rng() % (n * 4), 0}, static_cast<std::int64_t>(rng() % 5) + 1};
    return u;
}

std::vector<Update> sequential_linear(std::size_t n) {
    std::vector<Update> u(n);
    for (std::size_t i = 0; i < n; ++i) u[i] = {{i, 0}, 1};
    return u;
}

std::vector<Update> random_pairs(std::size_t n) {
    std::mt19937_64 rng(7);
    std::vector<Update> u(n);
    const std::uint64_t vars = 2000;
    for (auto& x : u) x = {rida::KrmxModel::quad_key(rng() % vars, rng() % vars), 1};
    return u;
}

// A one-hot penalty over C cells: -1 on each cell, +2 on each pair.
std::vector<Update> one_hot(std::uint64_t c) {
    std::vector<Update> u;
    for (std::uint64_t a = 0; a < c; ++a)
        for (std::uint64_t b = a + 1; b < c; ++b) u.push_back({{a, b}, 2});
    return u;
}

// A travelling-salesman build over N cities, x(city, step) = city * N + step: a one-hot per city
// row, one per step column, then a distance term between consecutive steps of every city pair.
std::vector<Update> tsp(std::uint64_t n) {
    std::vector<Update> u;
    auto var = [n](std::uint64_t city, std::uint64_t step) { return city * n + step; };
    for (std::uint64_t c = 0; c < n; ++c)
        for (std::uint64_t s = 0; s < n; ++s)
            for (std::uint64_t t = s + 1; t < n; ++t) u.push_back({rida::KrmxModel::quad_key(var(c, s), var(c, t)), 2});
    for (std::uint64_t s = 0; s < n; ++s)
        for (std::uint64_t c = 0; c < n; ++c)
            for (std::uint64_t d = c + 1; d < n; ++d) u.push_back({rida::KrmxModel::quad_key(var(c, s), var(d, s)), 2});
    for (std::uint64_t c = 0; c < n; ++c)
        for (std::uint64_t d = 0; d < n; ++d) {
            if (c == d) continue;
            const auto dist = static_cast<std::int64_t>((c * 7 + d * 13) % 97 + 1);
            for (std::uint64_t s = 0; s < n; ++s)
                u.push_back({rida::KrmxModel::quad_key(var(c, s), var(d, (s + 1) % n)), dist});
        }
    return u;
}

template <class Map, bool Linear>
void run(benchmark::State& state, const std::vector<Update>& updates) {
    std::size_t terms = 0;
    for (auto _ : state) {
        Map m;
        for (const Update& x : updates) {
            if constexpr (Linear) {
                m.add(x.key.i, x.delta);
            } else {
                m.add(x.key, x.delta);
            }
        }
        terms = m.size();
        benchmark::DoNotOptimize(terms);
    }
    const auto total = static_cast<double>(state.iterations()) * static_cast<double>(updates.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["ns_per_update"] =
        benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["terms"] = static_cast<double>(terms);
}

template <class Map, bool Linear, std::vector<Update> (*Make)(std::size_t)>
void bm_sized(benchmark::State& state) {
    static std::map<std::size_t, std::vector<Update>> made;  // one workload per size
    const auto size = static_cast<std::size_t>(state.range(0));
    auto it = made.find(size);
    if (it == made.end()) it = made.emplace(size, Make(size)).first;
    run<Map, Linear>(state, it->second);
}

std::vector<Update> one_hot_updates(std::size_t c) { return one_hot(c); }
std::vector<Update> tsp_updates(std::size_t n) { return tsp(n); }

using Tree = rida::LinearMap;
using Std = StdTermMap<std::uint64_t>;
using QTree = rida::QuadMap;
using QStd = StdTermMap<QuadKey>;
using BTree = Batched<rida::LinearMap>;
using QBTree = Batched<rida::QuadMap>;
using QTree16 = rida::TermMap<QuadKey, 16, 16>;
using QTree64 = rida::TermMap<QuadKey, 64, 64>;

}  // namespace

BENCHMARK(bm_sized<Tree, true, random_linear>)->Name("linear_random/btree")->Arg(100000);
BENCHMARK(bm_sized<BTree, true, random_linear>)->Name("linear_random/btree_batched")->Arg(100000);
BENCHMARK(bm_sized<Std, true, random_linear>)->Name("linear_random/std_map")->Arg(100000);
BENCHMARK(bm_sized<Tree, true, sequential_linear>)->Name("linear_sequential/btree")->Arg(100000);
BENCHMARK(bm_sized<Std, true, sequential_linear>)->Name("linear_sequential/std_map")->Arg(100000);
BENCHMARK(bm_sized<QTree, false, random_pairs>)->Name("quad_random/btree")->Arg(100000);
BENCHMARK(bm_sized<QBTree, false, random_pairs>)->Name("quad_random/btree_batched")->Arg(100000);
BENCHMARK(bm_sized<QStd, false, random_pairs>)->Name("quad_random/std_map")->Arg(100000);
BENCHMARK(bm_sized<PackedBatched, false, random_pairs>)->Name("quad_random/packed_batched")->Arg(100000);
BENCHMARK(bm_sized<QTree, false, one_hot_updates>)->Name("one_hot/btree")->Arg(400);
BENCHMARK(bm_sized<QBTree, false, one_hot_updates>)->Name("one_hot/btree_batched")->Arg(400);
BENCHMARK(bm_sized<PackedBatched, false, one_hot_updates>)->Name("one_hot/packed_batched")->Arg(400);
BENCHMARK(bm_sized<QStd, false, one_hot_updates>)->Name("one_hot/std_map")->Arg(400);
BENCHMARK(bm_sized<QTree, false, tsp_updates>)->Name("tsp/btree")->Arg(25)->Arg(60);
BENCHMARK(bm_sized<QBTree, false, tsp_updates>)->Name("tsp/btree_batched")->Arg(25)->Arg(60);
BENCHMARK(bm_sized<PackedBatched, false, tsp_updates>)->Name("tsp/packed_batched")->Arg(25)->Arg(60);
BENCHMARK(bm_sized<QStd, false, tsp_updates>)->Name("tsp/std_map")->Arg(25);
// Node width alternatives for the pair map.
BENCHMARK(bm_sized<QTree16, false, random_pairs>)->Name("quad_random/btree16")->Arg(100000);
BENCHMARK(bm_sized<QTree64, false, random_pairs>)->Name("quad_random/btree64")->Arg(100000);
BENCHMARK(bm_sized<QTree16, false, tsp_updates>)->Name("tsp/btree16")->Arg(25);
BENCHMARK(bm_sized<QTree64, false, tsp_updates>)->Name("tsp/btree64")->Arg(25);

BENCHMARK_MAIN();
