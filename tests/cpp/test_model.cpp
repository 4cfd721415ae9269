// Domains, quoted names, the term maps and their invariants, models, samples and the energy.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "rida/model/flat_terms.hpp"
#include "rida/model/model.hpp"
#include "rida/support/quoted.hpp"
#include "term_map_reference.hpp"

using namespace rida;

namespace {

// The two ends of the signed range put wraparound one step away: kMax + 1 gives kMin, and kMin +
// kMin gives 0.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Gives "ok" when parsing succeeds, so a case that should have failed shows up as a text mismatch
// and error() is not called on a result that holds a value.
std::string domain_error(std::string_view name, std::optional<std::int64_t> k) {
    auto r = parse_domain(name, k);
    return r ? std::string("ok") : r.error();
}

}  // namespace

TEST(Domain, ParsesTheThreeNames) {
    EXPECT_EQ(*parse_domain("binary", std::nullopt), Domain::binary());
    EXPECT_EQ(*parse_domain("spin", std::nullopt), Domain::spin());
    // 2 is the smallest k a discrete domain takes; the error table below has 1 being refused.
    auto d = parse_domain("discrete", 2);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind(), Domain::Kind::Discrete);
    EXPECT_EQ(d->k(), 2);
    EXPECT_EQ(d->name(), "discrete");
    EXPECT_EQ(Domain::binary().k(), std::nullopt);
    EXPECT_EQ(Domain::spin().name(), "spin");
    EXPECT_EQ(parse_domain("discrete", kMax)->k(), kMax);
}

TEST(Domain, ErrorTexts) {
    struct Case {
        std::string name;
        std::optional<std::int64_t> k;
        std::string text;
    };
    const std::string expected = "; expected \"binary\", \"spin\", or \"discrete\"";
    // The rows also fix which complaint wins. An unknown name is reported the same way with or
    // without k, and "spin" refuses k = 0 because k is present, whatever its value. Names match
    // exactly, so a capital letter or a leading space makes them unknown. The row with a NUL gives
    // its length, 7, because a plain literal would end at the NUL.
    const Case cases[] = {
        {"discrete", std::nullopt, "discrete domain requires k argument"},
        {"discrete", 1, "discrete domain requires k >= 2, got k=1"},
        {"discrete", -3, "discrete domain requires k >= 2, got k=-3"},
        {"discrete", kMin, "discrete domain requires k >= 2, got k=-9223372036854775808"},
        {"binary", 2, "domain=\"binary\" does not take k"},
        {"spin", 0, "domain=\"spin\" does not take k"},
        {"ising", std::nullopt, "unknown domain \"ising\"" + expected},
        {"ising", 3, "unknown domain \"ising\"" + expected},
        {"Spin", std::nullopt, "unknown domain \"Spin\"" + expected},
        {" binary", std::nullopt, "unknown domain \" binary\"" + expected},
        {"", std::nullopt, "unknown domain \"\"" + expected},
        {std::string("bin\0ary", 7), std::nullopt, "unknown domain \"bin\\0ary\"" + expected},
    };
    for (const Case& c : cases) EXPECT_EQ(domain_error(c.name, c.k), c.text) << c.name;
}

TEST(Quoted, EscapesLikeALiteral) {
    struct Case {
        std::string in, out;
    };
    // A well-formed sequence is decoded first and then escaped by code point if it isn't
    // printable: e2 80 8b gives 0x2000 + 0x0b = 200b. Surrogates take this path too and keep their
    // number, while bytes that don't decode become fffd one by one, so the truncated pair e2 82
    // yields two. The literal "a\xff" "b" is split because the hex escape would otherwise swallow
    // the b.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"it's", "\"it's\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                   // é is printable
        {"\xc2\xa0", "\"\\u{a0}\""},                          // no-break space
        {"\xe2\x80\x8b", "\"\\u{200b}\""},                    // zero-width space (format)
        {"\xe2\x80\xa8", "\"\\u{2028}\""},                    // line separator
        {"\xed\xa0\x80", "\"\\u{d800}\""},                    // a lone surrogate
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},         // emoji
        {"\xf3\xb0\x80\x80", "\"\\u{f0000}\""},               // private use
        {"a\xff" "b", "\"a\\u{fffd}b\""},                     // invalid byte
        {"\xe2\x82", "\"\\u{fffd}\\u{fffd}\""},               // truncated sequence
        {"\xc0\x80", "\"\\u{fffd}\\u{fffd}\""},               // overlong
    };
    // Qualified because an unqualified call with a std::string argument would also look in
    // namespace std, which has a quoted of its own.
    for (const Case& c : cases) EXPECT_EQ(rida::quoted(c.in), c.out);
    EXPECT_TRUE(is_printable(' '));
    EXPECT_FALSE(is_printable(0x3000));  // ideographic space
    EXPECT_TRUE(is_printable(0x1F600));
}

TEST(TermMap, SetAddGetAndRemoval) {
    // Zero coefficients are not stored: setting 0, adding 0 to an absent key and a sum that
    // reaches 0 must each leave no term behind, so that sizes count real terms.
    KrmxModel m(Domain::binary(), 4);
    m.set_linear(3, 0);
    EXPECT_EQ(m.linear_size(), 0u);
    m.add_linear(3, 5);
    m.add_linear(3, -5);
    EXPECT_TRUE(m.linear_items().empty());
    m.add_linear(3, 0);
    EXPECT_TRUE(m.linear.empty());

    // A pair is stored with its smaller index first, so (5, 2) and (2, 5) name the same term and
    // either order reads or cancels it.
    m.set_quad(5, 2, 7);
    EXPECT_EQ(m.get_quad(2, 5), 7);
    EXPECT_EQ(m.get_quad(5, 2), 7);
    using Q = std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>>;
    EXPECT_EQ(m.quadratic_items(), (Q{{{2, 5}, 7}}));
    m.add_quad(2, 5, -7);
    EXPECT_EQ(m.quadratic_size(), 0u);

    // A pair with equal indices stays a quadratic term; it is not folded into the linear
    // coefficient of 4.
    m.set_quad(4, 4, 1);
    EXPECT_EQ(m.quadratic_items(), (Q{{{4, 4}, 1}}));
    EXPECT_EQ(m.get_linear(4), 0);
    m.set_linear(kU64Max, 9);  // keys are not bounded by size
    m.set_linear(10, 1);
    using L = std::vector<std::pair<std::uint64_t, std::int64_t>>;
    EXPECT_EQ(m.linear_items(), (L{{10, 1}, {kU64Max, 9}}));
    // Two linear terms (10 and the largest key) and one quadratic term, (4, 4).
    EXPECT_EQ(m.term_count(), 3u);
    m.set_linear(10, -2);
    EXPECT_EQ(m.get_linear(10), -2);
    m.set_linear(10, 0);
    EXPECT_EQ(m.get_linear(10), 0);
    EXPECT_EQ(m.term_count(), 2u);
}

TEST(TermMap, AdditionWraps) {
    KrmxModel m(Domain::spin(), 1);
    m.add_linear(0, kMax);
    m.add_linear(0, 1);
    EXPECT_EQ(m.get_linear(0), kMin);
    m.add_quad(1, 0, kMin);
    m.add_quad(0, 1, kMin);  // wraps to exactly 0: the term goes away
    EXPECT_EQ(m.quadratic_size(), 0u);
    // Wraps the other way: -1 + kMin falls one below the range and comes out as kMax.
    m.add_quad(0, 1, -1);
    m.add_quad(0, 1, kMin);
    EXPECT_EQ(m.get_quad(0, 1), kMax);
}

TEST(TermMap, PairKeysOrderLexicographicallyUnsigned) {
    KrmxModel m;
    // Inserted out of order on purpose. A signed comparison would take kU64Max for -1 and sort it
    // ahead of 0, so (0, max) would come before (0, 5).
    m.set_quad(kU64Max, 0, 1);  // stored as (0, max)
    m.set_quad(1, 1, 2);
    m.set_quad(0, 5, 3);
    m.set_quad(kU64Max, kU64Max, 4);
    using Q = std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>>;
    EXPECT_EQ(m.quadratic_items(), (Q{{{0, 5}, 3}, {{0, kU64Max}, 1}, {{1, 1}, 2}, {{kU64Max, kU64Max}, 4}}));
}

// Random updates against std::map, checking the tree's structure along the way. Small nodes
// force many levels, splits, borrows and merges.
template <class Map>
void random_against_std_map(std::uint32_t seed, std::uint64_t key_range, int rounds, std::uint64_t appended = 0,
                            int check_every = 97) {
    // The fixed seed makes a failing run repeatable. Each change goes to the tree and to the
    // reference alike, so the two must hold the same terms at the end.
    std::mt19937_64 rng(seed);
    Map tree;
    termtest::Reference ref;
    for (std::uint64_t k = 0; k < appended; ++k) {  // appends leave the right edge thin
        tree.add(k, 1);
        ref[k] = 1;
    }
    for (int r = 0; r < rounds; ++r) {
        const std::uint64_t key = rng() % key_range;
        // Half the rounds add, three in ten set, one in ten reads and one in ten adds a run of 20
        // keys.
        const int op = static_cast<int>(rng() % 10);
        // v lies in -3..3. A zero erases the key under set but changes nothing under add, and
        // small values make sums cancel often, so removals come from both calls.
        const std::int64_t v = static_cast<std::int64_t>(rng() % 7) - 3;  // zero often
        if (op < 5) {
            tree.add(key, v);
            termtest::reference_add(ref, key, v);
        } else if (op < 8) {
            tree.set(key, v);
            termtest::reference_set(ref, key, v);
        } else if (op < 9) {
            auto it = ref.find(key);
            // A key without a term reads as 0, not as an error.
            EXPECT_EQ(tree.get(key), it == ref.end() ? 0 : it->second);
        } else {  // a run of neighbouring keys, as constraint builders make
            // A run may pass the end of the key range, up to key_range + 18. The drain below still
            // reaches those keys because it walks the reference and not the range.
            for (std::uint64_t k = key; k < key + 20; ++k) {
                tree.add(k, v);
                termtest::reference_add(ref, k, v);
            }
        }
        if (r % check_every == 0) ASSERT_TRUE(tree.check_invariants()) << "round " << r;
    }
    ASSERT_TRUE(tree.check_invariants());
    ASSERT_TRUE(termtest::same_terms(tree, ref));
    // Taken before the drain, so that the last check can show that emptying the tree leaves the
    // copy alone.
    Map copy(tree);
    EXPECT_TRUE(copy.check_invariants());
    EXPECT_TRUE(copy == tree);
    // Drain to empty through removals.
    for (const auto& kv : ref) tree.set(kv.first, 0);
    EXPECT_TRUE(tree.empty());
    EXPECT_TRUE(tree.check_invariants());
    // An empty map must hold no nodes at all, not even a spare root.
    EXPECT_EQ(tree.memory_bytes(), 0u);
    EXPECT_EQ(copy.size(), ref.size());  // the copy is independent
}

TEST(TermMap, RandomizedAgainstStdMapSmallNodes) {
    // 40000 rounds over 300 keys hit the same keys again and again, so insertions and removals
    // keep alternating in a small tree.
    random_against_std_map<TermMap<std::uint64_t, 4, 4>>(1, 300, 40000);
    random_against_std_map<TermMap<std::uint64_t, 5, 5>>(2, 2000, 40000);
    // Starts from 1000 keys appended in order and then draws from 1200, so that most random
    // changes fall into the appended part and the rest beyond its right edge.
    random_against_std_map<TermMap<std::uint64_t, 4, 5>>(5, 1200, 40000, 1000);
}

TEST(TermMap, RandomizedAgainstStdMapModelNodes) {
    random_against_std_map<LinearMap>(3, 5000, 60000, 0, 1009);
    // With 2^30 possible keys, 30000 rounds seldom draw the same key twice, so this tree mostly
    // grows until the drain. The line above, with 5000 keys, is the one that mixes in many
    // removals.
    random_against_std_map<LinearMap>(4, 1u << 30, 30000, 0, 1009);
}

TEST(TermMap, SequentialGrowthAndShrink) {
    TermMap<std::uint64_t, 4, 4> t;
    for (std::uint64_t k = 0; k < 3000; ++k) t.add(k, 1);
    ASSERT_TRUE(t.check_invariants());
    // The test runs before the decrement, so the body sees 2999 down to 0 and the unsigned counter
    // stops there without another pass.
    for (std::uint64_t k = 3000; k-- > 0;) t.add(k, -1);  // remove from the right end
    EXPECT_TRUE(t.empty());
    // Inserts 3000 down to 1, so that growth happens at the left edge this time. The removal loop
    // below therefore runs over 1..3000 and not from 0.
    for (std::uint64_t k = 0; k < 3000; ++k) t.set(3000 - k, 2);
    for (std::uint64_t k = 1; k <= 3000; ++k) {
        t.set(k, 0);  // remove from the left end
        if (k % 131 == 0) ASSERT_TRUE(t.check_invariants());
    }
    EXPECT_TRUE(t.empty());
    EXPECT_TRUE(t.check_invariants());
}

TEST(TermMap, EveryAppendedSizeShrinksFromEitherEnd) {
    // An append can split the right edge at any level; erasing right after must still find a
    // sibling to rebalance with.
    for (std::uint64_t n = 1; n <= 200; ++n) {
        for (const bool from_right : {true, false}) {
            TermMap<std::uint64_t, 4, 4> t;
            for (std::uint64_t k = 0; k < n; ++k) t.set(k, 1);
            ASSERT_TRUE(t.check_invariants()) << n;
            for (std::uint64_t k = 0; k < n; ++k) {
                // For n = 3 this removes 2, 1, 0 from the right or 0, 1, 2 from the left. The tree
                // is checked after each removal, since a bad rebalance could be hidden by the next
                // one.
                t.set(from_right ? n - 1 - k : k, 0);
                ASSERT_TRUE(t.check_invariants()) << n << " " << k;
            }
            EXPECT_TRUE(t.empty());
        }
    }
}

TEST(TermMap, CopiesArePackedValidTreesThatStayUpdatable) {
    std::mt19937_64 rng(9);
    // Takes each size up to 40, then steps by 13 up to 300, so that small trees are covered
    // without gaps.
    for (std::uint64_t n = 1; n <= 300; n += n < 40 ? 1 : 13) {
        TermMap<std::uint64_t, 4, 5> t;
        // 7919 is a prime larger than n, so k * 7919 % n visits each of 0..n-1 once, in scattered
        // order. Doubling leaves the odd keys free for later insertions, and k + 1 is never 0, so
        // t ends up with exactly n terms.
        for (std::uint64_t k = 0; k < n; ++k) t.set((k * 7919) % n * 2, static_cast<std::int64_t>(k) + 1);
        TermMap<std::uint64_t, 4, 5> c(t);
        ASSERT_TRUE(c.check_invariants()) << n;
        ASSERT_TRUE(c == t);
        EXPECT_LE(c.memory_bytes(), t.memory_bytes());
        for (int r = 0; r < 400; ++r) {
            // Draws from 0..2n+1: even keys below 2n may hit a copied term, while odd keys and 2n
            // fall between or after them. Values only grow from positive ones, so terms leave only
            // through set(key, 0).
            const std::uint64_t key = rng() % (2 * n + 2);
            if (rng() % 2 == 0) c.set(key, 0); else c.add(key, 1);
            ASSERT_TRUE(c.check_invariants()) << n << " " << r;
        }
        for (std::uint64_t k = 0; k <= 2 * n + 2; ++k) c.set(k, 0);
        EXPECT_TRUE(c.empty());
        EXPECT_EQ(t.size(), n);  // the original is untouched
    }
}

// Copies share one tree until one of them changes it; every kind of change on either side
// (in place, through a split or a merge, through a batch rebuild, emptying, clearing) must leave
// the others as they were, and the last holder to go frees the nodes (ASan watches).
TEST(TermMap, CopiesShareTheTreeUntilOneChanges) {
    using Map = TermMap<std::uint64_t, 4, 4, 2>;
    using Change = std::function<void(Map&, termtest::Reference&)>;
    // Each change updates the map and the reference in step, so the caller can compare them
    // afterwards. The changes that use add_deferred end with settle(), so that the deferred
    // additions are in the map before it is compared.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"add in place", [](Map& m, termtest::Reference& r) { m.add(10, 5); termtest::reference_add(r, 10, 5); }},
        {"insert with splits", [](Map& m, termtest::Reference& r) {
             // The map holds the even keys below 600, so these 200 odd keys are all new and
             // squeeze in between existing terms.
             for (std::uint64_t k = 1; k < 400; k += 2) { m.add(k, 1); termtest::reference_add(r, k, 1); }
         }},
        {"erase with merges", [](Map& m, termtest::Reference& r) {
             for (std::uint64_t k = 0; k < 300; k += 2) { m.set(k, 0); termtest::reference_set(r, k, 0); }
         }},
        {"append at the end", [](Map& m, termtest::Reference& r) { m.add_deferred(100000, 3); m.settle(); termtest::reference_add(r, 100000, 3); }},
        {"batch rebuild", [](Map& m, termtest::Reference& r) {
             // 601 is prime, so k * 37 % 601 gives 500 different keys in scattered order, some
             // already held and some new. That is more additions than the 300 terms in the map.
             for (std::uint64_t k = 0; k < 500; ++k) { m.add_deferred((k * 37) % 601, 1); termtest::reference_add(r, (k * 37) % 601, 1); }
             m.settle();
         }},
        {"batch one by one", [](Map& m, termtest::Reference& r) {
             // The keys 1, 14, 27, ... alternate between new odd ones and held even ones. A held
             // key k has the value k + 1, so none of these sums reaches 0.
             for (std::uint64_t k = 0; k < 40; ++k) { m.add_deferred(k * 13 + 1, -1); termtest::reference_add(r, k * 13 + 1, -1); }
             m.settle();
         }},
        {"empty", [](Map& m, termtest::Reference& r) {
             // Adding the negated value brings each sum to 0, so the map empties term by term
             // through removals, unlike the clear() case below.
             for (const auto& [k, v] : termtest::Reference(r)) m.add(k, -v);
             r.clear();
         }},
        {"clear", [](Map& m, termtest::Reference& r) { m.clear(); r.clear(); }},
        {"values in place", [](Map& m, termtest::Reference& r) {
             Map::HeldCursor at;
             // Multiples of 4 are all held and k + 1 + 3 is never 0, so each addition must land.
             // The assertion sits in a lambda: a failure leaves only this change, and the test
             // goes on to the checks after it.
             for (std::uint64_t k = 0; k < 600; k += 4) {
                 ASSERT_TRUE(m.add_held(k, 3, at));
                 termtest::reference_add(r, k, 3);
             }
         }},
        {"assign over", [](Map& m, termtest::Reference& r) { m = Map(); r.clear(); }},
    };
    for (const auto& [name, change] : changes) {
        for (const bool change_original : {true, false}) {
            Map original;
            termtest::Reference ref;
            for (std::uint64_t k = 0; k < 600; k += 2) {
                original.set(k, static_cast<std::int64_t>(k) + 1);
                termtest::reference_set(ref, k, static_cast<std::int64_t>(k) + 1);
            }
            // Held by pointer so that this copy can be destroyed while the other two holders live
            // on.
            auto copy = std::make_unique<Map>(original);
            Map copy_of_copy(*copy);
            ASSERT_EQ(copy->memory_bytes(), original.memory_bytes()) << "each holder counts the whole tree";
            termtest::Reference changed = ref;
            change(change_original ? original : *copy, changed);
            // One of these two references always points into *copy, so neither may be used after
            // copy.reset() below.
            const Map& changed_map = change_original ? original : *copy;
            const Map& kept_map = change_original ? *copy : original;
            ASSERT_TRUE(changed_map.check_invariants()) << name;
            EXPECT_TRUE(termtest::same_terms(changed_map, changed)) << name;
            EXPECT_TRUE(termtest::same_terms(kept_map, ref)) << name << ", the other side";
            EXPECT_TRUE(termtest::same_terms(copy_of_copy, ref)) << name << ", the copy of the copy";
            copy.reset();  // the copy goes first: the rest must not care
            EXPECT_TRUE(termtest::same_terms(copy_of_copy, ref)) << name;
            EXPECT_TRUE(copy_of_copy.check_invariants()) << name;
        }
    }
}

// Values changed in place (add_held) against std::map: keys held or not, sums that would be 0,
// runs in ascending order and jumps back, with one cursor throughout, which other changes and a
// copy sharing the tree leave behind. What does not land is added as usual.
TEST(TermMap, HeldAdditionsLandInPlaceOrMiss) {
    using Map = TermMap<std::uint64_t, 4, 4>;
    std::mt19937_64 rng(17);
    Map m;
    termtest::Reference ref;
    // Only multiples of 3 are held at first, so about two thirds of the keys drawn at the start
    // are misses.
    for (std::uint64_t k = 0; k < 3000; k += 3) {
        m.set(k, 1);
        termtest::reference_set(ref, k, 1);
    }
    Map::HeldCursor at;
    std::vector<std::pair<std::uint64_t, std::int64_t>> missed;
    const auto miss = [&](std::uint64_t k, std::int64_t d) { missed.emplace_back(k, d); };
    std::uint64_t last = 0;
    for (int round = 0; round < 300; ++round) {
        const Map before(m);  // shares the tree: in-place changes must copy it first
        const termtest::Reference ref_before = ref;
        // After a round that left the cursor, go on just past where it stopped.
        std::uint64_t key = round % 3 == 1 ? last + 1 : rng() % 3000;
        const std::size_t n = 1 + rng() % 60;
        std::vector<std::pair<std::uint64_t, std::int64_t>> run;
        // The step is at least 1, so the keys of a run strictly ascend, as the call below is meant
        // to get them. Each key occurs once, which lets the check after the call look up old
        // values in ref while updating it.
        for (std::size_t k = 0; k < n; ++k, key += 1 + rng() % 40) {
            const auto it = ref.find(key);
            // Often exactly the negated value, so that the sum would be 0.
            const std::int64_t d = it != ref.end() && rng() % 4 == 0 ? -it->second : static_cast<std::int64_t>(rng() % 5) - 2;
            run.emplace_back(key, d);
        }
        // Kept for a round with round % 3 == 1. The round before it dropped its misses, so nothing
        // but the in-place additions has touched the map and the cursor continues from here.
        last = run.back().first;
        missed.clear();
        // The first callback hands out the next key and delta on each call, counting with its own
        // k, and miss collects what could not be applied.
        m.add_held_ascending(
            run.size(), [&, k = std::size_t{0}](std::uint64_t& key, std::int64_t& d) mutable { std::tie(key, d) = run[k++]; },
            miss, at);
        std::size_t next_miss = 0;
        for (const auto& [k, d] : run) {
            // A zero delta changes nothing and is not reported as a miss either.
            if (d == 0) continue;
            const auto it = ref.find(k);
            // An addition lands only if the key is held and the wrapped sum is not 0. A held 1
            // with delta -1 would have to remove the term, so it is a miss and goes through m.add,
            // which may reshape the tree.
            const bool lands = it != ref.end() && wrapping_add(it->second, d) != 0;
            if (lands) {
                termtest::reference_add(ref, k, d);
                continue;
            }
            ASSERT_LT(next_miss, missed.size());
            // Misses must arrive in the order of the run, with key and delta unchanged.
            ASSERT_EQ(missed[next_miss++], std::make_pair(k, d));
        }
        ASSERT_EQ(next_miss, missed.size());
        ASSERT_TRUE(termtest::same_terms(before, ref_before)) << "round " << round;
        if (round % 3 == 0) continue;  // misses dropped: nothing else changes m, the cursor carries over
        for (const auto& [k, d] : missed) {  // as a caller does with them
            m.add(k, d);
            termtest::reference_add(ref, k, d);
        }
        if (round % 50 == 0) {
            ASSERT_TRUE(m.check_invariants()) << "round " << round;
            ASSERT_TRUE(termtest::same_terms(m, ref)) << "round " << round;
        }
    }
    EXPECT_TRUE(termtest::same_terms(m, ref));
    EXPECT_TRUE(m.check_invariants());
    // One key at a time, and an empty map misses everything.
    const Map::Identity id = m.identity();
    EXPECT_TRUE(m.add_held(ref.begin()->first, 1, at));
    // An in-place addition must still change the identity, although no term came or went.
    EXPECT_NE(m.identity(), id);
    Map empty;
    Map::HeldCursor fresh;
    // A miss must not insert the key.
    EXPECT_FALSE(empty.add_held(5, 1, fresh));
    EXPECT_TRUE(empty.empty());
}

// Holders of one tree on different threads change, read and drop their copies at the same
// time; only the sole holder may change a tree in place.
TEST(TermMap, CopiesOfOneTreeLiveOnDifferentThreads) {
    LinearMap original;
    termtest::Reference ref;
    for (std::uint64_t k = 0; k < 20000; ++k) {
        // Keys are multiples of 3, which leaves k * 3 + 1 and k * 3 + 2 free for the two threads
        // that insert.
        original.set(k * 3, static_cast<std::int64_t>(k % 7) + 1);
        termtest::reference_set(ref, k * 3, static_cast<std::int64_t>(k % 7) + 1);
    }
    for (int round = 0; round < 20; ++round) {
        std::vector<LinearMap> copies(4, original);
        std::vector<char> ok(copies.size(), 0);  // not vector<bool>: its bits share words across threads
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < copies.size(); ++t) {
            threads.emplace_back([&, t] {
                LinearMap& mine = copies[t];
                if (t % 2 == 0) {
                    // Thread 0 adds the keys k * 3 + 1 and thread 2 the keys k * 3 + 2. None of
                    // them is in the original, so the size must grow by exactly 2000.
                    for (std::uint64_t k = 0; k < 2000; ++k) mine.add(k * 3 + 1 + t / 2, 1);  // new keys: splits
                    ok[t] = mine.size() == ref.size() + 2000 && mine.check_invariants();
                } else {
                    ok[t] = termtest::same_terms(mine, ref) && mine.check_invariants();
                    mine = LinearMap();  // drops its hold while others still read or change
                }
            });
        }
        // The results are read only after the join; until then each thread writes just its own
        // slot, and ref is only read.
        for (auto& th : threads) th.join();
        for (std::size_t t = 0; t < ok.size(); ++t) EXPECT_TRUE(ok[t]) << "round " << round << " thread " << t;
        ASSERT_TRUE(termtest::same_terms(original, ref));
    }
}

TEST(TermMap, CopyAndMoveAreDeep) {
    KrmxModel a(Domain::discrete(3), 100, 10, 10);
    // Each pair is added twice, from i and from 99 - i, and the two values sum to (i + 1) + (100 -
    // i) = 101. That makes 50 terms, none of which cancels.
    for (std::uint64_t i = 0; i < 100; ++i) a.add_quad(i, 99 - i, static_cast<std::int64_t>(i) + 1);
    KrmxModel b = a;
    EXPECT_EQ(a, b);
    b.set_quad(0, 99, 0);
    EXPECT_EQ(a.get_quad(0, 99), 1 + 100);  // added as (0, 99) and as (99, 0)
    EXPECT_NE(a, b);
    KrmxModel c = std::move(b);
    EXPECT_EQ(c.get_quad(0, 99), 0);
    b = c;  // assign into a moved-from value
    EXPECT_EQ(b, c);
    // Self-assignment must not release the tree it is about to take over.
    b = b;
    EXPECT_EQ(b, c);
    EXPECT_GT(a.memory_bytes(), sizeof(KrmxModel));
    EXPECT_EQ(a.term_count(), 50u);
}

TEST(Energy, SumsTermsWithWrapping) {
    KrmxModel m(Domain::discrete(5), 3);
    m.set_linear(0, 1);
    m.set_quad(0, 1, 2);
    const std::vector<std::int64_t> v{-1, 1, 0};
    // 1 * -1 + 2 * (-1 * 1) = -3.
    EXPECT_EQ(*energy(m, v), -3);
    EXPECT_EQ(*energy(KrmxModel(Domain::binary(), 0), {}), 0);
    // Values outside the domain are not refused: 5 and 6 are no binary values, yet a model without
    // terms gives 0.
    EXPECT_EQ(*energy(KrmxModel(Domain::binary(), 2), std::vector<std::int64_t>{5, 6}), 0);

    KrmxModel w(Domain::binary(), 2);
    w.set_linear(0, kMax);
    w.set_linear(1, 1);
    w.set_quad(0, 0, kMin);
    EXPECT_EQ(*energy(w, std::vector<std::int64_t>{1, 1}), 0);  // max + 1 wraps to min, min + min to 0
    const std::vector<std::int64_t> big{kMin, 2};
    KrmxModel p(Domain::spin(), 2);
    p.set_quad(0, 1, 3);  // 3 * min * 2 wraps to 0
    EXPECT_EQ(*energy(p, big), 0);
    p.set_linear(0, -1);  // -1 * min wraps to min
    EXPECT_EQ(*energy(p, big), kMin);
}

TEST(Energy, SizeMismatches) {
    KrmxModel m(Domain::binary(), 3);
    const std::vector<std::int64_t> three{0, 0, 0};
    // The first number is the model's size; the second is the sample's length or, in the cases
    // below, the length a term would need.
    EXPECT_EQ(energy(m, std::vector<std::int64_t>{0, 0}).error(), (SizeMismatch{3, 2}));

    KrmxModel lin = m;
    lin.set_linear(5, 1);
    lin.set_quad(0, 9, 1);  // linear terms are checked first
    // Index 5 needs a length of 6. The pair (0, 9) would have reported 10, so the 6 shows that the
    // linear term won.
    EXPECT_EQ(energy(lin, three).error(), (SizeMismatch{3, 6}));

    KrmxModel quad = m;
    quad.set_quad(1, 7, 1);
    EXPECT_EQ(energy(quad, three).error(), (SizeMismatch{3, 8}));
    quad.set_quad(4, 5, 1);  // (1, 7) comes first
    EXPECT_EQ(energy(quad, three).error(), (SizeMismatch{3, 8}));
    quad.set_quad(1, 7, 0);
    // With (1, 7) gone, both indices of (4, 5) are out of range and the smaller one is reported: 4
    // + 1 = 5, not 6. For (1, 7) the 1 fits, so the 7 gave 8.
    EXPECT_EQ(energy(quad, three).error(), (SizeMismatch{3, 5}));

    KrmxModel sat = m;
    sat.set_linear(kU64Max, 1);  // i + 1 saturates
    EXPECT_EQ(energy(sat, three).error(), (SizeMismatch{3, kU64Max}));
    KrmxModel satq = m;
    satq.set_quad(2, kU64Max, 1);
    EXPECT_EQ(energy(satq, three).error(), (SizeMismatch{3, kU64Max}));
}

TEST(FlatTerms, AgreesWithEnergyAndGoesStaleOnEveryChange) {
    std::mt19937_64 rng(5);
    KrmxModel m(Domain::discrete(7), 60);
    // A quarter of the coefficients span the full 64 bits, so that products and sums wrap; the
    // rest lie in -20..20. The sample values below are mixed in a similar way.
    const auto coeff = [&] { return rng() % 4 == 0 ? static_cast<std::int64_t>(rng()) : static_cast<std::int64_t>(rng() % 41) - 20; };
    for (int t = 0; t < 2000; ++t) {
        if (t % 5 == 0) m.add_linear(rng() % 60, coeff());
        else m.add_quad(rng() % 60, rng() % 60, coeff());
    }
    std::vector<std::int64_t> x(60);
    const auto check = [&](const KrmxModel& md) {
        FlatTerms f;
        ASSERT_TRUE(f.build(md));
        EXPECT_TRUE(f.matches(md));
        // The flat energy gets a bare pointer without a length, so the caller must see to it that
        // the buffer covers needed_len(); x has 60 values.
        EXPECT_LE(f.needed_len(), 60u);
        for (int s = 0; s < 5; ++s) {
            for (auto& v : x) v = rng() % 3 == 0 ? static_cast<std::int64_t>(rng()) : static_cast<std::int64_t>(rng() % 7) - 3;
            EXPECT_EQ(f.energy(x.data()), *energy(md, x));
        }
    };
    check(m);
    check(KrmxModel(Domain::binary(), 60));

    FlatTerms f;
    ASSERT_TRUE(f.build(m));
    KrmxModel copy = m;  // equal terms, but a different object: not matched
    EXPECT_FALSE(f.matches(copy));
    // These run in order on the same model, each starting from what the one before left. The
    // assignment from copy refills the model after the clear, and the move comes last because it
    // takes the contents away.
    const std::vector<std::function<void(KrmxModel&)>> changes{
        [](KrmxModel& md) { md.add_quad(3, 4, 1); },
        [](KrmxModel& md) { md.set_linear(59, 2); },
        [](KrmxModel& md) { md.add_linear(0, 0); },  // no change, still counted as one
        [](KrmxModel& md) { md.quadratic.clear(); },
        [&](KrmxModel& md) { md = copy; },
        [](KrmxModel& md) { KrmxModel gone = std::move(md); },
    };
    for (const auto& change : changes) {
        // Rebuilt before each change, so that a mismatch can only come from that change.
        ASSERT_TRUE(f.build(m));
        change(m);
        EXPECT_FALSE(f.matches(m));
    }
    KrmxModel far(Domain::binary(), 3);
    far.set_quad(1, 7, 1);
    // A term beyond the model's size does not stop the build; it shows up in needed_len(), here 7
    // + 1 = 8.
    ASSERT_TRUE(f.build(far));
    EXPECT_EQ(f.needed_len(), 8u);
    KrmxModel huge(Domain::binary(), 3);
    // An index of 2^40 is refused, and after a failed build the object must not match the model it
    // was given.
    huge.set_linear(std::uint64_t{1} << 40, 1);
    EXPECT_FALSE(f.build(huge));
    EXPECT_FALSE(f.matches(huge));
}

TEST(Sample, HoldsValuesAndGrid) {
    KrmxSample s{Domain::spin(), {1, -1, 1}, 1, 3};
    EXPECT_EQ(s.len(), 3u);
    KrmxSample t = s;
    t.values.push_back(7);
    EXPECT_EQ(s.len(), 3u);
    EXPECT_NE(s, t);
    // A lower bound only, since a vector may reserve more room than its values need.
    EXPECT_GE(s.memory_bytes(), sizeof(KrmxSample) + 3 * sizeof(std::int64_t));
}

TEST(TermMap, PairKeysRandomizedAgainstStdMap) {
    std::mt19937_64 rng(11);
    KrmxModel m;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> ref;
    for (int r = 0; r < 30000; ++r) {
        // High bits in play so that both halves of the key decide comparisons.
        const std::uint64_t a = (rng() % 40) << 60 | (rng() % 3);
        // Shifting by 60 keeps only the low four bits of the random number, shifting by 58 keeps
        // all six. That leaves at most 48 values for a and 120 for b, few enough pairs for 30000
        // rounds to meet the same ones again and cancel terms.
        const std::uint64_t b = (rng() % 40) << 58 | (rng() % 3);
        const std::int64_t d = static_cast<std::int64_t>(rng() % 5) - 2;
        m.add_quad(a, b, d);
        // minmax returns references to a and b, which must therefore be named variables that
        // outlive key.
        const auto key = std::minmax(a, b);
        const std::int64_t nv = wrapping_add(ref.count(key) ? ref[key] : 0, d);
        if (nv == 0) ref.erase(key); else ref[key] = nv;
    }
    ASSERT_TRUE(m.quadratic.check_invariants());
    const auto items = m.quadratic_items();
    ASSERT_EQ(items.size(), ref.size());
    std::size_t n = 0;
    // std::map orders pairs by first and then second, the same order quadratic_items() has to
    // follow, so the two can be walked side by side. The lookup swaps the indices to go through
    // the reordering as well.
    for (const auto& [k, v] : ref) {
        EXPECT_EQ(items[n].first, k);
        EXPECT_EQ(items[n].second, v);
        EXPECT_EQ(m.get_quad(k.second, k.first), v);
        ++n;
    }
}
