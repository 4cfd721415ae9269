// Constraint records and the offset: what each penalty instruction and REDUCE records, sharing
// between copies, the budgets, the binary form, and the readings of samples against records.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "model_ops_harness.hpp"
#include "rida/model/constraint_eval.hpp"
#include "rida/model/model_codec.hpp"
#include "rida/model/penalty.hpp"
#include "rida/vm/model_support.hpp"

using namespace modeltest;

namespace {

struct Expect {
    const char* kind;
    const char* sense;
    std::vector<std::uint64_t> vars;
    std::vector<std::int64_t> coeffs;
    std::int64_t rhs;
    std::vector<std::uint64_t> slack;
    std::int64_t offset;
};

void expect_record(const ConstraintRecord& r, const Expect& e, std::int64_t weight, std::uint64_t pos) {
    EXPECT_EQ(kind_name(r.kind), e.kind);
    EXPECT_EQ(sense_name(r.sense), e.sense);
    EXPECT_EQ(std::vector<std::uint64_t>(r.variables.begin(), r.variables.end()), e.vars);
    EXPECT_EQ(std::vector<std::int64_t>(r.coefficients.begin(), r.coefficients.end()), e.coeffs);
    EXPECT_EQ(r.rhs, e.rhs);
    std::vector<std::uint64_t> slack;
    for (std::uint64_t b = 0; b < r.slack_count; ++b) slack.push_back(r.slack_first + b);
    EXPECT_EQ(slack, e.slack);
    EXPECT_EQ(r.offset, e.offset);
    EXPECT_EQ(r.weight, weight);
    EXPECT_EQ(r.pos, pos);
}

}  // namespace

TEST(ConstraintRecords, EachInstructionRecordsItsConstraintAndDroppedConstant) {
    struct Case {
        O op;
        std::initializer_list<std::int64_t> stack;
        Expect e;
    };
    const Case cases[] = {
        {O::ONEHOTR, {1, 4}, {"onehot", "==", {3, 4, 5}, {1, 1, 1}, 1, {}, 4}},
        {O::ONEHOTC, {2, 3}, {"onehot", "==", {2, 5}, {1, 1}, 1, {}, 3}},
        {O::EXCLUDE, {3, 1, 6}, {"exclude", "<=", {3, 1}, {1, 1}, 1, {}, 0}},
        {O::IMPLIES, {0, 1, 2}, {"implies", "<=", {0, 1}, {1, -1}, 0, {}, 0}},
        {O::EQUALITY, {3, 2}, {"equality", "==", {0, 1, 2}, {1, 2, 3}, 3, {}, 18}},
        {O::ATLEAST, {1, 5}, {"atleast", ">=", {0, 1, 2}, {1, 1, 1}, 1, {6, 7}, 5}},
        {O::ATLEASTW, {3, 2}, {"atleastw", ">=", {0, 1, 2}, {1, 2, 3}, 3, {6, 7}, 18}},
        {O::REDUCE, {0, 1, 5}, {"product", "==", {0, 1, 6}, {}, 0, {}, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(mnemonic(c.op));
        Machine m;
        m.store(0, binary_model(6, 2, 3));
        m.store(1, VecInt{0, 1, 2});
        m.store(2, VecInt{1, 2, 3});
        const bool weighted = c.op == O::EQUALITY || c.op == O::ATLEASTW;
        EXPECT_EQ(exec(m, c.stack, c.op, 0, 1, weighted ? 2 : 0), "");
        const KrmxModel& md = model_at(m, 0);
        ASSERT_EQ(md.constraints.size(), 1u);
        expect_record(md.constraints[0], c.e, *(c.stack.end() - 1), at(c.stack.size()));
        EXPECT_EQ(md.offset, c.e.offset);
    }
}

TEST(ConstraintRecords, OffOrEmptyOrFailingChangesNothingButTheTerms) {
    Machine on, off;
    off.constraint_records = false;
    for (Machine* m : {&on, &off}) {
        m->store(0, binary_model(6, 2, 3));
        EXPECT_EQ(exec(*m, {1, 4}, O::ONEHOTR, 0), "");
        EXPECT_EQ(exec(*m, {-1, 4}, O::ONEHOTR, 0), "IndexOutOfBounds { pos: 18, index: -1, len: 2 }");
    }
    EXPECT_EQ(model_at(on, 0).constraints.size(), 1u);
    EXPECT_EQ(model_at(off, 0).constraints.size(), 0u);
    EXPECT_EQ(model_at(on, 0).offset, 4);
    EXPECT_EQ(model_at(off, 0).offset, 4);  // the offset is the terms' constant: kept either way
    EXPECT_EQ(model_at(on, 0).linear_items(), model_at(off, 0).linear_items());
    // The records cost their bytes; off, the figure is the terms' alone.
    EXPECT_EQ(on.memory_used - off.memory_used, model_at(on, 0).constraints.memory_bytes());
    // No variables: no term, yet the constraint 0 == 3 is recorded like any other, its
    // constant P * T^2 in the offset.
    Machine m;
    m.store(0, binary_model(6));
    m.store(1, VecInt{});
    EXPECT_EQ(exec(m, {3, 2}, O::EQUALITY, 0, 1, 1), "");
    const KrmxModel& md = model_at(m, 0);
    EXPECT_EQ(md.term_count(), 0u);
    EXPECT_EQ(md.size, 6u);
    ASSERT_EQ(md.constraints.size(), 1u);
    EXPECT_TRUE(md.constraints[0].variables.empty());
    EXPECT_EQ(md.constraints[0].rhs, 3);
    EXPECT_EQ(md.constraints[0].offset, 18);
    EXPECT_EQ(md.offset, 18);
}

TEST(ConstraintRecords, CopiesShareUntilOneAppendsAndTheFiguresStayExact) {
    Machine m;
    m.store(0, binary_model(9, 3, 3));
    for (int row = 0; row < 3; ++row) EXPECT_EQ(exec(m, {row, 2}, O::ONEHOTR, 0), "");
    m.store(1, KrmxModel(model_at(m, 0)));  // shares the records
    EXPECT_EQ(m.memory_used, m.recount_memory());
    EXPECT_EQ(model_at(m, 0).constraints.shared_entries(), 3u + 9u);
    // Appending to a shared copy costs the copy, charged as work; the other copy keeps its three.
    m.work_limit = std::numeric_limits<std::uint64_t>::max();
    m.work_used = 0;
    EXPECT_EQ(exec(m, {0, 2}, O::ONEHOTC, 1), "");
    EXPECT_EQ(model_at(m, 0).constraints.size(), 3u);
    EXPECT_EQ(model_at(m, 1).constraints.size(), 4u);
    EXPECT_EQ(model_at(m, 0).constraints.shared_entries(), 0u);
    EXPECT_NE(model_at(m, 0), model_at(m, 1));
}

TEST(ConstraintRecords, RecordsAreChargedToTheBudgetsBeforeAnyChange) {
    Machine m;
    m.store(0, binary_model(10, 1, 10));
    const std::uint64_t held = m.memory_used;
    m.memory_limit = held + 400 + 2520 + 8192;  // the terms' bound, without the record
    EXPECT_EQ(exec(m, {0, 1}, O::ONEHOTR, 0),
              "MemoryLimitExceeded { pos: 18, bytes: " +
                  std::to_string(held + 400 + 2520 + 8192 + model_at(m, 0).constraints.growth_bytes(10)) +
                  ", limit: " + std::to_string(m.memory_limit) + " }");
    EXPECT_EQ(model_at(m, 0), binary_model(10, 1, 10));
    m.memory_limit = kDefaultMemoryLimit;
    m.work_limit = 10 + 45 + 10 - 1;  // terms plus one unit a recorded variable
    EXPECT_EQ(exec(m, {0, 1}, O::ONEHOTR, 0), "WorkLimitExceeded { pos: 18, work: 65, limit: 64 }");
    m.work_limit = 65;
    EXPECT_EQ(exec(m, {0, 1}, O::ONEHOTR, 0), "");
    EXPECT_EQ(m.work_used, 65u);
}

TEST(ConstraintRecords, BinaryFormKeepsRecordsAndOffsetAndReadsVersionOne) {
    Machine m;
    m.store(0, binary_model(6, 2, 3));
    m.store(1, VecInt{0, 1, 2});
    m.store(2, VecInt{1, 2, 3});
    EXPECT_EQ(exec(m, {1, 4}, O::ONEHOTR, 0), "");
    EXPECT_EQ(exec(m, {3, 2}, O::ATLEASTW, 0, 1, 2), "");
    EXPECT_EQ(exec(m, {0, 1, -7}, O::REDUCE, 0), "");
    const KrmxModel& md = model_at(m, 0);
    const std::vector<std::uint8_t> bytes = encode_model(md);
    auto back = decode_model(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, md);
    EXPECT_EQ(back->constraints.size(), 3u);
    EXPECT_EQ(back->offset, md.offset);
    // Version 1: the same terms without the tail; it reads as offset 0 without records.
    const std::vector<std::uint8_t> v1{'K', 'R', 'M', 'X', 1, 0, 0, 0, 3, 1, 0, 2, 4};
    auto old = decode_model(v1);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->offset, 0);
    EXPECT_TRUE(old->constraints.empty());
    EXPECT_EQ(old->linear_items(), (Linear{{2, 2}}));
    // Every truncation of the tail is refused cleanly.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(decode_model(std::span(bytes).first(n))) << n;
}

TEST(ConstraintRecords, HostileRecordTailsAreRefused) {
    // A model of size 3 without terms, then a tail.
    const std::vector<std::uint8_t> head{'K', 'R', 'M', 'X', 2, 0, 0, 0, 3, 0, 0};
    struct Case {
        std::vector<std::uint8_t> tail;
        const char* why;
    };
    const Case cases[] = {
        {{0, 0xff, 0xff, 0xff, 0xff, 0x0f}, "record count exceeds the data"},
        {{0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown constraint kind 7"},
        {{0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown constraint sense 3"},
        {{0, 1, 6, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, "product record of 2 variables"},
        {{0, 1, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x7f, 0, 0}, "record length exceeds the data"},
        {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 65, 0}, "record slack out of range"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> data = head;
        data.insert(data.end(), c.tail.begin(), c.tail.end());
        auto decoded = decode_model(data);
        ASSERT_FALSE(decoded) << c.why;
        EXPECT_NE(decoded.error().message.find(c.why), std::string::npos) << decoded.error().message;
    }
}

TEST(ConstraintRecords, OnlyTheWritersEncodingIsReadSoEverythingAcceptedRoundTrips) {
    const std::vector<std::uint8_t> head{'K', 'R', 'M', 'X', 2, 0, 0, 0, 3, 0, 0, 0};
    const std::vector<std::uint8_t> empty{0, 0, 4, 2, 2, 0, 0, 0, 0};  // a one-hot over no variables
    std::vector<std::uint8_t> data = head;
    data.push_back(3);
    for (int k = 0; k < 3; ++k) data.insert(data.end(), empty.begin(), empty.end());
    auto m = decode_model(data);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->constraints.size(), 3u);
    EXPECT_EQ(encode_model(*m), data);
    // The same records with pos in two bytes (0x84 0x00): refused, since the model's own
    // encoding would be shorter than what was counted against the bytes.
    std::vector<std::uint8_t> overlong = head;
    overlong.push_back(2);
    for (int k = 0; k < 2; ++k) overlong.insert(overlong.end(), {0, 0, 0x84, 0, 2, 2, 0, 0, 0, 0});
    auto refused = decode_model(overlong);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("overlong record"), std::string::npos) << refused.error().message;
    // A size of 3 in two bytes, and a sample value likewise.
    EXPECT_FALSE(decode_model(std::vector<std::uint8_t>{'K', 'R', 'M', 'X', 2, 0, 0, 0, 0x83, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(decode_model(std::vector<std::uint8_t>{'K', 'R', 'M', 'X', 2, 0, 0, 0, 3, 0, 0, 0, 0}));
}

TEST(ConstraintRecords, TheBudgetCountsTheStorageAndTheGrowth) {
    ConstraintRecords recs;
    const std::uint64_t vars[2] = {0, 1};
    const std::int64_t coefs[2] = {1, 1};
    std::uint64_t peak_claim = 0;
    for (int k = 0; k < 1000; ++k) {
        const std::uint64_t before = recs.memory_bytes(), growth = recs.growth_bytes(2);
        recs.append(RecordHead{}, vars, coefs);
        // Whatever the append reserved is within what growth_bytes claimed beforehand.
        EXPECT_LE(recs.memory_bytes(), before + growth) << k;
        peak_claim = std::max(peak_claim, before + growth);
    }
    // Capacity, not use: after 1000 appends the pools have room for 1024.
    EXPECT_GE(recs.memory_bytes(), 1024 * (sizeof(RecordHead) + 2 * 16));
    EXPECT_GE(peak_claim, recs.memory_bytes());
}

TEST(ConstraintRecords, ReadingsMatchTheTermsTheInstructionsAdded) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 30; ++round) {
        Machine m;
        m.store(0, binary_model(12, 3, 4));
        m.store(1, VecInt{0, 5, 7, 11});
        m.store(2, VecInt{2, -1, 3, 1});
        std::uniform_int_distribution<std::int64_t> p(-9, 9);
        EXPECT_EQ(exec(m, {static_cast<std::int64_t>(rng() % 3), p(rng)}, O::ONEHOTR, 0), "");
        EXPECT_EQ(exec(m, {static_cast<std::int64_t>(rng() % 4), p(rng)}, O::ONEHOTC, 0), "");
        EXPECT_EQ(exec(m, {1, 2, p(rng)}, O::EXCLUDE, 0), "");
        EXPECT_EQ(exec(m, {3, 4, p(rng)}, O::IMPLIES, 0), "");
        EXPECT_EQ(exec(m, {2, p(rng)}, O::EQUALITY, 0, 1, 2), "");
        EXPECT_EQ(exec(m, {2, p(rng)}, O::ATLEAST, 0, 1), "");
        EXPECT_EQ(exec(m, {3, p(rng)}, O::ATLEASTW, 0, 1, 2), "");
        EXPECT_EQ(exec(m, {5, 5, p(rng)}, O::REDUCE, 0), "");
        m.sp = 0;
        KrmxModel md = model_at(m, 0);
        md.settle();
        ASSERT_TRUE(check_records(md));
        // Raw values of every kind (the penalty identity holds for any integers).
        std::vector<std::int64_t> x(md.size);
        for (auto& v : x) v = static_cast<std::int64_t>(rng() % 5) - 2;
        std::int64_t pen = 0;
        penalty_energies(md, x.data(), 1, md.size, &pen);
        const KrmxModel objective = without_penalties(md);
        EXPECT_EQ(objective.term_count(), 0u);
        EXPECT_EQ(objective.offset, 0);
        EXPECT_EQ(*energy(md, x), pen);
        std::vector<std::int64_t> viol(md.constraints.size());
        constraint_violations(md, x.data(), 1, md.size, viol.data());
        std::uint8_t ok = 2;
        constraint_feasible(md, x.data(), 1, md.size, &ok);
        EXPECT_EQ(ok, std::all_of(viol.begin(), viol.end(), [](std::int64_t v) { return v == 0; }) ? 1 : 0);
    }
}

// The penalty is linear in its weight: adding each record's penalty at the difference of two
// weights (and the difference of the dropped constants) turns the model built at the one into
// the model built at the other.
TEST(ConstraintRecords, PenaltyAtTheDifferenceOfWeightsReweights) {
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::int64_t> p(-9, 9);
    const auto build = [](const std::int64_t (&w)[8]) {
        Machine m;
        m.store(0, binary_model(12, 3, 4));
        m.store(1, VecInt{0, 5, 7, 11});
        m.store(2, VecInt{2, -1, 3, 1});
        EXPECT_EQ(exec(m, {1, w[0]}, O::ONEHOTR, 0), "");
        EXPECT_EQ(exec(m, {2, w[1]}, O::ONEHOTC, 0), "");
        EXPECT_EQ(exec(m, {1, 2, w[2]}, O::EXCLUDE, 0), "");
        EXPECT_EQ(exec(m, {3, 4, w[3]}, O::IMPLIES, 0), "");
        EXPECT_EQ(exec(m, {2, w[4]}, O::EQUALITY, 0, 1, 2), "");
        EXPECT_EQ(exec(m, {2, w[5]}, O::ATLEAST, 0, 1), "");
        EXPECT_EQ(exec(m, {3, w[6]}, O::ATLEASTW, 0, 1, 2), "");
        EXPECT_EQ(exec(m, {5, 5, w[7]}, O::REDUCE, 0), "");
        m.sp = 0;
        KrmxModel md = model_at(m, 0);
        md.settle();
        return md;
    };
    for (int round = 0; round < 10; ++round) {
        std::int64_t a[8], b[8];
        for (int k = 0; k < 8; ++k) a[k] = p(rng), b[k] = p(rng);
        KrmxModel from = build(a);
        const KrmxModel to = build(b);
        ASSERT_EQ(from.constraints.size(), 8u);
        for (std::size_t n = 0; n < from.constraints.size(); ++n) {
            const ConstraintRecord r = from.constraints[n];
            add_penalty(from, r, b[n] - a[n]);
            from.offset += dropped_constant(r, b[n]) - dropped_constant(r, a[n]);
        }
        from.settle();
        std::vector<std::int64_t> x(from.size);
        for (auto& v : x) v = static_cast<std::int64_t>(rng() % 5) - 2;
        EXPECT_EQ(from.offset, to.offset);
        EXPECT_EQ(*energy(from, x), *energy(to, x));
    }
}

TEST(ConstraintRecords, EqualityEndingInNewSlackRecordsTheBoundItStates) {
    // Σ w·x + s0 + 2 s1 == T over new variables 6 and 7 (as SLACK appends them): with T = 1 the
    // slack covers T minus the least sum, 1 - (-2) = 3, so the constraint is Σ w·x <= 1; with
    // T = 5 it covers only part of 5 + 2, and the record stays the equality it is.
    for (std::int64_t target : {1, 5}) {
        Machine m;
        m.store(0, binary_model(6, 2, 3));
        m.store(1, VecInt{0, 1, 2, 6, 7});
        m.store(2, VecInt{1, -2, 3, 1, 2});
        EXPECT_EQ(exec(m, {target, 2}, O::EQUALITY, 0, 1, 2), "");
        const KrmxModel& md = model_at(m, 0);
        ASSERT_EQ(md.constraints.size(), 1u);
        if (target == 1)
            expect_record(md.constraints[0], {"equality", "<=", {0, 1, 2}, {1, -2, 3}, 1, {6, 7}, 2}, 2, at(2));
        else
            expect_record(md.constraints[0], {"equality", "==", {0, 1, 2, 6, 7}, {1, -2, 3, 1, 2}, 5, {}, 50}, 2, at(2));
        EXPECT_EQ(md.size, 8u);
    }
}

// The kinds' one table: each name reads back to its kind, nothing else does, and the fixed-arity
// penalties of the kinds without coefficients are the products'.
TEST(ConstraintKinds, OneTableNamesEachKind) {
    for (int k = 0; k < rida::kConstraintKinds; ++k) {
        const auto kind = static_cast<rida::ConstraintKind>(k);
        EXPECT_EQ(rida::kind_named(rida::kind_name(kind)), kind);
        if (!rida::has_coefficients(kind)) EXPECT_EQ(rida::penalty_form(kind).arity, 3) << rida::kind_name(kind);
    }
    EXPECT_FALSE(rida::kind_named("twohot"));
    EXPECT_FALSE(rida::kind_named("OneHot"));
    EXPECT_EQ(rida::kind_names(", "), "onehot, exclude, implies, equality, atleast, atleastw, product");
    EXPECT_EQ(rida::sense_name(rida::ConstraintSense::Ge), ">=");
}
