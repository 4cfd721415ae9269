// Register type-states: reads of registers that were never written, or that hold the wrong
// kind of value. Phase A tracks value kinds, phase B only whether a register is certainly
// written; each runs its fixpoint and its checking walk before the next starts.
#pragma once

#include "rida/bytecode/program.hpp"
#include "rida/verifier/cfg.hpp"
#include "rida/verifier/verify_error.hpp"

namespace rida {

struct RegisterReport {
    VerifyResult result;
    // False when the kind iteration (phase A) did not settle within its work budget. Its merge
    // depends on predecessor order and can oscillate forever on some graphs; phase A then
    // reports nothing, and phase B (which always settles) still runs.
    bool kinds_settled = true;
};

RegisterReport analyse_registers(const Program& program, const Cfg& cfg);

// The first ReadUnsetRegister or RegisterTypeMismatch, if any.
VerifyResult check_registers(const Program& program, const Cfg& cfg);

}  // namespace rida
