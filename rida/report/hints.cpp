/*
 * Turns failures from the verifier, the virtual machine, the container reader and the calldata
 * checks into a sentence that explains the cause and often names a remedy. The verifier and
 * machine notes first turn a byte offset into a phrase by decoding the instruction there, then
 * choose their wording by the kind of error. Where the remedy depends on how the program was run,
 * the caller value selects between a Python call and a command-line option. No state is kept
 * between calls, and an empty optional means there is nothing to add to the error itself.
 */
#include "rida/report/hints.hpp"

#include <cstdio>

#include "rida/bytecode/instruction.hpp"
#include "rida/support/quoted.hpp"

namespace rida::hints {
namespace {

// Pads to at least four hex digits, so 2 gives 0x0002, while a larger offset simply takes more.
// The buffer has room for the sixteen digits of a 64-bit offset.
std::string pc_text(std::size_t pc) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%04zx", pc);
    return buf;
}

// "`POP` at byte 0x0002", or "byte 0x0002" when nothing decodes there. Offsets are written as
// the error beside them writes its own: the verifier in hex, the machine in decimal.
std::string at(const Program& program, std::size_t pc, bool hex = true) {
    // An empty text means the offset is past the code or does not decode; the phrase then falls
    // back to the byte alone, so callers need not check the offset first.
    const std::string text = instruction_text(program, pc);
    const std::string byte = "byte " + (hex ? pc_text(pc) : std::to_string(pc));
    return text.empty() ? byte : backticked(text) + " at " + byte;
}

// Zero takes the plural form: 0 values, 1 value, 2 values.
std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Gives the mnemonic followed by its operands as the instruction's shape dictates; two register
// operands 3 and 1 are appended as " r3 r1". Returns an empty string when nothing decodes at pc,
// which the offset phrase above relies on.
std::string instruction_text(const Program& program, std::size_t pc) {
    // Must come before the decode: with pc past the end, the unsigned subtraction for the
    // remaining length would wrap to a huge number.
    if (pc >= program.code.size()) return {};
    auto decoded = decode(program.code.data() + pc, program.code.size() - pc);
    if (!decoded) return {};
    const Instruction& in = decoded->instr;
    const OpInfo& inf = in.info();
    std::string out(inf.mnemonic);
    switch (inf.shape) {
        case Shape::None: break;
        case Shape::Label8:
        case Shape::Label16:
            out += " .";
            out += std::to_string(in.label());
            break;
        case Shape::Imm:
            out += ' ';
            out += std::to_string(in.imm());
            break;
        case Shape::Reg:
        case Shape::Reg2:
        case Shape::Reg3:
            // The three register shapes share this loop because the operand count comes from the
            // instruction's own info.
            for (std::size_t i = 0; i < inf.operand_count(); ++i) {
                out += " r";
                out += std::to_string(in.reg(i));
            }
            break;
    }
    return out;
}

// Explains a verifier error from the spot that the search for its cause found. The spot may lie at
// another byte than the error: spot.pc names the cause, e.pc the place the verifier reported.
std::optional<std::string> verify_note(const Program& program, const VerifyError& e, const FindingSpot& spot) {
    using Why = FindingSpot::Why;
    const std::string where = at(program, spot.pc);
    switch (spot.why) {
        // The error already points at the right instruction, so a note would only repeat it.
        case Why::AtPc: return std::nullopt;
        case Why::RunsOut:
            return "the stack runs out at " + where + ": counting each instruction's net effect from the block's start, it holds " +
                   plural(spot.depth_before, "value", "values") +
                   " there, fewer than it takes; push or keep the values it needs before it";
        // Names three places: the instruction that lacks values, the start of its block, and the
        // later byte where the error was reported.
        case Why::RunsOutEarlier:
            return "the stack runs out earlier, at " + where + " (block at byte " + pc_text(spot.block) +
                   "), on a path that leads to byte " + pc_text(e.pc) + "; push or keep the values it needs before it";
        // The capacity is spelled out in this text and in the next case, so both must change along
        // with the limit.
        case Why::TooDeep:
            return "the depth passes 8192, the stack's capacity, at " + where + "; pop what is no longer needed";
        case Why::EnteredTooDeep:
            return "the block is entered with " + std::to_string(spot.depth_before) +
                   " values, more than the stack's 8192; pop what is no longer needed before it";
        case Why::LoopEnd:
            return "the loop's " + where + " is reached with depth " + std::to_string(e.exit_depth) + " where the loop began with " +
                   std::to_string(e.entry_depth) +
                   ": each pass must leave the stack as deep as it found it (POP or STOW what the body pushes)";
        // other_depth belongs to the path through the spot, and depth to the path that reached the
        // join earlier; swapping them would blame the wrong path.
        case Why::JoinArrival:
            return "the path through " + where + " arrives with depth " + std::to_string(e.other_depth) +
                   ", an earlier one with " + std::to_string(e.depth) +
                   ": every path into a join must leave the stack equally deep";
    }
    return std::nullopt;
}

// Explains a run-time error; stop_pos is the byte offset where the machine stopped.
std::optional<std::string> vm_note(const vm::VmError& e, const Program& program, std::uint64_t stop_pos, Caller caller) {
    using K = vm::VmError::Kind;
    const bool py = caller == Caller::Python;
    const std::string where = at(program, static_cast<std::size_t>(stop_pos), false);
    switch (e.kind) {
        case K::StepLimitExceeded:
            return "stopped before " + where + "; " +
                   (py ? "Vm.set_step_limit(n) raises the limit of " + std::to_string(e.limit) +
                             " steps for later runs; 0 removes it"
                       : "--step-limit N raises the limit of " + std::to_string(e.limit) + " steps; 0 removes it");
        // The wording is the same for both callers, as the advice is to split the work over runs
        // and names no setting.
        case K::WorkLimitExceeded:
            return "one run may make at most " + std::to_string(e.limit) +
                   " term updates; the budget starts afresh with every run, so a program can spread its work over "
                   "several runs";
        case K::MemoryLimitExceeded:
            return "the values the machine holds count against a budget of " + std::to_string(e.limit) + " bytes" +
                   (py ? "; Vm.reset() unsets the registers and frees what they hold" : "");
        case K::OutputIndex: {
            std::string out = "raised by " + where + ": ";
            // Without slots there is no range "0 to len - 1" to print, so this case has its own
            // sentence.
            if (e.len == 0) {
                out += "the machine has 0 output slots: ";
                out += py ? "call `Vm.set_output_slots(n)` before `run`" : "pass `--outputs N`";
            } else {
                out += "the machine has " + plural(e.len, "output slot", "output slots") + " (0 to " +
                       std::to_string(e.len - 1) + "), and the program writes slot " + std::to_string(e.index) + ": ";
                // Slots count from 0, so the number of slots must exceed the index: with 2 slots
                // and a write to slot 5, the note says 0 to 1 and asks for n > 5.
                out += py ? "call `Vm.set_output_slots(n)` with n > " + std::to_string(e.index) + " before `run`"
                          : "pass `--outputs N` with N > " + std::to_string(e.index);
            }
            return out;
        }
        case K::CallDataIndex: {
            std::string out = "raised by " + where + ": ";
            // In unsigned arithmetic: the slot may be the largest int64.
            const std::string need = std::to_string(e.index < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(e.index) + 1);
            if (e.len == 0) {
                out += "no calldata was set, and the program reads slot " + std::to_string(e.index) + ": ";
            } else {
                out += "the calldata has " + plural(e.len, "slot", "slots") + " (0 to " + std::to_string(e.len - 1) +
                       "), and the program reads slot " + std::to_string(e.index) + ": ";
            }
            // Here the advice gives a minimum count instead of a bound to exceed: a read of slot 4
            // asks for at least 5 entries.
            out += py ? "call `Vm.set_calldata(data)` with at least " + need + " entries before `run`"
                      : "pass `--calldata` a JSON array of at least " + need + " entries";
            return out;
        }
        // For these kinds the note adds only the instruction that raised the error.
        case K::RegisterType:
        case K::SizeMismatch:
        case K::VecLengthMismatch:
        case K::BadJumpTarget: return "raised by " + where;
        // A kind added to the machine later gets no note until it has a case here.
        default: return std::nullopt;
    }
}

std::string container_note(const ContainerError& e, Caller caller) {
    using K = ContainerError::Kind;
    switch (e.kind) {
        case K::BadMagic:
            return std::string("a KRBC file starts with the bytes `KRBC`; ") +
                   (caller == Caller::Python ? "assemble .krasm source first (ririr.asm.assemble_source), or verify it "
                                               "with ririr.verifier.verify_source"
                                             : "a file whose name ends in .krasm is read as source");
        case K::UnsupportedVersion:
            return "this module reads KRBC version " + std::to_string(e.expected) +
                   "; assemble the program again to write that version";
        case K::TruncatedHeader:
            return "a KRBC file starts with a 15-byte header, and these bytes end before it does";
        // Covers both directions: got may be smaller than the declared length (file cut short) or
        // larger (bytes appended).
        case K::LengthMismatch:
            return "the header declares " + std::to_string(e.expected) + " bytes of code, and " + std::to_string(e.got) +
                   " follow it: the file was cut short or has bytes appended";
        case K::ChecksumMismatch:
            return "the code does not match the CRC-32 its header records: the file was changed or damaged after it "
                   "was written";
    }
    return {};
}

// Builds the sentence from the outside in: the element, then the item inside it if one was at
// fault, then the reason. Element 2 with a str as item 0 gives "calldata element 2 was refused:
// item 0 inside it (str) is not an integer".
std::string calldata_note(std::size_t index, const CalldataRefusal& why) {
    std::string note = "calldata element " + std::to_string(index) + " was refused";
    // Tests whether an item is recorded, not its value, so item 0 is reported too.
    if (why.item) {
        note += ": item " + std::to_string(*why.item) + " inside it (" + why.item_type + ")";
        note += why.out_of_range ? " does not fit in signed 64 bits" : " is not an integer";
    } else if (why.out_of_range) {
        note += ": the integer does not fit in signed 64 bits";
    }
    return note;
}

}  // namespace rida::hints
