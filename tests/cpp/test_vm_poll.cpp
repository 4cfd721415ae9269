// Runs with a poll hook: polling never changes what a run does, and a stop requested by the hook
// leaves the machine exactly as a run stopped by an error at the same instruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rida/vm/run.hpp"
#include "vm_code.hpp"

namespace rida::vm {
namespace {

using vmtest::Code;
using vmtest::stack_of;
using O = rida::Opcode;

// 0: PUSH8 0, 9: PUSH8 n, 18: RANGE, 19: NOP, 20: NEXT. 3 + 2n steps, one more for falling off
// the end. Instruction s of the trace (from 0) is at trace_pos(s).
Code counted_loop(std::int64_t n) { return Code().push(0).push(n).op(O::RANGE).op(O::NOP).op(O::NEXT); }
std::uint64_t trace_pos(std::uint64_t s) {
    if (s < 3) return s * 9;
    return (s - 3) % 2 == 0 ? 19 : 20;
}

// A model built in a loop: every iteration adds to one linear term, so a stop part way leaves
// terms (settled at the stop) as well as a loop frame and a register.
//   PUSH8 4, BQMX r1, PUSH8 0, PUSH8 n, RANGE, LIDX r2, LOAD r2, PUSH8 4, MOD, PUSH8 3, ADDLINE r1, NEXT
Code model_loop(std::int64_t n) {
    return Code()
        .push(4)
        .r(O::BQMX, 1)
        .push(0)
        .push(n)
        .op(O::RANGE)
        .r(O::LIDX, 2)
        .r(O::LOAD, 2)
        .push(4)
        .op(O::MOD)
        .push(3)
        .r(O::ADDLINE, 1)
        .op(O::NEXT);
}

// Continues `stop_after` times (-1: always) with the intervals of `schedule` (the last repeats).
struct Schedule {
    std::vector<std::uint64_t> intervals;
    int stop_after = -1;
    int calls = 0;

    static std::uint64_t next(void* self) {
        auto& s = *static_cast<Schedule*>(self);
        const int call = s.calls++;
        if (s.stop_after >= 0 && call >= s.stop_after) return 0;
        const std::size_t i = static_cast<std::size_t>(call) + 1;
        return i < s.intervals.size() ? s.intervals[i] : s.intervals.back();
    }
    Poll poll() { return Poll{&Schedule::next, this, intervals.front()}; }
};

std::string text(const Status& s) { return s ? std::string() : s.error().debug(); }

void expect_same_state(const Machine& a, const Machine& b) {
    EXPECT_EQ(a.steps, b.steps);
    EXPECT_EQ(stack_of(a), stack_of(b));
    EXPECT_EQ(a.loops.size(), b.loops.size());
    EXPECT_EQ(a.regs, b.regs);
    EXPECT_EQ(a.memory_used, b.memory_used);
    EXPECT_EQ(a.memory_used, a.recount_memory());
}

TEST(VmPoll, ContinuingPollsChangeNothing) {
    const std::vector<std::uint64_t> limits = {0, 1, 2, 3, 4, 7, 100, 402, 403, 404, 405};
    const std::vector<std::vector<std::uint64_t>> schedules = {{1}, {1, 1, 2}, {2, 3}, {7, 1, 1000}, {403}, {404}, {1u << 20}};
    for (const Code& code : {counted_loop(200), model_loop(60)}) {
        const Program program = code.program();
        for (std::uint64_t limit : limits) {
            Machine plain;
            plain.set_step_limit(limit);
            const std::string expected = text(run(plain, program));
            for (const auto& intervals : schedules) {
                SCOPED_TRACE("limit " + std::to_string(limit) + ", first interval " + std::to_string(intervals.front()));
                Machine polled;
                polled.set_step_limit(limit);
                Schedule schedule{intervals};
                const Poll poll = schedule.poll();
                EXPECT_EQ(text(run(polled, program, poll)), expected);
                expect_same_state(polled, plain);
                // A hook is only called with steps still to go, and never more often than steps run.
                EXPECT_LE(static_cast<std::uint64_t>(schedule.calls), polled.steps);
            }
        }
    }
}

TEST(VmPoll, StopIsAFailedRunAtThatInstruction) {
    struct Case {
        std::vector<std::uint64_t> intervals;
        int stop_after;
        std::uint64_t steps;  // first + the intervals of the calls that continued
    };
    const std::vector<Case> cases = {
        {{1}, 0, 1},        {{2}, 0, 2},        {{3}, 0, 3},   {{4}, 0, 4},
        {{5, 1}, 1, 6},     {{1, 100}, 3, 301}, {{10, 7}, 2, 24}, {{300}, 0, 300},
        {{1, 2, 3}, 2, 6},  {{399}, 0, 399},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("steps " + std::to_string(c.steps));
        const Program program = counted_loop(200).program();
        Machine polled;
        polled.set_step_limit(0);
        Schedule schedule{c.intervals, c.stop_after};
        const Poll poll = schedule.poll();
        EXPECT_EQ(text(run(polled, program, poll)), "Interrupted { pos: " + std::to_string(trace_pos(c.steps)) + " }");
        EXPECT_EQ(polled.stop_pos, trace_pos(c.steps));  // the instruction not run, as the message says
        EXPECT_EQ(polled.steps, c.steps);
        EXPECT_EQ(schedule.calls, c.stop_after + 1);
        // The same point reached through the step limit.
        Machine limited;
        limited.set_step_limit(c.steps);
        EXPECT_EQ(text(run(limited, program)), "StepLimitExceeded { limit: " + std::to_string(c.steps) + " }");
        expect_same_state(polled, limited);
        EXPECT_EQ(polled.stop_pos, limited.stop_pos);
        // The machine goes on as after any failure.
        EXPECT_EQ(text(run(polled, Code().push(5).op(O::HALT).program())), "");
        EXPECT_EQ(polled.steps, 2u);
        EXPECT_EQ(polled.stack_view().back(), 5);
    }
}

TEST(VmPoll, StopKeepsTheModelBuiltSoFar) {
    const Program program = model_loop(1000).program();
    for (std::uint64_t steps : {1u, 5u, 6u, 13u, 100u, 1001u, 4321u}) {
        SCOPED_TRACE("steps " + std::to_string(steps));
        Machine polled;
        Schedule schedule{{steps}, 0};
        const Poll poll = schedule.poll();
        const Status s = run(polled, program, poll);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, VmError::Kind::Interrupted);
        Machine limited;
        limited.set_step_limit(steps);
        EXPECT_EQ(text(run(limited, program)), "StepLimitExceeded { limit: " + std::to_string(steps) + " }");
        expect_same_state(polled, limited);
    }
}

TEST(VmPoll, ShortRunsNeverPoll) {
    Machine m;
    Schedule schedule{{1000}, 0};
    const Poll poll = schedule.poll();
    EXPECT_EQ(text(run(m, counted_loop(10).program(), poll)), "");
    EXPECT_EQ(m.steps, 24u);
    EXPECT_EQ(schedule.calls, 0);
}

}  // namespace
}  // namespace rida::vm
