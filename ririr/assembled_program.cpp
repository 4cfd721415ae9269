/*
 * Ties each instruction of a program to the file, line, column and text it was written at, and
 * carries that to Python as AssembledProgram objects. Positions come either from assemble(), which
 * derives them from the source, or from the constructor, which reads Python rows through
 * RowReader; both hand them to make(). Lookups are binary searches, so rows must stay sorted by
 * pc. program_arg() lends an object's bytes and positions to functions that take bytecode, and
 * run_error_notes() turns the place where a run stopped into notes. The Python type is made on
 * first need and shared through g_type.
 */
#include "ririr/assembled_program.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "krasm/assembler.hpp"
#include "rida/bytecode/container.hpp"
#include "rida/report/hints.hpp"
#include "rida/report/run_notes.hpp"
#include "ririr/errors.hpp"

namespace ririr {

// Finds the first row whose pc is not below the wanted one and accepts it only on an exact match.
// With rows at 0, 1 and 4, pc 1 gives the second row, pc 2 lands on the row at 4 and gives null,
// and pc 5 reaches the end and gives null. The pointer leads into `rows`, so it lasts only as long
// as they are not changed.
const krasm::InstructionPosition* ProgramPositions::at(std::size_t pc) const {
    auto it = std::lower_bound(rows.begin(), rows.end(), pc,
                               [](const krasm::InstructionPosition& r, std::size_t p) { return r.pc < p; });
    return it != rows.end() && it->pc == pc ? &*it : nullptr;
}

const std::string* ProgramPositions::file_at(std::size_t pc) const {
    const krasm::InstructionPosition* p = at(pc);
    if (p == nullptr) return nullptr;
    // An empty file_of means that every row belongs to files[0], the program's own name. Otherwise
    // file_of runs parallel to rows, and the distance from rows.data() is the index into it: with
    // file_of {0, 1, 0}, the second row is in files[1].
    return file_of.empty() ? &files[0] : &files[file_of[static_cast<std::size_t>(p - rows.data())]];
}

std::optional<SourcePlace> place_of(const ProgramPositions& positions, std::size_t pc) {
    const krasm::InstructionPosition* p = positions.at(pc);
    if (p == nullptr) return std::nullopt;
    // file_at() returns null only when at() finds no row, and that case has returned above, so the
    // dereference holds.
    return SourcePlace{*positions.file_at(pc), p->line, p->column, p->text};
}

std::optional<std::string> ProgramPositions::note(std::size_t pc) const {
    const std::optional<SourcePlace> p = place_of(*this, pc);
    if (!p) return std::nullopt;
    // Appended piece by piece: g++ 12 warns (-Wrestrict, wrongly) on "literal" + std::string.
    std::string out(p->file);
    out.append(":").append(std::to_string(p->line));
    if (p->column != 0) out.append(":").append(std::to_string(p->column));
    out.append(": ").append(p->text);
    return out;
}

// Leaves `place` as it was when no row starts at its pc. Otherwise it sets both the line and
// column and the ready-made note, which looks up the same pc and so has a value.
void place_in(const ProgramPositions& positions, FindingPlace& place) {
    if (const krasm::InstructionPosition* p = positions.at(place.instruction_pc)) {
        place.at = krasm::SourcePosition{p->line, p->column};
        place.lead = positions.note(place.instruction_pc);
    }
}

// The order of the notes matters: kClassDoc promises the `FILE:LINE:COLUMN: text` note first, then
// come the hint and the longer explanation. Each of the three may be absent, so the result can be
// empty.
std::vector<std::string> run_error_notes(const rida::vm::VmError& e, const rida::Program& program,
                                         const rida::vm::Machine& machine, const ProgramPositions* positions) {
    std::vector<std::string> notes;
    // Taken from the machine and not from the error, because variants such as RegisterType and
    // StepLimitExceeded carry no pos field.
    const auto pos = static_cast<std::size_t>(machine.stop_pos);  // the raising instruction, for every variant
    if (positions != nullptr)
        if (auto place = positions->note(pos)) notes.push_back(std::move(*place));
    // Does not depend on positions, so a program given as plain bytes can still get this one note;
    // the other two need an AssembledProgram.
    if (auto note = rida::hints::vm_note(e, program, machine.stop_pos, rida::hints::Caller::Python))
        notes.push_back(std::move(*note));
    if (positions != nullptr)
        if (auto why = rida::hints::explain_run_error(e, program, machine, pos)) notes.push_back(std::move(*why));
    return notes;
}

namespace {

// CPython allocates this as raw zeroed memory and runs no C++ constructor or destructor on it. The
// fields are therefore plain pointers that make() fills and tp_dealloc releases by hand.
// PyObject_HEAD has to come first for the cast in of() to hold.
struct PyAssembled {
    PyObject_HEAD
    PyObject* bytecode;  // bytes
    PyObject* filename;  // str
    // Owned by the object alone. program_arg() hands out a borrowed pointer to it.
    ProgramPositions* positions;
};

// An unchecked cast: `self` must already be known to be an AssembledProgram. CPython checks that
// before calling the type's methods and getters, and program_arg() checks it with
// PyObject_TypeCheck.
PyAssembled* of(PyObject* self) { return reinterpret_cast<PyAssembled*>(self); }

const char kClassDoc[] =
    "AssembledProgram(bytecode, filename, positions=())\n--\n\n"
    "KRBC bytes together with where each instruction was written.\n\n"
    "`positions` is an iterable of `(pc, line, column, text)` tuples: the byte offset of an\n"
    "instruction, its line and column (from 1; column 0 when not known) and its source text; or\n"
    "of `(pc, line, column, text, filename)` tuples for an instruction written in another file\n"
    "than `filename` (`filename_at(pc)` tells). `Vm.run` and the verifier functions accept the\n"
    "object wherever they accept bytes; an error then carries a first note\n"
    "`FILE:LINE:COLUMN: text`, FILE the instruction's own. Immutable.";

const char kPositionDoc[] =
    "position($self, pc, /)\n--\n\n"
    "`(line, column)` of the instruction at byte offset `pc`, or None.";
const char kSourceTextDoc[] =
    "source_text($self, pc, /)\n--\n\n"
    "The source text of the instruction at byte offset `pc`, or None.";

const char kFilenameAtDoc[] =
    "filename_at($self, pc, /)\n--\n\n"
    "The file the instruction at byte offset `pc` was written in (its position's own, else\n"
    "`filename`), or None.";

const char kAssembleDoc[] =
    "assemble(source, filename='<source>')\n--\n\n"
    "Assemble `.krasm` source into an `AssembledProgram`: its `bytecode` is exactly\n"
    "`assemble_source(source)`, and its positions place every instruction in the source, so that\n"
    "run errors and verifier findings name `filename`, line and column.\n\n# Errors\n\n"
    "Raises `ValueError` on any parse or assembly failure, as `assemble_source` does.";

// Null until type_object() has made the type. Atomic because several threads may ask for the type
// at the same time.
std::atomic<PyObject*> g_type{nullptr};

PyObject* type_object();  // borrowed; nullptr with an error set when it cannot be made

// A pc, line or column: read back as a Python int through Py_ssize_t and pickled as one, so at
// most 2^63 - 1; OverflowError beyond.
bool position_field(PyObject* obj, const char* name, std::uint64_t& out) {
    if (!to_u64(obj, out)) return false;
    // The casts to Py_ssize_t in position() and rows_tuple() rely on this bound; a larger value
    // would come back negative.
    if (out <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return true;
    PyErr_Format(PyExc_OverflowError, "AssembledProgram position %s %llu is beyond %zd", name,
                 static_cast<unsigned long long>(out), PY_SSIZE_T_MAX);
    return false;
}

const char kRowShape[] = "AssembledProgram positions must hold (pc, line, column, text) or (pc, line, column, text, filename) tuples";

// Positions as they are read, in any order and with any files: sorted and their names interned
// by finish().
struct RowReader {
    ProgramPositions positions;
    // Each row travels with its file index, so that sorting and dropping rows in finish() cannot
    // separate the two.
    std::vector<std::pair<krasm::InstructionPosition, std::uint32_t>> read;
    std::unordered_map<std::string, std::uint32_t> index;  // name -> its place in files
    // The str object of the last 5-tuple and its index: rows of one file mostly share the object,
    // so a name is read and hashed once, not once a row. Held, so that no other object can
    // take its address while it is compared.
    Ref last_name;
    // Means something only while last_name holds an object.
    std::uint32_t last_index = 0;

    // The program's own name takes index 0 from the start, so a 5-tuple that repeats that name
    // counts as a row of the program's own file.
    explicit RowReader(std::string_view filename) : positions(filename) { index.emplace(filename, 0); }

    // The index offered is the present length of `files`, the place a new name is about to take.
    // Starting from {"main"}, "lib" gets 1 and is appended, a second "lib" gets 1 again without an
    // append, and "main" gets 0.
    std::uint32_t intern(std::string_view name) {
        auto [it, added] = index.try_emplace(std::string(name), static_cast<std::uint32_t>(positions.files.size()));
        if (added) positions.files.emplace_back(name);
        return it->second;
    }

    // One (pc, line, column, text[, filename]) row.
    bool add(PyObject* item) {
        // Returns a list or tuple as it is and turns another iterable into a list, so a row need
        // not be a tuple. Something not iterable raises TypeError with kRowShape as its text.
        Ref seq(PySequence_Fast(item, kRowShape));
        if (!seq) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        // Has to come before the fields are read, as the item array below is indexed without a
        // bounds check.
        if (n != 4 && n != 5) {
            PyErr_SetString(PyExc_ValueError, kRowShape);
            return false;
        }
        PyObject** f = PySequence_Fast_ITEMS(seq.get());
        std::uint64_t pc = 0, line = 0, column = 0;
        std::string_view text, file;
        if (!position_field(f[0], "pc", pc) || !position_field(f[1], "line", line) ||
            !position_field(f[2], "column", column) || !to_utf8(f[3], "text", text))
            return false;
        std::uint32_t file_index = 0;
        if (n == 5) {
            // Compares object identity, not text. last_name starts out null, so the first 5-tuple
            // takes the other branch. An equal name held in another str object also goes there,
            // and intern() gives it the same index.
            if (f[4] == last_name.get()) {
                file_index = last_index;
            } else {
                if (!to_utf8(f[4], "filename", file)) return false;
                file_index = intern(file);
                // f[4] is borrowed from the row while a Ref releases what it holds, so it needs a
                // reference of its own.
                Py_INCREF(f[4]);
                last_name = Ref(f[4]);
                last_index = file_index;
            }
        }
        krasm::InstructionPosition row;
        row.pc = static_cast<std::size_t>(pc);
        row.line = static_cast<std::size_t>(line);
        row.column = static_cast<std::size_t>(column);
        // Copies the text, because the view points into the row's str object, which may be gone
        // once `seq` is released.
        row.text.assign(text);
        read.emplace_back(std::move(row), file_index);
        return true;
    }

    // By ascending pc, the first row given for a pc kept.
    ProgramPositions finish() && {
        // The sort must be stable: unique keeps the first of equal neighbours, and stability makes
        // that the first one given. Rows A at 4, B at 0 and C at 4 become B, A, C, and then C is
        // dropped.
        std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first.pc < b.first.pc; });
        read.erase(std::unique(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first.pc == b.first.pc; }),
                   read.end());
        // Decided after the duplicates are gone, so a dropped row from another file does not
        // count. When it is true, file_of stays empty, which file_at() reads as files[0] for every
        // row.
        const bool one_file = std::all_of(read.begin(), read.end(), [](const auto& r) { return r.second == 0; });
        positions.rows.reserve(read.size());
        if (!one_file) positions.file_of.reserve(read.size());
        for (auto& [row, file] : read) {
            // rows and file_of grow in step, since one index serves both.
            positions.rows.push_back(std::move(row));
            if (!one_file) positions.file_of.push_back(file);
        }
        // A member is not moved on return by itself; without std::move all rows would be copied.
        return std::move(positions);
    }
};

PyObject* make(PyTypeObject* type, PyObject* bytecode, PyObject* filename, ProgramPositions&& positions) {
    // Done before the object is allocated: if this throws, there is no half-filled object to clean
    // up, and if tp_alloc fails, `owned` frees the positions. Nothing after tp_alloc can fail.
    auto owned = std::make_unique<ProgramPositions>(std::move(positions));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // Both arguments are borrowed from the caller, so the object adds references of its own, which
    // tp_dealloc drops.
    Py_INCREF(bytecode);
    Py_INCREF(filename);
    of(self)->bytecode = bytecode;
    of(self)->filename = filename;
    of(self)->positions = owned.release();
    return self;
}

// Serves direct calls and unpickling alike, since reduce() names the type with these three
// arguments. Without `positions` the object has no rows and the lookups answer None. The bytes are
// stored without being decoded.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"bytecode", "filename", "positions", nullptr};
        PyObject *bytecode = nullptr, *filename = nullptr, *rows = nullptr;
        if (!parse_args(args, kwargs, "O!O!|O:AssembledProgram", names, &PyBytes_Type, &bytecode, &PyUnicode_Type,
                        &filename, &rows))
            return nullptr;
        std::string_view name;
        if (!to_utf8(filename, "filename", name)) return nullptr;
        RowReader reader(name);
        if (rows != nullptr) {
            Ref it(PyObject_GetIter(rows));
            if (!it) return nullptr;
            while (Ref item{PyIter_Next(it.get())})
                if (!reader.add(item.get())) return nullptr;
            // PyIter_Next returns null both at the end and on an error; only this check tells the
            // two apart.
            if (PyErr_Occurred()) return nullptr;
        }
        return make(type, bytecode, filename, std::move(reader).finish());
    });
}

void tp_dealloc(PyObject* self) {
    // Read before tp_free, because `self` is gone after it. An instance of a heap type holds a
    // reference to its type, and that one is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(of(self)->bytecode);
    Py_XDECREF(of(self)->filename);
    delete of(self)->positions;
    type->tp_free(self);
    Py_DECREF(type);
}

// Returns false with an error set for a wrong type. A negative or too large number returns true
// with `pc` left empty, which the callers answer with None: -1 and 2**70 give None, while a str
// raises TypeError.
bool pc_of(PyObject* arg, std::optional<std::size_t>& pc) {
    std::int64_t v = 0;
    if (!PyLong_Check(arg) && !PyIndex_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "pc must be an int, not %s", Py_TYPE(arg)->tp_name);
        return false;
    }
    if (!to_i64(arg, v)) {
        // Only the overflow is swallowed; an exception raised by an object's own __index__ goes on
        // to the caller.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        return true;  // no instruction is that far
    }
    if (v >= 0) pc = static_cast<std::size_t>(v);
    return true;
}

PyObject* position(PyObject* self, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        std::optional<std::size_t> pc;
        if (!pc_of(arg, pc)) return nullptr;
        const krasm::InstructionPosition* p = pc ? of(self)->positions->at(*pc) : nullptr;
        if (p == nullptr) Py_RETURN_NONE;
        return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(p->line), static_cast<Py_ssize_t>(p->column));
    });
}

PyObject* source_text(PyObject* self, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        std::optional<std::size_t> pc;
        if (!pc_of(arg, pc)) return nullptr;
        const krasm::InstructionPosition* p = pc ? of(self)->positions->at(*pc) : nullptr;
        if (p == nullptr) Py_RETURN_NONE;
        return new_str(p->text);
    });
}

// The rows as (pc, line, column, text) tuples; with `files` (one str per name), rows of another
// file than the program's own as (pc, line, column, text, filename), each name the same object
// (so that pickle writes it once).
PyObject* rows_tuple(PyObject* self, const std::vector<Ref>* files = nullptr) {
    const ProgramPositions& positions = *of(self)->positions;
    const auto& rows = positions.rows;
    Ref out(PyTuple_New(static_cast<Py_ssize_t>(rows.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        Ref text(new_str(r.text));
        if (!text) return nullptr;
        const std::uint32_t file = positions.file_of.empty() ? 0 : positions.file_of[i];
        // A file name is written only when `files` is given and the row belongs to another file.
        // get_positions() passes none, so its rows are all 4-tuples and filename_at() is the way
        // to learn the file. `O` adds a reference, so `text` and the names keep theirs.
        PyObject* row = files != nullptr && file != 0
                            ? Py_BuildValue("(nnnOO)", static_cast<Py_ssize_t>(r.pc), static_cast<Py_ssize_t>(r.line),
                                            static_cast<Py_ssize_t>(r.column), text.get(), (*files)[file].get())
                            : Py_BuildValue("(nnnO)", static_cast<Py_ssize_t>(r.pc), static_cast<Py_ssize_t>(r.line),
                                            static_cast<Py_ssize_t>(r.column), text.get());
        if (row == nullptr) return nullptr;
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), row);
    }
    return out.release();
}

PyObject* get_positions(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return rows_tuple(self); });
}
PyObject* get_bytecode(PyObject* self, void*) {
    Py_INCREF(of(self)->bytecode);
    return of(self)->bytecode;
}
PyObject* get_filename(PyObject* self, void*) {
    Py_INCREF(of(self)->filename);
    return of(self)->filename;
}

PyObject* filename_at(PyObject* self, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        std::optional<std::size_t> pc;
        if (!pc_of(arg, pc)) return nullptr;
        const std::string* file = pc ? of(self)->positions->file_at(*pc) : nullptr;
        if (file == nullptr) Py_RETURN_NONE;
        // Compares addresses, not text: a pointer to the program's own name means the stored str
        // object can be returned instead of a new one.
        if (file == &of(self)->positions->filename()) {
            Py_INCREF(of(self)->filename);
            return of(self)->filename;
        }
        return new_str(*file);
    });
}

PyObject* reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // The rows keep their files: a 5-tuple where a row's file is not the program's own.
        std::vector<Ref> files;
        const ProgramPositions& positions = *of(self)->positions;
        files.reserve(positions.files.size());
        for (const std::string& name : positions.files) {
            // files[k] is the str for positions.files[k], so the indices in file_of fit both.
            files.emplace_back(new_str(name));
            if (!files.back()) return nullptr;
        }
        Ref rows(rows_tuple(self, &files));
        if (!rows) return nullptr;
        // Pickle rebuilds the object by calling the type with (bytecode, filename, rows). The
        // constructor then sorts the rows and interns the names again, so file_of itself is not
        // pickled.
        return Py_BuildValue("(O(OOO))", reinterpret_cast<PyObject*>(Py_TYPE(self)), of(self)->bytecode,
                             of(self)->filename, rows.get());
    });
}

PyObject* tp_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        return PyUnicode_FromFormat("<AssembledProgram %R: %zd bytes, %zd positions>", of(self)->filename,
                                    PyBytes_GET_SIZE(of(self)->bytecode),
                                    static_cast<Py_ssize_t>(of(self)->positions->rows.size()));
    });
}

PyMethodDef kMethods[] = {
    {"position", position, METH_O, kPositionDoc},
    {"source_text", source_text, METH_O, kSourceTextDoc},
    {"filename_at", filename_at, METH_O, kFilenameAtDoc},
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes the attribute read-only, which the immutability promised in kClassDoc rests
// on.
PyGetSetDef kGetSet[] = {
    {"bytecode", get_bytecode, nullptr, "The KRBC bytes.", nullptr},
    {"filename", get_filename, nullptr, "The name notes give the source.", nullptr},
    {"positions", get_positions, nullptr, "The (pc, line, column, text) tuples, by ascending pc.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_init: tp_new sets everything, so a later call of __init__ does not replace the
// fields.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(tp_repr)},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// CPython takes `__module__` from the part before the last dot. Pickle finds the class through it,
// so the name has to match where add_assembled_program() puts the type.
PyType_Spec kSpec = {"ririr.asm.AssembledProgram", static_cast<int>(sizeof(PyAssembled)), 0,
                     static_cast<unsigned int>(kTypeFlags), kSlots};

PyObject* type_object() {
    // Once the type exists, a call ends here after a single load; only the first calls go on to
    // shared_once.
    PyObject* have = g_type.load(std::memory_order_acquire);
    if (have != nullptr) return have;
    Ref made(shared_once(g_type, [] {
        Ref type(PyType_FromSpec(&kSpec));
        // If this fails, `type` is dropped and null returned, so an unfinished type is not shared.
        // The cast gives both returns of the lambda the same type.
        if (type && !restore_signature_doc(reinterpret_cast<PyTypeObject*>(type.get()), kClassDoc)) return (PyObject*)nullptr;
        return type.release();
    }));
    return made.get();  // the slot keeps its own reference for the process's lifetime
}

PyObject* assemble(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"source", "filename", nullptr};
        PyObject *source_obj = nullptr, *filename = nullptr;
        if (!parse_args(args, kwargs, "O!|O!:assemble", names, &PyUnicode_Type, &source_obj, &PyUnicode_Type, &filename))
            return nullptr;
        std::string_view source, name = "<source>";
        if (!to_utf8(source_obj, "source", source)) return nullptr;
        // Owns the default name for the rest of the function, because `filename` is only a
        // borrowed pointer. make() adds the reference that the object keeps.
        Ref default_name;
        if (filename == nullptr) {
            default_name = Ref(new_str(name));
            if (!default_name) return nullptr;
            filename = default_name.get();
        } else if (!to_utf8(filename, "filename", name)) {
            return nullptr;
        }
        ProgramPositions positions(name);
        // The lambda reports through these captured variables, and the 0 it returns carries no
        // meaning. Both failures, of assembling and of writing the container, end up in this one
        // AsmError, so a single check follows the call.
        std::optional<krasm::AsmError> failed;
        std::vector<std::uint8_t> bytes;
        core_call(source.size(), [&] {
            auto program = krasm::assemble(source);
            if (!program) {
                failed = std::move(program.error());
                return 0;
            }
            auto written = rida::write_container(*program);
            if (!written) {
                failed = krasm::AsmError::code_too_long(written.error().display());
                return 0;
            }
            bytes = std::move(*written);
            // The rows are taken as they come, without the sorting finish() does, so at() relies
            // on instruction_positions giving ascending pcs. file_of stays empty, as all rows come
            // from one source.
            positions.rows = krasm::instruction_positions(source, *program);
            return 0;
        });
        if (failed) return raise_asm_error(*failed, source);
        Ref data(new_bytes(bytes));
        if (!data) return nullptr;
        PyObject* type = type_object();
        if (type == nullptr) return nullptr;
        return make(reinterpret_cast<PyTypeObject*>(type), data.get(), filename, std::move(positions));
    });
}

PyMethodDef kAssemble = {"assemble", as_cfunction(assemble), METH_VARARGS | METH_KEYWORDS, kAssembleDoc};

}  // namespace

bool add_assembled_program(PyObject* module) {
    PyObject* type = type_object();
    return type != nullptr && add_attribute(module, "AssembledProgram", type) && add_unlisted_function(module, &kAssemble);
}

// Accepts an AssembledProgram where bytes are expected and leaves everything else to bytes_arg.
// `positions` stays null for plain bytes, a value run_error_notes() allows for.
bool program_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name,
                 std::span<const std::uint8_t>& out, Ref& keep, const ProgramPositions*& positions) {
    positions = nullptr;
    PyObject* type = type_object();
    if (type == nullptr) return false;
    PyObject* candidate = nullptr;
    const Py_ssize_t n_args = PyTuple_GET_SIZE(args);
    const Py_ssize_t n_kw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    // Only a sole argument, positional or under `name`, is looked at. With other counts or another
    // keyword, `candidate` stays null and bytes_arg deals with the call according to `format`.
    if (n_args == 1 && n_kw == 0) candidate = PyTuple_GET_ITEM(args, 0);
    if (n_args == 0 && n_kw == 1) candidate = PyDict_GetItemString(kwargs, name);  // borrowed
    if (candidate != nullptr && PyObject_TypeCheck(candidate, reinterpret_cast<PyTypeObject*>(type))) {
        PyObject* bytes = of(candidate)->bytecode;
        out = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
                                            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
        Py_INCREF(candidate);
        // `out` and `positions` both point into what `candidate` owns, so they are valid only
        // while the caller holds `keep`.
        keep = Ref(candidate);
        positions = of(candidate)->positions;
        return true;
    }
    return bytes_arg(args, kwargs, format, name, out, keep);
}

}  // namespace ririr
