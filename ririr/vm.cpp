// ririr.vm: the machine and the model and sample classes.
#include <span>
#include <string_view>

#include "rida/model/constraint_records.hpp"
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

// An unlisted attribute holding `names` as a tuple of str: the core's vocabularies, against
// which the stubs' Literals are tested.
bool add_names(PyObject* module, const char* name, std::span<const std::string_view> names) {
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* text = new_str(names[i]);
        if (text == nullptr) return false;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), text);
    }
    return add_attribute(module, name, tuple.get());
}

}  // namespace

bool populate_vm(PyObject* module) {
    // Order of the members: Vm, VmError, DecodeError, KrmxModel, KrmxSample.
    return add_vm_class(module) && add_exception(module, "VmError", ErrorClass::VmError) &&
           add_exception(module, "DecodeError", ErrorClass::VmDecodeError) && add_model_classes(module) &&
           add_run_warning(module) && add_names(module, "_constraint_kinds", rida::kConstraintKindNames) &&
           add_names(module, "_constraint_senses", rida::kConstraintSenseNames);
}

}  // namespace ririr
