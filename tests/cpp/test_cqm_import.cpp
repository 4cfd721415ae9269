// A constrained model from plain arrays: the same terms and records the machine's instructions
// build, exact slack for every sense, spins written over binaries, the labels' text kept.
#include <gtest/gtest.h>

#include <random>

#include "model_ops_harness.hpp"
#include "rida/model/constraint_eval.hpp"
#include "rida/model/cqm_import.hpp"
#include "rida/model/model_codec.hpp"

using namespace modeltest;

namespace {

// One constraint over variables 0 .. n - 1, no objective.
struct One {
    std::vector<std::uint64_t> idx;
    std::vector<std::int64_t> cf;
    ConstraintSense sense;
    std::int64_t rhs;
    std::int64_t weight;
    CqmConstraintForm form = CqmConstraintForm::Linear;
};

Expected<KrmxModel, CqmImportError> import_one(std::uint64_t n, const One& c) {
    const std::uint64_t starts[] = {0, c.idx.size()};
    const std::uint8_t sense[] = {static_cast<std::uint8_t>(c.sense)};
    const std::uint8_t form[] = {static_cast<std::uint8_t>(c.form)};
    CqmArrays a;
    a.variables = n;
    a.starts = starts;
    a.index = c.idx;
    a.coefficient = c.cf;
    a.sense = sense;
    a.rhs = std::span(&c.rhs, 1);
    a.weight = std::span(&c.weight, 1);
    a.form = form;
    return import_cqm(a);
}

// Terms, offset, size and the record but its position.
void expect_same_model(const KrmxModel& got, const KrmxModel& want) {
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.linear_items(), want.linear_items());
    EXPECT_EQ(got.quadratic_items(), want.quadratic_items());
    ASSERT_EQ(got.constraints.size(), want.constraints.size());
    for (std::size_t n = 0; n < got.constraints.size(); ++n) {
        RecordHead a = got.constraints.heads()[n], b = want.constraints.heads()[n];
        a.pos = b.pos = 0;
        EXPECT_EQ(a, b);
    }
}

}  // namespace

TEST(CqmImport, EachSenseBuildsWhatItsInstructionBuilds) {
    // "<=": EQUALITY over the list SLACK extended by the room above the least sum; ">=" with
    // positive weights: ATLEASTW; "==": EQUALITY; one-hot: ONEHOTR over a one-row grid.
    {
        Machine m;
        m.store(0, binary_model(3));
        m.store(1, VecInt{0, 1, 2, 3, 4, 5});
        m.store(2, VecInt{4, -2, 3, 1, 2, 4});  // room 5 - (-2) = 7: three bits
        EXPECT_EQ(exec(m, {5, 3}, O::EQUALITY, 0, 1, 2), "");
        auto got = import_one(3, {{0, 1, 2}, {4, -2, 3}, ConstraintSense::Le, 5, 3});
        ASSERT_TRUE(got);
        EXPECT_EQ(sense_name(got->constraints[0].sense), "<=");
        expect_same_model(*got, model_at(m, 0));
    }
    {
        Machine m;
        m.store(0, binary_model(3));
        m.store(1, VecInt{0, 1, 2});
        m.store(2, VecInt{1, 2, 3});
        EXPECT_EQ(exec(m, {2, 7}, O::ATLEASTW, 0, 1, 2), "");
        auto got = import_one(3, {{0, 1, 2}, {1, 2, 3}, ConstraintSense::Ge, 2, 7});
        ASSERT_TRUE(got);
        expect_same_model(*got, model_at(m, 0));
    }
    {
        Machine m;
        m.store(0, binary_model(3));
        m.store(1, VecInt{0, 2});
        m.store(2, VecInt{5, -3});
        EXPECT_EQ(exec(m, {2, 4}, O::EQUALITY, 0, 1, 2), "");
        auto got = import_one(3, {{0, 2}, {5, -3}, ConstraintSense::Eq, 2, 4});
        ASSERT_TRUE(got);
        expect_same_model(*got, model_at(m, 0));
    }
    {
        Machine m;
        m.store(0, binary_model(4, 1, 4));
        EXPECT_EQ(exec(m, {0, 6}, O::ONEHOTR, 0), "");
        auto got = import_one(4, {{0, 1, 2, 3}, {1, 1, 1, 1}, ConstraintSense::Eq, 1, 6, CqmConstraintForm::OneHot});
        ASSERT_TRUE(got);
        KrmxModel want = model_at(m, 0);
        want.rows = want.cols = 0;
        expect_same_model(*got, want);
    }
}

TEST(CqmImport, TheSlackIsExactForEverySenseAndSign) {
    // Over every assignment: the least penalty over the slack is 0 exactly when the constraint
    // holds, and the record's violation says the same.
    std::mt19937_64 rng(45);
    for (int round = 0; round < 300; ++round) {
        const std::uint64_t n = 1 + rng() % 4;
        One c;
        for (std::uint64_t i = 0; i < n; ++i) {
            c.idx.push_back(i);
            c.cf.push_back(static_cast<std::int64_t>(rng() % 11) - 5);
        }
        c.sense = static_cast<ConstraintSense>(rng() % 3);
        c.rhs = static_cast<std::int64_t>(rng() % 15) - 7;
        c.weight = 1 + static_cast<std::int64_t>(rng() % 3);
        auto got = import_one(n, c);
        ASSERT_TRUE(got);
        const KrmxModel& md = *got;
        const std::uint64_t slack = md.size - n;
        EXPECT_EQ(slack, cqm_slack_bits(c.sense, c.cf, c.rhs));
        for (std::uint64_t bits = 0; bits < (1u << n); ++bits) {
            std::int64_t lhs = 0;
            std::vector<std::int64_t> x(md.size);
            for (std::uint64_t i = 0; i < n; ++i) {
                x[i] = (bits >> i) & 1;
                lhs += c.cf[i] * x[i];
            }
            const bool holds = c.sense == ConstraintSense::Eq ? lhs == c.rhs
                               : c.sense == ConstraintSense::Le ? lhs <= c.rhs
                                                                : lhs >= c.rhs;
            std::int64_t least = std::numeric_limits<std::int64_t>::max();
            for (std::uint64_t z = 0; z < (1u << slack); ++z) {
                for (std::uint64_t b = 0; b < slack; ++b) x[n + b] = (z >> b) & 1;
                least = std::min(least, *energy(md, x) + md.offset);
            }
            EXPECT_EQ(least == 0, holds) << round << " " << bits;
            EXPECT_GE(least, 0);
            std::int64_t v = -1;
            constraint_violations(md, x.data(), 1, x.size(), &v);
            EXPECT_EQ(v == 0, holds);
        }
    }
}

TEST(CqmImport, SpinsAreWrittenOverBinariesWithTheSameEnergies) {
    // Objective h0 s0 + h1 x1 + J s0 x1 + K s0 s2 + 3 over spins s0, s2 and binary x1, and the
    // constraint 2 s0 - x1 + s2 <= 1.
    const std::uint8_t spin[] = {1, 0, 1};
    const std::uint64_t li[] = {0, 1};
    const std::int64_t lb[] = {5, -2};
    const std::uint64_t qr[] = {0, 0}, qc[] = {1, 2};
    const std::int64_t qb[] = {3, -4};
    const std::uint64_t starts[] = {0, 3}, idx[] = {0, 1, 2};
    const std::int64_t cf[] = {2, -1, 1}, rhs[] = {1}, weight[] = {1};
    const std::uint8_t sense[] = {static_cast<std::uint8_t>(ConstraintSense::Le)};
    CqmArrays a;
    a.variables = 3;
    a.spin = spin;
    a.linear_index = li;
    a.linear_bias = lb;
    a.quad_row = qr;
    a.quad_col = qc;
    a.quad_bias = qb;
    a.offset = 3;
    a.starts = starts;
    a.index = idx;
    a.coefficient = cf;
    a.sense = sense;
    a.rhs = rhs;
    a.weight = weight;
    auto got = import_cqm(a);
    ASSERT_TRUE(got);
    const KrmxModel objective = without_penalties(*got);
    for (int bits = 0; bits < 8; ++bits) {
        const std::int64_t x0 = bits & 1, x1 = (bits >> 1) & 1, x2 = (bits >> 2) & 1;
        const std::int64_t s0 = 2 * x0 - 1, s2 = 2 * x2 - 1;
        std::vector<std::int64_t> x(objective.size, 0);
        x[0] = x0, x[1] = x1, x[2] = x2;
        EXPECT_EQ(*energy(objective, x) + objective.offset, 5 * s0 - 2 * x1 + 3 * s0 * x1 - 4 * s0 * s2 + 3);
        std::vector<std::int64_t> full(got->size, 0);
        std::copy(x.begin(), x.begin() + 3, full.begin());
        std::uint8_t ok = 0;
        constraint_feasible(*got, full.data(), 1, full.size(), &ok);
        EXPECT_EQ(ok != 0, 2 * s0 - x1 + s2 <= 1);
    }
}

TEST(CqmImport, RefusesWhatItCannotBuild) {
    EXPECT_EQ(import_one(2, {{0, 2}, {1, 1}, ConstraintSense::Eq, 1, 1}).error().message,
              "constraint variable 2 beyond the variables");
    auto hot = import_one(2, {{0, 1}, {1, 2}, ConstraintSense::Eq, 1, 1, CqmConstraintForm::OneHot});
    EXPECT_EQ(hot.error().constraint, 0);
    auto wide = import_one(1, {{0}, {std::int64_t{1} << 62}, ConstraintSense::Ge, -(std::int64_t{1} << 62), 1});
    EXPECT_EQ(wide.error().message, "constraint 0: its slack needs more than 62 bits");
}

TEST(CqmImport, LabelsTravelWithTheModelAndItsBinaryForm) {
    KrmxModel md = binary_model(3);
    md.add_linear(1, 4);
    const auto plain = encode_model(md);
    EXPECT_EQ(plain[4], 2);  // no labels: the version before them
    md.labels = VariableLabels("[1,[\"a\",[\"b\",2]]]");
    const auto bytes = encode_model(md);
    EXPECT_EQ(bytes[4], 3);
    auto back = decode_model(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, md);
    EXPECT_EQ(back->labels.text(), md.labels.text());
    KrmxModel copy = md;
    EXPECT_EQ(copy, md);
    copy.labels = VariableLabels("[1,[]]");
    EXPECT_NE(copy, md);
    // A section cut short, an unknown tag, and trailing bytes are refused.
    auto cut = bytes;
    cut.pop_back();
    EXPECT_FALSE(decode_model(cut));
    auto unknown = plain;
    unknown[4] = 3;
    for (std::uint8_t b : {std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{1}, std::uint8_t{'x'}}) unknown.push_back(b);
    EXPECT_EQ(decode_model(unknown).error().message.rfind("invalid KrmxModel data: unknown section 3", 0), 0u);
}
