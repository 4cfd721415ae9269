// ririr.vm.Vm.
//
// Values cross by deep copy both ways. set_calldata converts the whole list into a local vector
// while it holds the exclusive flag, so Python code run by the conversion (__index__, a
// sequence's iteration) that calls back into the same Vm gets RuntimeError, and the calldata
// are swapped in only when every entry converted. Readers copy what they need under the shared
// flag and build Python objects after releasing it.
#include "ririr/vm_machine.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rida/bytecode/container.hpp"
#include "rida/vm/run.hpp"
#include "ririr/vm_model.hpp"

namespace ririr {
namespace {

using rida::vm::Machine;
using rida::vm::RegVal;

const char kVmName[] = "Vm";

struct PyVm {
    PyObject_HEAD
    AccessFlag access;
    Machine* machine;
};

PyVm* vm_of(PyObject* self) { return reinterpret_cast<PyVm*>(self); }

// ---- calldata conversion --------------------------------------------------------------------

// The __name__ of obj's type, or "<unknown>".
std::string type_name_of(PyObject* obj) {
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n)) return std::string(s, static_cast<std::size_t>(n));
    }
    PyErr_Clear();
    return "<unknown>";
}

PyObject* unsupported(PyObject* obj) {
    const std::string msg = "unsupported calldata element type: " + type_name_of(obj) +
                            "; expected int, list[int], KrmxModel, KrmxSample, or None";
    return raise(PyExc_TypeError, msg);
}

enum class Conv { Ok, NotThis, Error };

// obj through the integer index protocol. A type or range failure means "not an integer" and is
// cleared; any other exception (raised by the object's own code) stays set.
Conv as_i64(PyObject* obj, std::int64_t& out) {
    if (!PyIndex_Check(obj)) return Conv::NotThis;
    if (to_i64(obj, out)) return Conv::Ok;
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return Conv::NotThis;
    }
    return Conv::Error;
}

Conv as_int_vector(PyObject* obj, rida::vm::VecInt& out) {
    Ref iter(PyObject_GetIter(obj));
    if (!iter) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Conv::Error;
        PyErr_Clear();
        return Conv::NotThis;
    }
    while (true) {
        Ref item(PyIter_Next(iter.get()));
        if (!item) return PyErr_Occurred() ? Conv::Error : Conv::Ok;
        std::int64_t v = 0;
        const Conv c = as_i64(item.get(), v);
        if (c != Conv::Ok) return c;
        out.push_back(v);
    }
}

// One calldata entry, in the documented order of attempts. False with an exception set.
bool to_regval(PyObject* obj, RegVal& out) {
    if (is_py_model(obj)) {
        SharedAccess guard(*py_model_access(obj), "KrmxModel");
        if (!guard.ok()) return false;
        out.emplace<rida::vm::kModel>(*py_model_value(obj));
        return true;
    }
    if (is_py_sample(obj)) {
        SharedAccess guard(*py_sample_access(obj), "KrmxSample");
        if (!guard.ok()) return false;
        out.emplace<rida::vm::kSample>(*py_sample_value(obj));
        return true;
    }
    std::int64_t v = 0;
    switch (as_i64(obj, v)) {
        case Conv::Ok: out.emplace<rida::vm::kInt>(v); return true;
        case Conv::Error: return false;
        case Conv::NotThis: break;
    }
    if (!PyUnicode_Check(obj) && PySequence_Check(obj)) {
        rida::vm::VecInt items;
        switch (as_int_vector(obj, items)) {
            case Conv::Ok: out.emplace<rida::vm::kVecInt>(std::move(items)); return true;
            case Conv::Error: return false;
            case Conv::NotThis: break;
        }
    }
    if (obj == Py_None) {
        out.emplace<rida::vm::kUnset>();
        return true;
    }
    unsupported(obj);
    return false;
}

// ---- output conversion ----------------------------------------------------------------------

PyObject* int_list(const std::vector<std::int64_t>& v) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = PyLong_FromLongLong(v[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* to_python(RegVal&& v) {
    switch (v.index()) {
        case rida::vm::kUnset: Py_RETURN_NONE;
        case rida::vm::kInt: return PyLong_FromLongLong(std::get<rida::vm::kInt>(v));
        case rida::vm::kVecInt: return int_list(std::get<rida::vm::kVecInt>(v));
        case rida::vm::kVecKrmx: {
            auto& models = std::get<rida::vm::kVecKrmx>(v);
            Ref list(PyList_New(static_cast<Py_ssize_t>(models.size())));
            if (!list) return nullptr;
            for (std::size_t i = 0; i < models.size(); ++i) {
                PyObject* item = new_py_model(std::move(models[i]));
                if (item == nullptr) return nullptr;
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            }
            return list.release();
        }
        case rida::vm::kModel: return new_py_model(std::move(std::get<rida::vm::kModel>(v)));
        case rida::vm::kSample: return new_py_sample(std::move(std::get<rida::vm::kSample>(v)));
    }
    rida::fault("register value of unknown kind");
}

// ---- methods --------------------------------------------------------------------------------

const char kVmDoc[] = "Vm()\n--\n\nPython wrapper around [`rida::Vm`].";

const char kRunDoc[] =
    "run($self, bytecode)\n--\n\n"
    "Execute `bytecode` (raw wire-format bytes) on this VM.\n\n# Errors\n\n"
    "Raises `RuntimeError` with a formatted VM error on any execution\n"
    "failure (stack under/overflow, arithmetic overflow, type\n"
    "mismatch, unset register, etc.).";
const char kResetDoc[] = "reset($self)\n--\n\nReset internal VM state so the instance can be reused.";
const char kStepsDoc[] = "steps($self)\n--\n\nTotal steps executed since construction (or the last `reset`).";
const char kStackDoc[] = "stack($self)\n--\n\nReturn the residual stack as `list[int]` (bottom to top).";
const char kOutputsDoc[] =
    "outputs($self)\n--\n\n"
    "Return the current output slots as a `list` of typed Python\n"
    "objects (`int`, `list[int]`, `KrmxModel`, `KrmxSample`, or\n"
    "`None` for unset slots).";
const char kSetCalldataDoc[] =
    "set_calldata($self, data)\n--\n\n"
    "Set the calldata slots. Each entry may be one of:\n\n"
    "- Python `int` \xe2\x86\x92 [`RegVal::Int`]\n"
    "- Python `list[int]` (or any sequence of ints) \xe2\x86\x92 [`RegVal::VecInt`]\n"
    "- [`KrmxModel`](PyKrmxModel) \xe2\x86\x92 [`RegVal::Model`]\n"
    "- [`KrmxSample`](PyKrmxSample) \xe2\x86\x92 [`RegVal::Sample`]\n\n"
    "# Errors\n\n"
    "Raises `TypeError` for any other element type.";
const char kSetStepLimitDoc[] =
    "set_step_limit($self, limit)\n--\n\nSet the instruction-step limit (safety cap against runaway loops).";
const char kSetOutputSlotsDoc[] = "set_output_slots($self, n)\n--\n\nSet the number of output slots reserved.";

PyObject* vm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {nullptr};
        if (!parse_args(args, kwargs, ":Vm", names)) return nullptr;
        auto machine = std::make_unique<Machine>();
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        new (&vm_of(self)->access) AccessFlag();
        vm_of(self)->machine = machine.release();
        return self;
    });
}

void vm_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete vm_of(self)->machine;
    vm_of(self)->access.~AccessFlag();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* vm_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"bytecode", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, "O!:run", names, &PyBytes_Type, &arg)) return nullptr;
        std::span<const std::uint8_t> bytes;
        if (!to_bytes(arg, "bytecode", bytes)) return nullptr;
        std::string error;
        {
            ExclusiveAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            auto program = rida::read_container(bytes);
            if (!program) {
                error = "decode error: " + program.error().debug();
            } else if (rida::vm::Status s = rida::vm::run(*vm_of(self)->machine, *program); !s) {
                error = s.error().debug();
            }
        }
        if (!error.empty()) return raise(PyExc_RuntimeError, error);
        Py_RETURN_NONE;
    });
}

PyObject* vm_reset(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        ExclusiveAccess guard(vm_of(self)->access, kVmName);
        if (!guard.ok()) return nullptr;
        vm_of(self)->machine->reset();
        Py_RETURN_NONE;
    });
}

PyObject* vm_steps(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::uint64_t steps = 0;
        {
            SharedAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            steps = vm_of(self)->machine->steps;
        }
        return PyLong_FromUnsignedLongLong(steps);
    });
}

PyObject* vm_stack(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::vector<std::int64_t> values;
        {
            SharedAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            auto view = vm_of(self)->machine->stack_view();
            values.assign(view.begin(), view.end());
        }
        return int_list(values);
    });
}

PyObject* vm_outputs(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::vector<RegVal> slots;
        {
            SharedAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            slots = vm_of(self)->machine->outputs;
        }
        Ref list(PyList_New(static_cast<Py_ssize_t>(slots.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            PyObject* item = to_python(std::move(slots[i]));
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

PyObject* vm_set_calldata(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"data", nullptr};
        PyObject* data = nullptr;
        if (!parse_args(args, kwargs, "O!:set_calldata", names, &PyList_Type, &data)) return nullptr;
        ExclusiveAccess guard(vm_of(self)->access, kVmName);
        if (!guard.ok()) return nullptr;
        std::vector<RegVal> slots;
        // The list may change while its entries run Python code: index it afresh every time.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i) {
            PyObject* borrowed = PyList_GET_ITEM(data, i);
            Py_INCREF(borrowed);
            Ref item(borrowed);
            RegVal v;
            if (!to_regval(item.get(), v)) return nullptr;
            slots.push_back(std::move(v));
        }
        vm_of(self)->machine->set_calldata(std::move(slots));
        Py_RETURN_NONE;
    });
}

PyObject* vm_set_step_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"limit", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, "O:set_step_limit", names, &arg)) return nullptr;
        std::uint64_t limit = 0;
        if (!to_u64(arg, limit)) return nullptr;
        ExclusiveAccess guard(vm_of(self)->access, kVmName);
        if (!guard.ok()) return nullptr;
        vm_of(self)->machine->set_step_limit(limit);
        Py_RETURN_NONE;
    });
}

PyObject* vm_set_output_slots(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"n", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, "O:set_output_slots", names, &arg)) return nullptr;
        std::uint64_t n = 0;
        if (!to_u64(arg, n)) return nullptr;
        std::string error;
        {
            ExclusiveAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            if (rida::vm::Status s = vm_of(self)->machine->set_output_slots(n); !s)
                error = "cannot reserve " + std::to_string(n) + " output slots: " + s.error().debug();
        }
        if (!error.empty()) return raise(PyExc_MemoryError, error);
        Py_RETURN_NONE;
    });
}

PyMethodDef kVmMethods[] = {
    {"run", as_cfunction(vm_run), METH_VARARGS | METH_KEYWORDS, kRunDoc},
    {"reset", vm_reset, METH_NOARGS, kResetDoc},
    {"steps", vm_steps, METH_NOARGS, kStepsDoc},
    {"stack", vm_stack, METH_NOARGS, kStackDoc},
    {"outputs", vm_outputs, METH_NOARGS, kOutputsDoc},
    {"set_calldata", as_cfunction(vm_set_calldata), METH_VARARGS | METH_KEYWORDS, kSetCalldataDoc},
    {"set_step_limit", as_cfunction(vm_set_step_limit), METH_VARARGS | METH_KEYWORDS, kSetStepLimitDoc},
    {"set_output_slots", as_cfunction(vm_set_output_slots), METH_VARARGS | METH_KEYWORDS, kSetOutputSlotsDoc},
    {nullptr, nullptr, 0, nullptr},
};

#ifdef Py_TPFLAGS_IMMUTABLETYPE
constexpr unsigned long kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kTypeFlags = Py_TPFLAGS_DEFAULT;
#endif

PyType_Slot kVmSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(vm_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(vm_dealloc)},
    {Py_tp_doc, const_cast<char*>(kVmDoc)},
    {Py_tp_methods, kVmMethods},
    {0, nullptr},
};

PyType_Spec kVmSpec = {"ririr.vm.Vm", static_cast<int>(sizeof(PyVm)), 0, static_cast<unsigned int>(kTypeFlags), kVmSlots};

// A class made from a PyType_Spec keeps only the docstring after the signature line, which loses
// __text_signature__; put the full text back into tp_doc (freed by the class with
// PyObject_Free). __doc__ keeps the stripped text stored at creation.
PyObject* create_vm_type(PyObject* module) {
    Ref type(PyType_FromModuleAndSpec(module, &kVmSpec, nullptr));
    if (!type) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    const std::size_t len = std::strlen(kVmDoc) + 1;
    char* doc = static_cast<char*>(PyObject_Malloc(len));
    if (doc == nullptr) return PyErr_NoMemory();
    std::memcpy(doc, kVmDoc, len);
    PyObject_Free(const_cast<char*>(tp->tp_doc));
    tp->tp_doc = doc;
    return type.release();
}

}  // namespace

bool add_vm_class(PyObject* module) { return add_member(module, kVmName, create_vm_type(module)); }

}  // namespace ririr
