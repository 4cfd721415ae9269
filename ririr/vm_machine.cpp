// ririr.vm.Vm.
//
// Values cross by deep copy both ways. set_calldata converts the whole list into a local vector
// while it holds the exclusive flag, so Python code run by the conversion (__index__, a
// sequence's iteration) that calls back into the same Vm gets RuntimeError, and the calldata
// are swapped in only when every entry converted. Readers copy what they need under the shared
// flag and build Python objects after releasing it, except outputs(), which converts each slot
// in place under the flag: a copy of every slot first would hold them all twice.
#include "ririr/vm_machine.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rida/bytecode/container.hpp"
#include "rida/report/hints.hpp"
#include "rida/report/messages.hpp"
#include "rida/vm/run.hpp"
#include "ririr/assembled_program.hpp"
#include "ririr/errors.hpp"
#include "ririr/row_threads.hpp"
#include "ririr/calldata.hpp"
#include "ririr/run_warnings.hpp"
#include "ririr/run_watch.hpp"

namespace ririr {
namespace {

using rida::vm::Machine;
using rida::vm::RegVal;
using rida::vm::Slot;

// Serves twice: as the class's name in the module, and as the name given to each access guard
// below.
const char kVmName[] = "Vm";

// The memory comes from `tp_alloc`, which runs no C++ constructors. vm_new therefore constructs
// `access` and `run_state` in place and vm_dealloc destroys them by hand; a new member with a
// constructor has to be added to both.
struct PyVm {
    PyObject_HEAD
    AccessFlag access;
    // Owned by this object: vm_new releases it from a unique_ptr into here and vm_dealloc deletes
    // it.
    Machine* machine;
    // kIdle, kRunning or kStopping. It is atomic because vm_interrupt changes it from another
    // thread without taking `access`, which the run holds.
    std::atomic<int> run_state;
    unsigned threads;  // for a run's own loops (set_threads); 0: every core the process may use
};

// An unchecked cast, valid only for instances of the class made from kVmSpec.
PyVm* vm_of(PyObject* self) { return reinterpret_cast<PyVm*>(self); }

// ---- methods --------------------------------------------------------------------------------

const char kVmDoc[] = "Vm()\n--\n\nPython wrapper around [`rida::Vm`].";

// `$self` in the signature line marks the bound argument, which Python's introspection leaves out
// for a method called on an instance.
const char kRunDoc[] =
    "run($self, bytecode)\n--\n\n"
    "Execute `bytecode` (raw wire-format bytes) on this VM.\n\n# Errors\n\n"
    "Raises `RuntimeError` with a formatted VM error on any execution\n"
    "failure (stack under/overflow, arithmetic overflow, type\n"
    "mismatch, unset register, etc.).";
const char kResetDoc[] = "reset($self)\n--\n\nReset internal VM state so the instance can be reused.";
const char kStepsDoc[] = "steps($self)\n--\n\nTotal steps executed since construction (or the last `reset`).";
const char kStackDoc[] = "stack($self)\n--\n\nReturn the residual stack as `list[int]` (bottom to top).";
const char kOutputsDoc[] =
    "outputs($self)\n--\n\n"
    "Return the current output slots as a `list` of typed Python\n"
    "objects (`int`, `list[int]`, `KrmxModel`, `KrmxSample`, or\n"
    "`None` for unset slots).";
const char kSetCalldataDoc[] =
    "set_calldata($self, data)\n--\n\n"
    "Set the calldata slots. Each entry may be one of:\n\n"
    "- Python `int` \xe2\x86\x92 [`RegVal::Int`]\n"
    "- Python `list[int]` (or any sequence of ints) \xe2\x86\x92 [`RegVal::VecInt`]\n"
    "- [`KrmxModel`](PyKrmxModel) \xe2\x86\x92 [`RegVal::Model`]\n"
    "- [`KrmxSample`](PyKrmxSample) \xe2\x86\x92 [`RegVal::Sample`]\n\n"
    "# Errors\n\n"
    "Raises `TypeError` for any other element type.";
const char kSetConstraintRecordsDoc[] =
    "set_constraint_records($self, on)\n--\n\n"
    "Whether the penalty instructions and REDUCE record their constraints in the models they\n"
    "change (KrmxModel.constraints); on by default. Off, they add their terms and offset only.";
const char kSetThreadsDoc[] =
    "set_threads($self, threads)\n--\n\n"
    "The threads later runs may use for their own long loops (the sorting of a large model's\n"
    "waiting terms): None (the default) for every core the process may run on, 1 for the\n"
    "calling thread alone, or any positive int (at most 256 are used). The results, steps,\n"
    "work and memory figures are the same whatever the number. Kept across `reset`.";
const char kThreadsDoc[] =
    "threads($self)\n--\n\nThe threads set with `set_threads`: None for every core, else an int.";
const char kSetStepLimitDoc[] =
    "set_step_limit($self, limit)\n--\n\nSet the instruction-step limit (safety cap against runaway loops).";
const char kSetMemoryLimitDoc[] =
    "set_memory_limit($self, limit)\n--\n\n"
    "Set the memory budget of later runs: the heap bytes the machine may hold\n"
    "for a program (registers, loop frames, output slots and their values,\n"
    "decoded code beyond a first piece). 0 removes the budget; negative values\n"
    "raise `OverflowError`. A run that would pass it stops with `RuntimeError`\n"
    "`MemoryLimitExceeded { pos, bytes, limit }`. Lowering it below what the\n"
    "machine already holds is allowed: the next allocation then fails.";
const char kMemoryLimitDoc[] =
    "memory_limit($self)\n--\n\nThe memory budget in bytes (0: none). 4 GiB by default.";
const char kSetWorkLimitDoc[] =
    "set_work_limit($self, limit)\n--\n\n"
    "Set the work budget of each later run, in units (one per term update,\n"
    "per element or term copied, per cell scanned, per instruction decoded\n"
    "beyond a first piece). 0 removes the budget; negative values raise\n"
    "`OverflowError`. A run that would pass it stops with `RuntimeError`\n"
    "`WorkLimitExceeded { pos, work, limit }`.";
const char kWorkLimitDoc[] =
    "work_limit($self)\n--\n\nThe work budget of one run in units (0: none). 2**28 by default.";
const char kSetOutputSlotsDoc[] = "set_output_slots($self, n)\n--\n\nSet the number of output slots reserved.";
const char kInterruptDoc[] =
    "interrupt($self)\n--\n\n"
    "Ask the run in progress on this VM (in another thread) to stop.\n\n"
    "Safe to call from any thread at any time; never waits. The run stops\n"
    "between two instructions within about a millisecond and raises\n"
    "`RuntimeError` `Interrupted { pos: N }` (N: the byte offset of the\n"
    "first instruction not run), leaving the VM as after any failed run.\n"
    "Returns `True` when a run was in progress (it may still finish first),\n"
    "`False` when none was: nothing is remembered for a later run.";

// The machine is built before the Python object: if its constructor throws, there is no half-made
// object to undo, and if the allocation fails, the unique_ptr frees the machine.
PyObject* vm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // An empty keyword list together with the empty format means that `Vm()` takes no
        // arguments at all.
        static const char* const names[] = {nullptr};
        if (!parse_args(args, kwargs, ":Vm", names)) return nullptr;
        auto machine = std::make_unique<Machine>();
        // Besides the zeroed memory, `tp_alloc` takes a reference to the class, because it is a
        // heap type. vm_dealloc gives that reference back.
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        new (&vm_of(self)->access) AccessFlag();
        new (&vm_of(self)->run_state) std::atomic<int>(kIdle);
        vm_of(self)->threads = 0;
        // Ownership passes last, once the other members are ready, so the machine has exactly one
        // owner at every point.
        vm_of(self)->machine = machine.release();
        return self;
    });
}

// The class is read first, because `self` must not be touched after `tp_free`. The reference to
// the class is dropped last, since this may be the instance that kept the class alive.
void vm_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete vm_of(self)->machine;
    vm_of(self)->access.~AccessFlag();
    using Atomic = std::atomic<int>;
    vm_of(self)->run_state.~Atomic();
    type->tp_free(self);
    Py_DECREF(type);
}

// Works in three phases. The argument is parsed with the interpreter lock held; the program is
// decoded and run with the lock released, under the exclusive flag, and leaves its results in
// plain C++ values; then, with the lock back and the flag free, those values become warnings or an
// exception. Code in the middle phase must not touch Python objects.
PyObject* vm_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Only a view: `keep` holds the object that owns the memory and so has to outlive the run.
        std::span<const std::uint8_t> bytes;
        Ref keep;  // the bytes are read in place while the lock is released
        const ProgramPositions* positions = nullptr;  // an AssembledProgram's
        if (!program_arg(args, kwargs, "O!:run", "bytecode", bytes, keep, positions)) return nullptr;
        // Declared outside both scopes, because they are filled while the interpreter lock is
        // released and can be raised only once it is held again.
        std::optional<rida::ContainerError> bad_container;
        std::optional<rida::vm::VmError> failure;
        std::uint64_t failure_pc = 0;
        std::vector<std::string> notes;
        std::vector<PendingWarning> warnings;
        Ref raised;
        {
            // Held for the whole run, so another call that needs the flag on this Vm fails instead
            // of seeing a machine in mid-run. vm_interrupt takes no flag for that reason.
            ExclusiveAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            // Comes after the guard's test: a call that was refused returns before this line and
            // cannot disturb the `run_state` of the run in progress.
            Running running(vm_of(self)->run_state);
            RunWatch watch(vm_of(self)->run_state);  // outlives the unlocked scope: it may own an exception
            {
                // This scope ends before `take_raised()`, so the interpreter lock is held again
                // when the exception object changes hands.
                AllowThreads unlocked;
                const rida::vm::Poll poll = watch.poll(unlocked);
                // vm_set_threads needs the exclusive flag too, so the number cannot change during
                // the run. The stored 0 is resolved here, at the run: 0 becomes
                // `available_cores()`, while 1 or 4 is passed on as it is.
                const unsigned threads = vm_of(self)->threads;
                const rida::Spreader spreader = pool_spreader(threads != 0 ? threads : available_cores());
                // Holds a pointer to `spreader`, so it must be declared after it: locals are
                // destroyed in reverse order, and the loan then ends before the spreader does.
                const rida::ScopedSpreader lend(&spreader);
                auto program = rida::read_container(bytes);
                if (!program) {
                    // `run` is not called for bytes that do not decode, so the machine keeps the
                    // stack, outputs and step count it had before this call.
                    bad_container = program.error();
                } else if (rida::vm::Status s = rida::vm::run(*vm_of(self)->machine, *program, poll); !s) {
                    // The position and the notes are taken now because they need the decoded
                    // program, which ends with this scope, and the machine, which another call may
                    // change once the flag is released.
                    failure = s.error();
                    failure_pc = vm_of(self)->machine->stop_pos;
                    notes = run_error_notes(*failure, *program, *vm_of(self)->machine, positions);
                }
                // Asked after a failed run as well as a finished one, so notices left before the
                // failure are still reported. The test of `program` comes first: without a decoded
                // program no run took place, and `*program` would have no value to read.
                if (program && !vm_of(self)->machine->notices.empty()) [[unlikely]]
                    warnings = run_warnings(vm_of(self)->machine->notices, *program, positions);
            }
            // Has to come before `watch` goes out of scope, because the watch may still own the
            // exception.
            raised = Ref(watch.take_raised());
        }
        // Tested before the other results, so a handler's exception replaces a container error,
        // any warnings and the run's own failure.
        if (raised) {
            // A signal handler's exception (KeyboardInterrupt for Ctrl-C) ends the call instead.
#if PY_VERSION_HEX >= 0x030C0000
            PyErr_SetRaisedException(raised.release());
#else
            // Here the error indicator is set from three separate references, and PyErr_Restore
            // takes over all of them. That is why the type gets a reference of its own, and why
            // the traceback is fetched before `raised` is released.
            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(raised.get()));
            Py_INCREF(type);
            PyObject* trace = PyException_GetTraceback(raised.get());  // new reference or null
            PyErr_Restore(type, raised.release(), trace);
#endif
            return nullptr;
        }
        // No run took place in this case, so there are no warnings or notes to lose by returning
        // here.
        if (bad_container)
            return raise_container_error(ErrorClass::VmDecodeError, *bad_container,
                                         rida::messages::container_error(*bad_container));
        // Warnings come before the failure. When a warning filter turns one into an exception,
        // that exception ends the call and the run's failure is not raised.
        if (!warnings.empty() && !warn_run(warnings)) return nullptr;
        if (failure) return raise_vm_error(*failure, failure_pc, notes);
        Py_RETURN_NONE;
    });
}

// Resets the machine only. `threads` is a member of PyVm, not of the machine, which is how it
// survives a reset.
PyObject* vm_reset(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        ExclusiveAccess guard(vm_of(self)->access, kVmName);
        if (!guard.ok()) return nullptr;
        vm_of(self)->machine->reset();
        Py_RETURN_NONE;
    });
}

PyObject* vm_steps(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::uint64_t steps = 0;
        {
            // A run holds the flag exclusively, so asking for the steps from another thread during
            // a run fails instead of reporting progress.
            SharedAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            steps = vm_of(self)->machine->steps;
        }
        return PyLong_FromUnsignedLongLong(steps);
    });
}

PyObject* vm_stack(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::vector<std::int64_t> values;
        {
            SharedAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            // The view looks into the machine's own memory, so the values are copied out before
            // the guard ends; after that a new run may overwrite them.
            auto view = vm_of(self)->machine->stack_view();
            values.assign(view.begin(), view.end());
        }
        return int_list(values);
    });
}

PyObject* vm_outputs(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        SharedAccess guard(vm_of(self)->access, kVmName);
        if (!guard.ok()) return nullptr;
        // A reference, not a copy. It stays valid because the guard lasts until the function
        // returns and keeps out the calls that could resize or replace the slots.
        const std::vector<Slot>& slots = vm_of(self)->machine->outputs;
        Ref list(PyList_New(static_cast<Py_ssize_t>(slots.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            PyObject* item = nullptr;
            // There are three cases: a slot that points to a boxed value is converted from it, one
            // that holds an integer directly is converted from its value, and anything else counts
            // as unset and becomes None.
            if (const RegVal* boxed = slots[i].boxed()) {
                item = to_python(*boxed);
            } else if (slots[i].index() == rida::vm::kInt) {
                item = to_python(slots[i].value());
            } else {
                Py_INCREF(Py_None);
                item = Py_None;
            }
            // The list may be dropped half filled: its remaining entries are null, which the
            // list's deallocation allows.
            if (item == nullptr) return nullptr;
            // Takes over the reference to `item`, so there is none left to release here. This is
            // also why the None case above takes one first.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

PyObject* vm_set_calldata(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"data", nullptr};
        PyObject* data = nullptr;
        // The outer object must be a real list, so a tuple is refused with TypeError, although a
        // single entry may be any sequence of ints.
        if (!parse_args(args, kwargs, "O!:set_calldata", names, &PyList_Type, &data)) return nullptr;
        ExclusiveAccess guard(vm_of(self)->access, kVmName);
        if (!guard.ok()) return nullptr;
        std::vector<Slot> slots;
        // The list may change while its entries run Python code: index it afresh every time.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i) {
            PyObject* borrowed = PyList_GET_ITEM(data, i);
            // The list lends only a borrowed reference. Python code run by the conversion may
            // remove this entry from the list, which could free the object while it is being read.
            Py_INCREF(borrowed);
            Ref item(borrowed);
            RegVal v;
            Refusal why;
            if (!to_regval(item.get(), v, why)) {
                // Only a TypeError gets the note about which entry was refused and why; any other
                // exception from the conversion passes through unchanged.
                if (PyErr_ExceptionMatches(PyExc_TypeError)) add_note(refusal_note(static_cast<std::size_t>(i), why));
                return nullptr;
            }
            slots.emplace_back(std::move(v));
        }
        // Reached only without an error, so a refused entry leaves the earlier calldata in place.
        // An empty list gets here with no slots and replaces the calldata with none.
        vm_of(self)->machine->set_calldata(std::move(slots));
        Py_RETURN_NONE;
    });
}

PyObject* vm_set_step_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"limit", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, "O:set_step_limit", names, &arg)) return nullptr;
        std::uint64_t limit = 0;
        // Converted before the flag is taken, unlike the entries of set_calldata: Python code run
        // by the conversion can still use this Vm, and a refused value leaves the old limit
        // standing.
        if (!to_u64(arg, limit)) return nullptr;
        ExclusiveAccess guard(vm_of(self)->access, kVmName);
        if (!guard.ok()) return nullptr;
        // The number is passed on as given, 0 included, whereas vm_set_budget below replaces 0
        // before it reaches the machine.
        vm_of(self)->machine->set_step_limit(limit);
        Py_RETURN_NONE;
    });
}

// set_memory_limit / set_work_limit: 0 stands for no budget, as for the step limit.
template <void (*Set)(rida::vm::Machine&, std::uint64_t)>
PyObject* vm_set_budget(PyObject* self, PyObject* args, PyObject* kwargs, const char* format) {
    // `Set` is fixed at compile time, so the memory and the work budget share one body and differ
    // only in the field written and in the `format` that names the method in argument errors.
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"limit", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, format, names, &arg)) return nullptr;
        std::uint64_t limit = 0;
        if (!to_u64(arg, limit)) return nullptr;
        ExclusiveAccess guard(vm_of(self)->access, kVmName);
        if (!guard.ok()) return nullptr;
        // The machine is given the largest 64-bit value for "no budget", so it never receives 0
        // from here. A limit of 0 is stored as 18446744073709551615 and one of 5000 as 5000;
        // vm_budget undoes this when it reads.
        Set(*vm_of(self)->machine, limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit);
        Py_RETURN_NONE;
    });
}

PyObject* vm_set_constraint_records(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"on", nullptr};
        int on = 1;
        // The format `p` accepts any object and stores its truth value as 0 or 1 through an int
        // pointer, so `on` has to be an int and not a bool.
        if (!parse_args(args, kwargs, "p:set_constraint_records", names, &on)) return nullptr;
        ExclusiveAccess guard(vm_of(self)->access, kVmName);
        if (!guard.ok()) return nullptr;
        vm_of(self)->machine->constraint_records = on != 0;
        Py_RETURN_NONE;
    });
}

// This setter and the next exist to be template arguments of vm_set_budget. They get the value
// already mapped, so no budget arrives as the largest 64-bit value.
void set_memory(rida::vm::Machine& m, std::uint64_t v) { m.memory_limit = v; }
void set_work(rida::vm::Machine& m, std::uint64_t v) { m.work_limit = v; }

PyObject* vm_set_memory_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return vm_set_budget<set_memory>(self, args, kwargs, "O:set_memory_limit");
}
PyObject* vm_set_work_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return vm_set_budget<set_work>(self, args, kwargs, "O:set_work_limit");
}

// `Field` picks the limit to read, so the method table can use this one body for both
// `memory_limit` and `work_limit`.
template <std::uint64_t rida::vm::Machine::*Field>
PyObject* vm_budget(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::uint64_t limit = 0;
        {
            SharedAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            limit = (*vm_of(self)->machine).*Field;
        }
        // The reverse of the mapping in vm_set_budget: a stored 18446744073709551615 reads back as
        // 0, and 5000 as 5000. A caller who sets that largest value explicitly therefore also
        // reads 0.
        return PyLong_FromUnsignedLongLong(limit == std::numeric_limits<std::uint64_t>::max() ? 0 : limit);
    });
}

PyObject* vm_set_output_slots(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"n", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, "O:set_output_slots", names, &arg)) return nullptr;
        std::uint64_t n = 0;
        if (!to_u64(arg, n)) return nullptr;
        std::string error;
        {
            ExclusiveAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            // The message is only composed under the flag; the exception is raised after the guard
            // has ended. A refusal here is a MemoryError, unlike the failures of a run.
            if (rida::vm::Status s = vm_of(self)->machine->set_output_slots(n); !s)
                error = rida::messages::output_slots_error(n, s.error());
        }
        if (!error.empty()) return raise(PyExc_MemoryError, error);
        Py_RETURN_NONE;
    });
}

PyObject* vm_set_threads(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"threads", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, "O:set_threads", names, &arg)) return nullptr;
        unsigned threads = 0;
        if (!threads_arg(arg, threads)) return nullptr;
        ExclusiveAccess guard(vm_of(self)->access, kVmName);
        if (!guard.ok()) return nullptr;
        // None is stored as 0, whatever `threads_arg` left in `threads`. vm_threads turns the 0
        // back into None, so set_threads(None) reads as None and set_threads(4) as 4.
        vm_of(self)->threads = arg == Py_None ? 0 : threads;
        Py_RETURN_NONE;
    });
}

PyObject* vm_threads(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        unsigned threads = 0;
        {
            SharedAccess guard(vm_of(self)->access, kVmName);
            if (!guard.ok()) return nullptr;
            threads = vm_of(self)->threads;
        }
        // 0 is the internal mark for every core and is not shown to Python as a number.
        if (threads == 0) Py_RETURN_NONE;
        return PyLong_FromUnsignedLong(threads);
    });
}

PyObject* vm_interrupt(PyObject* self, PyObject*) {
    // No access flag: the run being stopped holds it. A request with no run in progress is dropped.
    int state = kRunning;
    // A running state is swapped for kStopping and gives True. If a stop was already requested,
    // the exchange fails but writes kStopping into `state`, which still gives True, so repeated
    // calls are harmless. With no run in progress the exchange fails, `run_state` is left alone
    // and the answer is False.
    const bool running = vm_of(self)->run_state.compare_exchange_strong(state, kStopping, std::memory_order_acq_rel) ||
                         state == kStopping;
    return PyBool_FromLong(running);
}

// Entries that take keywords go through `as_cfunction` because their functions have a third
// parameter; the METH_NOARGS ones already have the plain signature. The null row ends the table.
PyMethodDef kVmMethods[] = {
    {"run", as_cfunction(vm_run), METH_VARARGS | METH_KEYWORDS, kRunDoc},
    {"reset", vm_reset, METH_NOARGS, kResetDoc},
    {"steps", vm_steps, METH_NOARGS, kStepsDoc},
    {"stack", vm_stack, METH_NOARGS, kStackDoc},
    {"outputs", vm_outputs, METH_NOARGS, kOutputsDoc},
    {"set_calldata", as_cfunction(vm_set_calldata), METH_VARARGS | METH_KEYWORDS, kSetCalldataDoc},
    {"set_step_limit", as_cfunction(vm_set_step_limit), METH_VARARGS | METH_KEYWORDS, kSetStepLimitDoc},
    {"set_memory_limit", as_cfunction(vm_set_memory_limit), METH_VARARGS | METH_KEYWORDS, kSetMemoryLimitDoc},
    {"memory_limit", vm_budget<&rida::vm::Machine::memory_limit>, METH_NOARGS, kMemoryLimitDoc},
    {"set_work_limit", as_cfunction(vm_set_work_limit), METH_VARARGS | METH_KEYWORDS, kSetWorkLimitDoc},
    {"work_limit", vm_budget<&rida::vm::Machine::work_limit>, METH_NOARGS, kWorkLimitDoc},
    {"set_threads", as_cfunction(vm_set_threads), METH_VARARGS | METH_KEYWORDS, kSetThreadsDoc},
    {"threads", vm_threads, METH_NOARGS, kThreadsDoc},
    {"set_constraint_records", as_cfunction(vm_set_constraint_records), METH_VARARGS | METH_KEYWORDS,
     kSetConstraintRecordsDoc},
    {"set_output_slots", as_cfunction(vm_set_output_slots), METH_VARARGS | METH_KEYWORDS, kSetOutputSlotsDoc},
    {"interrupt", vm_interrupt, METH_NOARGS, kInterruptDoc},
    {nullptr, nullptr, 0, nullptr},
};

// There is no init slot: vm_new does all the construction, so calling `__init__` again cannot
// replace the machine.
PyType_Slot kVmSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(vm_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(vm_dealloc)},
    {Py_tp_doc, const_cast<char*>(kVmDoc)},
    {Py_tp_methods, kVmMethods},
    {0, nullptr},
};

// The size makes `tp_alloc` reserve room for the whole PyVm, and the part of the name before the
// last dot becomes the class's `__module__`.
PyType_Spec kVmSpec = {"ririr.vm.Vm", static_cast<int>(sizeof(PyVm)), 0, static_cast<unsigned int>(kTypeFlags), kVmSlots};

PyObject* new_vm_type(PyObject* module) {
    Ref type(PyType_FromModuleAndSpec(module, &kVmSpec, nullptr));
    if (!type) return nullptr;
    if (!restore_signature_doc(reinterpret_cast<PyTypeObject*>(type.get()), kVmDoc)) return nullptr;
    return type.release();
}

// Every import of the module shares one class (see shared_once).
PyObject* create_vm_type(PyObject* module) {
    static std::atomic<PyObject*> shared{nullptr};
    return shared_once(shared, [module] { return new_vm_type(module); });
}

}  // namespace

// `note_main_thread` comes first; if it fails, the class is neither created nor added.
bool add_vm_class(PyObject* module) { return note_main_thread() && add_member(module, kVmName, create_vm_type(module)); }

}  // namespace ririr
