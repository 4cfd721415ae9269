// ririr.asm: assembling, listing and counting programs.
#include "rida/bytecode/program.hpp"
#include "ririr/submodules.hpp"

namespace ririr {
namespace {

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

PyMethodDef kInstructionCount = {"instruction_count", as_cfunction(instruction_count),
                                 METH_VARARGS | METH_KEYWORDS, kInstructionCountDoc};

}  // namespace

bool populate_asm(PyObject* module) {
    // Order of the members: parse_krasm, assemble_source, disassemble, instruction_count.
    return add_function(module, &kInstructionCount);
}

}  // namespace ririr
