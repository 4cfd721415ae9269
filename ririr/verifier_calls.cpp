#include "ririr/verifier_calls.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "krasm/assembler.hpp"
#include "krasm/source_map.hpp"
#include "rida/bytecode/container.hpp"
#include "rida/report/hints.hpp"
#include "rida/report/messages.hpp"
#include "rida/verifier/locate.hpp"
#include "ririr/assembled_program.hpp"

namespace ririr {
namespace {

PyObject* verdict(const std::optional<Violation>& violation) {
    if (!violation) Py_RETURN_NONE;
    return raise_verify_error(violation->error, violation->place);
}

}  // namespace

Violation placed_violation(const rida::Program& program, rida::VerifyError error, std::size_t pc,
                           std::optional<std::string> note, std::optional<std::string_view> source) {
    Violation v{std::move(error), {}};
    v.place.instruction_pc = pc;
    v.place.note = std::move(note);
    if (source) {
        if (const auto offset = krasm::source_offset_of(*source, program, pc))
            v.place.at = krasm::position_of(*source, *offset);
    }
    return v;
}

Violation default_violation(const rida::Program& program, rida::VerifyError error,
                            std::optional<std::string_view> source) {
    const rida::FindingSpot spot = rida::locate_finding(program, error);
    auto note = rida::hints::verify_note(program, error, spot);
    return placed_violation(program, std::move(error), spot.pc, std::move(note), source);
}

PyObject* verify_program_call(PyObject* args, PyObject* kwargs, const char* format, FirstViolation check) {
    return guarded([&]() -> PyObject* {
        std::span<const std::uint8_t> bytes;
        Ref keep;  // read in place, also while the lock is released
        const ProgramPositions* positions = nullptr;  // an AssembledProgram's
        if (!program_arg(args, kwargs, format, "bytecode", bytes, keep, positions)) return nullptr;
        std::optional<Violation> violation;
        auto program = core_call(bytes.size(), [&] {
            auto read = rida::read_container(bytes);
            if (read) violation = check(*read, std::nullopt);
            return read;
        });
        if (!program)
            return raise_container_error(ErrorClass::DecodeError, program.error(),
                                         rida::messages::container_error(program.error()));
        if (violation && positions != nullptr) place_in(*positions, violation->place);
        return verdict(violation);
    });
}

PyObject* verify_source_call(PyObject* args, PyObject* kwargs, const char* format, FirstViolation check) {
    return guarded([&]() -> PyObject* {
        std::string_view source;
        Ref keep;  // the str's UTF-8 buffer is read in place, also while the lock is released
        if (!str_arg(args, kwargs, format, "source", source, keep)) return nullptr;
        std::optional<Violation> violation;
        auto program = core_call(source.size(), [&] {
            auto assembled = krasm::assemble(source);
            if (assembled) violation = check(*assembled, source);
            return assembled;
        });
        if (!program) return raise_asm_error(program.error(), source);
        return verdict(violation);
    });
}

}  // namespace ririr
