// Waiting additions in the term maps: sorting and folding a batch, settling into the tree (both
// the rebuild and the one-by-one path), copies that carry waiting additions, the guard against
// reading before a settle, and the machine's promise that every model is settled between runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "model_ops_harness.hpp"
#include "rida/model/model.hpp"
#include "rida/model/penalty.hpp"
#include "rida/terms/term_leaf_merge.hpp"
#include "rida/support/fault.hpp"
#include "term_map_reference.hpp"

using namespace modeltest;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

template <class Key>
std::vector<std::pair<Key, std::int64_t>> sorted_of(const std::vector<std::pair<Key, std::int64_t>>& adds) {
    SortedDeltas<Key> s;
    s.sort([&](auto&& fn, std::size_t from, std::size_t to) {
        const auto at = [&](std::size_t k) { return adds.begin() + static_cast<std::ptrdiff_t>(std::min(k, adds.size())); };
        for (auto it = at(from); it != at(to); ++it) fn(it->first, it->second);
    });
    std::vector<std::pair<Key, std::int64_t>> out;
    for (std::size_t k = 0; k < s.size(); ++k) out.emplace_back(s.key(k), s.delta(k));
    return out;
}

template <class Key>
std::vector<std::pair<Key, std::int64_t>> folded_by_std_map(const std::vector<std::pair<Key, std::int64_t>>& adds) {
    std::map<Key, std::int64_t> m;
    for (const auto& [k, d] : adds) m[k] = wrapping_add(m[k], d);
    std::vector<std::pair<Key, std::int64_t>> out;
    for (const auto& [k, v] : m)
        if (v != 0) out.emplace_back(k, v);
    return out;
}

}  // namespace

TEST(SortedDeltas, SortsAndFoldsEveryShapeOfBatch) {
    using Adds = std::vector<std::pair<QuadKey, std::int64_t>>;
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const Adds cases[] = {
        {},
        {{{3, 4}, 7}},
        {{{3, 4}, 7}, {{3, 4}, -7}},                          // cancels: nothing left
        {{{1, 2}, 1}, {{1, 3}, 1}, {{2, 2}, 1}},              // already in order
        {{{2, 2}, 1}, {{1, 3}, 2}, {{1, 2}, 3}, {{1, 3}, 4}},  // reversed, with a repeat
        {{{0, 5}, kMin}, {{0, 5}, kMin}, {{0, 1}, -1}},       // wraps to 0 and drops
        // The halves need more than 64 bits together: the comparison sort.
        {{{kU64Max, kU64Max}, 1}, {{0, kU64Max}, 2}, {{kU64Max, 0}, 3}, {{0, kU64Max}, 4}, {{1, 0}, 5}},
        // Only the low half is wide: still packed.
        {{{0, kU64Max}, 1}, {{0, 1}, 2}, {{0, kU64Max - 1}, 3}},
    };
    for (const Adds& adds : cases) EXPECT_EQ(sorted_of(adds), folded_by_std_map(adds)) << adds.size();

    std::mt19937_64 rng(11);
    for (const std::uint64_t range : {std::uint64_t{16}, std::uint64_t{5000}, std::uint64_t{1} << 40, kU64Max}) {
        Adds adds;
        for (int k = 0; k < 20000; ++k)
            adds.push_back({KrmxModel::quad_key(rng() % range, rng() % range), static_cast<std::int64_t>(rng() % 5) - 2});
        EXPECT_EQ(sorted_of(adds), folded_by_std_map(adds)) << range;
    }
    // Batches long and wide enough to be split into buckets by their top bits and sorted bucket
    // by bucket. The split itself, at small sizes: keys spread wide, keys crowded into one bucket
    // with a few far off, few distinct keys that fold and cancel, and buckets of one entry.
    const auto by_buckets = [](const std::vector<detail::PackedDelta>& adds, int bits) {
        detail::BucketRadix radix(bits, adds.size());
        radix.counting([&](auto count) {
            for (const auto& e : adds) count(e.key);
        });
        detail::PackedVec a, b;
        a.resize(adds.size());
        detail::FoldingWriter out(a.data());
        radix.sort_from([&](auto put) {
            for (const auto& e : adds) put(e.key, e.delta);
        }, adds.size(), a, b, [&out](std::uint64_t key, std::int64_t delta) { out.put(key, delta); });
        a.resize(out.finish());
        std::vector<std::pair<std::uint64_t, std::int64_t>> got;
        for (const auto& e : a) got.emplace_back(e.key, e.delta);
        return got;
    };
    for (const std::size_t n : {std::size_t{40}, std::size_t{30000}}) {
        for (const int bits : {13, 32, 64}) {
            const std::uint64_t top = bits == 64 ? kU64Max : (std::uint64_t{1} << bits) - 1;
            std::vector<detail::PackedDelta> spread, crowded, folding, sparse;
            std::vector<std::pair<std::uint64_t, std::int64_t>> as_pairs[4];
            for (std::size_t k = 0; k < n; ++k) {
                spread.push_back({rng() & top, static_cast<std::int64_t>(rng() % 5) - 2});
                crowded.push_back({k % 7 == 0 ? rng() & top : rng() % 3000, 1});
                folding.push_back({(rng() % 90) << (bits - 7), static_cast<std::int64_t>(rng() % 3) - 1});
                sparse.push_back({(k * (top / n)) ^ top, kMin});
            }
            int c = 0;
            for (const auto* adds : {&spread, &crowded, &folding, &sparse}) {
                for (const auto& e : *adds) as_pairs[c].emplace_back(e.key, e.delta);
                EXPECT_EQ(by_buckets(*adds, bits), folded_by_std_map(as_pairs[c])) << n << " " << bits << " " << c;
                ++c;
            }
        }
    }
    // And through the batch, at the size that takes it.
    {
        Adds adds;
        for (std::size_t k = 0; k < detail::BucketRadix::kMinEntries; ++k)
            adds.push_back({KrmxModel::quad_key(rng() % 50000, rng() % 50000), static_cast<std::int64_t>(rng() % 5) - 2});
        EXPECT_EQ(sorted_of(adds), folded_by_std_map(adds));
    }
    // An ordered run followed by stragglers, shorter and longer than the run: the stragglers are
    // sorted on their own and merged in, or everything is sorted; equal keys meet across the two,
    // some of them cancelling out.
    for (const int run : {0, 1, 3000, 7000, 9999, 10000}) {
        Adds adds;
        for (int k = 0; k < run; ++k) adds.push_back({QuadKey{static_cast<std::uint64_t>(k / 3), static_cast<std::uint64_t>(k / 3 + k % 3)}, 1});
        while (adds.size() < 10000) {
            const std::uint64_t i = rng() % 3400;
            adds.push_back({QuadKey{i, i + rng() % 3}, rng() % 2 == 0 ? 1 : -1});
        }
        EXPECT_EQ(sorted_of(adds), folded_by_std_map(adds)) << run;
    }
    std::vector<std::pair<std::uint64_t, std::int64_t>> linear;
    for (int k = 0; k < 5000; ++k) linear.push_back({rng() % 300, 1});
    EXPECT_EQ(sorted_of(linear), folded_by_std_map(linear));
}

// Waiting additions mixed with settles, immediate updates, reads and copies, against std::map.
// Tiny chunks make the settle limits small (16 and 4096 chunks), so both the rebuild and the
// one-by-one path run many times.
template <class Map>
void deferred_against_std_map(std::uint32_t seed, std::uint64_t key_range, int rounds) {
    std::mt19937_64 rng(seed);
    Map tree;
    termtest::Reference ref;
    auto ref_add = [&](std::uint64_t k, std::int64_t d) { termtest::reference_add(ref, k, d); };
    for (int r = 0; r < rounds; ++r) {
        const std::uint64_t key = rng() % key_range;
        const std::int64_t v = static_cast<std::int64_t>(rng() % 7) - 3;
        const int op = static_cast<int>(rng() % 100);
        if (op < 80) {
            tree.add_deferred(key, v);
            ref_add(key, v);
        } else if (op < 85) {  // an ascending run: appends go straight in when at the end
            for (std::uint64_t k = key; k < key + 40; ++k) {
                tree.add_deferred(k, 1);
                ref_add(k, 1);
            }
        } else if (op < 95) {
            tree.settle();
            ASSERT_FALSE(tree.has_pending());
            if (op < 90) {
                tree.set(key, v);
                termtest::reference_set(ref, key, v);
            } else {
                auto it = ref.find(key);
                ASSERT_EQ(tree.get(key), it == ref.end() ? 0 : it->second);
            }
        } else if (op < 96) {  // a copy carries the waiting additions and settles on its own
            Map copy(tree);
            ASSERT_TRUE(copy.check_invariants());
            copy.settle();
            ASSERT_EQ(copy.size(), ref.size());
        } else {
            tree.add_deferred(key, v);
            ref_add(key, v);
        }
        if (r % 101 == 0) ASSERT_TRUE(tree.check_invariants()) << "round " << r;
    }
    tree.settle();
    ASSERT_TRUE(tree.check_invariants());
    ASSERT_TRUE(termtest::same_terms(tree, ref));
    // Cancelling everything through waiting additions leaves an empty map without nodes.
    for (const auto& [k, v] : ref) tree.add_deferred(k, -v);
    tree.settle();
    EXPECT_TRUE(tree.empty());
    EXPECT_TRUE(tree.check_invariants());
    EXPECT_EQ(tree.memory_bytes(), 0u);
}

TEST(TermBatches, RandomizedAgainstStdMap) {
    deferred_against_std_map<TermMap<std::uint64_t, 4, 4, 2>>(1, 300, 60000);
    deferred_against_std_map<TermMap<std::uint64_t, 5, 4, 1>>(2, 5000, 60000);
    deferred_against_std_map<TermMap<std::uint64_t, 4, 5, 3>>(3, std::uint64_t{1} << 50, 40000);
    deferred_against_std_map<LinearMap>(4, 20000, 100000);
}

// A tree several times larger than the log's limit takes full logs as sorted runs beside it,
// merged with each other and into the tree: the same terms as std::map for every shape of
// additions (runs that interleave, runs in key order that are chained, sums that cancel), with
// copies taken while runs wait (the copy gets them unsorted, the original copies them with its
// tree) and reads in between.
TEST(TermBatches, LargeTreesTakeFullLogsAsRuns) {
    using Map = TermMap<std::uint64_t, 4, 4, 1>;  // the log holds at most 4096 additions
    enum Shape { kRandom, kAscendingBlocks, kCancelling };
    for (const Shape shape : {kRandom, kAscendingBlocks, kCancelling}) {
        std::mt19937_64 rng(21 + static_cast<unsigned>(shape));
        Map tree;
        termtest::Reference ref;
        std::optional<Map> copy;
        termtest::Reference copy_ref;
        std::size_t most_waiting = 0;
        std::uint64_t next = 0;
        std::vector<std::pair<std::uint64_t, std::int64_t>> done;
        for (int r = 0; r < 300000; ++r) {
            std::uint64_t key = rng() % (std::uint64_t{1} << 30);
            std::int64_t d = static_cast<std::int64_t>(rng() % 7) - 3;
            if (shape == kAscendingBlocks && r >= 20000) key = next += 1 + rng() % 3;
            if (shape == kCancelling && r >= 100000 && r % 2 == 0) {
                const auto& [k, v] = done[static_cast<std::size_t>(rng() % done.size())];
                key = k;
                d = -v;
            }
            tree.add_deferred(key, d);
            termtest::reference_add(ref, key, d);
            done.emplace_back(key, d);
            most_waiting = std::max(most_waiting, tree.pending_count());
            if (r % 20011 == 20000) ASSERT_TRUE(tree.check_invariants()) << "round " << r;
            if (r == 150001) {  // shares the tree while runs wait
                copy.emplace(tree);
                copy_ref = ref;
                ASSERT_EQ(copy->pending_count(), tree.pending_count());
            }
            if (copy && r % 3 == 0) {
                copy->add_deferred(key ^ 1, 1);
                termtest::reference_add(copy_ref, key ^ 1, 1);
            }
            if (r == 250000) {
                tree.settle();
                ASSERT_TRUE(termtest::same_terms(tree, ref));
            }
        }
        EXPECT_GT(most_waiting, 4096u) << shape;  // runs held more than a log
        ASSERT_TRUE(tree.check_invariants());
        ASSERT_TRUE(copy->check_invariants());
        tree.settle();
        copy->settle();
        EXPECT_FALSE(tree.has_pending());
        ASSERT_TRUE(tree.check_invariants());
        ASSERT_TRUE(copy->check_invariants());
        EXPECT_TRUE(termtest::same_terms(tree, ref)) << shape;
        EXPECT_TRUE(termtest::same_terms(*copy, copy_ref)) << shape;
        for (const auto& [k, v] : ref) tree.add_deferred(k, -v);
        tree.settle();
        EXPECT_TRUE(tree.empty());
        EXPECT_EQ(tree.memory_bytes(), 0u);
    }
}

// One merge of any number of leaf chains (the tree and every run): the same terms as std::map,
// whether the chains interleave, lie apart or share keys whose sums cancel (the greatest key
// among them, which a chain that ran out also shows to the merge), with leaves of any
// fill and empty chains among them; the output's leaves are full but the last, every leaf read
// goes back to the store, and the merge needs no more nodes than it was promised (n + 2).
TEST(TermBatches, MergesAnyNumberOfLeafChainsInOnePass) {
    using Store = term_tree::NodeStore<std::uint64_t, 4, 4>;
    using Leaf = term_tree::Nodes<std::uint64_t, 4, 4>::Leaf;
    enum Shape { kInterleaved, kApart, kShared, kAtTheTop };
    std::mt19937_64 rng(7);
    for (const int n : {1, 2, 3, 7, 16, 65, term_tree::kMaxMergeWays}) {
        for (const Shape shape : {kInterleaved, kApart, kShared, kAtTheTop}) {
            Store store;
            termtest::Reference ref;
            std::vector<Leaf*> chains;
            std::size_t leaves_in = 0;
            for (int c = 0; c < n; ++c) {
                std::map<std::uint64_t, std::int64_t> chain;
                const int len = c % 5 == 4 ? 0 : static_cast<int>(rng() % 60);  // some empty
                for (int k = 0; k < len; ++k) {
                    std::uint64_t key = rng() % 4000;
                    if (shape == kApart) key = static_cast<std::uint64_t>(c) * 100 + rng() % 100;
                    if (shape == kShared) key = rng() % 12;  // many chains hold each key
                    if (shape == kAtTheTop) key = kU64Max - rng() % 3;
                    // Values that cancel across chains as well as ones that do not.
                    chain[key] = shape == kShared || shape == kAtTheTop ? (c % 2 == 0 ? 1 : -1)
                                                                        : static_cast<std::int64_t>(1 + rng() % 5);
                }
                Leaf* first = nullptr;
                Leaf* last = nullptr;
                for (auto it = chain.begin(); it != chain.end();) {
                    Leaf* l = store.make<Leaf>();
                    ++leaves_in;
                    l->next = nullptr;
                    l->count = 0;
                    const int fill = 1 + static_cast<int>(rng() % 4);
                    for (; it != chain.end() && l->count < fill; ++it, ++l->count) {
                        l->keys[l->count] = it->first;
                        l->vals[l->count] = it->second;
                        termtest::reference_add(ref, it->first, it->second);
                    }
                    (last != nullptr ? last->next : first) = l;
                    last = l;
                }
                chains.push_back(first);
            }
            store.reserve(static_cast<std::size_t>(n) + 2);
            const std::size_t bytes = store.bytes();
            term_tree::LeafChainWriter<std::uint64_t, 4, 4> out(store, nullptr);
            term_tree::merge_leaf_chains<std::uint64_t, 4, 4>(chains.data(), n, store, out);
            out.finish();
            EXPECT_EQ(store.bytes(), bytes) << n << " " << shape;  // no node beyond those promised
            ASSERT_EQ(out.count(), ref.size()) << n << " " << shape;
            auto want = ref.begin();
            std::size_t leaves_out = 0;
            for (const Leaf* l = out.first(); l != nullptr; l = l->next) {
                ++leaves_out;
                ASSERT_TRUE(l->count == 4 || l == out.last()) << n << " " << shape;
                for (int i = 0; i < l->count; ++i, ++want) {
                    ASSERT_EQ(l->keys[i], want->first) << n << " " << shape;
                    ASSERT_EQ(l->vals[i], want->second) << n << " " << shape;
                }
            }
            EXPECT_EQ(leaves_out, out.leaves());
            // Every leaf read went back: as many nodes can be made again without a new slab.
            store.reserve(leaves_in + static_cast<std::size_t>(n) + 2 - leaves_out);
            EXPECT_EQ(store.bytes(), bytes) << n << " " << shape;
        }
    }
}

TEST(TermBatches, PairKeysThroughTheModel) {
    std::mt19937_64 rng(5);
    for (const std::uint64_t range : {std::uint64_t{3600}, kU64Max}) {
        KrmxModel deferred(Domain::binary(), 10);
        KrmxModel direct(Domain::binary(), 10);
        for (int k = 0; k < 30000; ++k) {
            const std::uint64_t i = rng() % range;
            const std::uint64_t j = rng() % range;
            const std::int64_t d = static_cast<std::int64_t>(rng() % 9) - 4;
            deferred.add_quad_deferred(i, j, d);
            deferred.add_linear_deferred(i % 100, d);
            direct.add_quad(i, j, d);
            direct.add_linear(i % 100, d);
        }
        EXPECT_TRUE(deferred.has_pending());
        deferred.settle();
        EXPECT_FALSE(deferred.has_pending());
        EXPECT_TRUE(deferred.quadratic.check_invariants());
        EXPECT_EQ(deferred, direct) << range;
    }
}

TEST(TermBatches, AppendsInKeyOrderNeedNoBatch) {
    TermMap<std::uint64_t, 4, 4, 2> t;
    for (std::uint64_t k = 0; k < 1000; ++k) {
        t.add_deferred(k, 1);
        ASSERT_FALSE(t.has_pending()) << k;
    }
    EXPECT_TRUE(t.check_invariants());
    t.add_deferred(500, 1);  // in the middle: it waits
    EXPECT_TRUE(t.has_pending());
    t.add_deferred(1000, 1);  // still an append
    t.settle();
    EXPECT_EQ(t.size(), 1001u);
    EXPECT_EQ(t.get(500), 2);
}

// The run path records many additions without their one-by-one checks: after every run it must
// leave exactly the state the one-by-one additions leave (waiting count, nodes, bytes), through
// chunk ends, settles, appends at the last leaf, zero deltas and a shared tree.
TEST(TermBatches, AscendingRunsLeaveTheStateOfOneByOne) {
    using Map = TermMap<std::uint64_t, 4, 4, 3>;
    std::mt19937_64 rng(11);
    Map runs;
    Map single;
    std::uint64_t top = 0;  // runs sometimes start past every key: appends
    for (int r = 0; r < 3000; ++r) {
        std::vector<std::pair<std::uint64_t, std::int64_t>> adds;
        std::uint64_t key = rng() % 3 == 0 ? top : rng() % (top + 1);
        const int len = static_cast<int>(rng() % 80);
        for (int k = 0; k < len; ++k) {
            key += 1 + rng() % 4;
            adds.emplace_back(key, static_cast<std::int64_t>(rng() % 7) - 2);
        }
        top = std::max(top, key);
        std::optional<Map> sharers[2];
        if (r % 50 == 7) {  // each copies its tree first
            sharers[0].emplace(runs);
            sharers[1].emplace(single);
        }
        std::size_t at = 0;
        runs.add_deferred_ascending(adds.size(), [&](std::uint64_t& k, std::int64_t& d) {
            k = adds[at].first;
            d = adds[at].second;
            ++at;
        });
        for (const auto& [k, d] : adds) single.add_deferred(k, d);
        ASSERT_EQ(at, adds.size());
        ASSERT_EQ(runs.pending_count(), single.pending_count()) << "round " << r;
        ASSERT_EQ(runs.memory_bytes(), single.memory_bytes()) << "round " << r;
        ASSERT_EQ(runs.height(), single.height()) << "round " << r;
        ASSERT_TRUE(runs.check_invariants()) << "round " << r;
        if (r % 97 == 0) {
            runs.settle();
            single.settle();
        }
    }
    runs.settle();
    single.settle();
    EXPECT_EQ(runs, single);
}

// An equality penalty over ascending indices goes through the run path; it must add the same
// terms as over the same indices term by term, also when an index needs full-width keys.
TEST(TermBatches, PenaltyOverAscendingIndicesAddsTheTermsOneByOneDoes) {
    for (const std::uint64_t far : {std::uint64_t{40}, std::uint64_t{1} << 33}) {
        const std::vector<std::uint64_t> idx{1, 3, 4, 9, 17, far};
        const std::vector<std::int64_t> cf{2, -1, 0, 5, 1, 3};
        KrmxModel bulk(Domain::binary(), far + 1);
        KrmxModel single(Domain::binary(), far + 1);
        for (std::uint64_t k = 0; k < 30; ++k) {  // terms already there, stored and waiting
            bulk.add_quad_deferred(k, 30 - k, 1);
            single.add_quad_deferred(k, 30 - k, 1);
        }
        add_equality_penalty(bulk, idx, cf, 2, 7);
        for (std::size_t k1 = 0; k1 < idx.size(); ++k1) {
            single.add_linear_deferred(idx[k1], cf[k1] * 7 * (cf[k1] - 4));
            for (std::size_t k2 = k1 + 1; k2 < idx.size(); ++k2)
                single.add_quad_deferred(idx[k1], idx[k2], cf[k2] * 14 * cf[k1]);
        }
        EXPECT_EQ(bulk.pending_count(), single.pending_count());
        EXPECT_EQ(bulk.memory_bytes(), single.memory_bytes());
        bulk.settle();
        single.settle();
        EXPECT_EQ(bulk, single) << far;
    }
}

TEST(TermBatches, ReadingBeforeASettleIsAFault) {
    QuadMap t;
    for (std::uint64_t k = 0; k < 100; ++k) t.add(QuadKey{k, k}, 1);  // several leaves
    t.add_deferred(QuadKey{1, 2}, 3);  // not in the last one: it waits
    ASSERT_TRUE(t.has_pending());
    EXPECT_THROW(t.get(QuadKey{1, 2}), InternalFault);
    EXPECT_THROW((void)t.size(), InternalFault);
    EXPECT_THROW((void)t.begin(), InternalFault);
    EXPECT_THROW(t.set(QuadKey{1, 2}, 0), InternalFault);
    EXPECT_THROW(t.add(QuadKey{1, 2}, 1), InternalFault);
    EXPECT_THROW((void)(t == t), InternalFault);
    // What needs no settled contents still works.
    EXPECT_GT(t.memory_bytes(), 0u);
    QuadMap copy(t);
    EXPECT_TRUE(copy.has_pending());
    t.settle();
    copy.settle();
    EXPECT_TRUE(copy == t);
    EXPECT_EQ(t.get(QuadKey{1, 2}), 3);
}

TEST(TermBatches, IdentityMovesWithEveryChangeButNotWithAnEmptySettle) {
    QuadMap t;
    for (std::uint64_t k = 0; k < 100; ++k) t.add(QuadKey{k, k}, 1);
    const auto before = t.identity();
    t.settle();  // nothing waits: the contents are named as before (ENERGY's layout stays)
    EXPECT_EQ(t.identity(), before);
    t.add_deferred(QuadKey{0, 1}, 1);
    ASSERT_TRUE(t.has_pending());
    const auto waiting = t.identity();
    EXPECT_NE(waiting, before);
    t.settle();
    EXPECT_NE(t.identity(), waiting);
    t.add_deferred(QuadKey{0, 2}, 0);  // adding 0 changes nothing
    EXPECT_FALSE(t.has_pending());
}

// ADDQUAD in no particular order, reads in between, a failure at the end: every read sees the
// sums so far, the memory figure stays exact, and no model keeps waiting additions after a run.
TEST(TermBatches, MachineSettlesBeforeReadsAndAfterEveryRun) {
    std::mt19937_64 rng(3);
    for (const bool fail_at_end : {false, true}) {
        Machine m;
        m.store(0, binary_model(64));
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> ref;
        vmtest::Code code;
        std::vector<std::int64_t> expected_reads;
        for (int k = 0; k < 6000; ++k) {
            const std::uint64_t i = rng() % 64;
            const std::uint64_t j = rng() % 64;
            const std::int64_t d = static_cast<std::int64_t>(rng() % 5) + 1;
            code.pushes({static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), d}).r(O::ADDQUAD, 0);
            ref[{std::min(i, j), std::max(i, j)}] += d;
            if (k % 1500 == 1499) {
                code.pushes({static_cast<std::int64_t>(j), static_cast<std::int64_t>(i)}).r(O::GETQUAD, 0);
                expected_reads.push_back(ref[{std::min(i, j), std::max(i, j)}]);
            }
        }
        for (int k = 0; k < 50; ++k) {  // left waiting when the run ends
            const std::uint64_t i = rng() % 64;
            const std::uint64_t j = rng() % 64;
            code.pushes({static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), 1}).r(O::ADDQUAD, 0);
            ref[{std::min(i, j), std::max(i, j)}] += 1;
        }
        if (fail_at_end) code.r(O::GETQUAD, 5);  // r5 holds no model
        Status s = run(m, code.program());
        EXPECT_EQ(static_cast<bool>(s), !fail_at_end);
        EXPECT_EQ(m.memory_used, m.recount_memory());
        KrmxModel& model = model_at(m, 0);
        ASSERT_FALSE(model.has_pending());
        Quad want;
        for (const auto& [k, v] : ref) want.push_back({k, v});
        EXPECT_EQ(model.quadratic_items(), want);
        if (!fail_at_end) EXPECT_EQ(stack_of(m), expected_reads);
    }
}

// ADDQUAD after others that wait: a failing one reports what it reports alone and keeps what
// came before; under every memory budget a run of additions stops exactly at the first one that
// does not fit (also right after another instruction took memory), with the memory figure exact.
TEST(TermBatches, AddquadWhileOthersWaitFailsAsItWouldAlone) {
    constexpr int kAdds = 600;  // out of key order, past a chunk of waiting additions
    const auto pair_of = [](int k) { return std::pair<std::int64_t, std::int64_t>{(k * 37) % 64, (k * 11) % 64}; };
    const auto sums_of_first = [&](int count) {
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> ref;
        for (int k = 0; k < count; ++k) {
            const auto [i, j] = pair_of(k);
            ref[{std::min(i, j), std::max(i, j)}] += 1;
        }
        Quad out;
        for (const auto& [key, v] : ref) out.push_back({key, v});
        return out;
    };
    vmtest::Code prefix;
    std::vector<std::size_t> add_pos;  // of each ADDQUAD
    for (int k = 0; k < kAdds; ++k) {
        if (k == kAdds / 2) prefix.push(40).r(O::BSMX, 2);  // takes memory while additions wait (never
                                                           // more than the addition before it checked)
        const auto [i, j] = pair_of(k);
        prefix.pushes({i, j, 1});
        add_pos.push_back(prefix.here());
        prefix.r(O::ADDQUAD, 0);
    }
    const std::size_t tail = prefix.here();
    struct Case {
        std::vector<std::int64_t> pushes;
        std::uint8_t reg;
        std::string error;  // with the pos of the failing ADDQUAD after `tail`
    };
    const std::vector<Case> cases = {
        {{1, 2}, 0, "StackUnderflow { pos: " + std::to_string(tail + 18) + " }"},
        {{1, 2, 3}, 1, "RegisterType { reg: 1, expected: \"model\", got: \"int\" }"},
        {{-1, 2, 3}, 0, "IndexOutOfBounds { pos: " + std::to_string(tail + 27) + ", index: -1, len: 64 }"},
        {{1, -2, 3}, 0, "IndexOutOfBounds { pos: " + std::to_string(tail + 27) + ", index: -2, len: 64 }"},
    };
    for (const Case& c : cases) {
        Machine m;
        m.store(0, binary_model(64));
        m.store_int(1, 7);
        vmtest::Code code = prefix;
        for (const std::int64_t v : c.pushes) code.push(v);
        code.r(O::ADDQUAD, c.reg);
        EXPECT_EQ(vmtest::run_on(m, code), c.error);
        EXPECT_EQ(model_at(m, 0).quadratic_items(), sums_of_first(kAdds));
    }

    Machine probe;
    probe.store(0, binary_model(64));
    const std::uint64_t start = probe.memory_used;
    bool completed = false;
    bool failed_after_sample = false;
    for (std::uint64_t room = 0; !completed; room += 16) {
        ASSERT_LT(room, std::uint64_t{1} << 20);
        Machine m;
        m.store(0, binary_model(64));
        m.memory_limit = start + room;
        const std::string error = vmtest::run_on(m, prefix);
        completed = error.empty();
        if (completed) continue;
        ASSERT_EQ(error.rfind("MemoryLimitExceeded { pos: ", 0), 0u) << error;
        const std::size_t pos = std::stoull(error.substr(27));
        const auto at = std::find(add_pos.begin(), add_pos.end(), pos);
        ASSERT_NE(at, add_pos.end()) << error;
        const int done = static_cast<int>(at - add_pos.begin());
        failed_after_sample = failed_after_sample || done == kAdds / 2;
        ASSERT_EQ(model_at(m, 0).quadratic_items(), sums_of_first(done)) << "room " << room;
    }
    EXPECT_TRUE(failed_after_sample);
}
