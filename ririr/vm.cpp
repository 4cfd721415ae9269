// ririr.vm: the machine and the model and sample classes.
#include "ririr/submodules.hpp"

namespace ririr {

bool populate_vm(PyObject* module) {
    // Order of the members: Vm, KrmxModel, KrmxSample.
    (void)module;
    return true;
}

}  // namespace ririr
