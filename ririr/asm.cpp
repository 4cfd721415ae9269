// ririr.asm: assembling, listing and counting programs.
#include "krasm/assembler.hpp"
#include "rida/bytecode/container.hpp"
#include "rida/bytecode/cursor.hpp"
#include "rida/bytecode/opcodes.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/bytecode/stack_needs.hpp"
#include "rida/disasm/listing.hpp"
#include "rida/report/messages.hpp"
#include "ririr/assembled_program.hpp"
#include "ririr/errors.hpp"
#include "ririr/submodules.hpp"

namespace ririr {
namespace {

// ---- parse_krasm / assemble_source -------------------------------------------------------

const char kParseKrasmDoc[] =
    "parse_krasm(source)\n--\n\n"
    "Parse `.krasm` source and return a dict consumable by\n"
    "`zoza_ra.program.program_from_krasm`.\n\n# Errors\n\n"
    "Raises `ValueError` on any parse or assembly failure; the message\n"
    "includes the offending line/column.";

// CPython splits the text up to `--` and the blank line off as `__text_signature__` and shows the
// rest as `__doc__`, so the separator has to keep this exact form.
const char kAssembleSourceDoc[] =
    "assemble_source(source)\n--\n\n"
    "Assemble `.krasm` source and return the raw wire-format bytes.\n\n# Errors\n\n"
    "Raises `ValueError` on any parse or assembly failure.";

// (opcode, operand bytes, pc) for each instruction, in code order.
PyObject* instruction_list(const rida::Program& program) {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    const std::vector<std::uint8_t>& code = program.code;
    std::size_t pc = 0;
    // Each pass decodes the instruction at pc and steps by its full length, operands included:
    // lengths 1, 3 and 2 give pcs 0, 1 and 4 and end the loop at 6. A decode error gives up the
    // whole list and reports the pc it happened at.
    while (pc < code.size()) {
        auto d = rida::decode(code.data() + pc, code.size() - pc);
        if (!d) return raise_decode_error_at(pc, d.error());
        // `y#` copies the `d->length - 1` bytes after the opcode into a new bytes object. An
        // instruction without operands gives b"": its pointer may be one past the end of the code,
        // but with length 0 nothing is read through it.
        Ref entry(Py_BuildValue("(iy#n)", static_cast<int>(code[pc]), reinterpret_cast<const char*>(code.data() + pc + 1),
                                static_cast<Py_ssize_t>(d->length - 1), static_cast<Py_ssize_t>(pc)));
        // PyList_Append adds a reference of its own, so `entry` still drops its one at the end of
        // the pass.
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
        pc += d->length;
    }
    return list.release();
}

// Assembles to a Program in memory and takes it apart again: instruction_list walks the code, and
// the jump targets go into a dict keyed by their index.
PyObject* parse_krasm(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::string_view source;
        Ref keep;
        if (!str_arg(args, kwargs, "O!:parse_krasm", "source", source, keep)) return nullptr;
        // The work handed to core_call touches C++ data and no Python object; a failure becomes a
        // Python exception after the call has returned. The other core_call uses in this file keep
        // the same split.
        auto program = core_call(source.size(), [&] { return krasm::assemble(source); });
        if (!program) return raise_asm_error(program.error(), source);
        Ref instructions(instruction_list(*program));
        if (!instructions) return nullptr;
        Ref targets(PyDict_New());
        if (!targets) return nullptr;
        // The key is the index in program->targets, so targets {0, 7} become {0: 0, 1: 7}.
        for (std::size_t k = 0; k < program->targets.size(); ++k) {
            Ref key(PyLong_FromSize_t(k));
            Ref value(PyLong_FromSize_t(program->targets[k]));
            // Either allocation can fail, so both are checked before use. PyDict_SetItem does not
            // take over references, so the Refs release theirs as usual.
            if (!key || !value || PyDict_SetItem(targets.get(), key.get(), value.get()) < 0) return nullptr;
        }
        Ref result(PyDict_New());
        if (!result || PyDict_SetItemString(result.get(), "instructions", instructions.get()) < 0 ||
            PyDict_SetItemString(result.get(), "jump_targets", targets.get()) < 0)
            return nullptr;
        return result.release();
    });
}

// Goes from source to finished container bytes in one core call, without the decoding pass that
// parse_krasm needs for its instruction list.
PyObject* assemble_source(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::string_view source;
        Ref keep;
        if (!str_arg(args, kwargs, "O!:assemble_source", "source", source, keep)) return nullptr;
        auto bytes = core_call(source.size(), [&] { return krasm::assemble_container(source); });
        if (!bytes) return raise_asm_error(bytes.error(), source);
        return new_bytes(*bytes);
    });
}

// The definitions have static storage because a Python function object keeps a pointer to its
// PyMethodDef, not a copy. The flags must agree with the C signature: METH_KEYWORDS means a third
// parameter, kwargs.
PyMethodDef kParseKrasm = {"parse_krasm", as_cfunction(parse_krasm), METH_VARARGS | METH_KEYWORDS, kParseKrasmDoc};
PyMethodDef kAssembleSource = {"assemble_source", as_cfunction(assemble_source), METH_VARARGS | METH_KEYWORDS,
                               kAssembleSourceDoc};

// ---- disassemble ------------------------------------------------------------------------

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
    Ref value(take_raised());
    Ref reason(value ? PyObject_Str(value.get()) : nullptr);
    // The returned text belongs to `reason`, so `reason` has to live until the message below is
    // built.
    const char* reason_text = reason ? PyUnicode_AsUTF8(reason.get()) : nullptr;
    // Null when there was no exception object, or when its str() or the UTF-8 form of that failed.
    // The error such a step leaves is cleared before the ValueError is raised.
    if (reason_text == nullptr) {
        PyErr_Clear();
        reason_text = "invalid UTF-8";
    }
    return raise(PyExc_ValueError, std::string("disassembly not UTF-8: ") + reason_text);
}

PyObject* disassemble(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::span<const std::uint8_t> bytes;
        Ref keep;
        if (!bytes_arg(args, kwargs, "O!:disassemble", "bytecode", bytes, keep)) return nullptr;
        std::string text;
        // Reading and listing fail with different types, so the lambda returns the read result and
        // leaves the listing result here. When reading fails, `listed` is not assigned, which is
        // why `program` is checked first below.
        rida::Expected<void, rida::ListingWriteError> listed;
        auto program = core_call(bytes.size(), [&] {
            auto read = rida::read_container(bytes);
            if (read) listed = rida::write_listing(*read, text);
            return read;
        });
        if (!program)
            return raise_container_error(ErrorClass::DecodeError, program.error(),
                                         rida::messages::container_error_sentence(program.error()));
        if (!listed) return raise(PyExc_ValueError, rida::messages::listing_error(listed.error()));
        return listing_to_str(text);
    });
}

// ---- instruction_count --------------------------------------------------------------------

const char kInstructionCountDoc[] =
    "instruction_count(bytecode)\n--\n\n"
    "Count decoded instructions in raw wire-format bytecode.\n\n# Errors\n\n"
    "Raises `ValueError` if the bytecode cannot be decoded.";

PyObject* instruction_count(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::span<const std::uint8_t> bytes;
        Ref keep;
        if (!bytes_arg(args, kwargs, "O!:instruction_count", "bytecode", bytes, keep)) return nullptr;
        std::size_t count = 0;
        auto program = core_call(bytes.size(), [&] {
            auto read = rida::read_container(bytes);
            if (read) {
                // The cursor works on `read`'s own code and targets, so it is confined to this
                // block and gone before `read` is returned. Each item before End adds one,
                // whatever its kind; if the first item is End, the count is 0.
                rida::InstructionCursor cursor(read->code, read->targets);
                while (cursor.next().kind != rida::CursorItem::Kind::End) ++count;
            }
            return read;
        });
        if (!program)
            return raise_container_error(ErrorClass::DecodeError, program.error(),
                                         rida::messages::container_error(program.error()));
        return PyLong_FromSize_t(count);
    });
}

PyMethodDef kDisassemble = {"disassemble", as_cfunction(disassemble), METH_VARARGS | METH_KEYWORDS,
                             kDisassembleDoc};
PyMethodDef kInstructionCount = {"instruction_count", as_cfunction(instruction_count),
                                 METH_VARARGS | METH_KEYWORDS, kInstructionCountDoc};

// ---- _opcodes / _container (private: the Python front end encodes its trace with them) ----

const char kOpcodesDoc[] =
    "_opcodes()\n--\n\n"
    "The instruction table, one row per opcode in opcode order: (mnemonic, byte, shape,\n"
    "immediate bytes, values popped, values pushed). Shapes: \"none\", \"reg\", \"reg2\", \"reg3\",\n"
    "\"label8\", \"label16\", \"imm\". Private: for the front end, which encodes from it.";

// These strings are the ones kOpcodesDoc promises to Python, so the two change together. The
// switch has no default, which lets a compiler warn about a Shape without a case.
const char* shape_name(rida::Shape shape) {
    switch (shape) {
        case rida::Shape::None: return "none";
        case rida::Shape::Reg: return "reg";
        case rida::Shape::Label8: return "label8";
        case rida::Shape::Label16: return "label16";
        case rida::Shape::Imm: return "imm";
        case rida::Shape::Reg2: return "reg2";
        case rida::Shape::Reg3: return "reg3";
    }
    // Reached only by a value that is none of the cases above; it keeps the function from running
    // off its end.
    return "none";
}

// Row i joins kOpTable[i] with kStackNeeds[i], so the two tables must list the opcodes in the same
// order.
PyObject* opcodes(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        Ref rows(PyTuple_New(static_cast<Py_ssize_t>(rida::kOpcodeCount)));
        if (!rows) return nullptr;
        for (std::size_t i = 0; i < rida::kOpcodeCount; ++i) {
            const rida::OpInfo& inf = rida::kOpTable[i];
            const rida::StackNeed& need = rida::kStackNeeds[i];
            // The mnemonic goes through `s#` with its length and needs no terminating NUL. The
            // shape goes through plain `s`, which does need one; shape_name returns literals.
            PyObject* row = Py_BuildValue("(s#isiii)", inf.mnemonic.data(), static_cast<Py_ssize_t>(inf.mnemonic.size()),
                                          static_cast<int>(inf.byte), shape_name(inf.shape),
                                          static_cast<int>(inf.imm_bytes), static_cast<int>(need.pops),
                                          static_cast<int>(need.pushes));
            // Slots not filled yet are null, which tuple deallocation accepts, so `rows` can be
            // dropped half built.
            if (row == nullptr) return nullptr;
            // PyTuple_SET_ITEM takes over the reference to `row`, which is why `row` is not a Ref.
            // It suits only a new tuple that no other code has seen.
            PyTuple_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), row);
        }
        return rows.release();
    });
}

const char kContainerDoc[] =
    "_container(code)\n--\n\n"
    "KRBC bytes holding `code`, the raw instruction bytes, with the header the assembler writes.\n"
    "Private: for the front end, which encodes its instructions itself.";

PyObject* container(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::span<const std::uint8_t> bytes;
        Ref keep;
        if (!bytes_arg(args, kwargs, "O!:_container", "code", bytes, keep)) return nullptr;
        auto out = core_call(bytes.size(), [&] {
            return rida::write_container(rida::Program::from_code(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
        });
        // Raised as ValueError itself rather than through raise_asm_error, which wants a source
        // text that does not exist here.
        if (!out) return raise(PyExc_ValueError, out.error().display());
        return new_bytes(*out);
    });
}

// With METH_NOARGS CPython rejects arguments itself and passes null as the second parameter, which
// opcodes() ignores.
PyMethodDef kOpcodes = {"_opcodes", as_cfunction(opcodes), METH_NOARGS, kOpcodesDoc};
PyMethodDef kContainer = {"_container", as_cfunction(container), METH_VARARGS | METH_KEYWORDS, kContainerDoc};

}  // namespace

// The chain stops at the first step that returns false, and the result is then false with the
// later members not added.
bool populate_asm(PyObject* module) {
    // Order of the members: parse_krasm, assemble_source, disassemble, instruction_count. The
    // error classes are attributes outside __all__, which lists the functions only.
    return add_function(module, &kParseKrasm) && add_function(module, &kAssembleSource) &&
           add_function(module, &kDisassemble) && add_function(module, &kInstructionCount) &&
           add_unlisted_function(module, &kOpcodes) && add_unlisted_function(module, &kContainer) &&
           add_attribute(module, "AsmError", error_class(ErrorClass::AsmError)) &&
           add_attribute(module, "DecodeError", error_class(ErrorClass::DecodeError)) && add_assembled_program(module);
}

}  // namespace ririr
