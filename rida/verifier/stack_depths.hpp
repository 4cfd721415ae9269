// Stack depths at block boundaries: underflow, overflow risk, unbalanced loops and joins
// reached with different depths. Coarse by design: only net effects per block are known, so
// the machine keeps its own run-time checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rida/verifier/cfg.hpp"
#include "rida/verifier/verify_error.hpp"

namespace rida {

// The machine's stack capacity; deeper is reported.
inline constexpr std::size_t kVerifierStackLimit = 8192;

struct StackReport {
    VerifyResult result;
    // False when the depth iteration ran out of budget (a loop that keeps lowering the depth
    // by a little each round); blocks still changing were then taken as underflowing.
    bool depths_settled = true;
    // False when loop balance checks ran out of budget; the loops left were not judged.
    bool loops_judged = true;
};

StackReport analyse_stack_depths(const Cfg& cfg);

// The settled depths at every block boundary, by node id: for explaining a finding after the
// fact (which instruction of a block goes wrong), never on the way to a verdict.
struct BoundaryDepth {
    enum Kind : std::uint8_t { Unreached, Known, Invalid };
    Kind kind = Unreached;
    std::size_t depth = 0;  // Known
};
struct BlockDepths {
    std::vector<BoundaryDepth> entry, exit;
};
BlockDepths block_depths(const Cfg& cfg);

// Loop balance, then joins, then underflow and overflow; the first fault found.
VerifyResult check_stack_depths(const Cfg& cfg);

}  // namespace rida
