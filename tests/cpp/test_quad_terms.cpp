// The quadratic terms of a model: packed keys while every index fits 32 bits, full-width keys
// from the first wider index on, with the same contents and behaviour either way.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "rida/terms/quad_terms.hpp"
#include "rida/support/fault.hpp"

using namespace rida;

namespace {

using Reference = std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Reference contents(const QuadTerms& t) {
    Reference out;
    std::pair<std::uint64_t, std::uint64_t> last{};
    bool first = true;
    t.for_each([&](std::uint64_t i, std::uint64_t j, std::int64_t v) {
        const std::pair<std::uint64_t, std::uint64_t> key{i, j};
        EXPECT_TRUE(first || last < key) << "out of order at " << i << ", " << j;
        first = false;
        last = key;
        out[{i, j}] = v;
    });
    return out;
}

void reference_add(Reference& ref, const QuadKey& k, std::int64_t d) {
    const auto it = ref.find({k.i, k.j});
    const std::int64_t v = wrapping_add(it != ref.end() ? it->second : 0, d);
    if (v == 0) {
        ref.erase({k.i, k.j});
    } else {
        ref[{k.i, k.j}] = v;
    }
}

}  // namespace

// Keys around the 32-bit boundary, through every kind of update, with settles and reads in
// between: the same terms as std::map at every check, before and after the move to wide keys.
TEST(QuadTerms, AgreesWithStdMapAcrossTheMoveToWideKeys) {
    const std::uint64_t edges[] = {0, 1, 7, PairKey::kHalfMax - 1, PairKey::kHalfMax, PairKey::kHalfMax + 1,
                                   std::uint64_t{1} << 40, kU64Max};
    for (const int widen_at : {-1, 0, 3000, 7000}) {  // -1: never
        std::mt19937_64 rng(static_cast<std::uint64_t>(widen_at + 2));
        QuadTerms t;
        Reference ref;
        for (int r = 0; r < 8000; ++r) {
            const bool wide_ok = widen_at >= 0 && r >= widen_at;
            std::uint64_t i = rng() % 50;
            std::uint64_t j = rng() % 50;
            if (rng() % 8 == 0) {  // an index from the edges that the phase admits
                const std::uint64_t e = edges[rng() % std::size(edges)];
                if (wide_ok || e <= PairKey::kHalfMax) j = e;
            }
            const QuadKey k = i <= j ? QuadKey{i, j} : QuadKey{j, i};
            const std::int64_t d = static_cast<std::int64_t>(rng() % 5) - 2;
            const int op = static_cast<int>(rng() % 100);
            if (op < 70) {
                t.add_deferred(k, d);
                reference_add(ref, k, d);
            } else if (op < 75) {
                if (!t.add_deferred_in_place(k, d)) t.add_deferred(k, d);
                reference_add(ref, k, d);
            } else {
                t.settle();
                if (op < 85) {
                    t.add(k, d);
                    reference_add(ref, k, d);
                } else if (op < 95) {
                    t.set(k, d);
                    if (d == 0) {
                        ref.erase({k.i, k.j});
                    } else {
                        ref[{k.i, k.j}] = d;
                    }
                } else {
                    const auto it = ref.find({k.i, k.j});
                    ASSERT_EQ(t.get(k), it != ref.end() ? it->second : 0);
                }
            }
            if (r % 500 == 0) {
                t.settle();
                ASSERT_TRUE(t.check_invariants()) << r;
                ASSERT_EQ(contents(t), ref) << r;
            }
        }
        t.settle();
        ASSERT_TRUE(t.check_invariants());
        EXPECT_EQ(contents(t), ref);
        EXPECT_EQ(t.size(), ref.size());
    }
}

// A packed and a wide set of the same terms are equal, each way round; the move to wide keys
// happens only for a term that is really held, and changes the contents' identity.
TEST(QuadTerms, PackedAndWideHoldingTheSameTermsAreEqual) {
    QuadTerms packed;
    QuadTerms wide;
    for (std::uint64_t k = 0; k < 200; ++k) {
        packed.add(QuadKey{k, k + 1}, 3);
        wide.add(QuadKey{k, k + 1}, 3);
    }
    const QuadKey far{5, PairKey::kHalfMax + 1};
    wide.set(far, 0);  // nothing to remove: stays packed
    EXPECT_EQ(wide.memory_bytes(), packed.memory_bytes());
    const auto before = wide.identity();
    wide.add(far, 1);
    EXPECT_NE(wide.identity(), before);
    EXPECT_GT(wide.memory_bytes(), packed.memory_bytes());  // full-width keys take more room
    EXPECT_NE(packed, wide);
    wide.add(far, -1);
    EXPECT_EQ(wide.get(far), 0);
    EXPECT_TRUE(wide.check_invariants());
    EXPECT_EQ(packed, wide);
    EXPECT_EQ(wide, packed);
    wide.add(QuadKey{0, 1}, 1);
    EXPECT_NE(packed, wide);
    EXPECT_NE(wide, packed);

    // kHalfMax is the largest index a packed key holds; one more moves the terms.
    QuadTerms edge;
    edge.add(QuadKey{PairKey::kHalfMax, PairKey::kHalfMax}, 1);
    edge.add(QuadKey{4, PairKey::kHalfMax}, 1);
    const std::size_t packed_bytes = edge.memory_bytes();
    edge.add(QuadKey{3, PairKey::kHalfMax + 1}, 2);
    EXPECT_GT(edge.memory_bytes(), packed_bytes);
    EXPECT_EQ(contents(edge), (Reference{{{3, PairKey::kHalfMax + 1}, 2}, {{4, PairKey::kHalfMax}, 1},
                                         {{PairKey::kHalfMax, PairKey::kHalfMax}, 1}}));

    // Cleared, the terms start packed again.
    const auto cleared_from = edge.identity();
    edge.clear();
    EXPECT_EQ(edge.memory_bytes(), 0u);
    EXPECT_NE(edge.identity(), cleared_from);
    edge.add(QuadKey{4, PairKey::kHalfMax}, 1);
    edge.add(QuadKey{PairKey::kHalfMax, PairKey::kHalfMax}, 1);
    EXPECT_EQ(edge.memory_bytes(), packed_bytes);
    EXPECT_TRUE(edge.check_invariants());

    // Reading before a settle is a fault on either side of the boundary.
    packed.add_deferred(QuadKey{1, 0xffff}, 1);
    EXPECT_THROW(packed.get(QuadKey{0, kU64Max}), InternalFault);
    EXPECT_THROW(packed.set(QuadKey{0, kU64Max}, 0), InternalFault);
    EXPECT_THROW(packed.add(QuadKey{0, kU64Max}, 1), InternalFault);
    // A wide addition that waits behind packed ones settles them and moves everything.
    packed.add_deferred(QuadKey{0, kU64Max}, 2);
    packed.settle();
    EXPECT_EQ(packed.get(QuadKey{1, 0xffff}), 1);
    EXPECT_EQ(packed.get(QuadKey{0, kU64Max}), 2);
    EXPECT_EQ(packed.get(QuadKey{3, 4}), 3);
    EXPECT_EQ(packed.size(), 202u);
}

// Values changed in place: packed and full-width keys alike, and a pair beyond the packed keys
// is a miss, handed back with its full-width key (no such term can be held there).
TEST(QuadTerms, HeldAdditionsOnPackedAndWideKeys) {
    for (const bool wide : {false, true}) {
        QuadTerms t;
        for (std::uint64_t i = 0; i < 40; ++i) t.add({i, i + 1}, 5);
        if (wide) t.add({0, kU64Max}, 5);
        QuadTerms::HeldCursor at;
        const std::vector<std::pair<QuadKey, std::int64_t>> run = {
            {{0, 1}, 2}, {{3, 4}, -5}, {{3, 5}, 1}, {{7, 8}, 1}, {{9, PairKey::kHalfMax + 1}, 4}};
        std::vector<std::pair<QuadKey, std::int64_t>> missed;
        t.add_held_ascending(
            run.size(), [&, k = std::size_t{0}](QuadKey& key, std::int64_t& d) mutable { std::tie(key, d) = run[k++]; },
            [&](const QuadKey& key, std::int64_t d) { missed.emplace_back(key, d); }, at);
        const std::vector<std::pair<QuadKey, std::int64_t>> expected = {run[1], run[2], run[4]};
        EXPECT_EQ(missed, expected) << wide;
        EXPECT_EQ(t.get({0, 1}), 7);
        EXPECT_EQ(t.get({3, 4}), 5);  // a sum of 0 is left to the caller
        EXPECT_EQ(t.get({7, 8}), 6);
        EXPECT_TRUE(t.add_held({7, 8}, 1, at));
        EXPECT_EQ(t.get({7, 8}), 7);
        EXPECT_TRUE(t.check_invariants());
    }
}
