/*
 * Carries a verification from Python arguments to None or a raised error, for whichever check the
 * caller passes in. Both entry points parse their argument, then decode or assemble the input and
 * run the check inside watched_call, which gives up the interpreter lock for large inputs. Work in
 * there may reach Python only through SignalWatch. Its results go into locals of the entry point,
 * which become Python errors once the lock is held again.
 */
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

// Runs `f(watch)` without the interpreter lock when the input is large (as core_call does).
template <class F>
auto watched_call(std::size_t input_size, F&& f) -> decltype(f(std::declval<SignalWatch&>())) {
    // The lock stays held on this path, so the null pointer tells poll() to look at signals
    // directly.
    if (input_size < kReleaseLockFrom) {
        SignalWatch watch(nullptr);
        return f(watch);
    }
    AllowThreads unlocked;
    // Declared after `unlocked`, the watch is destroyed before the lock is taken back. `f` must
    // therefore move watch.raised out, or its reference would be dropped without the lock.
    SignalWatch watch(&unlocked);
    return f(watch);
}

// An exception from a signal handler comes first: it cut the check short, so the absence of a
// violation would prove nothing.
PyObject* verdict(const std::optional<Violation>& violation, Ref& raised) {
    if (raised) {
        restore_raised(raised);
        return nullptr;
    }
    if (!violation) Py_RETURN_NONE;
    return raise_verify_error(violation->error, violation->place);
}

}  // namespace

// True tells the check to stop. Calls within kSignalPeriod of the last look cost only a clock
// reading, so a check can poll often.
bool SignalWatch::poll() noexcept {
    const Clock::time_point now = Clock::now();
    if (now - last_ < kSignalPeriod) return false;
    last_ = now;
    const auto look = [this]() noexcept {
        if (PyErr_CheckSignals() == 0) return false;
        // Moves the exception out of the thread's error indicator, since the check still has to
        // return through code that may run without the lock.
        raised = take_raised();
        return true;
    };
    return unlocked_ != nullptr ? unlocked_->with_lock(look) : look();
}

Violation placed_violation(const rida::Program& program, rida::VerifyError error, std::size_t pc,
                           std::optional<std::string> note, std::optional<std::string_view> source) {
    Violation v{std::move(error), {}};
    v.place.instruction_pc = pc;
    v.place.note = std::move(note);
    if (source) {
        // When no offset is found for the instruction, place.at stays unset and the violation
        // keeps just its pc and note.
        if (const auto offset = krasm::source_offset_of(*source, program, pc))
            v.place.at = krasm::position_of(*source, *offset);
    }
    return v;
}

Violation default_violation(const rida::Program& program, rida::VerifyError error,
                            std::optional<std::string_view> source) {
    // The spot and the note are both read from `error`, so they must be computed before it is
    // moved into the violation.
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
        Ref raised;
        auto program = watched_call(bytes.size(), [&](SignalWatch& watch) {
            // The check runs only on a program that was decoded; a failure travels out in the
            // returned value, with `violation` and `raised` left empty.
            auto read = rida::read_container(bytes);
            if (read) violation = check(*read, std::nullopt, watch);
            raised = std::move(watch.raised);
            return read;
        });
        if (!program)
            return raise_container_error(ErrorClass::DecodeError, program.error(),
                                         rida::messages::container_error(program.error()));
        // Bytes have no source text to search, so the check got none. The positions of an
        // AssembledProgram fill in the place afterwards.
        if (violation && positions != nullptr) place_in(*positions, violation->place);
        return verdict(violation, raised);
    });
}

PyObject* verify_source_call(PyObject* args, PyObject* kwargs, const char* format, FirstViolation check) {
    return guarded([&]() -> PyObject* {
        std::string_view source;
        Ref keep;  // the str's UTF-8 buffer is read in place, also while the lock is released
        if (!str_arg(args, kwargs, format, "source", source, keep)) return nullptr;
        std::optional<Violation> violation;
        Ref raised;
        auto program = watched_call(source.size(), [&](SignalWatch& watch) {
            auto assembled = krasm::assemble(source);
            // Here the check gets the text as well, so placed_violation can turn an instruction
            // into a position in it.
            if (assembled) violation = check(*assembled, source, watch);
            raised = std::move(watch.raised);
            return assembled;
        });
        if (!program) return raise_asm_error(program.error(), source);
        return verdict(violation, raised);
    });
}

}  // namespace ririr
