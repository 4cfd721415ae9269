// Model-building instructions: constructors, term accessors, RESIZE, grid scans, and the work
// and memory bounds of the instructions that allocate or scan in proportion to an operand.
#include <gtest/gtest.h>

#include <limits>

#include "model_ops_harness.hpp"
#include "rida/vm/model_support.hpp"

using namespace modeltest;

namespace {
// Runs single instructions on a Machine and compares the error text, the stack, the registers and
// the memory count with expected values. The exec helper pushes the listed operands, runs one
// instruction on a register and returns an empty string on success. A Machine keeps its registers
// and stack between calls, so later steps build on earlier ones, and tests reset sp where a
// leftover result would disturb the next case. In the errors, pos is the byte offset of the
// failing instruction: a push takes 9 bytes, so two pushes put it at 18.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
}

TEST(ModelOps, Constructors) {
    Machine m;
    m.store(1, std::int64_t{5});
    // A negative size gives an empty model instead of an error, and the integer held by the
    // register is replaced.
    EXPECT_EQ(exec(m, {-5}, O::BQMX, 1), "");
    EXPECT_EQ(model_at(m, 1), binary_model(0));
    // Index 0 is already out of range with len 0, which confirms the size from the accessor's
    // side.
    EXPECT_EQ(exec(m, {0}, O::GETLINE, 1), "IndexOutOfBounds { pos: 9, index: 0, len: 0 }");

    EXPECT_EQ(exec(m, {7}, O::SQMX, 2), "");
    EXPECT_EQ(model_at(m, 2), KrmxModel(Domain::spin(), 7));
    // The size is pushed first and k last, so k is on top of the stack.
    EXPECT_EQ(exec(m, {4, 2}, O::KRMX, 3), "");
    EXPECT_EQ(model_at(m, 3), KrmxModel(Domain::discrete(2), 4));
    EXPECT_EQ(model_at(m, 3).domain.k(), 2);

    EXPECT_EQ(exec(m, {3}, O::SSMX, 4), "");
    // Spin samples start at -1, while the binary and discrete ones below start at 0.
    EXPECT_EQ(sample_at(m, 4), (KrmxSample{Domain::spin(), {-1, -1, -1}, 0, 0}));
    EXPECT_EQ(exec(m, {2}, O::BSMX, 4), "");
    EXPECT_EQ(sample_at(m, 4), binary_sample({0, 0}));
    EXPECT_EQ(exec(m, {3, 5}, O::XSMX, 4), "");
    EXPECT_EQ(sample_at(m, 4), (KrmxSample{Domain::discrete(5), {0, 0, 0}, 0, 0}));
    EXPECT_EQ(exec(m, {-1}, O::BSMX, 4), "");
    EXPECT_TRUE(sample_at(m, 4).values.empty());
}

TEST(ModelOps, DiscreteKIsCheckedAfterBothPopsAndLeavesTheRegister) {
    struct Case {
        O op;
        std::int64_t k;
        std::string error;
    };
    for (const Case& c : {Case{O::KRMX, 1, "InvalidDiscreteK { pos: 27, k: 1 }"},
                          Case{O::XSMX, -3, "InvalidDiscreteK { pos: 27, k: -3 }"}}) {
        Machine m;
        m.store(0, std::int64_t{9});
        // The 100 lies beneath the two operands. It must survive, which shows that exactly two
        // values were popped before k was judged; three pushes put the instruction at 27.
        EXPECT_EQ(exec(m, {100, 4, c.k}, c.op, 0), c.error);
        EXPECT_EQ(stack_of(m), std::vector<std::int64_t>{100});
        EXPECT_EQ(m.reg(0), RegVal(std::int64_t{9}));
    }
    Machine m;
    // KRMX needs two operands and finds one. That one is gone afterwards, so a failed instruction
    // does not put back what it popped.
    EXPECT_EQ(exec(m, {2}, O::KRMX, 0), "StackUnderflow { pos: 9 }");
    EXPECT_EQ(m.stack_size(), 0u);
}

TEST(ModelOps, LinearAccessorsOnModels) {
    Machine m;
    m.store(0, binary_model(4));
    EXPECT_EQ(exec(m, {2, 9}, O::SETLINE, 0), "");
    EXPECT_EQ(exec(m, {2}, O::GETLINE, 0), "");
    EXPECT_EQ(stack_of(m), std::vector<std::int64_t>{9});
    EXPECT_EQ(exec(m, {2, 0}, O::SETLINE, 0), "");  // 0 removes the term
    EXPECT_EQ(exec(m, {3, 5}, O::ADDLINE, 0), "");
    // 5 - 5 reaches 0, which drops the term just as setting 0 does, so the model has no linear
    // terms left.
    EXPECT_EQ(exec(m, {3, -5}, O::ADDLINE, 0), "");
    EXPECT_TRUE(model_at(m, 0).linear_items().empty());
    EXPECT_EQ(exec(m, {0, kI64Max}, O::ADDLINE, 0), "");
    // kMax + 1 wraps to the int64 minimum and is stored as an ordinary coefficient.
    EXPECT_EQ(exec(m, {0, 1}, O::ADDLINE, 0), "");
    EXPECT_EQ(model_at(m, 0).linear_items(), (Linear{{0, std::numeric_limits<std::int64_t>::min()}}));
    // memory_used is a running figure; after terms were added and removed it must still equal a
    // fresh count.
    EXPECT_EQ(m.memory_used, m.recount_memory());

    struct Case {
        O op;
        std::initializer_list<std::int64_t> stack;
        std::string error;
    };
    // Index 4 is the first one past a model of size 4. The reported len is that size, not the
    // number of stored terms.
    const Case cases[] = {
        {O::GETLINE, {4}, "IndexOutOfBounds { pos: 9, index: 4, len: 4 }"},
        {O::SETLINE, {-1, 1}, "IndexOutOfBounds { pos: 18, index: -1, len: 4 }"},
        {O::ADDLINE, {kI64Max, 1}, "IndexOutOfBounds { pos: 18, index: 9223372036854775807, len: 4 }"},
        {O::SETLINE, {1}, "StackUnderflow { pos: 9 }"},
    };
    // Drops the 9 left by GETLINE. Otherwise the last case, with its single push, would find two
    // operands and not underflow.
    m.sp = 0;
    for (const Case& c : cases) EXPECT_EQ(exec(m, c.stack, c.op, 0), c.error);
}

TEST(ModelOps, LinearAccessorsOnSamplesStoreRawValues) {
    Machine m;
    m.store(0, binary_sample({0, 0, 0}));
    EXPECT_EQ(exec(m, {1, 7}, O::SETLINE, 0), "");  // nothing checks the domain
    EXPECT_EQ(exec(m, {2, kI64Max}, O::SETLINE, 0), "");
    EXPECT_EQ(exec(m, {2, 1}, O::ADDLINE, 0), "");  // wraps
    EXPECT_EQ(exec(m, {1}, O::GETLINE, 0), "");
    EXPECT_EQ(stack_of(m), std::vector<std::int64_t>{7});
    EXPECT_EQ(sample_at(m, 0).values, (std::vector<std::int64_t>{0, 7, std::numeric_limits<std::int64_t>::min()}));
    // For a sample, len is the number of values, here 3.
    EXPECT_EQ(exec(m, {3}, O::GETLINE, 0), "IndexOutOfBounds { pos: 9, index: 3, len: 3 }");
}

TEST(ModelOps, RegisterTypes) {
    // Register 0 stays unset, so the three registers cover no value, a sample and a type that none
    // of these instructions accept.
    Machine m;
    m.store(1, binary_sample({0}));
    m.store(2, VecInt{1});
    struct Case {
        O op;
        std::initializer_list<std::int64_t> stack;
        std::uint8_t reg;
        std::string error;
    };
    // The quadratic accessors ask for a model alone, so a sample is refused there, while linear
    // access, RESIZE and the scans name both types.
    const Case cases[] = {
        {O::GETLINE, {0}, 0, "RegisterType { reg: 0, expected: \"model|sample\", got: \"unset\" }"},
        {O::ADDLINE, {0, 1}, 2, "RegisterType { reg: 2, expected: \"model|sample\", got: \"vec<int>\" }"},
        {O::GETQUAD, {0, 0}, 1, "RegisterType { reg: 1, expected: \"model\", got: \"sample\" }"},
        {O::SETQUAD, {0, 0, 1}, 0, "RegisterType { reg: 0, expected: \"model\", got: \"unset\" }"},
        {O::RESIZE, {2, 2}, 2, "RegisterType { reg: 2, expected: \"model|sample\", got: \"vec<int>\" }"},
        {O::ROWSUM, {0}, 0, "RegisterType { reg: 0, expected: \"model|sample\", got: \"unset\" }"},
        {O::COLFIND, {0, 0}, 2, "RegisterType { reg: 2, expected: \"model|sample\", got: \"vec<int>\" }"},
    };
    for (const Case& c : cases) EXPECT_EQ(exec(m, c.stack, c.op, c.reg), c.error) << mnemonic(c.op);
    // An empty stack after the whole list means the operands were popped even though the register
    // had the wrong type.
    EXPECT_EQ(m.stack_size(), 0u);
}

TEST(ModelOps, QuadraticAccessors) {
    Machine m;
    m.store(0, binary_model(4));
    EXPECT_EQ(exec(m, {5, 2, 7}, O::SETQUAD, 0), "");
    // Written as (5, 2) and read as (2, 5): the pair is unordered, with the smaller index first in
    // the stored key. The same rule lists (10, 1) as (1, 10) further down.
    EXPECT_EQ(exec(m, {2, 5}, O::GETQUAD, 0), "");
    EXPECT_EQ(stack_of(m), std::vector<std::int64_t>{7});
    EXPECT_EQ(exec(m, {10, 1, 3}, O::SETQUAD, 0), "");  // beyond the size: only signs are checked
    EXPECT_EQ(exec(m, {4, 4, 1}, O::ADDQUAD, 0), "");  // diagonal, never folded into the linear term
    EXPECT_EQ(exec(m, {5, 2, -7}, O::ADDQUAD, 0), "");  // reaches 0: removed
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{1, 10}, 3}, {{4, 4}, 1}}));
    EXPECT_TRUE(model_at(m, 0).linear_items().empty());
    EXPECT_EQ(exec(m, {1, 10, 0}, O::SETQUAD, 0), "");
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{4, 4}, 1}}));

    // Clears the 7 pushed by GETQUAD, which would otherwise serve as the third operand in the
    // underflow case below.
    m.sp = 0;
    EXPECT_EQ(exec(m, {-1, 0}, O::GETQUAD, 0), "IndexOutOfBounds { pos: 18, index: -1, len: 4 }");
    // With both indices negative the first one pushed is reported; the next case shows the second
    // being named when the first is valid.
    EXPECT_EQ(exec(m, {-1, -2, 1}, O::SETQUAD, 0), "IndexOutOfBounds { pos: 27, index: -1, len: 4 }");
    EXPECT_EQ(exec(m, {0, -2, 1}, O::ADDQUAD, 0), "IndexOutOfBounds { pos: 27, index: -2, len: 4 }");
    EXPECT_EQ(exec(m, {0, 1}, O::ADDQUAD, 0), "StackUnderflow { pos: 18 }");
    // The refused instructions above must leave the terms as they were.
    EXPECT_EQ(model_at(m, 0).quadratic_items(), (Quad{{{4, 4}, 1}}));
}

TEST(ModelOps, ResizeChecksDimensionsBeforeTheRegister) {
    Machine m;
    // Register 0 is still unset here, yet the error is about the dimensions, which fixes the order
    // of the two checks. Both dimensions must be at least 1.
    EXPECT_EQ(exec(m, {0, 3}, O::RESIZE, 0), "InvalidGridDimensions { pos: 18, rows: 0, cols: 3 }");
    EXPECT_EQ(exec(m, {2, -1}, O::RESIZE, 0), "InvalidGridDimensions { pos: 18, rows: 2, cols: -1 }");
    KrmxModel md = binary_model(3);
    md.add_linear(1, 4);
    m.store(0, md);
    m.store(1, binary_sample({1, 2}));
    EXPECT_EQ(exec(m, {5, 7}, O::RESIZE, 0), "");
    EXPECT_EQ(exec(m, {1, 2}, O::RESIZE, 1), "");
    // The expected model changes in these two fields alone. A 5 x 7 grid has 35 cells against a
    // size of 3, and that mismatch is accepted.
    md.rows = 5;
    md.cols = 7;
    EXPECT_EQ(model_at(m, 0), md);  // terms and size untouched, rows x cols not compared
    EXPECT_EQ(sample_at(m, 1), binary_sample({1, 2}, 1, 2));
}

TEST(ModelOps, GridScans) {
    Machine m;
    KrmxModel md = binary_model(6, 2, 3);
    // Cells are numbered row by row, so with 3 columns variable 4 is row 1, column 1 (1 * 3 + 1).
    md.add_linear(4, 1);
    m.store(0, md);
    m.store(1, binary_sample({5, 6, 7, 8}, 2, 3));  // cells 4 and 5 lie past the end: 0
    m.store(2, binary_model(6));                     // no grid
    // A find pushes the position along the scanned line, a column for ROWFIND and a row for
    // COLFIND, or -1 without a match. A sum pushes the total.
    struct Case {
        O op;
        std::uint8_t reg;
        std::initializer_list<std::int64_t> stack;
        std::int64_t pushed;
    };
    // In the sample, row 0 is 5, 6, 7 and row 1 is 8, 0, 0. So COLSUM of column 0 gives 5 + 8 =
    // 13, and ROWFIND of 0 in row 1 gives column 1, the first cell past the stored values.
    const Case cases[] = {
        {O::ROWFIND, 0, {1, 1}, 1},  {O::ROWFIND, 0, {0, 1}, -1}, {O::ROWFIND, 0, {0, 0}, 0},
        {O::ROWSUM, 0, {1}, 1},      {O::COLSUM, 0, {1}, 1},      {O::COLFIND, 0, {1, 1}, 1},
        {O::COLFIND, 0, {1, 0}, 0},  {O::ROWFIND, 0, {1, 0}, 0},   // x = 0 matches an absent term
        {O::ROWSUM, 0, {5}, 0},      {O::COLSUM, 0, {9}, 0},       // beyond the grid: scanned anyway
        {O::ROWSUM, 1, {1}, 8},      {O::ROWFIND, 1, {1, 0}, 1},  {O::COLSUM, 1, {0}, 13},
        {O::COLFIND, 1, {2, 0}, 1}, {O::COLFIND, 1, {0, 8}, 1},
        {O::ROWFIND, 2, {0, 0}, -1}, {O::ROWSUM, 2, {0}, 0},      {O::COLSUM, 2, {0}, 0},
    };
    for (const Case& c : cases) {
        // Each scan leaves its result on the stack, and the comparison below expects that one
        // value alone.
        m.sp = 0;
        EXPECT_EQ(exec(m, c.stack, c.op, c.reg), "") << mnemonic(c.op);
        EXPECT_EQ(stack_of(m), std::vector<std::int64_t>{c.pushed}) << mnemonic(c.op) << " r" << int(c.reg);
    }
    m.sp = 0;
    // Negative operands are refused although too-large ones are scanned. The len shown is the
    // number of rows for row scans and of columns for column scans.
    EXPECT_EQ(exec(m, {-1, 0}, O::ROWFIND, 0), "IndexOutOfBounds { pos: 18, index: -1, len: 2 }");
    EXPECT_EQ(exec(m, {-2, 0}, O::COLFIND, 1), "IndexOutOfBounds { pos: 18, index: -2, len: 3 }");
    EXPECT_EQ(exec(m, {-3}, O::ROWSUM, 0), "IndexOutOfBounds { pos: 9, index: -3, len: 2 }");
    EXPECT_EQ(exec(m, {-4}, O::COLSUM, 0), "IndexOutOfBounds { pos: 9, index: -4, len: 3 }");
    EXPECT_EQ(model_at(m, 0), md);
}

TEST(ModelOps, SampleAllocationIsBounded) {
    Machine m;
    m.store(0, std::int64_t{1});
    // 2^40 values of 8 bytes: refused before allocating; the register keeps its value.
    EXPECT_EQ(exec(m, {std::int64_t{1} << 40}, O::BSMX, 0),
              "MemoryLimitExceeded { pos: 9, bytes: 8796093022208, limit: 4294967296 }");
    EXPECT_EQ(m.reg(0), RegVal(std::int64_t{1}));
    // Past what any allocator can give: an error, never a crash.
    m.memory_limit = std::numeric_limits<std::uint64_t>::max();
    // Both limits are lifted so that neither refuses first. At 8 bytes a value the request is
    // close to 2^66 bytes, more than a 64-bit count can express.
    m.work_limit = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(exec(m, {kI64Max}, O::SSMX, 0), "OutOfMemory { pos: 9 }");
    EXPECT_EQ(m.reg(0), RegVal(std::int64_t{1}));
}

TEST(ModelOps, GridScansAreBoundedByTheWorkBudget) {
    Machine m;
    m.store(0, binary_model(4, std::uint64_t{1} << 40, std::uint64_t{1} << 40));
    m.store(1, binary_sample({1, 2, 3, 4}, 2, 2));
    // A row scan costs the number of columns and a column scan the number of rows, here 2^40 each
    // against a limit of 2^28. The charge is for the whole line up front: 0 would match the first
    // absent term at once, yet the scan is refused.
    const std::string refused = "WorkLimitExceeded { pos: 18, work: 1099511627776, limit: 268435456 }";
    EXPECT_EQ(exec(m, {0, 0}, O::ROWFIND, 0), refused);
    EXPECT_EQ(exec(m, {0, 0}, O::COLFIND, 0), refused);
    EXPECT_EQ(exec(m, {3}, O::ROWSUM, 0), "WorkLimitExceeded { pos: 9, work: 1099511627776, limit: 268435456 }");
    EXPECT_EQ(m.stack_size(), 0u);
    // The budget belongs to one run: many small scans within it are fine.
    m.work_limit = 4;
    // Costs 2 of the 4 units and leaves 2 + 4 = 6 on the stack, where it is still found at the
    // end.
    EXPECT_EQ(exec(m, {1}, O::COLSUM, 1), "");
    vmtest::Code code;
    // Three scans of 2 units each: the first two use up the limit of 4 and the third would bring
    // it to 6. A push and its scan take 11 bytes, so the last scan is at 11 + 11 + 9 = 31. The
    // COLSUM run earlier is not counted.
    code.push(0).r(O::ROWSUM, 1).push(1).r(O::ROWSUM, 1).push(0).r(O::COLSUM, 1);
    Status s = run(m, code.program());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().debug(), "WorkLimitExceeded { pos: 31, work: 6, limit: 4 }");
    EXPECT_EQ(stack_of(m), (std::vector<std::int64_t>{6, 3, 7}));
}

// A term at an index beyond 32 bits first moves a model's packed quadratic terms to full-width
// keys: the room for that, priced like as many new terms, is checked with the instruction's own
// before anything changes.
TEST(ModelOps, RoomForWideKeysIsCheckedBeforeTheMove) {
    using rida::vm::detail::kOneTermBytes;
    using rida::vm::detail::kQuadTermBytes;
    using rida::vm::detail::term_growth_bytes;
    constexpr std::int64_t kWide = std::int64_t{1} << 33;
    constexpr std::uint64_t kPacked = 100;
    struct Case {
        O op;
        std::vector<std::int64_t> pushes;
        std::uint64_t own_bytes;  // what the instruction reserves for its own terms
    };
    // The operands are chosen so that each instruction brings in one index of 2^33 or more. For
    // ONEHOTC it comes from the grid: column 0 of a 2 x kWide grid holds cells 0 and kWide.
    const Case cases[] = {
        {O::ADDQUAD, {5, kWide, 3}, kOneTermBytes},
        {O::SETQUAD, {kWide, 5, 3}, kOneTermBytes},
        {O::EXCLUDE, {5, kWide, 3}, kOneTermBytes},
        {O::IMPLIES, {kWide, 5, 3}, kOneTermBytes},
        {O::REDUCE, {1, 2, 3}, term_growth_bytes(1, 3)},  // the new variable is number kWide + 1
        {O::EQUALITY, {1, 2}, term_growth_bytes(2, 1)},   // indices {7, kWide}
        {O::ATLEAST, {1, 2}, term_growth_bytes(3, 3)},    // one slack variable, number kWide + 1
        {O::ONEHOTC, {0, 2}, term_growth_bytes(2, 1)},    // cells 0 and kWide
    };
    for (const Case& c : cases) {
        Machine m;
        m.constraint_records = false;  // the terms' figures alone
        // With size kWide + 1, kWide is the last index in range and the next new variable gets
        // number kWide + 1.
        KrmxModel md = binary_model(static_cast<std::uint64_t>(kWide) + 1, 2, static_cast<std::uint64_t>(kWide));
        // The keys (0, 1) to (99, 100) all fit in 32 bits, so the model starts out packed.
        for (std::uint64_t k = 0; k < kPacked; ++k) md.add_quad(k, k + 1, 1);
        // Stores a copy, since md is needed later to show that the refused run changed nothing.
        m.store(0, KrmxModel(md));
        m.store(1, VecInt{7, kWide});
        m.store(2, VecInt{1, 1});
        // Read after the registers are filled, because their contents count too. The last product
        // is the price of moving the 100 packed terms, on top of the instruction's own share.
        const std::uint64_t need = m.memory_used + c.own_bytes + kPacked * kQuadTermBytes;
        // One byte short must fail, and exactly this amount must pass below; together they fix the
        // figure to the byte.
        m.memory_limit = need - 1;
        vmtest::Code code;
        for (const std::int64_t v : c.pushes) code.push(v);
        code.r(c.op, 0, 1, 2);
        EXPECT_EQ(vmtest::run_on(m, code), "MemoryLimitExceeded { pos: " + std::to_string(at(c.pushes.size())) +
                                               ", bytes: " + std::to_string(need) + ", limit: " + std::to_string(need - 1) +
                                               " }")
            << int(c.op);
        EXPECT_EQ(model_at(m, 0), md) << int(c.op);
        m.memory_limit = need;
        EXPECT_EQ(vmtest::run_on(m, code), "") << int(c.op);
        // REDUCE adds to the term (1, 2), which exists, and makes two more; ATLEAST pairs up its
        // two listed variables and the slack variable.
        const std::uint64_t made = c.op == O::REDUCE ? 2 : c.op == O::ATLEAST ? 3 : 1;
        EXPECT_EQ(model_at(m, 0).quadratic_size(), kPacked + made) << int(c.op);
        // An upper bound and not an equality, since room may be reserved for terms that already
        // exist: REDUCE reserves three quadratic terms and makes two.
        EXPECT_LE(m.memory_used, need);
    }
}
