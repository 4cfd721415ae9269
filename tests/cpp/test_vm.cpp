// The machine: state, execution loop, control flow, scalar and vector instructions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rida/vm/run.hpp"
#include "vm_code.hpp"

using namespace rida;
using namespace rida::vm;
using vmtest::Code;
using O = Opcode;

namespace {

// Runs `code` on `m`; returns "" on success or the error's debug form. Checks the memory figure.
std::string run_on(Machine& m, const Code& code) {
    Status s = run(m, code.program());
    EXPECT_EQ(m.memory_used, m.recount_memory());
    return s ? std::string() : s.error().debug();
}

std::vector<std::int64_t> stack_of(const Machine& m) {
    auto v = m.stack_view();
    return {v.begin(), v.end()};
}

}  // namespace

TEST(VmLoop, SumOfSquaresMod7) {
    Machine m;
    Code c;
    c.push(0).r(O::STOW, 0).push(0).push(100).op(O::RANGE);
    c.r(O::LIDX, 1).r(O::LOAD, 1).op(O::SQR).pushn(1, 7).op(O::MOD).r(O::LOAD, 0).op(O::ADD).r(O::STOW, 0).op(O::NEXT);
    c.r(O::LOAD, 0);
    EXPECT_EQ(run_on(m, c), "");
    std::int64_t acc = 0;
    for (int i = 0; i < 100; ++i) acc += (i * i) % 7;
    EXPECT_EQ(stack_of(m), std::vector<std::int64_t>{acc});
    EXPECT_EQ(m.steps, 5u + 9u * 100u + 1u + 1u);
}
