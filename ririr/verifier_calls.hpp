// What the verifier functions of ririr.verifier share: a finding placed at its instruction (and,
// for assembled source, at its line and column), and the calls around a check, from the argument
// to the verdict. Each verifier brings only its own check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "rida/bytecode/program.hpp"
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

// A verifier's check: the first violation, or none.
using FirstViolation = std::optional<Violation> (*)(const rida::Program& program,
                                                    std::optional<std::string_view> source);

// verify(bytecode): KRBC bytes or an AssembledProgram (`format` as PyArg_ParseTuple takes it).
// None, DecodeError for bytes that are no program, or VerifyError (a ValueError) "<Variant>: <text>".
PyObject* verify_program_call(PyObject* args, PyObject* kwargs, const char* format, FirstViolation check);

// verify_source(source): .krasm text. None, AsmError, or VerifyError placed in the text.
PyObject* verify_source_call(PyObject* args, PyObject* kwargs, const char* format, FirstViolation check);

}  // namespace ririr
