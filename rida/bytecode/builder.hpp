// Lays out an instruction stream from instructions, symbolic labels, label jumps and constant
// pushes, and resolves it into a Program.
//
// Jumps carry target indices (the ordinal of a TARGET in code order), not byte offsets, so
// indices do not move when code shrinks: every label jump is emitted in the 16-bit form and
// shrunk to the 8-bit form in one pass once all labels are numbered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "rida/bytecode/instruction.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/support/expected.hpp"

namespace rida {

// Index of a label slot, in creation order.
using Label = std::uint64_t;

struct BuildError {
    enum class Kind : std::uint8_t { TooManyTargets, UnresolvedLabel, UnreferencedLabel, DuplicateLabel, ForeignLabel };
    Kind kind = Kind::TooManyTargets;
    std::uint64_t value = 0;  // TooManyTargets: the count of placed labels; otherwise the label

    std::string display() const;
    friend bool operator==(const BuildError&, const BuildError&) = default;
};

class BytecodeBuilder {
public:
    static constexpr std::size_t kMaxTargets = 65536;
    static constexpr std::uint16_t kShortJumpMax = 255;

    Label new_label();
    // Emits a TARGET at the current end; fails for a label this builder did not create or one
    // already placed (and then emits nothing).
    Expected<void, BuildError> place(Label label);
    // Appends an instruction as is; not seen by label resolution.
    void emit(const Instruction& instr);
    // Appends a JUMP2/JUMPI2 placeholder to be resolved by finish().
    void emit_jump(bool conditional, Label label);
    // Appends the narrowest PUSHn holding `value`.
    void push_int(std::int64_t value);

    std::size_t size() const { return code_.size(); }
    // Capacity hint for the code, in bytes; a refused reservation is ignored.
    void reserve(std::size_t bytes) noexcept {
        try {
            code_.reserve(bytes);
        } catch (const std::bad_alloc&) {
        }
    }

    // Resolves labels, patches and shrinks jumps, and builds the Program. Consumes the builder.
    Expected<Program, BuildError> finish() &&;

private:
    struct LabelSlot {
        bool placed = false;
        std::uint64_t offset = 0;
    };
    struct JumpFixup {
        std::uint64_t site;
        Label label;
        bool conditional;
    };

    std::vector<std::uint8_t> code_;
    std::vector<LabelSlot> labels_;
    std::vector<JumpFixup> fixups_;
};

}  // namespace rida
