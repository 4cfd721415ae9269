// What the verifier functions of ririr.verifier share: a finding placed at its instruction (and,
// for assembled source, at its line and column), and the calls around a check, from the argument
// to the verdict. Each verifier brings only its own check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <chrono>

#include "rida/bytecode/program.hpp"
#include "rida/verifier/strict.hpp"
#include "rida/verifier/verify_error.hpp"
#include "ririr/errors.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

struct Violation {
    rida::VerifyError error;
    FindingPlace place;
};

// `error` about the instruction at `pc`, with `note`; `source` places it in the source text the
// program was assembled from, when there is one.
Violation placed_violation(const rida::Program& program, rida::VerifyError error, std::size_t pc,
                           std::optional<std::string> note, std::optional<std::string_view> source);

// A finding of the default verifier: its instruction found again (rida::locate_finding) and its
// usual note, then placed as placed_violation does.
Violation default_violation(const rida::Program& program, rida::VerifyError error,
                            std::optional<std::string_view> source);

// Lets Python's signal handlers run about every 20 ms during a long check (taking the
// interpreter lock back for it when the check runs without it), so Ctrl-C ends the check with
// KeyboardInterrupt; a handler that returns lets it go on. `stop()` is the hook a core check
// polls; after a stop the handler's exception is in `raised`.
class SignalWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSignalPeriod = std::chrono::milliseconds(20);

    explicit SignalWatch(AllowThreads* unlocked) : unlocked_(unlocked), last_(Clock::now()) {}
    rida::StrictStop stop() { return {&SignalWatch::poll, this}; }

    Ref raised;

private:
    static bool poll(void* self) { return static_cast<SignalWatch*>(self)->poll(); }
    bool poll() noexcept;

    AllowThreads* unlocked_;  // null: the check holds the lock
    Clock::time_point last_;
};

// A verifier's check: the first violation, or none (also when `watch` stopped it).
using FirstViolation = std::optional<Violation> (*)(const rida::Program& program,
                                                    std::optional<std::string_view> source, SignalWatch& watch);

// verify(bytecode): KRBC bytes or an AssembledProgram (`format` as PyArg_ParseTuple takes it).
// None, DecodeError for bytes that are no program, or VerifyError (a ValueError) "<Variant>: <text>";
// a signal handler's exception when one raised during the check.
PyObject* verify_program_call(PyObject* args, PyObject* kwargs, const char* format, FirstViolation check);

// verify_source(source): .krasm text. None, AsmError, or VerifyError placed in the text.
PyObject* verify_source_call(PyObject* args, PyObject* kwargs, const char* format, FirstViolation check);

}  // namespace ririr
