// Placeholders for the model and constraint instructions until their handlers exist; delete
// this file when ops_model.cpp and ops_constraint.cpp are in.
#include "rida/support/fault.hpp"
#include "rida/vm/ops.hpp"

namespace rida::vm {

#define RIDA_VM_STUB_OP(NAME, name)                                        \
    Status op_##name(Machine&, std::size_t, const Instruction&) {          \
        fault("instruction " #NAME " is not implemented yet");             \
    }
RIDA_VM_MODEL_OPS(RIDA_VM_STUB_OP)
RIDA_VM_CONSTRAINT_OPS(RIDA_VM_STUB_OP)
#undef RIDA_VM_STUB_OP

}  // namespace rida::vm
