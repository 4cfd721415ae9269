/*
 * Turns a stopped run, or a notice taken during one, into text about the program at fault.
 * explain_run_error decodes the instruction at the stop position, picks a sentence by error kind
 * and fills it from the error's figures and from the registers as the machine still holds them, so
 * it has to be called before that machine is changed or reused. Index errors go on to index_note,
 * which chooses by opcode because the same index and length mean different things to different
 * instructions. Notices are split in two: notice_text gives wording that stays the same from run
 * to run, and notice_figures gives the numbers.
 */
#include "rida/report/run_notes.hpp"

#include <type_traits>

#include "rida/bytecode/instruction.hpp"
#include "rida/bytecode/opdocs.hpp"
#include "rida/bytecode/stack_needs.hpp"
#include "rida/report/hints.hpp"
#include "rida/support/quoted.hpp"

namespace rida::hints {
namespace {

using vm::Machine;
using vm::VmError;
using K = VmError::Kind;

// One zero dimension is enough to count as no grid: 0 rows and 5 columns reads "no grid", 2 rows
// and 5 columns "a 2×5 grid".
std::string grid_text(std::uint64_t rows, std::uint64_t cols) {
    if (rows == 0 || cols == 0) return "no grid";
    return "a " + std::to_string(rows) + "×" + std::to_string(cols) + " grid";
}

// "r3 (a vec<int> of length 10)".
std::string describe(const Machine& m, std::uint8_t r) {
    // This is the register's value at the moment of the call, not one saved with the error, so the
    // note shows what the failing instruction left there.
    const vm::RegVal& v = m.reg(r);
    std::string out = "r";  // appended piece by piece: GCC 12 warns (-Wrestrict) on "r" + to_string
    out += std::to_string(r);
    out += " (";
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        out += "the int " + std::to_string(*i);
    } else if (const auto* vi = std::get_if<vm::VecInt>(&v)) {
        out += "a vec<int> of length " + std::to_string(vi->size());
    } else if (const auto* vk = std::get_if<vm::VecKrmx>(&v)) {
        out += "a vec<krmx> of length " + std::to_string(vk->size());
    } else if (const auto* model = std::get_if<KrmxModel>(&v)) {
        out += "a model of size " + std::to_string(model->size) + " with " + grid_text(model->rows, model->cols);
    } else if (const auto* s = std::get_if<KrmxSample>(&v)) {
        out += "a sample of " + std::to_string(s->values.size()) + " values";
    } else {
        // Whatever matches none of the types above is reported as unset, so a new register type
        // needs its own branch or it will read as never written.
        out += "unset";
    }
    return out + ")";
}

// The instructions that leave a value of the kind `expected` names in a register.
std::string writers(std::string_view expected) {
    // Built from the opcode table, so a new instruction that writes a register shows up here by
    // its row alone. The strings compared must match the error's expected text exactly; a spelling
    // not listed matches no row and gives an empty list. The wider names take several kinds: "vec"
    // accepts writers of either vector, "model|sample" writers of either of those.
    std::string out;
    for (const OpInfo& row : kOpTable) {
        const RegWrite w = row.write;
        const bool fits = (expected == "int" && w == RegWrite::Int) || (expected == "vec<int>" && w == RegWrite::VecInt) ||
                          (expected == "vec" && (w == RegWrite::VecInt || w == RegWrite::VecKrmx)) ||
                          (expected == "vec<krmx>" && w == RegWrite::VecKrmx) ||
                          (expected == "model" && w == RegWrite::Model) || (expected == "sample" && w == RegWrite::Sample) ||
                          (expected == "model|sample" && (w == RegWrite::Model || w == RegWrite::Sample));
        if (!fits) continue;
        if (!out.empty()) out += ", ";
        out += row.mnemonic;
    }
    return out;
}

// "0 to len − 1", in unsigned arithmetic so that any length (up to 2^64 − 1) reads right.
std::string range_text(std::uint64_t len) {
    // Tested first because len − 1 would wrap round to 2^64 − 1 for an empty range. A length of 10
    // gives "0 to 9".
    if (len == 0) return "none (it is empty)";
    return "0 to " + std::to_string(len - 1);
}

// The error carries one signed index and one length; the opcode decides whether the length is that
// of a vector, a model's variables, or its rows or columns. The caller passes an instruction that
// did decode, since both the opcode and the register operands are read from it.
std::string index_note(const VmError& e, const Instruction& in, const Machine& m) {
    const std::string i = std::to_string(e.index);
    // Only these shapes are asked for register 0; for other shapes the description stays empty, so
    // a case that prints r0 relies on its opcode having one of them.
    const std::string r0 = in.info().shape == Shape::Reg || in.info().shape == Shape::Reg2 || in.info().shape == Shape::Reg3
                               ? describe(m, in.reg(0))
                               : std::string();
    switch (in.op) {
        case Opcode::VECGET:
        case Opcode::VECSET:
            // For example, index 10 on r3 of length 10 reads "element 10 of r3 (a vec<int> of
            // length 10) does not exist: valid indices are 0 to 9".
            return "element " + i + " of " + r0 + " does not exist: valid indices are " + range_text(e.len) +
                   "; VECPUSH appends elements";
        case Opcode::ITER:
            // The end bound may equal the length, unlike an element index, so the plain length is
            // printed here and not range_text.
            return "ITER runs over elements start … end − 1 of " + r0 + " and needs 0 ≤ start ≤ end ≤ " +
                   std::to_string(e.len) + "; " + i + " is outside";
        case Opcode::LVAL:
            return "this ITER loop runs over an empty slice, so its one pass has no element for LVAL; test the slice's "
                   "length before the loop";
        case Opcode::GETLINE:
        case Opcode::SETLINE:
        case Opcode::ADDLINE:
            return "variable " + i + " is outside " + r0 + ": valid indices are " + range_text(e.len) +
                   "; BQMX, SQMX or KRMX with a larger n make more variables";
        case Opcode::GETQUAD:
        case Opcode::SETQUAD:
        case Opcode::ADDQUAD:
        case Opcode::EXCLUDE:
        case Opcode::IMPLIES:
            // The wording states that the index is negative without testing it, so it is right
            // only while these opcodes raise this error for negative indices alone. The row and
            // column cases below rest on the same rule.
            return "variable index " + i + " of " + r0 + " is negative: indices are 0 to size − 1 (" + range_text(e.len) + ")";
        case Opcode::REDUCE:
            return "REDUCE multiplies two variables of " + r0 + ": i and j must be " + range_text(e.len) + ", and " +
                   i + " is not";
        case Opcode::ONEHOTR:
        case Opcode::ROWFIND:
        case Opcode::ROWSUM:
            return "row " + i + " is negative: the rows of " + r0 + " are " + range_text(e.len) +
                   " (RESIZE sets the grid)";
        case Opcode::ONEHOTC:
        case Opcode::COLFIND:
        case Opcode::COLSUM:
            return "column " + i + " is negative: the columns of " + r0 + " are " + range_text(e.len) +
                   " (RESIZE sets the grid)";
        case Opcode::EQUALITY:
            // The bad index is an element of the vector in the second register, so that register
            // is described and not the model in the first.
            return "indices " + describe(m, in.reg(1)) + " holds " + i + ": variable indices must not be negative";
        // Two different faults arrive as the same error: a count N outside 1 to h, where the
        // length is h, and a listed index outside the model, where the length is the model's size.
        // Both sentences are prepared, and the live registers then tell which one agrees with the
        // error's figures.
        case Opcode::ATLEAST: {
            const std::string count = "ATLEAST needs 1 ≤ N ≤ h, h being the length of indices " + describe(m, in.reg(1)) +
                                      (e.len == 0 ? ": with no indices no N works, so give it at least one variable"
                                                  : ", and N = " + i + " is outside 1 to " + std::to_string(e.len) +
                                                        " (N = h already forces every listed variable to 1)");
            const std::string index = "indices holds " + i + ", outside " + r0 + " (" + range_text(e.len) +
                                      "): ATLEAST and ATLEASTW do not grow the model for their indices";
            const auto* v = std::get_if<vm::VecInt>(&m.reg(in.reg(1)));
            const auto* model = std::get_if<KrmxModel>(&m.reg(in.reg(0)));
            // N = h is allowed, so only a value above the length fails. With 3 indices, a model of
            // 10 variables and an error of index 5, length 3, this holds and index_fits does not,
            // so the count sentence is used.
            const bool count_fits = v != nullptr && v->size() == e.len && (e.index < 1 || static_cast<std::uint64_t>(e.index) > e.len);
            // The limits differ by one from those of the count: 0 is a good index but a bad N, and
            // a value equal to the length is a bad index but a good N. When the vector and the
            // model have the same size, these two values still separate the faults.
            const bool index_fits = model != nullptr && model->size == e.len && (e.index < 0 || static_cast<std::uint64_t>(e.index) >= e.len);
            // With 3 indices, a model of 3 variables and a value of 5, both readings agree with
            // the figures, so the note offers both instead of guessing.
            if (count_fits && index_fits) return count + "; or else " + index;
            // If neither reading fits, the count sentence is the fallback.
            return index_fits ? index : count;
        }
        case Opcode::ATLEASTW: {
            const std::string threshold = "ATLEASTW needs a threshold W ≥ 1, and W = " + i +
                                          " is not; a threshold of 0 or less holds for every assignment, so leave the "
                                          "constraint out";
            const std::string index = "indices holds " + i + ", outside " + r0 + " (" + range_text(e.len) +
                                      "): ATLEAST and ATLEASTW do not grow the model for their indices";
            const auto* v = std::get_if<vm::VecInt>(&m.reg(in.reg(1)));
            const auto* model = std::get_if<KrmxModel>(&m.reg(in.reg(0)));
            // A threshold has no upper limit here, so only values below 1 can fit. A value of 7
            // with length 5 can therefore only be matched as an index, and both sentences appear
            // together only for a negative value, or for 0 when the length is 0.
            const bool w_fits = e.index < 1 && v != nullptr && v->size() == e.len;
            const bool index_fits = model != nullptr && model->size == e.len && (e.index < 0 || static_cast<std::uint64_t>(e.index) >= e.len);
            if (w_fits && index_fits) return threshold + "; or else " + index;
            return index_fits ? index : threshold;
        }
        default: return "index " + i + " is outside " + range_text(e.len);
    }
}

}  // namespace

std::string notice_text(const vm::RunNotice& n, const Program& program) {
    // No figure of the run in the text: Python's warning registry keeps one entry per text and
    // place, so the same instruction must say the same every run. The figures go beside it
    // (notice_figures).
    const std::size_t pc = static_cast<std::size_t>(n.pos);
    const std::string text = instruction_text(program, pc);
    // A position where nothing decodes still gets a usable text, "the instruction at byte 12".
    const std::string what = (text.empty() ? std::string("the instruction") : backticked(text)) + " at byte " + std::to_string(pc);
    switch (n.kind) {
        case vm::NoticeKind::OneHotWithoutGrid:
            return what + " added nothing: the model has no grid (0 rows or columns); RESIZE it before the one-hot";
        case vm::NoticeKind::LineBeyondGrid:
            // rfind with start 0 matches only at the beginning, so this asks whether the mnemonic
            // starts with ONEHOT. Those instructions add terms; others with this notice are
            // described as reading cells, and so is an instruction that did not decode.
            return what + " used a line beyond the grid" +
                   (text.rfind("ONEHOT", 0) == 0 ? "; the terms it added lie at or beyond the model's size"
                                                 : "; it read cells outside the grid");
        case vm::NoticeKind::TermBeyondSize:
            return what + " wrote a term at a variable at or beyond the model's size: make the model larger (BQMX n) or "
                          "check the index";
        case vm::NoticeKind::ReadBeyondSize:
            return what + " read a variable at or beyond the model's size, and got 0";
        case vm::NoticeKind::PenaltyWraps:
            return what + " made a penalty whose coefficients or dropped constant pass the signed 64-bit range: "
                          "they wrapped around, so the model does not hold the penalty meant; a smaller weight or "
                          "smaller coefficients keep it exact";
    }
    // Reached only for a kind without a case above; the text then names just the instruction and
    // its position.
    return what;
}

// The views point at string literals, so they stay valid after the notice is gone. The names are
// visible to Python users, so changing one changes what their code compares against.
std::string_view notice_kind_name(vm::NoticeKind kind) {
    switch (kind) {
        case vm::NoticeKind::OneHotWithoutGrid: return "OneHotWithoutGrid";
        case vm::NoticeKind::LineBeyondGrid: return "LineBeyondGrid";
        case vm::NoticeKind::TermBeyondSize: return "TermBeyondSize";
        case vm::NoticeKind::ReadBeyondSize: return "ReadBeyondSize";
        case vm::NoticeKind::PenaltyWraps: return "PenaltyWraps";
    }
    return {};
}

// What index and bound hold depends on the kind: a line and the number of lines, a variable and
// the model's size, or, for PenaltyWraps, the weight in index with the bound left out.
std::string notice_figures(const vm::RunNotice& n) {
    const std::string i = std::to_string(n.index), bound = std::to_string(n.bound);
    switch (n.kind) {
        case vm::NoticeKind::OneHotWithoutGrid: return "line " + i;
        case vm::NoticeKind::LineBeyondGrid: return "line " + i + " of a grid with " + bound;
        case vm::NoticeKind::TermBeyondSize:
        case vm::NoticeKind::ReadBeyondSize: return "variable " + i + ", model size " + bound;
        case vm::NoticeKind::PenaltyWraps: return "weight " + i;
    }
    return {};
}

// Each case uses only the error fields that belong to its kind. The result is empty when the kind
// has no case, or when an index error cannot be tied to an instruction.
std::optional<std::string> explain_run_error(const VmError& e, const Program& program, const Machine& m, std::size_t pos) {
    std::optional<Instruction> in;
    // The bound is checked before decoding because the remaining length, size − pos, would wrap to
    // a huge number for a position past the end.
    if (pos < program.code.size())
        if (auto d = decode(program.code.data() + pos, program.code.size() - pos)) in = d->instr;
    const std::string what = in ? backticked(instruction_text(program, pos)) : "the instruction";
    switch (e.kind) {
        case K::StackUnderflow: {
            std::string out = what + " takes ";
            if (in) {
                // The number of operands and the stack picture come from the opcode tables, so
                // they need a decoded instruction; without one the sentence stays general.
                const std::string_view picture = doc(in->op).stack;
                out += std::to_string(stack_need(in->op).pops) + " value(s) from the stack (" + std::string(picture) + ")";
            } else {
                out += "values from the stack";
            }
            return out + " and found fewer: push its operands before it (verify_strict finds this before a run)";
        }
        case K::StackOverflow:
            return what + " pushes onto a full stack of 8192 values: POP or STOW what is no longer needed (a loop "
                          "body that pushes more than it pops grows the stack with every pass)";
        case K::RegisterType:
            // The error gives the kind that was wanted, and describe supplies the one actually
            // found by reading the register now.
            return what + " needs " + std::string(e.expected) + " in " + describe(m, static_cast<std::uint8_t>(e.reg)) +
                   ": write it with " + writers(e.expected) + " before";
        case K::UnsetRegister:
            return what + " reads " + describe(m, static_cast<std::uint8_t>(e.reg)) +
                   ", which was never written or was dropped: write it first (STOW for an int)";
        case K::DivisionByZero:
            return what + " divides by the top of the stack, which was 0: test the divisor (JUMPI) before it";
        case K::IndexOutOfBounds:
            // Without the opcode the index cannot be given a meaning, nor the registers be found.
            if (!in) return std::nullopt;
            return index_note(e, *in, m);
        case K::NoActiveLoop:
            return what + " works on the innermost loop, and none is running: use it between RANGE or ITER and its NEXT";
        case K::BadJumpTarget:
            // Names the target and not the instruction: this error's position is 0, so the decoded
            // text could belong to an unrelated instruction at the start of the code.
            return "target " + std::to_string(e.target) + " lies beyond the code's " + std::to_string(program.code.size()) +
                   " bytes: the bytes were not written by the assembler, or were changed";
        case K::InvalidLabel:
            return what + " jumps to label ." + std::to_string(e.label) + ", and the program has " +
                   std::to_string(program.targets.size()) + " targets: define the label";
        case K::BadOpcode:
        case K::TruncatedInstruction:
            // Gives the raw position, since no instruction text can be expected for bytes that do
            // not decode.
            return "the bytes at " + std::to_string(pos) +
                   " are no instruction: the code was not written by the assembler, or was changed";
        case K::SizeMismatch:
            return what + " needs a sample with one value per variable of the model: the model has " +
                   std::to_string(e.model_size) + " variables (or terms up to that index), the sample " +
                   std::to_string(e.sample_len) + " values";
        case K::VecLengthMismatch:
            // The error names both vectors itself, a being the length of the first and b of the
            // second: lengths 3 and 4 end in "(3 ≠ 4)".
            return what + " pairs " + std::string(e.what) + " and " + std::string(e.other) +
                   " element by element: give both the same length (" + std::to_string(e.a) + " ≠ " + std::to_string(e.b) + ")";
        case K::InvalidShift:
            return what + " shifts by " + std::to_string(e.amount) + " bits: the amount must be 0 to 63";
        case K::InvalidGridDimensions:
            return what + " needs rows ≥ 1 and cols ≥ 1, got " + std::to_string(e.rows) + " × " + std::to_string(e.cols);
        case K::InvalidDiscreteK:
            return what + " needs k ≥ 2 states per variable, got " + std::to_string(e.k);
        case K::UnmatchedLoop:
            return what + " has no iterations and its body is skipped up to the matching NEXT, which is missing: close "
                          "the loop with NEXT";
        case K::SizeOverflow:
            return what + " would grow a model of " + std::to_string(e.model_size) + " variables past 2^64 − 1";
        // Kinds that are covered by vm_note or need no advice end here. A newly added kind does
        // too, without any warning, until it gets a case.
        default: return std::nullopt;
    }
}

}  // namespace rida::hints
