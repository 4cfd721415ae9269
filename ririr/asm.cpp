// ririr.asm: assembling, listing and counting programs.
#include "rida/bytecode/program.hpp"
#include "rida/disasm/listing.hpp"
#include "ririr/submodules.hpp"

namespace ririr {
namespace {

const char kDisassembleDoc[] =
    "disassemble(bytecode)\n--\n\n"
    "Disassemble RIDA bytecode into a human-readable listing.\n\n"
    "The listing format matches `krelt dsm`: one instruction per line\n"
    "with pc offsets and `.N` labels for jump targets. It is **not**\n"
    "round-trippable through [`parse_krasm`] \u2014 use it for display only.\n\n"
    "# Errors\n\n"
    "Raises `ValueError` if `bytecode` is not a valid KRBC file, or on any\n"
    "write error (which should not occur as the underlying writer is an\n"
    "in-memory buffer).";

// The listing is ASCII, so the decode cannot fail; if it ever did, say so as a ValueError.
PyObject* listing_to_str(const std::string& text) {
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (str != nullptr) return str;
#if PY_VERSION_HEX >= 0x030C0000
    Ref value(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *raw = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &raw, &trace);
    PyErr_NormalizeException(&type, &raw, &trace);
    Ref type_ref(type), value(raw), trace_ref(trace);
#endif
    Ref reason(value ? PyObject_Str(value.get()) : nullptr);
    const char* reason_text = reason ? PyUnicode_AsUTF8(reason.get()) : nullptr;
    if (reason_text == nullptr) {
        PyErr_Clear();
        reason_text = "invalid UTF-8";
    }
    return raise(PyExc_ValueError, std::string("disassembly not UTF-8: ") + reason_text);
}

PyObject* disassemble(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"bytecode", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, "O!:disassemble", names, &PyBytes_Type, &arg)) return nullptr;
        std::span<const std::uint8_t> bytes;
        if (!to_bytes(arg, "bytecode", bytes)) return nullptr;
        auto program = rida::read_container(bytes);
        if (!program) return raise(PyExc_ValueError, "decode error: " + program.error().display());
        std::string text;
        auto written = rida::write_listing(*program, text);
        if (!written) return raise(PyExc_ValueError, "disassembly write failed: " + written.error().display());
        return listing_to_str(text);
    });
}

const char kInstructionCountDoc[] =
    "instruction_count(bytecode)\n--\n\n"
    "Count decoded instructions in raw wire-format bytecode.\n\n# Errors\n\n"
    "Raises `ValueError` if the bytecode cannot be decoded.";

PyObject* instruction_count(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"bytecode", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, "O!:instruction_count", names, &PyBytes_Type, &arg)) return nullptr;
        std::span<const std::uint8_t> bytes;
        if (!to_bytes(arg, "bytecode", bytes)) return nullptr;
        auto program = rida::read_container(bytes);
        if (!program) return raise(PyExc_ValueError, "decode error: " + program.error().debug());
        rida::InstructionCursor cursor(program->code, program->targets);
        std::size_t count = 0;
        while (cursor.next().kind != rida::CursorItem::Kind::End) ++count;
        return PyLong_FromSize_t(count);
    });
}

PyMethodDef kDisassemble = {"disassemble", as_cfunction(disassemble), METH_VARARGS | METH_KEYWORDS,
                             kDisassembleDoc};
PyMethodDef kInstructionCount = {"instruction_count", as_cfunction(instruction_count),
                                 METH_VARARGS | METH_KEYWORDS, kInstructionCountDoc};

}  // namespace

bool populate_asm(PyObject* module) {
    // Order of the members: parse_krasm, assemble_source, disassemble, instruction_count.
    return add_function(module, &kDisassemble) && add_function(module, &kInstructionCount);
}

}  // namespace ririr
