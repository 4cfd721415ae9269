// Allocation failures at every allocation point of the term maps and of a machine run: a map
// whose change is cut short by std::bad_alloc keeps valid contents (an update changes nothing; a
// settle leaves the rest waiting), and a run ends with OutOfMemory, the machine still usable.
//
// This binary replaces the global operator new with one that can be told to fail the n-th
// allocation from now, so it is kept apart from the other tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "model_ops_harness.hpp"
#include "rida/model/model.hpp"
#include "term_map_reference.hpp"

namespace {
long g_allocations_until_failure = -1;  // -1: never fail
}

void* operator new(std::size_t n) {
    if (g_allocations_until_failure == 0) {
        g_allocations_until_failure = -1;
        throw std::bad_alloc();
    }
    if (g_allocations_until_failure > 0) --g_allocations_until_failure;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace modeltest;

namespace {

// Runs `op` with the k-th allocation failing, for k = 0, 1, ... until it runs through; `check`
// gets whether it threw. Returns how many allocation points there were.
int at_every_allocation(const std::function<void()>& op, const std::function<void(bool threw)>& check) {
    for (int k = 0;; ++k) {
        bool threw = false;
        g_allocations_until_failure = k;
        try {
            op();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        g_allocations_until_failure = -1;
        check(threw);
        if (!threw) return k;
    }
}

using Map = rida::TermMap<std::uint64_t, 4, 4, 2>;

struct Fixture {
    Map map;
    termtest::Reference ref;
};

Fixture filled(std::uint64_t n, std::uint64_t step) {
    Fixture f;
    for (std::uint64_t k = 0; k < n; ++k) {
        f.map.set(k * step, static_cast<std::int64_t>(k) + 1);
        termtest::reference_set(f.ref, k * step, static_cast<std::int64_t>(k) + 1);
    }
    return f;
}

}  // namespace

TEST(AllocationFailures, TermMapUpdatesChangeNothingWhenTheyFail) {
    // Inserts that split up to the root, on a map alone and on a map sharing its tree (which
    // copies the tree first).
    for (const bool shared : {false, true}) {
        Fixture f = filled(200, 2);
        Map other;
        if (shared) other = f.map;
        std::uint64_t key = 1;
        int points = 0;
        while (key < 400) {
            termtest::Reference want = f.ref;
            termtest::reference_add(want, key, 7);
            points += at_every_allocation([&] { f.map.add(key, 7); },
                                          [&](bool threw) {
                                              ASSERT_TRUE(f.map.check_invariants()) << key;
                                              ASSERT_TRUE(termtest::same_terms(f.map, threw ? f.ref : want)) << key;
                                          });
            f.ref = want;
            key += 2;
            if (shared) other = f.map;  // share again, so every insert copies first
        }
        EXPECT_GT(points, 0);
    }
}

TEST(AllocationFailures, SettlesLeaveTheRestWaiting) {
    // A batch big enough to rebuild the tree, and one small enough to go in one by one.
    for (const std::uint64_t batch : {std::uint64_t{300}, std::uint64_t{20}}) {
        for (int k = 0;; ++k) {
            Fixture f = filled(300, 3);
            termtest::Reference want = f.ref;
            for (std::uint64_t j = 0; j < batch; ++j) {
                const std::uint64_t key = (j * 7919) % 1000;
                f.map.add_deferred(key, 1);
                termtest::reference_add(want, key, 1);
            }
            Map copy;
            bool threw = false;
            g_allocations_until_failure = k;
            try {
                copy = f.map;  // carries the waiting additions
                copy.settle();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            g_allocations_until_failure = -1;
            ASSERT_TRUE(copy.check_invariants()) << batch << " " << k;
            copy.settle();
            ASSERT_TRUE(copy.check_invariants());
            if (copy.empty()) {
                EXPECT_TRUE(threw);  // the copy itself failed: it stays empty
            } else {
                EXPECT_TRUE(termtest::same_terms(copy, want)) << batch << " " << k;
            }
            f.map.settle();
            EXPECT_TRUE(termtest::same_terms(f.map, want));
            if (!threw) break;
        }
    }
}

TEST(AllocationFailures, MovingQuadraticTermsToWideKeysKeepsThemWhenItFails) {
    // Packed terms, all still waiting (enough for several slabs of nodes once moved), then the
    // first addition that needs full-width keys.
    const rida::QuadKey wide{2, std::uint64_t{1} << 40};
    int points = 0;
    for (int k = 0;; ++k) {
        rida::QuadTerms t;
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> want;
        for (std::uint64_t j = 0; j < 3000; ++j) {
            const rida::QuadKey key{j % 40, 40 + (j * 7919) % 5000};
            t.add_deferred(key, 1);
            want[{key.i, key.j}] += 1;
        }
        g_allocations_until_failure = k;
        bool threw = false;
        try {
            t.add_deferred(wide, 5);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        g_allocations_until_failure = -1;
        ASSERT_TRUE(t.check_invariants()) << k;
        t.settle();
        if (!threw) want[{wide.i, wide.j}] = 5;
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> got;
        t.for_each([&](std::uint64_t i, std::uint64_t j, std::int64_t v) { got[{i, j}] = v; });
        ASSERT_EQ(got, want) << k;
        if (!threw) break;
        ++points;
    }
    EXPECT_GT(points, 3);
}

TEST(AllocationFailures, RunsEndWithOutOfMemoryAndTheMachineStaysUsable) {
    // One-hot rows and columns of a 12 x 12 grid, then ADDQUADs in a loop, then OUTPUT.
    vmtest::Code code;
    code.pushes({144}).r(O::BQMX, 0).pushes({12, 12}).r(O::RESIZE, 0);
    for (std::int64_t k = 0; k < 12; ++k) code.pushes({k, 5}).r(O::ONEHOTR, 0).pushes({k, 5}).r(O::ONEHOTC, 0);
    for (std::int64_t k = 0; k < 140; ++k) code.pushes({k, 143 - k, k + 1}).r(O::ADDQUAD, 0);
    code.pushes({0}).r(O::OUTPUT, 0);
    const auto program = code.program();

    Machine reference;
    ASSERT_TRUE(reference.set_output_slots(1));
    ASSERT_TRUE(run(reference, program));
    const KrmxModel& want = std::get<KrmxModel>(*reference.outputs[0].boxed());

    int failures = 0;
    for (int k = 0;; ++k) {
        Machine m;
        ASSERT_TRUE(m.set_output_slots(1));
        g_allocations_until_failure = k;
        Status s = run(m, program);
        const bool failed_allocation = g_allocations_until_failure == -1 && !s;
        g_allocations_until_failure = -1;
        if (s) break;
        ++failures;
        ASSERT_TRUE(failed_allocation) << k;
        EXPECT_EQ(s.error().debug().rfind("OutOfMemory", 0), 0u) << s.error().debug();
        EXPECT_EQ(m.memory_used, m.recount_memory()) << k;
        ASSERT_TRUE(run(m, program)) << k;  // the same machine, no failure this time
        EXPECT_EQ(std::get<KrmxModel>(m.outputs[0].value()), want) << k;
    }
    EXPECT_GT(failures, 10);
}

TEST(AllocationFailures, LoopKernelsEndWithOutOfMemoryAtTheTermInstruction) {
    // for i < 100: for j in i + 1 .. 99: ADDQUAD (i, j, i + j), then OUTPUT: the inner loop runs
    // as a kernel, whose leaf splits and pending chunks go through ADDQUAD's handler.
    vmtest::Code code;
    code.pushes({100}).r(O::BQMX, 0);
    code.pushes({0, 100}).op(O::RANGE).r(O::LIDX, 1);
    code.r(O::LOAD, 1).op(O::INC).pushes({100}).r(O::LOAD, 1).op(O::INC).op(O::SUB).op(O::RANGE).r(O::LIDX, 2);
    const std::size_t addquad = code.here() + 9;  // after four LOADs and ADD
    code.r(O::LOAD, 1).r(O::LOAD, 2).r(O::LOAD, 1).r(O::LOAD, 2).op(O::ADD).r(O::ADDQUAD, 0);
    code.op(O::NEXT).op(O::NEXT);
    code.pushes({0}).r(O::OUTPUT, 0);
    const auto program = code.program();

    Machine reference;
    ASSERT_TRUE(reference.set_output_slots(1));
    ASSERT_TRUE(run(reference, program));
    ASSERT_GT(reference.kernel_iterations, 0u);
    const KrmxModel& want = std::get<KrmxModel>(*reference.outputs[0].boxed());

    int at_the_term = 0;
    for (int k = 0;; ++k) {
        Machine m;
        ASSERT_TRUE(m.set_output_slots(1));
        g_allocations_until_failure = k;
        Status s = run(m, program);
        const bool failed_allocation = g_allocations_until_failure == -1 && !s;
        g_allocations_until_failure = -1;
        if (s) break;
        ASSERT_TRUE(failed_allocation) << k;
        EXPECT_EQ(s.error().debug().rfind("OutOfMemory", 0), 0u) << s.error().debug();
        EXPECT_EQ(m.memory_used, m.recount_memory()) << k;
        if (m.stop_pos == addquad && m.kernel_iterations > 0) {
            ++at_the_term;
            // Stopped inside an iteration, after its writes: the frame and registers are that
            // iteration's, the stack as the handler left it.
            ASSERT_EQ(m.loops.size(), 2u);
            EXPECT_EQ(std::get<std::int64_t>(m.regs[2]), std::get<RangeFrame>(m.loops.back().loop).current) << k;
            EXPECT_EQ(m.stack_size(), 0u) << k;
        }
        ASSERT_TRUE(run(m, program)) << k;  // the same machine, no failure this time
        EXPECT_EQ(std::get<KrmxModel>(m.outputs[0].value()), want) << k;
    }
    EXPECT_GT(at_the_term, 3);
}
