/*
 * Turns the core libraries' error values into Python exceptions whose attributes carry the error's
 * variant name and fields. The name lists are expanded from the error catalogues and feed a table
 * with one row per exception class; create_class turns a row into a class whose attributes default
 * to None. The raise functions go through raise_with, which builds the instance from its message,
 * lets a callback overwrite those defaults and append notes, and then sets it as the current
 * error. init_error_classes has to run first, because until a class exists raise_with can only
 * raise the plain base class. Helpers report failure by false or nullptr with a Python error set,
 * and callers pass that on at once.
 */
#include "ririr/errors.hpp"

#include <mutex>
#include <type_traits>

#include "krasm/hints.hpp"
#include "rida/report/hints.hpp"
#include "rida/report/messages.hpp"

namespace ririr {
namespace {

// The expansion ends in a comma, so a catalogue can be followed directly by "pc", another
// catalogue or the closing nullptr.
#define RIRIR_FIELD_NAME(field, type) #field,

// The variant's fields and the offset of the instruction that raised it.
const char* const kVmFields[] = {RIDA_VM_ERROR_FIELDS(RIRIR_FIELD_NAME) "pc", nullptr};
// The container's fields, the instruction decoder's, and the offset of an undecodable
// instruction.
const char* const kDecodeFields[] = {
    RIDA_CONTAINER_ERROR_FIELDS(RIRIR_FIELD_NAME) RIDA_DECODE_ERROR_FIELDS(RIRIR_FIELD_NAME) "pc", nullptr};
// The finding's fields, the instruction it is about, and for source its line and column.
const char* const kVerifyFields[] = {RIDA_VERIFY_ERROR_FIELDS(RIRIR_FIELD_NAME) "instruction_pc", "line", "column", nullptr};
const char* const kAsmFields[] = {KRASM_ASM_ERROR_FIELDS(RIRIR_FIELD_NAME) "line", "column", nullptr};

#undef RIRIR_FIELD_NAME

// The variant names each class's `kind` may hold, in catalogue order: the class's `_kinds`, which
// the stubs' Literals are tested against.
#define RIRIR_KIND_NAME(Name, ...) #Name,
const char* const kVmKinds[] = {RIDA_VM_ERRORS(RIRIR_KIND_NAME) nullptr};
const char* const kContainerKinds[] = {RIDA_CONTAINER_ERRORS(RIRIR_KIND_NAME) nullptr};
// The container's variants, then the instruction decoder's.
const char* const kDecodeKinds[] = {RIDA_CONTAINER_ERRORS(RIRIR_KIND_NAME) RIDA_DECODE_ERRORS(RIRIR_KIND_NAME) nullptr};
const char* const kVerifyKinds[] = {RIDA_VERIFY_ERRORS(RIRIR_KIND_NAME) nullptr};
const char* const kAsmKinds[] = {KRASM_ASM_ERRORS(RIRIR_KIND_NAME) nullptr};
#undef RIRIR_KIND_NAME

// One row of the class table. Both lists end in nullptr, which is how create_class and names_tuple
// find their length.
struct ErrorClassDef {
    const char* name;
    const char* doc;
    // Read through the address when the class is created, because PyExc_* are variables of the
    // interpreter library and not compile-time constants.
    PyObject* const* base;  // the address of PyExc_RuntimeError or PyExc_ValueError
    const char* const* fields;
    const char* const* kinds;
};

// Indexed by the numeric value of ErrorClass, so rows must stay in the enum's order: VmDecodeError
// is 1 and has to be the second row. The two DecodeError rows share their fields but not their
// kinds: the ririr.vm one lists container variants only, so the decoder's fields read None there.
const ErrorClassDef kErrorClasses[] = {
    {"ririr.vm.VmError",
     "A machine error of Vm.run. `kind` is the variant name (\"StackUnderflow\", ...), and each of\n"
     "the variant's fields is an attribute (`pos`, `reg`, `index`, `len`, `limit`, ...); fields the\n"
     "variant does not have are None. `pc` is the byte offset of the instruction that raised it,\n"
     "whatever the variant (of the one not run for StepLimitExceeded and Interrupted). The message\n"
     "is the variant's debug form.",
     &PyExc_RuntimeError, kVmFields, kVmKinds},
    {"ririr.vm.DecodeError",
     "Vm.run was given bytes that are not a valid KRBC file. `kind` is the container error's variant\n"
     "(\"TruncatedHeader\", \"BadMagic\", ...) and its fields are attributes (`found`, `expected`,\n"
     "`got`); the others are None.",
     &PyExc_RuntimeError, kDecodeFields, kContainerKinds},
    {"ririr.asm.DecodeError",
     "Bytes that are not a valid KRBC file (from ririr.asm and ririr.verifier). `kind` is the\n"
     "container error's variant (\"TruncatedHeader\", \"BadMagic\", ...) and its fields are\n"
     "attributes (`found`, `expected`, `got`); the others are None.",
     &PyExc_ValueError, kDecodeFields, kDecodeKinds},
    {"ririr.verifier.VerifyError",
     "A verifier finding. `kind` is the variant name (the message's prefix), `pc` the byte offset it\n"
     "is about, and the variant's other fields are attributes; the others are None.\n"
     "`instruction_pc` is the instruction the finding is about: `pc` itself, or for the stack-depth\n"
     "findings, which name a block, the instruction inside it where the depth goes wrong. From\n"
     "verify_source, `line` and `column` place that instruction in the source.",
     &PyExc_ValueError, kVerifyFields, kVerifyKinds},
    {"ririr.asm.AsmError",
     "An assembly failure. `kind` is the variant (\"UnknownMnemonic\", \"Parse\", ...), the\n"
     "variant's fields are attributes, and `line` and `column` (from 1; the column counts\n"
     "characters) say where in the source the error is, when it is about one place; the others\n"
     "are None.",
     &PyExc_ValueError, kAsmFields, kAsmKinds},
};
constexpr std::size_t kClassCount = std::size(kErrorClasses);

// Parallel to kErrorClasses. An entry is null until init_error_classes fills it, and the reference
// is then kept for the life of the process.
PyObject* g_classes[kClassCount] = {};

// The names of a null-ended list as a tuple of str.
PyObject* names_tuple(const char* const* names) {
    // Counted first because a tuple is created at its final size.
    Py_ssize_t n = 0;
    while (names[n] != nullptr) ++n;
    Ref out(PyTuple_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyUnicode_FromString(names[i]);
        if (name == nullptr) return nullptr;
        // PyTuple_SET_ITEM takes over the reference to name, so it must not be released here. If a
        // later name fails, dropping the tuple also drops the names already stored.
        PyTuple_SET_ITEM(out.get(), i, name);
    }
    return out.release();
}

// A class whose dict holds None for every field, so that each name reads on every instance;
// `kind` is set on every instance.
PyObject* create_class(const ErrorClassDef& def) {
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const char* const* f = def.fields; *f != nullptr; ++f)
        if (PyDict_SetItemString(dict.get(), *f, Py_None) < 0) return nullptr;
    Ref kinds(names_tuple(def.kinds));
    if (!kinds || PyDict_SetItemString(dict.get(), "_kinds", kinds.get()) < 0) return nullptr;
    // The part before the last dot becomes the class's __module__: "ririr.vm.VmError" gives the
    // module "ririr.vm" and the name "VmError".
    return PyErr_NewExceptionWithDoc(def.name, def.doc, *def.base, dict.get());
}

// Takes ownership of value, which may be null when creating it failed. Callers can therefore pass
// a constructor call directly, and its Python error comes back as false.
bool set_attr(PyObject* obj, std::string_view name, PyObject* value) {
    Ref owned(value);
    if (!owned) return false;
    // A string_view need not end in a zero byte, which PyObject_SetAttrString requires, hence the
    // copy.
    const std::string key(name);
    return PyObject_SetAttrString(obj, key.c_str(), owned.get()) == 0;
}

// Returns a new reference, or nullptr with an error set. Integers are widened to 64 bits by
// signedness, so a bool would become the int 0 or 1; other types must convert to string_view.
template <class V>
PyObject* field_value(const V& v) {
    if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
        return PyLong_FromLongLong(static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<V>) {
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    } else {
        return new_str(std::string_view(v));
    }
}

// kind and the variant's fields.
template <class E>
bool set_fields(PyObject* exc, const E& e) {
    if (!set_attr(exc, "kind", new_str(e.name()))) return false;
    bool ok = true;
    // The visit cannot be cut short from inside the callback, so ok turns the remaining calls into
    // no-ops. No Python call is then made on top of the first failure's error.
    e.for_each_field([&](std::string_view name, const auto& value) {
        if (ok) ok = set_attr(exc, name, field_value(value));
    });
    return ok;
}

// Appends one note to exc; false means a Python error is set. Notes keep the order of the calls.
bool note_on(PyObject* exc, const std::string& note) {
    Ref text(new_str(note));
    if (!text) return false;
#if PY_VERSION_HEX >= 0x030B0000
    Ref done(PyObject_CallMethod(exc, "add_note", "O", text.get()));
    return static_cast<bool>(done);
#else
    Ref notes(PyObject_GetAttrString(exc, "__notes__"));
    if (!notes) {
        // Only a missing attribute means that there are no notes yet; another error from the
        // lookup is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        notes = Ref(PyList_New(0));
        // The list is attached while still empty. The exception and notes then refer to the same
        // list, so the append below is visible on the exception.
        if (!notes || PyObject_SetAttrString(exc, "__notes__", notes.get()) < 0) return false;
    }
    if (!PyList_Check(notes.get())) return true;  // someone else's __notes__: leave it alone
    return PyList_Append(notes.get(), text.get()) == 0;
#endif
}

// Builds an instance of class c with `message`, lets `fill` set its attributes and notes, and
// raises it. Whatever fails on the way raises that failure instead (MemoryError, mostly).
template <class Fill>
PyObject* raise_with(ErrorClass c, const std::string& message, Fill&& fill) {
    const ErrorClassDef& def = kErrorClasses[static_cast<std::size_t>(c)];
    PyObject* type = g_classes[static_cast<std::size_t>(c)];
    if (type == nullptr) return raise(*def.base, message);  // only if creating the classes failed
    Ref text(new_str(message));
    if (!text) return nullptr;
    // Calling the class with the message as its one argument makes str() of the exception return
    // that message.
    Ref exc(PyObject_CallOneArg(type, text.get()));
    if (!exc || !fill(exc.get())) return nullptr;
    PyErr_SetObject(type, exc.get());
    return nullptr;
}

}  // namespace

bool init_error_classes() {
    // Created once per process and kept for its lifetime, like the module's other classes; a
    // later module execution finds them made.
    static std::once_flag once;
    // Lives outside the lambda because call_once runs it a single time, even when it returns
    // early. The failing call leaves create_class's error set; a later call finds ok still false
    // with no error pending, and raises SystemError instead.
    static bool ok = false;
    std::call_once(once, [] {
        for (std::size_t i = 0; i < kClassCount; ++i) {
            g_classes[i] = create_class(kErrorClasses[i]);
            if (g_classes[i] == nullptr) return;
        }
        ok = true;
    });
    if (!ok && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "ririr error classes unavailable");
    return ok;
}

PyObject* error_class(ErrorClass c) { return g_classes[static_cast<std::size_t>(c)]; }

// pc is set after the variant's fields, so the argument wins if a variant has a field of that
// name.
PyObject* raise_vm_error(const rida::vm::VmError& e, std::uint64_t pc, const std::vector<std::string>& notes) {
    return raise_with(ErrorClass::VmError, rida::messages::vm_error(e), [&](PyObject* exc) {
        if (!set_fields(exc, e) || !set_attr(exc, "pc", PyLong_FromUnsignedLongLong(pc))) return false;
        for (const std::string& note : notes)
            if (!note_on(exc, note)) return false;
        return true;
    });
}

// c chooses between the DecodeError classes, and so between RuntimeError and ValueError as the
// base. The caller supplies the message; the hint for Python callers follows as a note.
PyObject* raise_container_error(ErrorClass c, const rida::ContainerError& e, const std::string& message) {
    return raise_with(c, message, [&](PyObject* exc) {
        return set_fields(exc, e) && note_on(exc, rida::hints::container_note(e, rida::hints::Caller::Python));
    });
}

PyObject* raise_decode_error_at(std::size_t pc, const rida::DecodeError& e) {
    return raise_with(ErrorClass::DecodeError, rida::messages::decode_error_at(pc, e), [&](PyObject* exc) {
        return set_fields(exc, e) && set_attr(exc, "pc", PyLong_FromSize_t(pc));
    });
}

PyObject* raise_verify_error(const rida::VerifyError& e, const FindingPlace& place) {
    return raise_with(ErrorClass::VerifyError, rida::messages::verify_error(e), [&](PyObject* exc) {
        if (!set_fields(exc, e) || !set_attr(exc, "instruction_pc", PyLong_FromSize_t(place.instruction_pc)))
            return false;
        if (place.lead && !note_on(exc, *place.lead)) return false;
        if (place.at) {
            if (!set_attr(exc, "line", PyLong_FromSize_t(place.at->line)) ||
                !set_attr(exc, "column", PyLong_FromSize_t(place.at->column)) ||
                (!place.lead && !note_on(exc, "at line " + std::to_string(place.at->line) + ", column " +
                                                  std::to_string(place.at->column))))
                return false;
        }
        return !place.note || note_on(exc, *place.note);
    });
}

PyObject* raise_asm_error(const krasm::AsmError& e, std::string_view source) {
    return raise_with(ErrorClass::AsmError, e.display(), [&](PyObject* exc) {
        if (!set_fields(exc, e)) return false;
        // Without an offset, line and column keep the None of the class. With one, source must be
        // the text the offset was counted in.
        if (e.offset) {
            const krasm::SourcePosition at = krasm::position_of(source, *e.offset);
            if (!set_attr(exc, "line", PyLong_FromSize_t(at.line)) ||
                !set_attr(exc, "column", PyLong_FromSize_t(at.column)) ||
                !note_on(exc, "at line " + std::to_string(at.line) + ", column " + std::to_string(at.column)))
                return false;
        }
        for (const std::string& note : krasm::hints(e, source))
            if (!note_on(exc, note)) return false;
        return true;
    });
}

void add_note(const std::string& note) {
    // The exception is taken down first because note_on calls into Python, which must not happen
    // with an error pending. With nothing raised there is nothing to annotate, and the function
    // returns.
    Ref exc(take_raised());
    if (!exc) return;
    if (!note_on(exc.get(), note)) PyErr_Clear();
    restore_raised(exc);
}

}  // namespace ririr
