// ririr.vm: the machine and the model and sample classes.
#include "ririr/submodules.hpp"
#include "ririr/vm_machine.hpp"
#include "ririr/vm_model.hpp"

namespace ririr {

bool populate_vm(PyObject* module) {
    // Order of the members: Vm, KrmxModel, KrmxSample.
    return add_vm_class(module) && add_model_classes(module);
}

}  // namespace ririr
