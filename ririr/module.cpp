// Entry point of the extension: multi-phase initialisation of `ririr` and its three submodules.
#include "ririr/errors.hpp"
#include "ririr/submodules.hpp"

#ifndef RIRIR_VERSION
#error "RIRIR_VERSION (the version in pyproject.toml) is set by the build"
#endif

namespace {

using ririr::Ref;

const char kModuleDoc[] =
    "RIDA: a bytecode machine whose programs build quadratic optimisation models, with its tool chain.\n"
    "\n"
    "This extension module is the entry point and is registered under the name `ririr`. Its\n"
    "submodules `ririr.asm`, `ririr.vm` and `ririr.verifier` are registered both as attributes of\n"
    "this module and in `sys.modules`, so that `from ririr.asm import parse_krasm` resolves: adding\n"
    "a submodule as an attribute alone would only set the attribute and would not populate\n"
    "`sys.modules`, unlike a package built from an `__init__` file.";

// Creates "ririr.<name>", fills it, attaches it to the parent and enters it in sys.modules.
bool add_submodule(PyObject* parent, PyObject* sys_modules, const char* dotted, bool (*populate)(PyObject*)) {
    // PyModule_New gives a new reference, and `owned` drops it on every way out, so a failed
    // populate releases the half-filled module. On success the parent and sys.modules hold
    // references of their own.
    PyObject* sub = PyModule_New(dotted);
    if (sub == nullptr) return false;
    Ref owned(sub);
    if (!populate(sub)) return false;
    const char* last = dotted;
    // Keeps the position after the last dot: "ririr.asm" gives "asm", the attribute name, while
    // the full name becomes the sys.modules key.
    for (const char* p = dotted; *p; ++p)
        if (*p == '.') last = p + 1;
    // add_member consumes a reference even when it fails, so it gets one of its own and `sub`
    // stays valid for the sys.modules entry below.
    Py_INCREF(sub);
    if (!ririr::add_member(parent, last, sub)) return false;
    return PyDict_SetItemString(sys_modules, dotted, sub) == 0;
}

int ririr_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "ririr: module execution step expects a module object");
        return -1;
    }
    // The classes and exceptions are shared by every import in the process (see shared_once),
    // which is only sound within one interpreter.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "ririr: only the main interpreter can import this module (no sub-interpreters)");
        return -1;
    }
    // The lambda returns an object because guarded does, so None stands for success and is dropped
    // below. guarded keeps C++ exceptions from crossing into the interpreter's C code.
    PyObject* result = ririr::guarded([&]() -> PyObject* {
        Ref sys_modules;
        {
            Ref sys(PyImport_ImportModule("sys"));
            if (!sys) return nullptr;
            sys_modules = Ref(PyObject_GetAttrString(sys.get(), "modules"));
            if (!sys_modules) return nullptr;
        }
        if (!ririr::init_error_classes()) return nullptr;
        // Outside __all__, which lists the submodules only.
        {
            Ref version(PyUnicode_FromString(RIRIR_VERSION));
            if (!ririr::add_attribute(module, "__version__", version.get())) return nullptr;
        }
        if (!ririr::add_attribute(module, "InternalFault", ririr::fault_type())) return nullptr;
        // These three calls also fill __all__ through add_member, so their order is the order of
        // that list: asm, vm, verifier.
        if (!add_submodule(module, sys_modules.get(), "ririr.asm", ririr::populate_asm)) return nullptr;
        if (!add_submodule(module, sys_modules.get(), "ririr.vm", ririr::populate_vm)) return nullptr;
        if (!add_submodule(module, sys_modules.get(), "ririr.verifier", ririr::populate_verifier)) return nullptr;
        Py_RETURN_NONE;
    });
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

// Headers that lack one of these slot macros leave its entry out; the interpreter check in
// ririr_exec still refuses sub-interpreters then. The zero entry ends the array.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(ririr_exec)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "ririr",
    kModuleDoc,
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition rather than a module: the interpreter creates the module from it and then
// runs ririr_exec through the Py_mod_exec slot.
PyMODINIT_FUNC PyInit_ririr(void) { return PyModuleDef_Init(&kModuleDef); }
