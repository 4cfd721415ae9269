// The state of one machine: operand stack, registers, loop stack, calldata, outputs, counters,
// and the resource budgets that keep a run bounded in time and memory.
//
// Memory accounting: `memory_used` is the number of heap bytes the machine holds on behalf of a
// program: the footprint (footprint.hpp) of every register, loop frame and output slot, plus the
// output slots themselves. Calldata are the caller's and not counted: a slot costs 16 bytes and
// its value what it holds, never more than the caller's own values it was converted from. The
// figure is kept exact by the code that changes those values:
//   - before a change that can grow memory, check with `check_memory(pos, extra)`;
//   - after replacing or changing a value, call `adjust(before, after)` with the footprints
//     before and after (or use `store`, which does both halves for a whole register).
// `recount_memory()` computes the same figure from scratch (tests compare the two).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "rida/model/flat_terms.hpp"
#include "rida/support/expected.hpp"
#include "rida/vm/footprint.hpp"
#include "rida/vm/regval.hpp"
#include "rida/vm/run_notices.hpp"
#include "rida/vm/vm_error.hpp"

namespace rida::vm {

inline constexpr std::size_t kStackCapacity = 8192;
inline constexpr std::size_t kRegisterCount = 256;
inline constexpr std::uint64_t kDefaultStepLimit = 10'000'000;
// Values the loop kernels compute at once (loop_kernel.cpp: 16 values of 128 lanes).
inline constexpr std::size_t kKernelScratch = 16 * 128;
inline constexpr std::uint64_t kNoStepLimit = std::numeric_limits<std::uint64_t>::max();
// Heap bytes one machine may hold for a program (registers, frames, vectors, outputs).
// 4 GiB: room for a one-hot over 10,000 cells (5*10^7 pair terms), which the term-growth bound of
// the constraint instructions prices at 56 bytes a term.
inline constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t{1} << 32;
// Work units one run may spend beyond its steps (term updates, terms and elements copied; see
// Machine::charge_work).
inline constexpr std::uint64_t kDefaultWorkLimit = std::uint64_t{1} << 28;

using Status = Expected<void, VmError>;

class Machine {
public:
    Machine() = default;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // ---- operand stack -------------------------------------------------------------------
    std::size_t stack_size() const { return sp; }
    std::span<const std::int64_t> stack_view() const { return {stack.data(), sp}; }
    Expected<std::int64_t, VmError> pop(std::uint64_t pos) {
        if (sp == 0) return unexpected(VmError::stack_underflow(pos));
        return stack[--sp];
    }
    Status push(std::uint64_t pos, std::int64_t v) {
        if (sp == kStackCapacity) return unexpected(VmError::stack_overflow(pos));
        stack[sp++] = v;
        return {};
    }

    // ---- registers -----------------------------------------------------------------------
    RegVal& reg(std::uint8_t r) { return regs[r]; }
    const RegVal& reg(std::uint8_t r) const { return regs[r]; }
    // RegisterType for register r holding something other than `expected`.
    VmError type_error(std::uint8_t r, std::string_view expected) const {
        return VmError::register_type(r, expected, type_name(regs[r]));
    }
    // Replaces register r, keeping the memory figure exact. The caller has already checked the
    // budget for the new value (check_memory) before building it.
    void store(std::uint8_t r, RegVal&& v) {
        const std::uint64_t before = footprint(regs[r]);
        regs[r] = std::move(v);
        adjust(before, footprint(regs[r]));
    }
    void store_int(std::uint8_t r, std::int64_t v) {
        if (auto* p = std::get_if<kInt>(&regs[r])) [[likely]] {
            *p = v;
            return;
        }
        replace_with_int(r, v);
    }

    // ---- budgets -------------------------------------------------------------------------
    bool has_memory_for(std::uint64_t extra) const { return extra <= memory_limit && memory_used <= memory_limit - extra; }
    Status check_memory(std::uint64_t pos, std::uint64_t extra) const {
        if (!has_memory_for(extra))
            return unexpected(VmError::memory_limit_exceeded(pos, sat_add(memory_used, extra), memory_limit));
        return {};
    }
    void adjust(std::uint64_t before, std::uint64_t after) { memory_used = memory_used - before + after; }
    // Spends `units` of this run's work budget: one unit per term update, per term or element
    // copied or written, per cell scanned, per term evaluated.
    Status charge_work(std::uint64_t pos, std::uint64_t units) {
        if (units > work_limit || work_used > work_limit - units)
            return unexpected(VmError::work_limit_exceeded(pos, sat_add(work_used, units), work_limit));
        work_used += units;
        return {};
    }
    // Room and work for a copy of `v` (INPUT, OUTPUT): its bytes, then its elements.
    Status reserve_copy(std::uint64_t pos, const RegVal& v) {
        if (Status s = check_memory(pos, footprint(v)); !s) return s;
        return charge_work(pos, copy_units(v));
    }
    std::uint64_t recount_memory() const;

    // INPUT and OUTPUT once the slot index and the register are checked: the copy's room and work
    // first, then register r or output slot `slot` replaced.
    Status input(std::uint64_t pos, std::uint8_t r, std::size_t slot);
    Status output(std::uint64_t pos, std::uint8_t r, std::size_t slot);

    // ---- operations of the Python class --------------------------------------------------
    // Empties the stack, unsets all registers, drops all loop frames, zeroes the step count;
    // calldata, outputs and the limits stay.
    void reset();
    void set_calldata(std::vector<Slot>&& data) { calldata.swap(data); }
    void set_calldata(std::vector<RegVal>&& data);
    // n Unset slots replace the old ones. Fails (and changes nothing) when the slots alone would
    // exceed the memory budget or cannot be allocated.
    Status set_output_slots(std::uint64_t n);
    void set_step_limit(std::uint64_t limit) { step_limit = limit == 0 ? kNoStepLimit : limit; }

    static std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    }

    // ---- state (public so the execution loop and the handlers reach it directly) ----------
    std::array<std::int64_t, kStackCapacity> stack{};
    std::size_t sp = 0;
    std::array<RegVal, kRegisterCount> regs{};
    std::vector<LoopFrame> loops;
    std::vector<Slot> calldata;
    std::vector<Slot> outputs;
    std::uint64_t step_limit = kDefaultStepLimit;
    std::uint64_t steps = 0;
    std::uint64_t memory_limit = kDefaultMemoryLimit;
    std::uint64_t memory_used = 0;
    std::uint64_t work_limit = kDefaultWorkLimit;
    std::uint64_t work_used = 0;  // restarts at 0 with every run
    // Where the last failed run stopped, whatever the error's variant: the byte offset of the
    // instruction that raised it, or of the one not run when the step limit or an interruption
    // ended the run (then the error's own pos, if it has one). Set on every failure path and on
    // that path only; callers report it beside the error, whose fields stay the variant's own.
    std::uint64_t stop_pos = 0;
    RunNotices notices;  // cleared when a run starts
    // Runs straight-line blocks with their step-limit and stack checks made once at entry, and
    // fused instruction sequences (chain.hpp). Off, every instruction runs with its own checks;
    // what a run does is the same either way (tests and the fuzz target compare the two).
    bool fast_blocks = true;
    // With fast_blocks, runs the iterations of simple loop bodies as loop kernels
    // (loop_kernel.hpp). What a run does is the same either way (tests compare the two).
    bool loop_kernels = true;
    std::uint64_t kernel_iterations = 0;  // iterations loop kernels ran in the last run
    std::array<std::int64_t, kKernelScratch> kernel_lanes{};  // the loop kernels' scratch
    // The penalty instructions and REDUCE append a constraint record to the model they change
    // (KrmxModel::constraints). Off, they add their terms and offset only.
    bool constraint_records = true;
    std::uint64_t chain_tags = 0;  // source of tags for pre-decoded code (see LoopFrame)
    // ENERGY's flat copy of the last model it evaluated twice in a row unchanged (a loop over
    // samples), with the identity of the model last seen. A cache of the machine's own: not
    // part of any value, and not counted in memory_used (at most 12 bytes a term of a model
    // a register holds, which is counted at more than that).
    FlatTerms energy_terms;
    TermMapIdentity energy_seen_linear;
    TermMapIdentity energy_seen_quad;

private:
    // store_int over a register that holds something else: kept out of line so that the
    // loop's LIDX, LVAL and STOW inline only the overwrite of an integer.
    void replace_with_int(std::uint8_t r, std::int64_t v);
};

}  // namespace rida::vm
