// The verifier: an ordered list of stateless passes over a decoded program; the first
// violation wins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rida/bytecode/program.hpp"
#include "rida/support/expected.hpp"
#include "rida/verifier/verify_error.hpp"

namespace rida {

// A pass is a plain function: it cannot hold state between programs.
struct VerifierPass {
    std::string_view name;
    VerifyResult (*check)(const Program& program);
};

struct Verifier {
    std::vector<VerifierPass> passes;
};

// Decodability, loop nesting and jump targets, judged along the decode chain from offset 0:
// the first fault found, if any. Jumps are judged against the code's own targets.
std::optional<VerifyError> structural_verdict(std::span<const std::uint8_t> code);
// structural_verdict of the program's code.
VerifyResult check_structure(const Program& program);
// Control-flow graph, register type-states, stack depths.
VerifyResult check_semantics(const Program& program);

// The structural pass, then the semantic pass.
Verifier default_verifier();

// Runs the passes in order; passes after the first failing one do not run.
VerifyResult run(const Verifier& verifier, const Program& program);

// run(default_verifier(), program).
VerifyResult verify(const Program& program);

}  // namespace rida
