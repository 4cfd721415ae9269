// Constraint and evaluation instructions: the worked examples with their exact terms, the order
// of checks and messages, the work and memory bounds, and a semantic check of every penalty by
// enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>

#include "model_ops_harness.hpp"
#include "rida/model/penalty.hpp"
#include "rida/vm/model_support.hpp"

using namespace modeltest;

namespace {

// Returns the model's energy for a list of samples by running ENERGY once per sample, with the
// model expected in register 0 and register 9 overwritten as scratch. The last result is still on
// the stack on return, so a caller that reads the stack afterwards has to reset it first.
std::vector<std::int64_t> energies(Machine& m, const std::vector<std::vector<std::int64_t>>& samples) {
    std::vector<std::int64_t> out;
    for (const auto& values : samples) {
        m.store(9, binary_sample(values));
        // Emptying the stack before the run lets the size check below prove that exactly one value
        // was pushed, and makes stack[0] this sample's result rather than an earlier one.
        m.sp = 0;
        EXPECT_EQ(exec(m, {}, O::ENERGY, 0, 9), "");
        // The marker -999 stands in when nothing was pushed, so the output keeps one entry per
        // sample and the comparison in the caller fails instead of reading a stale slot.
        out.push_back(m.stack_size() == 1 ? m.stack[0] : -999);
    }
    return out;
}

}  // namespace

// Expands (x0 + 2 x1 + 3 x2 - 3)^2 at weight 1, using x*x = x for binary values. A coefficient w
// with target T gives the linear amount w*w - 2*T*w, so 1 - 6 = -5, 4 - 12 = -8 and 9 - 18 = -9.
// Two coefficients give the pair amount 2*w*v, so 4, 6 and 12. The constant 9 is left out of the
// terms.
TEST(Penalty, WorkedEqualityExample) {
    KrmxModel md = binary_model(3);
    const std::vector<std::uint64_t> idx{0, 1, 2};
    const std::vector<std::int64_t> cf{1, 2, 3};
    add_equality_penalty(md, idx, cf, 3, 1);
    md.settle();
    EXPECT_EQ(md.linear_items(), (Linear{{0, -5}, {1, -8}, {2, -9}}));
    EXPECT_EQ(md.quadratic_items(), (Quad{{{0, 1}, 4}, {{0, 2}, 6}, {{1, 2}, 12}}));
    // The number of pairs is n(n-1)/2, so 10,000 gives 5,000 * 9,999 = 49,995,000.
    EXPECT_EQ(pair_count(0), 0u);
    EXPECT_EQ(pair_count(10'000), 49'995'000u);
    // The true count for the largest n does not fit in 64 bits, so the result saturates at the
    // maximum; a wrapped small number would slip under the work limit.
    EXPECT_EQ(pair_count(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
    // Here n(n-1) still fits in 64 bits, so the result has to be exact and not saturated.
    EXPECT_EQ(pair_count(std::uint64_t{1} << 32), (std::uint64_t{1} << 31) * ((std::uint64_t{1} << 32) - 1));
}

// Cells are numbered row * cols + col. In the 2 by 3 grid, row 1 is cells 3, 4 and 5. The penalty
// P * (sum - 1)^2 gives a cell P - 2P = -P and a pair 2P, so weight 4 yields -4 and 8.
TEST(Constraints, OneHotRowsAndColumns) {
    Machine m;
    m.store(0, binary_model(6, 2, 3));
    EXPECT_EQ(exec(m, {1, 4}, O::ONEHOTR, 0), "");
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{3, -4}, {4, -4}, {5, -4}}));
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{3, 4}, 8}, {{3, 5}, 8}, {{4, 5}, 8}}));
    // The dropped constant is 4.
    EXPECT_EQ(energies(m, {{0, 0, 0, 0, 1, 0}, {0, 0, 0, 1, 1, 0}, {0, 0, 0, 0, 0, 0}}),
              (std::vector<std::int64_t>{-4, 0, 0}));

    // Column 2 of the same grid is cell 0 * 3 + 2 = 2 and cell 1 * 3 + 2 = 5.
    m.store(0, binary_model(6, 2, 3));
    EXPECT_EQ(exec(m, {2, 1}, O::ONEHOTC, 0), "");
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{2, -1}, {5, -1}}));
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{2, 5}, 2}}));

    m.store(0, binary_model(6, 2, 3));
    // A negative line is refused with the length of its own axis: 2 rows for ONEHOTR, 3 columns
    // for ONEHOTC. The comparison after the two calls shows that neither left terms behind.
    EXPECT_EQ(exec(m, {-1, 1}, O::ONEHOTR, 0), "IndexOutOfBounds { pos: 18, index: -1, len: 2 }");
    EXPECT_EQ(exec(m, {-2, 1}, O::ONEHOTC, 0), "IndexOutOfBounds { pos: 18, index: -2, len: 3 }");
    EXPECT_EQ(model_at(m, 0), binary_model(6, 2, 3));
    // Row 5 starts at cell 5 * 3 = 15. Terms are added there although the model has 6 variables,
    // and the size stays 6.
    EXPECT_EQ(exec(m, {5, 1}, O::ONEHOTR, 0), "");  // beyond the grid and the size
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{15, -1}, {16, -1}, {17, -1}}));
    EXPECT_EQ(model_at(m, 0).size, 6u);

    // Without columns a row has no cells; a column of a grid without columns visits one cell
    // (index col) once per row, so repeated cells add diagonal terms.
    m.store(0, binary_model(6));
    EXPECT_EQ(exec(m, {0, 1}, O::ONEHOTR, 0), "");
    EXPECT_EQ(model_at(m, 0).term_count(), 0u);
    m.store(0, binary_model(6, 3, 0));
    // With 3 rows and 0 columns, the cell index row * 0 + 1 is 1 three times over. Three linear
    // amounts of -2 sum to -6, and the three pairs of 4 land on the diagonal (1, 1) as 12.
    EXPECT_EQ(exec(m, {1, 2}, O::ONEHOTC, 0), "");
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{1, -6}}));
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{1, 1}, 12}}));
}

// Covers the three instructions that take two variables and a weight. EXCLUDE adds P * xi * xj,
// IMPLIES adds P * xi * (1 - xj), and REDUCE adds P * (xi * xj - 2 xi y - 2 xj y + 3 y) for a new
// variable y.
TEST(Constraints, ExcludeImpliesReduce) {
    Machine m;
    m.store(0, binary_model(4));
    // The operands arrive as 3 then 1, but the pair is stored under the smaller index first, as
    // (1, 3).
    EXPECT_EQ(exec(m, {3, 1, 6}, O::EXCLUDE, 0), "");
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{1, 3}, 6}}));
    EXPECT_TRUE(model_at(m, 0).linear_items().empty());

    m.store(0, binary_model(4));
    EXPECT_EQ(exec(m, {0, 1, 2}, O::IMPLIES, 0), "");
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{0, 2}}));
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{0, 1}, -2}}));

    m.store(0, binary_model(4));
    // The new variable takes the old size, 4, as its index, and that index is pushed as the
    // result. With P = 5 its linear amount is 3 * 5 = 15 and its pairs with 0 and 1 are -2 * 5 =
    // -10.
    EXPECT_EQ(exec(m, {0, 1, 5}, O::REDUCE, 0), "");
    EXPECT_EQ(stack_of(m), std::vector<std::int64_t>{4});
    EXPECT_EQ(model_at(m, 0).size, 5u);
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{4, 15}}));
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{0, 1}, 5}, {{0, 4}, -10}, {{1, 4}, -10}}));
    // Drops the index pushed by the previous REDUCE. The model is kept on purpose, so its size is
    // now 5 and the next new variable is 5.
    m.sp = 0;
    EXPECT_EQ(exec(m, {2, 2, 1}, O::REDUCE, 0), "");  // i = j: both -2P land on one pair
    EXPECT_EQ(model_at(m, 0).get_quad(2, 5), -4);
    EXPECT_EQ(model_at(m, 0).get_quad(2, 2), 1);

    m.store(0, binary_model(4));
    m.sp = 0;
    struct Case {
        O op;
        std::initializer_list<std::int64_t> stack;
        std::string error;
    };
    // REDUCE needs both indices inside the model, while EXCLUDE and IMPLIES look at the sign
    // alone: in {9, -2, 1} the 9 passes and -2 is the one reported. Where two indices are bad, the
    // first operand wins. The pos in an error grows by 9 for a pushed value, hence 27 after three
    // and 18 after two.
    const Case cases[] = {
        {O::REDUCE, {0, 4, 5}, "IndexOutOfBounds { pos: 27, index: 4, len: 4 }"},
        {O::REDUCE, {4, -1, 5}, "IndexOutOfBounds { pos: 27, index: 4, len: 4 }"},  // i before j
        {O::REDUCE, {0, -1, 5}, "IndexOutOfBounds { pos: 27, index: -1, len: 4 }"},
        {O::EXCLUDE, {-1, -2, 1}, "IndexOutOfBounds { pos: 27, index: -1, len: 4 }"},
        {O::EXCLUDE, {9, -2, 1}, "IndexOutOfBounds { pos: 27, index: -2, len: 4 }"},
        {O::IMPLIES, {-3, 0, 1}, "IndexOutOfBounds { pos: 27, index: -3, len: 4 }"},
        {O::IMPLIES, {1, 1}, "StackUnderflow { pos: 18 }"},
        {O::REDUCE, {}, "StackUnderflow { pos: 0 }"},
    };
    for (const Case& c : cases) EXPECT_EQ(exec(m, c.stack, c.op, 0), c.error) << mnemonic(c.op);
    // The whole list of failures ran against one model, so this single comparison shows that none
    // of them added a term or a variable.
    EXPECT_EQ(model_at(m, 0), binary_model(4));
    EXPECT_EQ(m.stack_size(), 0u);
    // Only signs: EXCLUDE and IMPLIES accept indices beyond the size.
    EXPECT_EQ(exec(m, {9, 9, 1}, O::EXCLUDE, 0), "");
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{9, 9}, 1}}));
}

TEST(Constraints, Equality) {
    Machine m;
    m.store(0, binary_model(2));
    m.store(1, VecInt{0, 1, 4});
    m.store(2, VecInt{1, 1, 1});
    EXPECT_EQ(exec(m, {1, 1}, O::EQUALITY, 0, 1, 2), "");
    EXPECT_EQ(model_at(m, 0).size, 5u);
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{0, -1}, {1, -1}, {4, -1}}));
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{0, 1}, 2}, {{0, 4}, 2}, {{1, 4}, 2}}));

    // The size grows before the indices are validated, and the growth stays.
    m.store(0, binary_model(3));
    m.store(1, VecInt{0, -1});
    m.store(2, VecInt{1, 1});
    EXPECT_EQ(exec(m, {1, 1}, O::EQUALITY, 0, 1, 2), "IndexOutOfBounds { pos: 18, index: -1, len: 3 }");
    m.store(1, VecInt{5, -1});
    EXPECT_EQ(exec(m, {1, 1}, O::EQUALITY, 0, 1, 2), "IndexOutOfBounds { pos: 18, index: -1, len: 6 }");
    EXPECT_EQ(model_at(m, 0).size, 6u);
    EXPECT_EQ(model_at(m, 0).term_count(), 0u);
    // The largest index plus one wraps to a negative number: no growth, and the index fails.
    m.store(1, VecInt{std::numeric_limits<std::int64_t>::max()});
    m.store(2, VecInt{1});
    EXPECT_EQ(exec(m, {1, 1}, O::EQUALITY, 0, 1, 2),
              "IndexOutOfBounds { pos: 18, index: 9223372036854775807, len: 6 }");
    EXPECT_EQ(model_at(m, 0).size, 6u);

    // A repeated index gets both linear amounts and a diagonal pair.
    m.store(0, binary_model(3));
    m.store(1, VecInt{1, 1});
    m.store(2, VecInt{1, 2});
    EXPECT_EQ(exec(m, {2, 1}, O::EQUALITY, 0, 1, 2), "");
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{1, -7}}));
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{1, 1}, 4}}));

    // Two empty vectors: no term; the record 0 == 7 and its constant 3 * 7^2.
    m.store(0, binary_model(3));
    m.store(1, VecInt{});
    m.store(2, VecInt{});
    EXPECT_EQ(exec(m, {7, 3}, O::EQUALITY, 0, 1, 2), "");
    EXPECT_EQ(model_at(m, 0).term_count(), 0u);
    ASSERT_EQ(model_at(m, 0).constraints.size(), 1u);
    EXPECT_TRUE(model_at(m, 0).constraints[0].variables.empty());
    EXPECT_EQ(model_at(m, 0).offset, 147);
}

// A size cannot pass 2^64 - 1: the instruction that would add variables beyond it fails and
// leaves the model as it was (the size would otherwise wrap to 0 under the new terms).
TEST(Constraints, SizesNeverWrap) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        O op;
        std::uint64_t size;
        std::initializer_list<std::int64_t> stack;
        std::string error;
    };
    // The slack has to cover the listed count less the bound. With three variables and a bound of
    // 1 that is 2, which takes two bits, so a size of max - 1 is already too large. With a bound
    // of 2 one bit is enough, and the size has to be max itself to fail.
    const Case cases[] = {
        {O::REDUCE, kMax, {0, 1, 5}, "SizeOverflow { pos: 27, model_size: 18446744073709551615 }"},
        {O::ATLEAST, kMax - 1, {1, 1}, "SizeOverflow { pos: 18, model_size: 18446744073709551614 }"},  // 2 slack
        {O::ATLEAST, kMax, {2, 1}, "SizeOverflow { pos: 18, model_size: 18446744073709551615 }"},      // 1 slack
        {O::ATLEASTW, kMax - 1, {1, 1}, "SizeOverflow { pos: 18, model_size: 18446744073709551614 }"},
    };
    for (const Case& c : cases) {
        Machine m;
        m.store(0, binary_model(c.size));
        m.store(1, VecInt{0, 1, 2});
        m.store(2, VecInt{1, 1, 1});
        // Register 2 is passed for the sake of ATLEASTW; the same operand list serves the other
        // instructions, which do not need the coefficients.
        EXPECT_EQ(exec(m, c.stack, c.op, 0, 1, 2), c.error) << mnemonic(c.op);
        EXPECT_EQ(model_at(m, 0), binary_model(c.size)) << mnemonic(c.op);
    }
    // Up to 2^64 - 1 itself, they succeed.
    Machine m;
    m.store(0, binary_model(kMax - 1));
    EXPECT_EQ(exec(m, {0, 1, 5}, O::REDUCE, 0), "");
    // The new variable's index is 2^64 - 2, which reads as -2 in the signed stack slot.
    EXPECT_EQ(stack_of(m), std::vector<std::int64_t>{-2});
    EXPECT_EQ(model_at(m, 0).size, kMax);
    m.store(0, binary_model(kMax - 2));
    m.store(1, VecInt{0, 1, 2});
    // Clears that -2 so the operands of the next instruction start on an empty stack.
    m.sp = 0;
    EXPECT_EQ(exec(m, {1, 1}, O::ATLEAST, 0, 1), "");
    EXPECT_EQ(model_at(m, 0).size, kMax);
}

// At least N of h variables is turned into an equality by slack bits with coefficients -1, -2 and
// so on. For h = 3 and N = 1 the squared form is (x0 + x1 + x2 - s0 - 2 s1 - 1)^2 with s0 and s1
// appended as variables 3 and 4. Their linear amounts are 1 + 2 = 3 and 4 + 4 = 8, and their own
// pair is 2 * (-1) * (-2) = 4.
TEST(Constraints, AtLeast) {
    Machine m;
    m.store(0, binary_model(3));
    m.store(1, VecInt{0, 1, 2});
    EXPECT_EQ(exec(m, {1, 1}, O::ATLEAST, 0, 1), "");
    EXPECT_EQ(model_at(m, 0).size, 5u);
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{0, -1}, {1, -1}, {2, -1}, {3, 3}, {4, 8}}));
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{0, 1}, 2},
                                                      {{0, 2}, 2},
                                                      {{0, 3}, -2},
                                                      {{0, 4}, -4},
                                                      {{1, 2}, 2},
                                                      {{1, 3}, -2},
                                                      {{1, 4}, -4},
                                                      {{2, 3}, -2},
                                                      {{2, 4}, -4},
                                                      {{3, 4}, 4}}));

    m.store(0, binary_model(2));
    m.store(1, VecInt{0, 1});
    // Both variables must be 1, so this is a plain equality with target 2: linear 1 - 4 = -3, pair
    // 2.
    EXPECT_EQ(exec(m, {2, 1}, O::ATLEAST, 0, 1), "");  // N = h: no slack
    EXPECT_EQ(model_at(m, 0).size, 2u);
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{0, -3}, {1, -3}}));
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{0, 1}, 2}}));

    m.store(0, binary_model(2));
    // The bound must lie in 1..h. It is reported as the index, with the number of listed variables
    // as len, which is why an empty list refuses even 1, with len 0.
    EXPECT_EQ(exec(m, {0, 1}, O::ATLEAST, 0, 1), "IndexOutOfBounds { pos: 18, index: 0, len: 2 }");
    EXPECT_EQ(exec(m, {3, 1}, O::ATLEAST, 0, 1), "IndexOutOfBounds { pos: 18, index: 3, len: 2 }");
    m.store(1, VecInt{});
    EXPECT_EQ(exec(m, {1, 1}, O::ATLEAST, 0, 1), "IndexOutOfBounds { pos: 18, index: 1, len: 0 }");
    // Listed indices never grow the model; a failing instruction adds no slack.
    m.store(1, VecInt{0, 2});
    // Index 2 is refused in a model of size 2, where EQUALITY would have grown it. The slack is
    // appended after this check, so the size compared below is still 2.
    EXPECT_EQ(exec(m, {1, 1}, O::ATLEAST, 0, 1), "IndexOutOfBounds { pos: 18, index: 2, len: 2 }");
    EXPECT_EQ(model_at(m, 0), binary_model(2));
}

TEST(Constraints, AtLeastWeighted) {
    Machine m;
    m.store(0, binary_model(2));
    m.store(1, VecInt{0, 1});
    m.store(2, VecInt{2, 3});
    EXPECT_EQ(exec(m, {3, 1}, O::ATLEASTW, 0, 1, 2), "");  // D = 2: slack 2 and 3, coefficients -1, -2
    EXPECT_EQ(model_at(m, 0).size, 4u);
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{0, -8}, {1, -9}, {2, 7}, {3, 16}}));
    EXPECT_EQ(model_at(m, 0).quadratic_items(),
              (Quad{{{0, 1}, 12}, {{0, 2}, -4}, {{0, 3}, -8}, {{1, 2}, -6}, {{1, 3}, -12}, {{2, 3}, 4}}));

    for (std::int64_t w : {5, 9}) {  // D = 0 and D < 0: no slack
        m.store(0, binary_model(2));
        EXPECT_EQ(exec(m, {w, 1}, O::ATLEASTW, 0, 1, 2), "");
        EXPECT_EQ(model_at(m, 0).size, 2u);
        EXPECT_EQ(model_at(m, 0).get_quad(0, 1), 12);
    }
    m.store(0, binary_model(2));
    EXPECT_EQ(exec(m, {0, 1}, O::ATLEASTW, 0, 1, 2), "IndexOutOfBounds { pos: 18, index: 0, len: 2 }");
    m.store(1, VecInt{});
    m.store(2, VecInt{});
    EXPECT_EQ(exec(m, {4, 1}, O::ATLEASTW, 0, 1, 2), "");  // 0 >= 4: no term, a record that never holds
    EXPECT_EQ(model_at(m, 0).term_count(), 0u);
    EXPECT_EQ(model_at(m, 0).size, 2u);
    ASSERT_EQ(model_at(m, 0).constraints.size(), 1u);
    EXPECT_EQ(model_at(m, 0).constraints[0].slack_count, 0u);
    EXPECT_EQ(model_at(m, 0).offset, 16);
}

// Many cases carry more than one fault, so the message tells which check ran first. Reordering
// checks inside an instruction changes these messages even if the same programs are refused.
// Registers 0 to 2 stay unset on purpose; 3 to 6 hold a model, two vectors of different length and
// a sample.
TEST(Constraints, OrderOfChecks) {
    Machine m;
    m.store(3, binary_model(3));
    m.store(4, VecInt{0, 1});
    m.store(5, VecInt{1, 1, 1});
    m.store(6, binary_sample({0, 0, 0}));
    struct Case {
        O op;
        std::initializer_list<std::int64_t> stack;
        // Register operands in instruction order; for EQUALITY and ATLEASTW they are the model,
        // the indices and the coefficients.
        std::uint8_t a, b, c;
        std::string error;
    };
    const std::string vec_int = "expected: \"vec<int>\", got: \"unset\" }";
    const Case cases[] = {
        // Pops first, each on its own.
        {O::EQUALITY, {1}, 0, 0, 0, "StackUnderflow { pos: 9 }"},
        {O::ATLEASTW, {}, 0, 0, 0, "StackUnderflow { pos: 0 }"},
        // Then indices, then coefficients, then lengths, then the model.
        {O::EQUALITY, {1, 1}, 0, 1, 2, "RegisterType { reg: 1, " + vec_int},
        {O::EQUALITY, {1, 1}, 0, 4, 2, "RegisterType { reg: 2, " + vec_int},
        {O::EQUALITY, {1, 1}, 0, 4, 5, "VecLengthMismatch { what: \"indices\", a: 2, other: \"coeffs\", b: 3 }"},
        {O::EQUALITY, {1, 1}, 6, 4, 4, "RegisterType { reg: 6, expected: \"model\", got: \"sample\" }"},
        {O::ATLEASTW, {1, 1}, 0, 4, 5, "VecLengthMismatch { what: \"indices\", a: 2, other: \"coeffs\", b: 3 }"},
        {O::ATLEASTW, {0, 1}, 0, 4, 4, "IndexOutOfBounds { pos: 18, index: 0, len: 2 }"},  // W before the model
        {O::ATLEASTW, {1, 1}, 4, 4, 4, "RegisterType { reg: 4, expected: \"model\", got: \"vec<int>\" }"},
        {O::ATLEAST, {1, 1}, 0, 3, 0, "RegisterType { reg: 3, expected: \"vec<int>\", got: \"model\" }"},
        {O::ATLEAST, {5, 1}, 0, 4, 0, "IndexOutOfBounds { pos: 18, index: 5, len: 2 }"},  // N before the model
        {O::ATLEAST, {1, 1}, 0, 4, 0, "RegisterType { reg: 0, expected: \"model\", got: \"unset\" }"},
        {O::ONEHOTR, {-1, 1}, 6, 0, 0, "RegisterType { reg: 6, expected: \"model\", got: \"sample\" }"},
        {O::REDUCE, {9, 9, 1}, 4, 0, 0, "RegisterType { reg: 4, expected: \"model\", got: \"vec<int>\" }"},
        // ENERGY: the sample first, so one register holding a model is named with got "model".
        {O::ENERGY, {}, 0, 3, 0, "RegisterType { reg: 3, expected: \"sample\", got: \"model\" }"},
        {O::ENERGY, {}, 3, 3, 0, "RegisterType { reg: 3, expected: \"sample\", got: \"model\" }"},
        {O::ENERGY, {}, 0, 6, 0, "RegisterType { reg: 0, expected: \"model\", got: \"unset\" }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exec(m, c.stack, c.op, c.a, c.b, c.c), c.error) << mnemonic(c.op);
        // A failed instruction leaves no operands behind, so the cases can share one machine
        // without feeding values to each other.
        EXPECT_EQ(m.stack_size(), 0u);
    }
    EXPECT_EQ(model_at(m, 3), binary_model(3));
}

// The first sample gives 1 * (-1) + 2 * (-1) * 1 = -3. Its 0 is not a spin value, yet the sample
// is evaluated as it stands.
TEST(Constraints, Energy) {
    Machine m;
    KrmxModel md(Domain::spin(), 3);
    md.add_linear(0, 1);
    md.add_quad(0, 1, 2);
    m.store(0, md);
    m.store(1, KrmxSample{Domain::spin(), {-1, 1, 0}, 0, 0});
    EXPECT_EQ(exec(m, {}, O::ENERGY, 0, 1), "");
    EXPECT_EQ(stack_of(m), std::vector<std::int64_t>{-3});
    m.sp = 0;
    m.store(1, binary_sample({0, 0}));
    EXPECT_EQ(exec(m, {}, O::ENERGY, 0, 1), "SizeMismatch { model_size: 3, sample_len: 2 }");
    EXPECT_EQ(m.stack_size(), 0u);
    // Now a term names variable 7 although the size is 3. For such a term the sample_len in the
    // error is the length that would be needed, 7 + 1 = 8, not the 3 values the sample has.
    md.add_quad(1, 7, 1);
    m.store(0, md);
    m.store(1, binary_sample({0, 0, 0}));
    EXPECT_EQ(exec(m, {}, O::ENERGY, 0, 1), "SizeMismatch { model_size: 3, sample_len: 8 }");
    // A full stack: the push fails.
    m.store(0, binary_model(0));
    m.store(1, binary_sample({}));
    m.sp = kStackCapacity;
    EXPECT_EQ(exec(m, {}, O::ENERGY, 0, 1), "StackOverflow { pos: 0 }");
}

// The energy is 3 x0 - 2 x0 x1 + 5 x2 x3, so the samples give 3 - 2 = 1, 3 + 5 = 8 and 3 - 2 + 5 =
// 6. Adding 10 x1 x2 later touches just the last sample, the one with both set, and makes it 16.
TEST(Constraints, RepeatedEnergyFollowsEveryChangeOfTheModel) {
    Machine m;
    KrmxModel md(Domain::binary(), 4);
    md.add_linear(0, 3);
    md.add_quad(0, 1, -2);
    md.add_quad(2, 3, 5);
    m.store(0, md);
    const std::vector<std::vector<std::int64_t>> xs{{1, 1, 0, 0}, {1, 0, 1, 1}, {1, 1, 1, 1}};
    // Repeats reuse the flat form built on the second evaluation; changes must be seen.
    EXPECT_EQ(energies(m, xs), (std::vector<std::int64_t>{1, 8, 6}));
    EXPECT_EQ(energies(m, xs), (std::vector<std::int64_t>{1, 8, 6}));
    // Changes the model in place in its register, with no instruction and no new store, so
    // whatever is reused between evaluations must be invalidated by the model's own mutation.
    std::get<kModel>(m.reg(0)).add_quad(1, 2, 10);
    EXPECT_EQ(energies(m, xs), (std::vector<std::int64_t>{1, 8, 16}));
    // Replacing the model must also drop what was built for the old one; a stale form would still
    // give 16 for the last sample.
    m.store(0, md);
    EXPECT_EQ(energies(m, xs), (std::vector<std::int64_t>{1, 8, 6}));
    // A term beyond the sample after the flat form was built: the error still comes.
    std::get<kModel>(m.reg(0)).add_quad(1, 7, 1);
    // Three repeats cover the first evaluation after the change as well as the later ones that may
    // take the flat form; both paths must report the same error.
    for (int r = 0; r < 3; ++r) {
        m.sp = 0;
        m.store(9, binary_sample(xs[0]));
        EXPECT_EQ(exec(m, {}, O::ENERGY, 0, 9), "SizeMismatch { model_size: 4, sample_len: 8 }");
    }
    // This sample is too short and the model also has a term on variable 7. The reported 3 is the
    // sample's own length, so that comparison comes before the terms are looked at.
    m.store(9, binary_sample({1, 1, 1}));
    m.sp = 0;
    EXPECT_EQ(exec(m, {}, O::ENERGY, 0, 9), "SizeMismatch { model_size: 4, sample_len: 3 }");
}

TEST(Constraints, WorkAndMemoryBoundsRefuseBeforeAnyChange) {
    Machine m;
    m.constraint_records = false;  // the terms' figures alone (records: ConstraintRecords tests)
    // A one-hot row over 100,000 cells: 5 * 10^9 updates, those past a map's first 2^16 terms at
    // 4 units each: 65,536 + 4 * (100,000 - 65,536) + 65,536 + 4 * (4,999,950,000 - 65,536).
    m.store(0, binary_model(10, 1, 100'000));
    EXPECT_EQ(exec(m, {0, 1}, O::ONEHOTR, 0), "WorkLimitExceeded { pos: 18, work: 19999806784, limit: 268435456 }");
    // This succeeds and adds a term, so the model is stored afresh before the next figures are
    // taken.
    EXPECT_EQ(exec(m, {0, 1}, O::ONEHOTC, 0), "");  // one row: a single cell
    m.store(0, binary_model(10, 1, 100'000));
    // EQUALITY over 30,000 indices is refused before the size grows.
    m.store(1, VecInt(30'000, 50));
    // There are 30,000 linear updates and 449,985,000 pair updates. The former stay under 65,536
    // and cost 30,000; the latter cost 65,536 + 4 * 449,919,464. Together that is 1,799,773,392.
    m.store(2, VecInt(30'000, 1));
    EXPECT_EQ(exec(m, {1, 1}, O::EQUALITY, 0, 1, 2),
              "WorkLimitExceeded { pos: 18, work: 1799773392, limit: 268435456 }");
    m.store(3, VecInt(30'000, 5));
    // A bound of 1 over 30,000 variables needs slack up to 29,999, which is 15 bits. The slack
    // counts as work too: 30,015 linear updates and 30,015 * 30,014 / 2 = 450,435,105 pairs give
    // 1,801,573,827.
    EXPECT_EQ(exec(m, {1, 1}, O::ATLEAST, 0, 3), "WorkLimitExceeded { pos: 18, work: 1801573827, limit: 268435456 }");
    EXPECT_EQ(model_at(m, 0), binary_model(10, 1, 100'000));

    // Memory: 10 cells cost at most 10 * 40 + 45 * 56 bytes of terms plus one map's slack.
    for (int r : {1, 2, 3}) m.store(static_cast<std::uint8_t>(r), Unset{});
    m.store(0, binary_model(10, 1, 10));
    m.memory_limit = 10'000;
    const std::uint64_t held = m.memory_used;
    // The check uses the upper bound 400 + 2,520 + 8,192 = 11,112 on top of what is held, before a
    // term is added. A limit can therefore refuse an instruction whose real growth would have
    // fitted.
    EXPECT_EQ(exec(m, {0, 1}, O::ONEHOTR, 0), "MemoryLimitExceeded { pos: 18, bytes: " +
                                                   std::to_string(held + 400 + 2520 + 8192) + ", limit: 10000 }");
    EXPECT_EQ(model_at(m, 0).term_count(), 0u);
    m.memory_limit = 12'000;
    EXPECT_EQ(exec(m, {0, 1}, O::ONEHOTR, 0), "");
    // Ten linear terms and 10 * 9 / 2 = 45 pairs.
    EXPECT_EQ(model_at(m, 0).term_count(), 55u);
    EXPECT_GT(m.memory_used, held);

    // The default budgets admit a one-hot over 10,000 cells (about 5 * 10^7 updates).
    Machine fresh;
    // Calls the budget check directly, so the test does not have to perform the updates. By the
    // same rates the cost is 10,000 + 65,536 + 4 * (49,995,000 - 65,536) = 199,793,392, under the
    // limit of 268,435,456.
    EXPECT_TRUE(rida::vm::detail::reserve_updates(fresh, 0, KrmxModel(rida::Domain::binary(), 10'000),
                                                  rida::vm::detail::Touch::Both, 10'000, pair_count(10'000)));
}

// Semantics without the formulas: for small random instances, every 0/1 assignment of the
// listed variables (minimised over any slack variables) has the lowest energy exactly when it
// satisfies the constraint, and that lowest energy is minus the dropped constant.
namespace {

// Describes one constraint independently of how its penalty was built. At least one assignment
// must satisfy it, because the check expects the lowest energy to be exactly -dropped.
struct Instance {
    std::vector<std::uint64_t> listed;  // distinct variables the constraint talks about
    std::vector<std::uint64_t> slack;   // variables to minimise over
    std::function<bool(const std::vector<std::int64_t>&)> satisfied;  // over all variable values
    // The weight times the square of the target; it stays 0 for EXCLUDE, IMPLIES and REDUCE, whose
    // penalties have no constant part.
    std::int64_t dropped = 0;
};

// Enumerates the listed variables in the outer loop and the slack in the inner one, keeping the
// lowest energy for each outer assignment. The verdicts wait until the overall minimum is known.
void check_semantics(const KrmxModel& md, const Instance& inst, const std::string& what) {
    // Caps the work at 2^14 = 16,384 energy evaluations.
    ASSERT_LE(inst.listed.size() + inst.slack.size(), 14u);
    // Variables that are neither listed nor slack stay 0 throughout, so the model must not tie the
    // constraint to them.
    std::vector<std::int64_t> x(md.size, 0);
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    std::vector<std::pair<bool, std::int64_t>> seen;  // (satisfied, min energy) per assignment
    for (std::uint64_t a = 0; a < (std::uint64_t{1} << inst.listed.size()); ++a) {
        for (std::size_t k = 0; k < inst.listed.size(); ++k) x[inst.listed[k]] = (a >> k) & 1;
        std::int64_t low = std::numeric_limits<std::int64_t>::max();
        // Without slack the bound is 1 and the body still runs once, so plain constraints need no
        // separate path.
        for (std::uint64_t z = 0; z < (std::uint64_t{1} << inst.slack.size()); ++z) {
            for (std::size_t k = 0; k < inst.slack.size(); ++k) x[inst.slack[k]] = (z >> k) & 1;
            auto e = energy(md, x);
            ASSERT_TRUE(e) << what;
            low = std::min(low, *e);
        }
        // By now the slack entries of x hold the last combination tried, not the best one. The
        // predicate must therefore read listed variables alone.
        seen.emplace_back(inst.satisfied(x), low);
        best = std::min(best, low);
    }
    EXPECT_EQ(best, -inst.dropped) << what;
    // Tests both directions: a satisfying assignment must reach the minimum, and a violating one
    // must stay strictly above it.
    for (const auto& [sat, low] : seen) EXPECT_EQ(sat, low == best) << what << " energy " << low;
}

}  // namespace

TEST(Constraints, PenaltiesAreMinimalExactlyOnSatisfyingAssignments) {
    std::mt19937_64 rng(20240611);
    // Draws come from one generator with a fixed seed, so inserting or reordering a draw changes
    // the instances that follow.
    auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
    auto indices = [&](std::size_t n, std::int64_t vars) {
        VecInt v(n);
        for (auto& i : v) i = pick(0, vars - 1);
        return v;
    };
    // Removes repeats, because a variable listed twice would be written by two bits of the same
    // assignment.
    auto distinct = [](const VecInt& v) {
        std::set<std::uint64_t> s(v.begin(), v.end());
        return std::vector<std::uint64_t>(s.begin(), s.end());
    };
    auto range = [](std::uint64_t from, std::uint64_t to) {
        std::vector<std::uint64_t> v;
        for (std::uint64_t i = from; i < to; ++i) v.push_back(i);
        return v;
    };

    for (int round = 0; round < 40; ++round) {
        // Weights are positive; with a negative one the penalty would reward violations and the
        // minimum would say nothing about the constraint.
        const std::int64_t p = pick(1, 5);
        // One-hot rows and columns.
        {
            const std::int64_t rows = pick(1, 3), cols = pick(1, 4);
            const bool row = round % 2 == 0;
            const std::int64_t line = row ? pick(0, rows - 1) : pick(0, cols - 1);
            Machine m;
            m.store(0, binary_model(std::uint64_t(rows * cols), std::uint64_t(rows), std::uint64_t(cols)));
            ASSERT_EQ(exec(m, {line, p}, row ? O::ONEHOTR : O::ONEHOTC, 0), "");
            std::vector<std::uint64_t> cells;
            for (std::int64_t k = 0; k < (row ? cols : rows); ++k)
                cells.push_back(std::uint64_t(row ? line * cols + k : k * cols + line));
            check_semantics(model_at(m, 0),
                            {cells, {}, [cells](const auto& x) {
                                 std::int64_t n = 0;
                                 for (auto c : cells) n += x[c];
                                 return n == 1;
                             }, p},
                            row ? "ONEHOTR" : "ONEHOTC");
        }
        // EXCLUDE, IMPLIES and REDUCE over two variables that may coincide.
        for (O op : {O::EXCLUDE, O::IMPLIES, O::REDUCE}) {
            // When i equals j, EXCLUDE means the variable must be 0, IMPLIES holds for both
            // values, and REDUCE asks for y = x.
            const std::int64_t i = pick(0, 2), j = pick(0, 2);
            Machine m;
            m.store(0, binary_model(3));
            ASSERT_EQ(exec(m, {i, j, p}, op, 0), "");
            Instance inst{distinct(VecInt{i, j}), {}, {}, 0};
            const auto xi = std::size_t(i), xj = std::size_t(j);
            if (op == O::EXCLUDE) inst.satisfied = [=](const auto& x) { return !(x[xi] == 1 && x[xj] == 1); };
            if (op == O::IMPLIES) inst.satisfied = [=](const auto& x) { return x[xi] == 0 || x[xj] == 1; };
            if (op == O::REDUCE) {
                const auto y = std::size_t(m.stack[0]);
                // The product variable is listed and not treated as slack: minimising over it
                // would hide assignments in which y differs from the product.
                inst.listed.push_back(y);
                inst.satisfied = [=](const auto& x) { return x[y] == x[xi] * x[xj]; };
            }
            check_semantics(model_at(m, 0), inst, std::string(mnemonic(op)));
        }
        // EQUALITY with repeated indices and signed coefficients; the target is reachable.
        {
            // Indices reach 5 while the model starts with 2 variables, so many rounds also
            // exercise the growth of the size.
            const VecInt idx = indices(std::size_t(pick(1, 5)), 6);
            VecInt cf(idx.size());
            for (auto& c : cf) c = pick(-3, 3);
            std::int64_t t = 0;
            // Picks a random subset of the distinct variables and sums the coefficients of every
            // entry that names them. The target is thus reached by that subset, even when an index
            // occurs several times.
            for (auto v : distinct(idx))
                if (pick(0, 1) == 1)
                    for (std::size_t k = 0; k < idx.size(); ++k) t += idx[k] == std::int64_t(v) ? cf[k] : 0;
            Machine m;
            m.store(0, binary_model(2));
            m.store(1, idx);
            m.store(2, cf);
            ASSERT_EQ(exec(m, {t, p}, O::EQUALITY, 0, 1, 2), "");
            check_semantics(model_at(m, 0),
                            {distinct(idx), {}, [=](const auto& x) {
                                 std::int64_t sum = 0;
                                 for (std::size_t k = 0; k < idx.size(); ++k) sum += cf[k] * x[std::size_t(idx[k])];
                                 return sum == t;
                             }, p * t * t},
                            "EQUALITY");
        }
        // ATLEAST and ATLEASTW, minimised over their slack variables.
        for (bool weighted : {false, true}) {
            const VecInt idx = indices(std::size_t(pick(1, 5)), 6);
            VecInt w(idx.size(), 1);
            if (weighted)
                for (auto& c : w) c = pick(1, 5);
            std::int64_t total = 0;
            for (auto c : w) total += c;
            // The range 1..total keeps the constraint satisfiable, since setting the listed
            // variables to 1 reaches the total. For ATLEAST the weights are 1, so the total is the
            // number of entries, repeats included.
            const std::int64_t need = pick(1, total);
            Machine m;
            m.store(0, binary_model(6));
            m.store(1, idx);
            m.store(2, w);
            ASSERT_EQ(weighted ? exec(m, {need, p}, O::ATLEASTW, 0, 1, 2) : exec(m, {need, p}, O::ATLEAST, 0, 1), "");
            const KrmxModel& md = model_at(m, 0);
            // The model starts with 6 variables and the indices stay below 6, so whatever lies
            // from 6 up to the new size is slack. At most 5 listed variables and, for D up to 24,
            // 5 slack bits stay within the cap of 14.
            check_semantics(md,
                            {distinct(idx), range(6, md.size), [=](const auto& x) {
                                 std::int64_t sum = 0;
                                 for (std::size_t k = 0; k < idx.size(); ++k) sum += w[k] * x[std::size_t(idx[k])];
                                 return sum >= need;
                             }, p * need * need},
                            weighted ? "ATLEASTW" : "ATLEAST");
        }
    }
}

// The energy walks the term maps leaf by leaf with shortcuts for leaves of one row; models of
// many leaves, dense and sparse rows, and terms beyond the values must give the plain sum or the
// first offending term.
TEST(Constraints, EnergyMatchesTheTermByTermDefinition) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 60; ++round) {
        const std::uint64_t vars = 1 + rng() % 120;
        KrmxModel md(Domain::spin(), vars);
        // Random terms need not hit the extra three indices, so whether an error is expected is
        // decided below from the stored terms, not from the round number.
        const std::uint64_t reach = round % 3 == 0 ? vars + 3 : vars;  // sometimes terms beyond the size
        const int terms = static_cast<int>(rng() % 2000);
        for (int k = 0; k < terms; ++k) {
            const std::int64_t c = static_cast<std::int64_t>(rng() % 19) - 9;
            if (rng() % 4 == 0) {
                md.add_linear(rng() % reach, c);
            } else {
                const std::uint64_t i = rng() % reach;
                // Even rounds scatter the second index over the whole range, while odd rounds keep
                // it within two of the first, which gives many short rows. The minimum keeps the
                // index below reach.
                md.add_quad(i, round % 2 == 0 ? rng() % reach : std::min<std::uint64_t>(reach - 1, i + rng() % 3), c);
            }
        }
        std::vector<std::int64_t> x(static_cast<std::size_t>(vars));
        // Values run from -3 to 3, beyond the spin domain, so a shortcut that assumes x * x = 1
        // would show up as a wrong sum.
        for (auto& v : x) v = static_cast<std::int64_t>(rng() % 7) - 3;
        std::int64_t want = 0;
        std::optional<SizeMismatch> fail;
        for (const auto& [i, h] : md.linear_items()) {
            if (i >= vars) {
                // value_or keeps an error already found, so the first offending term wins. Linear
                // terms are walked before pairs, which gives them precedence.
                fail = fail.value_or(SizeMismatch{vars, i + 1});
                continue;
            }
            want += h * x[i];
        }
        for (const auto& [ij, c] : md.quadratic_items()) {
            if (ij.first >= vars || ij.second >= vars) {
                // When both indices of a pair are too large, the first one is named; the second is
                // used when the first is in range.
                fail = fail.value_or(SizeMismatch{vars, (ij.first >= vars ? ij.first : ij.second) + 1});
                continue;
            }
            want += c * x[ij.first] * x[ij.second];
        }
        auto got = energy(md, x);
        if (fail) {
            ASSERT_FALSE(got) << round;
            EXPECT_EQ(got.error(), *fail) << round;
        } else {
            ASSERT_TRUE(got) << round;
            EXPECT_EQ(*got, want) << round;
        }
    }
}

// A penalty whose exact amounts leave int64 is noted (once per position and run) and still
// wraps as defined; one that fits is not, down to the edges: 1 * P fits for P = -2^63, -1 * P
// does not.
TEST(Constraints, PenaltiesThatWrapAreNoted) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const auto noted = [](const Machine& m) {
        std::vector<std::int64_t> out;
        for (const rida::vm::RunNotice& n : m.notices.list())
            if (n.kind == rida::vm::NoticeKind::PenaltyWraps) out.push_back(n.index);
        return out;
    };
    Machine m;
    m.store(0, binary_model(2));
    EXPECT_EQ(exec(m, {0, 1, kMin}, O::EXCLUDE, 0), "");
    EXPECT_EQ(noted(m), std::vector<std::int64_t>{});
    m.store(0, binary_model(2));
    EXPECT_EQ(exec(m, {0, 1, kMin}, O::IMPLIES, 0), "");
    EXPECT_EQ(noted(m), std::vector<std::int64_t>{kMin});
    EXPECT_EQ(model_at(m, 0).get_quad(0, 1), kMin);  // -1 * -2^63 wraps to -2^63, as defined
    m.store(0, binary_model(2));
    m.store(1, VecInt{0, 1});
    m.store(2, VecInt{100000, 200000});
    for (const auto& [p, wraps] : {std::pair{std::int64_t{10000}, false}, std::pair{std::int64_t{10000000000}, true}}) {
        EXPECT_EQ(exec(m, {100000, p}, O::EQUALITY, 0, 1, 2), "");
        EXPECT_EQ(noted(m).size(), wraps ? 1u : 0u) << p;
    }
    // The offset's sum wraps on its own: each constant fits, their sum does not.
    m.store(0, binary_model(2));
    m.store(1, VecInt{0});
    m.store(2, VecInt{1});
    EXPECT_EQ(exec(m, {3037000499, 1}, O::EQUALITY, 0, 1, 2), "");  // 3037000499^2 just below 2^63
    EXPECT_EQ(noted(m).size(), 0u);
    EXPECT_EQ(exec(m, {3037000499, 1}, O::EQUALITY, 0, 1, 2), "");
    EXPECT_EQ(noted(m).size(), 1u);
}
