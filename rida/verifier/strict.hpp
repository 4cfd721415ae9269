// The strict verifier: the default verifier's checks, then an exact analysis that a program
// which passes cannot, run from a fresh machine (empty stack, no loops), fail with StackUnderflow
// or StackOverflow, and cannot fail with RegisterType or UnsetRegister on a register whose
// kind its own writes decide. What it adds, on every path from the entry:
//   - every jump stays inside the loop it is in, so that the loop stack is the static nesting;
//   - the stack depth at every instruction is one number, the same on all paths (joins and
//     loop back edges included), no instruction takes more values than the stack holds, and no
//     depth passes the capacity;
//   - every register read sees only kinds the instruction accepts, among the kinds the
//     program's writes can leave there (INPUT, and LVAL in an ITER loop, leave kinds it cannot
//     know; those reads are not judged).
// Linear in the program's size on every shape, with memory for the blocks a run can reach only.
// Where the kinds keep changing around jumps for longer than a fixed number of rounds over the
// program, it gives up with its own finding (KindsUnsettled) rather than running long. The
// default verifier's verdicts come first and unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rida/bytecode/program.hpp"
#include "rida/support/expected.hpp"
#include "rida/verifier/stop.hpp"
#include "rida/verifier/verify_error.hpp"

namespace rida {

struct StrictFinding {
    VerifyError error;
    bool from_default = false;  // the default verifier's finding (locate it with locate_finding)
    // For the strict analysis' own findings: the instruction, and the stack depth before it.
    std::size_t instruction_pc = 0;
    std::size_t depth_before = 0;
    // The caller's stop check asked to stop: no verdict (`error` means nothing then).
    bool stopped = false;
};

using StrictResult = Expected<void, StrictFinding>;

// A caller's chance to stop a long verification, the default verifier's checks included
// (rida/verifier/stop.hpp).
using StrictStop = VerifyStop;

StrictResult verify_strict(const Program& program, const StrictStop& stop = {});

}  // namespace rida
