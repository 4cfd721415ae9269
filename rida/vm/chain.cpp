#include "rida/vm/chain.hpp"

#include <algorithm>

#include "rida/bytecode/cursor.hpp"
#include "rida/bytecode/program.hpp"

namespace rida::vm {

std::size_t Chain::find(std::size_t p) const {
    auto it = std::lower_bound(pos.begin(), pos.end(), p);
    if (it == pos.end() || *it != p) return npos;
    return static_cast<std::size_t>(it - pos.begin());
}

void Chain::decode(std::span<const std::uint8_t> bytes, std::size_t start, std::uint64_t new_tag,
                   std::span<const std::int64_t> labels) {
    code.clear();
    pos.clear();
    tag = new_tag;
    std::vector<std::size_t> open;  // RANGE / ITER entries not yet closed by a NEXT
    InstructionCursor cursor(bytes);
    cursor.seek(start);
    for (;;) {
        const CursorItem item = cursor.next();
        DInstr d;
        pos.push_back(item.pos);
        if (item.kind == CursorItem::Kind::End) {
            d.op = kOpEnd;
            code.push_back(d);
            break;
        }
        if (item.kind == CursorItem::Kind::Undecodable) {
            d.op = item.is_opcode ? kOpTruncated : kOpBadByte;
            d.a = item.byte;
            code.push_back(d);
            break;
        }
        const Instruction& in = item.instr;
        d.op = static_cast<std::uint8_t>(in.op);
        switch (in.info().shape) {
            case Shape::None: break;
            case Shape::Reg:
            case Shape::Reg2:
            case Shape::Reg3:
                d.a = in.operand[0];
                d.b = in.operand[1];
                d.c = in.operand[2];
                break;
            case Shape::Label8:
            case Shape::Label16: d.aux = in.label(); break;
            case Shape::Imm: d.imm = in.imm(); break;
        }
        const std::size_t index = code.size();
        if (in.op == Opcode::RANGE || in.op == Opcode::ITER) {
            open.push_back(index);
        } else if (in.op == Opcode::NEXT && !open.empty()) {
            // Skipping a RANGE counts RANGE/ITER up and NEXT down; matching by a stack is the
            // same count done once for every loop.
            const std::size_t opener = open.back();
            open.pop_back();
            code[opener].imm = static_cast<std::int64_t>(index + 1);
        }
        code.push_back(d);
    }
    const auto last = static_cast<std::int64_t>(code.size() - 1);
    for (std::size_t opener : open) {
        code[opener].aux = 1;
        code[opener].imm = last;
    }
    patch_jumps(*this, labels);
}

std::vector<std::int64_t> resolve_labels(const Chain& main, std::span<const std::size_t> targets, std::size_t code_size) {
    std::vector<std::int64_t> out(targets.size());
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const std::size_t t = targets[k];
        if (t > code_size) {
            out[k] = kJumpBeyondCode;
        } else {
            const std::size_t i = main.find(t);
            out[k] = i == Chain::npos ? kJumpOffChain : static_cast<std::int64_t>(i);
        }
    }
    return out;
}

void patch_jumps(Chain& chain, std::span<const std::int64_t> labels) {
    for (DInstr& d : chain.code) {
        const auto op = static_cast<Opcode>(d.op);
        if (d.op >= kOpEnd) continue;
        if (op == Opcode::JUMP1 || op == Opcode::JUMPI1 || op == Opcode::JUMP2 || op == Opcode::JUMPI2)
            d.imm = d.aux < labels.size() ? labels[d.aux] : kJumpInvalidLabel;
    }
}

}  // namespace rida::vm
