/*
 * Gathers code with all label jumps in the long form, then finish() checks the labels, numbers
 * them, patches the jumps and shrinks those that fit. Placements and jumps are remembered as byte
 * offsets into the growing code, so until the shrink pass bytes may only be appended. That pass
 * comes last because it makes the recorded offsets stale.
 */
#include "rida/bytecode/builder.hpp"

#include <algorithm>
#include <cstring>

#include "rida/support/fault.hpp"

namespace rida {

std::string BuildError::display() const {
    const std::string v = std::to_string(value);
    switch (kind) {
        case Kind::TooManyTargets:
            return "too many TARGETs: " + v + " (max " + std::to_string(BytecodeBuilder::kMaxTargets) + ")";
        case Kind::UnresolvedLabel: return "jump to label " + v + " which is never placed";
        case Kind::UnreferencedLabel: return "label " + v + " is placed but never jumped to";
        case Kind::DuplicateLabel: return "label " + v + " was placed more than once";
        case Kind::ForeignLabel: return "label " + v + " was not created by this builder";
    }
    return {};
}

Label BytecodeBuilder::new_label() {
    labels_.push_back(LabelSlot{});
    return labels_.size() - 1;
}

Expected<void, BuildError> BytecodeBuilder::place(Label label) {
    if (label >= labels_.size()) return unexpected(BuildError{BuildError::Kind::ForeignLabel, label});
    LabelSlot& slot = labels_[label];
    if (slot.placed) return unexpected(BuildError{BuildError::Kind::DuplicateLabel, label});
    slot.placed = true;
    slot.offset = code_.size();
    code_.push_back(opcode_byte(Opcode::TARGET));
    return {};
}

void BytecodeBuilder::emit(const Instruction& instr) { encode_into(instr, code_); }

void BytecodeBuilder::emit_jump(bool conditional, Label label) {
    // The site is taken before encoding, so it is the offset of the jump's opcode byte. The label
    // is not checked until finish().
    fixups_.push_back(JumpFixup{code_.size(), label, conditional});
    encode_into(Instruction::jump(conditional ? Opcode::JUMPI2 : Opcode::JUMP2, 0xFFFF), code_);
}

void BytecodeBuilder::push_int(std::int64_t value) {
    // 127 fits one byte, but 128 would come back as -128 and so takes two. Eight bytes hold any
    // value, so the loop stops there untested.
    std::size_t n = 1;
    // Sign-extending the low n bytes must give the value back.
    while (n < 8) {
        const unsigned shift = static_cast<unsigned>(64 - 8 * n);
        // Shifting left as unsigned avoids signed overflow; shifting right as signed copies the
        // sign bit down.
        const auto low = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << shift) >> shift;
        if (low == value) break;
        ++n;
    }
    encode_into(Instruction::push(n, value), code_);
}

Expected<Program, BuildError> BytecodeBuilder::finish() && {
    using K = BuildError::Kind;
    std::vector<JumpFixup> fixups = std::move(fixups_);
    std::vector<LabelSlot> labels = std::move(labels_);
    std::vector<std::uint8_t> code = std::move(code_);

    // 1. Every jump needs a placed label.
    std::vector<std::uint8_t> referenced(labels.size(), 0);
    for (const JumpFixup& f : fixups) {
        // emit_jump() accepts any label number, so the bounds test must come before the lookup.
        if (f.label >= labels.size() || !labels[f.label].placed) return unexpected(BuildError{K::UnresolvedLabel, f.label});
        referenced[f.label] = 1;
    }
    // 2. Every placed label needs a jump, except one at offset 0.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // A label that was created but neither placed nor jumped to passes both checks and gets no
        // index.
        if (labels[i].placed && !referenced[i] && labels[i].offset != 0)
            return unexpected(BuildError{K::UnreferencedLabel, i});
    }
    // 3. Target indices follow placement offsets.
    struct Placed {
        Label label;
        std::uint64_t offset;
    };
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i].placed) placed.push_back(Placed{i, labels[i].offset});
    // Labels can be placed in another order than they were created: if label 1 sits at offset 0
    // and label 0 at offset 10, they get indices 0 and 1.
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
    // With at most 65536 labels the highest index is 65535, so the narrowing to std::uint16_t
    // below loses nothing.
    if (placed.size() > kMaxTargets) return unexpected(BuildError{K::TooManyTargets, placed.size()});
    struct Index {
        bool present = false;
        std::uint16_t value = 0;
    };
    std::vector<Index> index_of(labels.size());
    for (std::size_t k = 0; k < placed.size(); ++k) index_of[placed[k].label] = Index{true, static_cast<std::uint16_t>(k)};

    // 4. Patch the long forms.
    for (const JumpFixup& f : fixups) {
        const Index ix = index_of[f.label];
        if (!ix.present) fault("builder: a checked jump lost its target index");
        // High byte first: index 258 is stored as 1, 2 after the opcode.
        code[f.site + 1] = static_cast<std::uint8_t>(ix.value >> 8);
        code[f.site + 2] = static_cast<std::uint8_t>(ix.value);
    }

    // 5. Shrink jumps whose index fits a byte: each loses its last byte. One pass that copies
    // the segments between shrunk jumps down by the running shift.
    struct Short {
        std::uint64_t site;
        bool conditional;
        std::uint8_t index;
    };
    std::vector<Short> shorts;
    for (const JumpFixup& f : fixups) {
        const std::uint16_t ix = index_of[f.label].value;
        if (ix <= kShortJumpMax) shorts.push_back(Short{f.site, f.conditional, static_cast<std::uint8_t>(ix)});
    }
    // The copy pass needs ascending sites, or `s.site - read` would wrap around.
    std::stable_sort(shorts.begin(), shorts.end(), [](const Short& a, const Short& b) { return a.site < b.site; });
    if (!shorts.empty()) {
        std::size_t write = 0;  // = read - shift
        std::size_t read = 0;
        for (const Short& s : shorts) {
            // With short jumps at 10 and 20, the first leaves write at 12 and read at 13; the 7
            // bytes from 13 then move to 12, and the second jump lands at 19.
            const std::size_t seg = s.site - read;
            if (seg > 0 && write != read) std::memmove(code.data() + write, code.data() + read, seg);
            write += seg;
            code[write] = opcode_byte(s.conditional ? Opcode::JUMPI1 : Opcode::JUMP1);
            code[write + 1] = s.index;
            write += 2;
            // The long form is three bytes and the short one two, so write falls one further
            // behind read per jump and never overwrites unread bytes.
            read = s.site + 3;
        }
        const std::size_t tail = code.size() - read;
        // Source and destination can overlap, hence memmove.
        if (tail > 0) std::memmove(code.data() + write, code.data() + read, tail);
        code.resize(write + tail);
    }

    // 6. The Program's own construction finds the TARGETs.
    return Program::from_code(std::move(code));
}

}  // namespace rida
