// Walking an instruction stream: the cursor every walk of the system uses, and the map from
// positions to target labels it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rida/bytecode/instruction.hpp"
#include "rida/bytecode/opcodes.hpp"

namespace rida {

// Maps positions to target labels ".k". The target table is strictly increasing, so it is
// its own ordered index: a lookup is a binary search, no strings are stored.
class LabelMap {
public:
    LabelMap() = default;
    explicit LabelMap(std::span<const std::size_t> targets) : targets_(targets) {}
    // The target index whose position is `pos`, if any.
    std::optional<std::size_t> find(std::size_t pos) const;
    bool empty() const { return targets_.empty(); }
    std::size_t size() const { return targets_.size(); }
    static std::string text(std::size_t index) { return "." + std::to_string(index); }

private:
    std::span<const std::size_t> targets_;
};

struct CursorItem {
    enum class Kind : std::uint8_t { Instruction, Undecodable, End };
    Kind kind = Kind::End;
    std::size_t pos = 0;
    std::optional<std::size_t> label;  // Instruction items: target index of this position
    Instruction instr{};               // Instruction items
    std::size_t length = 0;            // Instruction items: encoded length
    bool is_opcode = false;            // Undecodable: true when the byte is an opcode cut short
    std::uint8_t byte = 0;             // Undecodable: the byte at pos

    std::string label_text() const { return label ? LabelMap::text(*label) : std::string(); }
};

// The one iterator over an instruction stream. Holds views: the code and the target table must
// outlive it.
class InstructionCursor {
public:
    InstructionCursor(std::span<const std::uint8_t> code, std::span<const std::size_t> targets)
        : code_(code), labels_(targets) {}
    explicit InstructionCursor(std::span<const std::uint8_t> code) : code_(code) {}

    inline CursorItem next();
    std::size_t position() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    const LabelMap& labels() const { return labels_; }

private:
    std::span<const std::uint8_t> code_;
    LabelMap labels_;
    std::size_t pos_ = 0;
};

// Inline: every walk of the system spends its time here.
inline CursorItem InstructionCursor::next() {
    CursorItem item;
    const std::size_t n = code_.size();
    item.pos = pos_;
    if (pos_ >= n) {
        item.kind = CursorItem::Kind::End;
        return item;
    }
    CodeStep step;
    if (step_at(code_, pos_, n, step)) {
        // The common case, without building a DecodeError: one table lookup and a short copy.
        item.kind = CursorItem::Kind::Instruction;
        item.instr = Instruction::of(step);
        item.length = step.length;
        if (!labels_.empty()) item.label = labels_.find(pos_);
        pos_ += step.length;
        return item;
    }
    const std::uint8_t* p = code_.data() + pos_;
    item.kind = CursorItem::Kind::Undecodable;
    item.is_opcode = kRowOfByte[*p].info != nullptr;
    item.byte = *p;
    pos_ += 1;
    return item;
}

}  // namespace rida
