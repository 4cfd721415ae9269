// What a run error means for the program that raised it: which operand, register, vector or
// model it is about, what the instruction accepts, and what to change. Read after the run
// stopped, from the machine as the failing instruction left it. Given for programs that carry
// their source positions (ririr.asm.AssembledProgram, and krelt's --explain).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rida/bytecode/program.hpp"
#include "rida/vm/machine.hpp"
#include "rida/vm/run_notices.hpp"
#include "rida/vm/vm_error.hpp"

namespace rida::hints {

// What was found and what to do; none for the errors whose other note already says it all
// (the limits, calldata and output slots) and for Interrupted.
std::optional<std::string> explain_run_error(const vm::VmError& e, const Program& program, const vm::Machine& machine,
                                             std::size_t pos);

// What a noted instruction did and what was likely meant: "`ONEHOTR r0` at byte 12 added nothing:
// the model has no grid ...". The same for the same position and kind, whatever the run's figures.
std::string notice_text(const vm::RunNotice& n, const Program& program);

// The kind's name, as RunWarning.kind gives it: "OneHotWithoutGrid", ...
std::string_view notice_kind_name(vm::NoticeKind kind);

// The run's figures of a notice, for krelt's line: "variable 4, model size 4".
std::string notice_figures(const vm::RunNotice& n);

}  // namespace rida::hints
