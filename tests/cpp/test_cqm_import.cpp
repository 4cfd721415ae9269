// A constrained model from plain arrays: the same terms and records the machine's instructions
// build, exact slack for every sense, spins written over binaries, the labels' text kept.
#include <gtest/gtest.h>

#include <random>

#include "model_ops_harness.hpp"
#include "rida/model/constraint_eval.hpp"
#include "rida/model/cqm_import.hpp"
#include "rida/model/model_codec.hpp"
#include "rida/model/table_layouts.hpp"

using namespace modeltest;

namespace {

// One constraint over variables 0 .. n - 1, no objective.
struct One {
    // Parallel lists: cf[k] multiplies variable idx[k]. import_one takes the term count from idx
    // alone, so both must have the same length.
    std::vector<std::uint64_t> idx;
    std::vector<std::int64_t> cf;
    ConstraintSense sense;
    std::int64_t rhs;
    std::int64_t weight;
    CqmConstraintForm form = CqmConstraintForm::Linear;
};

// Lays the constraint out as the flat arrays import_cqm reads: with one constraint, starts holds 0
// and the term count. The spans view these local arrays and c itself, so the import has to happen
// before this function returns.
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
    // The count has to match before the loop indexes both record lists by the same n. A failure
    // here leaves this helper, not the calling test.
    ASSERT_EQ(got.constraints.size(), want.constraints.size());
    for (std::size_t n = 0; n < got.constraints.size(); ++n) {
        RecordHead a = got.constraints.heads()[n], b = want.constraints.heads()[n];
        // The heads were copied, so clearing pos on both sides takes the position out of the
        // comparison without touching either model.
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
        // Variables 3, 4 and 5 are slack bits worth 1, 2 and 4. With x1 alone set the sum is -2
        // and all three bits lift it to 5; with x0 and x2 set it is 7, which no slack brings back
        // down to 5, so that assignment keeps a penalty.
        m.store(1, VecInt{0, 1, 2, 3, 4, 5});
        m.store(2, VecInt{4, -2, 3, 1, 2, 4});  // room 5 - (-2) = 7: three bits
        // The two stack values are the right-hand side and then the weight, matching the 5 and 3
        // given to import_one below.
        EXPECT_EQ(exec(m, {5, 3}, O::EQUALITY, 0, 1, 2), "");
        auto got = import_one(3, {{0, 1, 2}, {4, -2, 3}, ConstraintSense::Le, 5, 3});
        ASSERT_TRUE(got);
        EXPECT_EQ(sense_name(got->constraints[0].sense), "<=");
        expect_same_model(*got, model_at(m, 0));
    }
    {
        Machine m;
        m.store(0, binary_model(3));
        // The vectors list just the constraint's own variables, so any slack in the wanted model
        // comes from ATLEASTW itself, and its size and terms must agree with what the import adds.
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
        // Row 0 of the one-row, four-column grid covers variables 0 to 3, the same ones the
        // imported constraint names, and 6 is the weight in both.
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
    // The generator has a fixed seed, so a failing round can be run again. Sizes stay at one to
    // four variables because each round tries all assignments times all slack patterns.
    for (int round = 0; round < 300; ++round) {
        const std::uint64_t n = 1 + rng() % 4;
        One c;
        for (std::uint64_t i = 0; i < n; ++i) {
            c.idx.push_back(i);
            // Coefficients run from -5 to 5, zero included, and the right-hand side from -7 to 7,
            // so some constraints hold for no assignment and others for all of them. Both extremes
            // have to come out right.
            c.cf.push_back(static_cast<std::int64_t>(rng() % 11) - 5);
        }
        // Relies on the three senses having the values 0, 1 and 2.
        c.sense = static_cast<ConstraintSense>(rng() % 3);
        c.rhs = static_cast<std::int64_t>(rng() % 15) - 7;
        c.weight = 1 + static_cast<std::int64_t>(rng() % 3);
        auto got = import_one(n, c);
        ASSERT_TRUE(got);
        const KrmxModel& md = *got;
        // Slack variables are numbered from n on, after the constraint's own, so whatever size the
        // model has beyond n is slack.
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
            // Without slack bits this runs once, and least is the energy of the assignment itself.
            // The room a slack has to cover is at most 7 + 4 * 5 = 27, which five bits hold, so
            // the search stays small.
            for (std::uint64_t z = 0; z < (1u << slack); ++z) {
                for (std::uint64_t b = 0; b < slack; ++b) x[n + b] = (z >> b) & 1;
                // The energy leaves out the model's constant, so the offset has to be added before
                // a satisfied constraint can reach 0.
                least = std::min(least, *energy(md, x) + md.offset);
            }
            EXPECT_EQ(least == 0, holds) << round << " " << bits;
            EXPECT_GE(least, 0);
            // Starting at -1 keeps an unwritten result from passing as a satisfied constraint. x
            // still holds the last slack pattern, all ones, so the violation must come out right
            // whatever the slack says.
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
    // Both products have variable 0 as their row: 3 s0 x1 mixes a spin with a binary, and -4 s0 s2
    // joins two spins, so both kinds of rewriting are exercised.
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
    // The constraint's penalty would add to the energies, so the objective is compared on a model
    // with the penalties taken out.
    const KrmxModel objective = without_penalties(*got);
    for (int bits = 0; bits < 8; ++bits) {
        const std::int64_t x0 = bits & 1, x1 = (bits >> 1) & 1, x2 = (bits >> 2) & 1;
        // A spin is 2x - 1 of its binary, which turns the constraint into 4 x0 - x1 + 2 x2 <= 4.
        // It fails exactly when x0 and x2 are both 1, whatever x1 is.
        const std::int64_t s0 = 2 * x0 - 1, s2 = 2 * x2 - 1;
        std::vector<std::int64_t> x(objective.size, 0);
        x[0] = x0, x[1] = x1, x[2] = x2;
        // For bits = 1, s0 = 1, x1 = 0 and s2 = -1, so the expected value is 5 - 0 + 0 + 4 + 3 =
        // 12.
        EXPECT_EQ(*energy(objective, x) + objective.offset, 5 * s0 - 2 * x1 + 3 * s0 * x1 - 4 * s0 * s2 + 3);
        // Sized for the whole model, with the slack left at 0: feasibility has to follow from the
        // first three values alone.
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
    // The one-hot form needs coefficients of 1, so the 2 is refused, and the error carries the
    // index of the constraint at fault.
    auto hot = import_one(2, {{0, 1}, {1, 2}, ConstraintSense::Eq, 1, 1, CqmConstraintForm::OneHot});
    EXPECT_EQ(hot.error().constraint, 0);
    // The sum reaches 2^62 and the bound is -2^62, so the room between them is 2^63, more than 62
    // bits can count and more than a signed 64-bit integer holds.
    auto wide = import_one(1, {{0}, {std::int64_t{1} << 62}, ConstraintSense::Ge, -(std::int64_t{1} << 62), 1});
    EXPECT_EQ(wide.error().message, "constraint 0: its slack needs more than 62 bits");
}

TEST(CqmImport, LabelsTravelWithTheModelAndItsBinaryForm) {
    KrmxModel md = binary_model(3);
    md.add_linear(1, 4);
    const auto plain = encode_model(md);
    // Byte 4 of the encoding is the format version. A model without labels keeps the lower number,
    // so its encoding does not depend on labels existing.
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
    // Same model, different label text: labels take part in equality, which is what gives the
    // round-trip comparison above its force for them.
    copy.labels = VariableLabels("[1,[]]");
    EXPECT_NE(copy, md);
    // A section cut short, an unknown tag, and trailing bytes are refused.
    auto cut = bytes;
    // The labels come last in the encoding, so dropping one byte leaves their section shorter than
    // announced.
    cut.pop_back();
    EXPECT_FALSE(decode_model(cut));
    auto unknown = plain;
    // Raising the version makes the decoder look for sections after a body that has none, so the
    // bytes appended next are read as one, with the tag 3 that the error names.
    unknown[4] = 3;
    for (std::uint8_t b : {std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{1}, std::uint8_t{'x'}}) unknown.push_back(b);
    // rfind with position 0 can match only at the start, so this checks the beginning of the
    // message and leaves the rest free.
    EXPECT_EQ(decode_model(unknown).error().message.rfind("invalid KrmxModel data: unknown section 3", 0), 0u);
}

TEST(CqmImport, LabelsThatAreNoUtf8AreRefused) {
    KrmxModel md = binary_model(2);
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"{\"v\":[\"\xC3\xA9\",\"\xE2\x82\xAC\",\"\xF0\x9F\x98\x80\"]}", true},  // 2, 3 and 4 bytes
        {"\"\xC3\"", false},                  // cut short
        {"\"\x80\"", false},                  // a continuation alone
        {"\"\xC0\xAF\"", false},              // overlong
        {"\"\xE0\x80\xAF\"", false},          // overlong in three
        {"\"\xED\xA0\x80\"", false},          // a surrogate
        {"\"\xF4\x90\x80\x80\"", false},      // past U+10FFFF
        {"\"\xFF\"", false},
    };
    for (const Case& c : cases) {
        md.labels = VariableLabels(c.text);
        // Encoding takes the text as it is; the refusal has to come from decoding, whose input may
        // be any bytes.
        auto back = decode_model(encode_model(md));
        EXPECT_EQ(back.has_value(), c.ok) << c.text;
        if (!c.ok) EXPECT_EQ(back.error().message.rfind("invalid KrmxModel data: labels section is not UTF-8", 0), 0u);
    }
}

TEST(CqmImport, IntegerCoefficientsMakeExactlyTheirRange) {
    using V = std::vector<std::int64_t>;
    // Powers of two with the last one cut to fit: 1 + 2 leaves 2 of the 5, so the sums cover 0 to
    // 5 and cannot pass 5, where 1, 2, 4 would reach 7.
    EXPECT_EQ(cqm_integer_coefficients(0, 5), (V{1, 2, 2}));
    EXPECT_EQ(cqm_integer_coefficients(0, 7), (V{1, 2, 4}));
    // A range of a single value needs no bits at all.
    EXPECT_EQ(cqm_integer_coefficients(0, 0), V{});
    EXPECT_EQ(cqm_integer_coefficients(1, 3), (V{1, 1, 1}));
    // This encoding has one bit for each value, 0 included, so a width of 3 takes four bits where
    // the encodings of ones on either side take one bit per step above the lower bound.
    EXPECT_EQ(cqm_integer_coefficients(2, 3), (V{0, 1, 2, 3}));
    EXPECT_EQ(cqm_integer_coefficients(3, 2), (V{1, 1}));
}

// x in [-2, 3] (variable 0) beside a binary y (variable 1): objective 3x^2 - 2x + 4xy + 1, one
// constraint 2x + y <= 3. For every bit assignment of every encoding: the objective's terms are
// that polynomial of the decoded x wherever the encoding holds, the constraint's record reads
// its truth, the consistency records read whether the encoding holds.
TEST(CqmImport, IntegersAreTheirBitsInTheObjectiveAndTheConstraints) {
    // The pair (0, 0) is the square of x itself, so its 3 is the coefficient of x^2; the pair (0,
    // 1) is the product 4xy.
    const std::uint64_t li[] = {0}, qr[] = {0, 0}, qc[] = {0, 1};
    const std::int64_t lb[] = {-2}, qb[] = {3, 4};
    const std::uint64_t starts[] = {0, 2}, idx[] = {0, 1};
    const std::int64_t cf[] = {2, 1}, rhs[] = {3}, weight[] = {1};
    const std::uint8_t sense[] = {static_cast<std::uint8_t>(ConstraintSense::Le)}, safe[] = {1};
    const std::uint64_t ivar[] = {0};
    const std::int64_t lo[] = {-2}, hi[] = {3};
    const std::string names[] = {"x"};
    for (std::uint8_t enc = 0; enc < kIntEncodings; ++enc) {
        SCOPED_TRACE(int(enc));
        CqmArrays a;
        a.variables = 2;
        a.linear_index = li;
        a.linear_bias = lb;
        a.quad_row = qr;
        a.quad_col = qc;
        a.quad_bias = qb;
        a.offset = 1;
        a.starts = starts;
        a.index = idx;
        a.coefficient = cf;
        a.sense = sense;
        a.rhs = rhs;
        a.weight = weight;
        a.safe = safe;
        a.int_var = ivar;
        a.int_lo = lo;
        a.int_hi = hi;
        // A span over the loop variable, which is valid because the import finishes within the
        // same pass.
        a.int_encoding = std::span(&enc, 1);
        a.int_names = names;
        auto got = import_cqm(a);
        ASSERT_TRUE(got) << got.error().message;
        // 5 is the width of the range, 3 - (-2); the lower bound is added back when a value is
        // decoded.
        const auto coefs = cqm_integer_coefficients(enc, 5);
        ASSERT_EQ(got->tables.variables().size(), 1u);
        const IntegerVar& v = got->tables.variables()[0];
        EXPECT_EQ(got->tables.bits(v).front(), 2u);  // after the CQM's variables
        EXPECT_EQ(std::vector<std::int64_t>(got->tables.coefficients(v).begin(), got->tables.coefficients(v).end()), coefs);
        const KrmxModel objective = without_penalties(*got);
        const std::size_t nb = coefs.size();
        // The low nb bits of the counter are the encoding's and the next one is y. At most six
        // encoding bits occur, so there are no more than 128 rows.
        for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << (nb + 1)); ++bits) {
            std::vector<std::int64_t> row(got->size, 0);
            // row[0], the integer's own index, stays 0: the energies must come from its bits,
            // which start at index 2. Any slack after them stays 0 too.
            for (std::size_t k = 0; k < nb; ++k) row[2 + k] = (bits >> k) & 1;
            const std::int64_t y = row[1] = (bits >> nb) & 1;
            std::int64_t ones = 0;
            bool wall = true;
            for (std::size_t k = 0; k < nb; ++k) {
                ones += row[2 + k];
                // A bit may be set only if the one before it is: 1, 1, 0 is in order, while 1, 0,
                // 1 breaks at the third bit.
                if (k > 0 && row[2 + k] > row[1 + k]) wall = false;
            }
            const bool holds = enc == 2 ? ones == 1 : enc == 3 ? wall : true;
            // With encoding 0 and bits 1, 0, 1 over coefficients 1, 2, 2, x is -2 + 3 = 1. With y
            // = 1 the polynomial gives 3 - 2 + 4 + 1 = 6, and 2x + y = 3 just meets the
            // constraint.
            const std::int64_t x = decode_value(static_cast<IntEncoding>(enc), -2, got->tables.bits(v), coefs, row.data());
            if (holds) EXPECT_EQ(*energy(objective, row) + objective.offset, 3 * x * x - 2 * x + 4 * x * y + 1);
            // Feasibility reads each record's own sense over its variables, never the slack.
            std::vector<std::uint8_t> ok(1);
            constraint_feasible(*got, row.data(), 1, row.size(), ok.data());
            // The answer covers all records together, so a broken encoding makes the row
            // infeasible even where the decoded x would satisfy the constraint.
            EXPECT_EQ(ok[0] != 0, holds && 2 * x + y <= 3);
        }
        // "Exactly one bit" takes a single record; the ordered encoding takes one for each pair of
        // neighbouring bits, four here. The other two accept any bit pattern and need none.
        const std::size_t consistency = enc == 2 ? 1 : enc == 3 ? nb - 1 : 0;
        ASSERT_EQ(got->constraints.size(), 1 + consistency);
        // Record 0 is the constraint itself, and the encoding's records follow it. They share
        // position 1, the first after the constraints, however many there are.
        for (std::size_t n = 1; n < got->constraints.size(); ++n) {
            const RecordLabel* l = got->tables.label_of(n);
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->group, RecordGroup::Encoding);
            EXPECT_EQ(got->constraints.heads()[n].pos, 1u);
        }
    }
    // Bounds that make no range, or one too wide for one bit a value.
    CqmArrays bad;
    bad.variables = 1;
    // With no constraints, starts still has its one closing entry, 0.
    const std::uint64_t s0[] = {0};
    bad.starts = s0;
    const std::uint64_t v0[] = {0};
    // The lower bound is 3, so an upper bound of the limit plus 4 gives a width of the limit plus
    // 1, the first one too wide.
    const std::int64_t lo1[] = {3}, hi1[] = {2}, wide[] = {kCqmMaxOneBitRange + 4};
    const std::uint8_t unary[] = {1};
    const std::string n0[] = {"x"};
    bad.int_var = v0;
    bad.int_lo = lo1;
    bad.int_hi = hi1;
    bad.int_encoding = unary;
    bad.int_names = n0;
    EXPECT_EQ(import_cqm(bad).error().message, "integer x: upper bound below its lower bound");
    // Just the upper bound changes; the lower bound of 3 and the one-bit-a-value encoding carry
    // over from the case above.
    bad.int_hi = wide;
    EXPECT_EQ(import_cqm(bad).error().message.rfind("integer x: its range", 0), 0u);
}
