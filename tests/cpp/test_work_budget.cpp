// The work budget charges every instruction whose cost grows with the size of a value, before it
// changes anything: copies of shared terms (copy on write), the move to full-width keys, copies
// made by INPUT, OUTPUT and ITER, sample fills, exact vector growth, grid scans and ENERGY.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model_ops_harness.hpp"

namespace {

using namespace modeltest;
using vmtest::Code;
using vmtest::run_on;

constexpr std::uint64_t kSmallWork = 50;

// 60 linear terms (a tree of two levels) and 100 pair terms, on a 2 x 40 grid.
KrmxModel shared_terms_model() {
    KrmxModel md(Domain::binary(), 2000, 2, 40);
    for (std::uint64_t i = 0; i < 60; ++i) md.set_linear(i, 1);
    for (std::uint64_t i = 0; i < 100; ++i) md.set_quad(i, i + 1, 1);
    return md;
}

// r0: the calldata model, sharing its terms with calldata slot 1; r2: a model of its own with
// the same terms; r4: a vector of 1000 elements; r6: a sample as long as the model; calldata
// slot 0: a vector of 1000 elements; one output slot.
void prepare(Machine& m) {
    m.set_calldata({RegVal(VecInt(1000, 1)), RegVal(shared_terms_model())});
    ASSERT_TRUE(m.set_output_slots(1));
    ASSERT_EQ(run_on(m, Code().push(1).r(O::INPUT, 0)), "");
    m.store(2, shared_terms_model());
    m.store(4, VecInt(1000, 1));
    m.store(6, KrmxSample{Domain::binary(), std::vector<std::int64_t>(2000, 1), 1, 2000});
    ASSERT_EQ(model_at(m, 0).quadratic.shared_size(), 100u);
    ASSERT_EQ(model_at(m, 2).quadratic.shared_size(), 0u);
}

struct Case {
    const char* what;
    Code code;
    std::uint64_t pos;
    std::uint64_t work;
    bool tight_memory = false;  // room for r4 grown by one element, not for r4 doubled
};

TEST(WorkBudget, EveryGrowingCostIsChargedBeforeAnythingChanges) {
    const std::int64_t wide = std::int64_t{1} << 33;
    const std::vector<Case> cases = {
        // Copy on write: the shared terms of the map written.
        {"SETQUAD shared", Code().pushes({0, 1, 5}).r(O::SETQUAD, 0), at(3), 100},
        {"ADDQUAD shared", Code().pushes({5, 500, 1}).r(O::ADDQUAD, 0), at(3), 100},
        {"SETLINE shared", Code().pushes({0, 5}).r(O::SETLINE, 0), at(2), 60},
        {"ADDLINE shared", Code().pushes({0, 5}).r(O::ADDLINE, 0), at(2), 60},
        {"EXCLUDE shared", Code().pushes({0, 1, 5}).r(O::EXCLUDE, 0), at(3), 100},
        {"IMPLIES shared", Code().pushes({0, 1, 5}).r(O::IMPLIES, 0), at(3), 160},
        {"REDUCE shared", Code().pushes({0, 1, 5}).r(O::REDUCE, 0), at(3), 4 + 160},
        {"ONEHOTR shared", Code().pushes({0, 1}).r(O::ONEHOTR, 0), at(2), 40 + 780 + 160},
        // The move of 100 packed pair terms to full-width keys, shared or not (read in place).
        {"ADDQUAD widening", Code().pushes({0, wide, 1}).r(O::ADDQUAD, 2), at(3), 100},
        {"SETQUAD widening", Code().pushes({0, wide, 1}).r(O::SETQUAD, 2), at(3), 100},
        {"SETQUAD widening shared", Code().pushes({0, wide, 1}).r(O::SETQUAD, 0), at(3), 100},
        // Copies of values and fills.
        {"INPUT vector", Code().push(0).r(O::INPUT, 3), at(1), 1000},
        {"OUTPUT vector", Code().push(0).r(O::OUTPUT, 4), at(1), 1000},
        {"ITER slice", Code().pushes({0, 1000}).r(O::ITER, 4), at(2), 1000},
        {"BSMX fill", Code().push(1000).r(O::BSMX, 5), at(1), 1000},
        {"SSMX fill", Code().push(1000).r(O::SSMX, 5), at(1), 1000},
        {"XSMX fill", Code().pushes({1000, 3}).r(O::XSMX, 5), at(2), 1000},
        {"VECPUSH exact growth", Code().push(7).r(O::VECPUSH, 4), at(1), 1000, true},
        // Reads: a model's cell is a lookup, two units per level of its two-level tree.
        {"ROWSUM model", Code().push(0).r(O::ROWSUM, 2), at(1), 40 * 4},
        {"ROWFIND sample", Code().pushes({0, 9}).r(O::ROWFIND, 6), at(2), 2000},
        {"ENERGY", Code().r(O::ENERGY, 2, 6), 0, 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        m.constraint_records = false;  // the terms' figures alone
        prepare(m);
        if (c.tight_memory) m.memory_limit = m.memory_used + 1001 * sizeof(std::int64_t);
        Machine ref;  // the same values, compared without sharing m's terms
        prepare(ref);
        const auto& regs = ref.regs;
        const auto& outputs = ref.outputs;
        const std::uint64_t memory = m.memory_used;
        m.work_limit = kSmallWork;
        EXPECT_EQ(run_on(m, c.code), "WorkLimitExceeded { pos: " + std::to_string(c.pos) + ", work: " +
                                         std::to_string(c.work) + ", limit: " + std::to_string(kSmallWork) + " }");
        EXPECT_EQ(m.regs, regs);
        EXPECT_EQ(m.outputs, outputs);
        EXPECT_TRUE(m.loops.empty());
        EXPECT_EQ(m.memory_used, memory);
        EXPECT_EQ(model_at(m, 0).quadratic.shared_size(), 100u);  // not copied
        // With the work it needs, the same instruction runs.
        m.work_limit = c.work;
        EXPECT_EQ(run_on(m, c.code), "");
        EXPECT_EQ(m.work_used, c.work);
    }
}

TEST(WorkBudget, AWriteCopiesSharedTermsOnceAndTheCopyIsTheWritersOwn) {
    Machine m;
    prepare(m);
    const KrmxModel before = model_at(m, 0);
    // The first addition copies the 100 shared pair terms; the ones after cost nothing more.
    m.work_limit = 100;
    const Code adds = Code().pushes({5, 500, 1}).r(O::ADDQUAD, 0).pushes({6, 600, 1}).r(O::ADDQUAD, 0);
    EXPECT_EQ(run_on(m, adds), "");
    EXPECT_EQ(m.work_used, 100u);
    EXPECT_EQ(model_at(m, 0).quadratic.shared_size(), 0u);
    EXPECT_EQ(model_at(m, 0).get_quad(5, 500), 1);
    // The calldata model is untouched.
    EXPECT_EQ(std::get<kModel>(m.calldata[1].value()), before);
    // OUTPUT shares the terms again, so the next write pays again.
    ASSERT_EQ(run_on(m, Code().push(0).r(O::OUTPUT, 0)), "");
    m.work_limit = 101;
    EXPECT_EQ(run_on(m, Code().pushes({0, 1, 9}).r(O::SETQUAD, 0)), "WorkLimitExceeded { pos: 27, work: 102, limit: 101 }");
    EXPECT_EQ(std::get<kModel>(*m.outputs[0].boxed()), model_at(m, 0));
}

TEST(SlotMemory, SlotsCostSixteenBytesAndBoxedValuesTheirBoxAndContents) {
    EXPECT_EQ(sizeof(Slot), 16u);
    Machine m;
    ASSERT_TRUE(m.set_output_slots(1000));
    EXPECT_EQ(m.memory_used, 1000 * sizeof(Slot));
    m.store(0, std::int64_t{7});
    m.store(1, VecInt(10, 1));
    ASSERT_EQ(run_on(m, Code().push(0).r(O::OUTPUT, 0)), "");  // an integer: inline
    EXPECT_EQ(m.memory_used, 1000 * sizeof(Slot) + footprint(m.reg(1)));
    ASSERT_EQ(run_on(m, Code().push(1).r(O::OUTPUT, 1)), "");
    EXPECT_EQ(m.memory_used, 1000 * sizeof(Slot) + 2 * footprint(m.reg(1)) + sizeof(RegVal));
    EXPECT_EQ(std::get<kInt>(m.outputs[0].value()), 7);
    EXPECT_EQ(std::get<kVecInt>(*m.outputs[1].boxed()), VecInt(10, 1));
    // The budget allows exactly as many slots as fit at 16 bytes each.
    Machine t;
    t.memory_limit = 1600;
    EXPECT_TRUE(t.set_output_slots(100));
    EXPECT_EQ(t.set_output_slots(101).error().debug(), "MemoryLimitExceeded { pos: 0, bytes: 1616, limit: 1600 }");
    EXPECT_EQ(t.outputs.size(), 100u);
}

TEST(SlotMemory, CalldataEntriesKeepTheirValues) {
    KrmxModel md = shared_terms_model();
    const std::vector<RegVal> values = {RegVal(Unset{}), RegVal(std::int64_t{-3}), RegVal(VecInt{1, 2}),
                                        RegVal(VecKrmx{md}), RegVal(md),
                                        RegVal(KrmxSample{Domain::spin(), {-1, 1}, 0, 0})};
    Machine m;
    m.set_calldata(std::vector<RegVal>(values));
    ASSERT_EQ(m.calldata.size(), values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        EXPECT_EQ(m.calldata[k].index(), values[k].index()) << k;
        EXPECT_EQ(m.calldata[k].value(), values[k]) << k;
        EXPECT_EQ(m.calldata[k].boxed() != nullptr, values[k].index() > kInt) << k;
        const Slot copy = m.calldata[k];
        EXPECT_EQ(copy, m.calldata[k]) << k;
    }
}

}  // namespace
