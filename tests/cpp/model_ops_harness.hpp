// Runs one model or constraint instruction through the machine after a few pushes, for the
// tests of those instructions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rida/vm/run.hpp"
#include "vm_code.hpp"

namespace modeltest {

using namespace rida;
using namespace rida::vm;
using O = Opcode;

using Linear = std::vector<std::pair<std::uint64_t, std::int64_t>>;
using Quad = std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>>;

// Every push is a PUSH8 (9 bytes), so the instruction after n pushes sits at offset 9n.
constexpr std::size_t at(std::size_t pushes) { return 9 * pushes; }

// Pushes `stack` (lowest first), then runs `op` with register operands a, b, c. Returns "" or
// the error's debug form; checks that the machine's memory figure stayed exact.
inline std::string exec(Machine& m, std::initializer_list<std::int64_t> stack, O op, std::uint8_t a = 0,
                        std::uint8_t b = 0, std::uint8_t c = 0) {
    vmtest::Code code;
    code.pushes(stack).r(op, a, b, c);
    Status s = run(m, code.program());
    EXPECT_EQ(m.memory_used, m.recount_memory());
    return s ? std::string() : s.error().debug();
}

inline std::vector<std::int64_t> stack_of(const Machine& m) {
    auto v = m.stack_view();
    return {v.begin(), v.end()};
}

inline KrmxModel& model_at(Machine& m, std::uint8_t r) {
    auto* p = std::get_if<kModel>(&m.reg(r));
    if (p == nullptr) ADD_FAILURE() << "register " << int(r) << " holds no model";
    static KrmxModel none;
    return p != nullptr ? *p : none;
}

inline KrmxSample& sample_at(Machine& m, std::uint8_t r) {
    auto* p = std::get_if<kSample>(&m.reg(r));
    if (p == nullptr) ADD_FAILURE() << "register " << int(r) << " holds no sample";
    static KrmxSample none;
    return p != nullptr ? *p : none;
}

inline KrmxModel binary_model(std::uint64_t size, std::uint64_t rows = 0, std::uint64_t cols = 0) {
    return KrmxModel(Domain::binary(), size, rows, cols);
}

inline KrmxSample binary_sample(std::vector<std::int64_t> values, std::uint64_t rows = 0, std::uint64_t cols = 0) {
    return KrmxSample{Domain::binary(), std::move(values), rows, cols};
}

}  // namespace modeltest
