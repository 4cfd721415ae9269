// The execution loop: runs one decoded program on one machine.
#pragma once

#include <cstdint>

#include "rida/bytecode/program.hpp"
#include "rida/vm/machine.hpp"

namespace rida::vm {

// A caller's chance to stop a long run. The loop calls `next` between two instructions, first
// after `first` steps, then each time after as many steps as `next` returned the last time.
// Returning 0 stops the run with Interrupted at the position of the instruction not yet run;
// the machine is then exactly as after any failed run at that point. The hook must not throw.
// Polls ride on the step counting the loop does anyway (they are an earlier stop of the same
// countdown), so a run with a hook costs no more per step than one without.
struct Poll {
    std::uint64_t (*next)(void* context) = nullptr;
    void* context = nullptr;
    std::uint64_t first = 1;  // steps before the first call (at least 1)
};

// Runs `program` from offset 0 on `m`, continuing from whatever state `m` holds. Success means
// HALT or the end of the code; otherwise the first VmError. Everything the run changed stays.
// The step count restarts at 0; so does the run's work budget.
Status run(Machine& m, const Program& program);
Status run(Machine& m, const Program& program, const Poll& poll);

}  // namespace rida::vm
