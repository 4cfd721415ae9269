// ririr.vm: the machine and the model and sample classes.
#include "ririr/errors.hpp"
#include "ririr/run_warnings.hpp"
#include "ririr/submodules.hpp"
#include "ririr/vm_machine.hpp"
#include "ririr/vm_model.hpp"

namespace ririr {
namespace {

// A listed member holding the process-wide class.
bool add_exception(PyObject* module, const char* name, ErrorClass c) {
    PyObject* type = error_class(c);
    if (type == nullptr) return add_attribute(module, name, nullptr);
    Py_INCREF(type);
    return add_member(module, name, type);
}

}  // namespace

bool populate_vm(PyObject* module) {
    // Order of the members: Vm, VmError, DecodeError, KrmxModel, KrmxSample.
    return add_vm_class(module) && add_exception(module, "VmError", ErrorClass::VmError) &&
           add_exception(module, "DecodeError", ErrorClass::VmDecodeError) && add_model_classes(module) &&
           add_run_warning(module);
}

}  // namespace ririr
