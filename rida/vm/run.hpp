// The execution loop: runs one decoded program on one machine.
#pragma once

#include "rida/bytecode/program.hpp"
#include "rida/vm/machine.hpp"

namespace rida::vm {

// Runs `program` from offset 0 on `m`, continuing from whatever state `m` holds. Success means
// HALT or the end of the code; otherwise the first VmError. Everything the run changed stays.
// The step count restarts at 0; so does the run's work budget.
Status run(Machine& m, const Program& program);

}  // namespace rida::vm
