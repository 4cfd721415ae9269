#include "rida/bytecode/program.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "rida/bytecode/crc32.hpp"

namespace rida {

namespace {
constexpr std::uint8_t kMagic[4] = {'K', 'R', 'B', 'C'};

std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
std::string hex8(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
    return buf;
}
}  // namespace

std::string ContainerError::display() const {
    switch (kind) {
        case Kind::BadMagic: return "not an KRBC file (wrong magic bytes)";
        case Kind::UnsupportedVersion:
            return "unsupported KRBC version " + std::to_string(found) + " (expected " + std::to_string(expected) + ")";
        case Kind::TruncatedHeader: return "KRBC header is truncated";
        case Kind::LengthMismatch:
            return "instruction stream length mismatch: header says " + std::to_string(expected) + " bytes, got " +
                   std::to_string(got);
        case Kind::ChecksumMismatch: return "CRC-32 mismatch: expected " + hex8(expected) + ", computed " + hex8(got);
    }
    return {};
}

std::string CodeTooLong::display() const {
    return "program code is " + std::to_string(length) + " bytes; a KRBC file holds at most 4294967295";
}

Expected<std::vector<std::uint8_t>, CodeTooLong> write_container(const Program& program) {
    const std::size_t n = program.code.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) return unexpected(CodeTooLong{n});
    std::vector<std::uint8_t> out(kHeaderSize + n);
    std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
    out[4] = kContainerVersion;
    out[5] = program.input_count;
    out[6] = program.output_count;
    store_be32(&out[7], static_cast<std::uint32_t>(n));
    store_be32(&out[11], crc32(program.code.data(), n));
    std::copy(program.code.begin(), program.code.end(), out.begin() + kHeaderSize);
    return out;
}

Expected<Program, ContainerError> read_container(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return unexpected(ContainerError::truncated_header());
    if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) return unexpected(ContainerError::bad_magic());
    if (bytes[4] != kContainerVersion) return unexpected(ContainerError::unsupported_version(bytes[4], kContainerVersion));
    const std::uint32_t declared = load_be32(&bytes[7]);
    const std::size_t present = bytes.size() - kHeaderSize;
    if (declared != present) return unexpected(ContainerError::length_mismatch(declared, present));
    const std::uint32_t stored = load_be32(&bytes[11]);
    const std::uint32_t computed = crc32(bytes.data() + kHeaderSize, present);
    if (stored != computed) return unexpected(ContainerError::checksum_mismatch(stored, computed));
    return Program::from_code(std::vector<std::uint8_t>(bytes.begin() + kHeaderSize, bytes.end()));
}

Program Program::from_code(std::vector<std::uint8_t> code) {
    ProgramScan s = scan(code);
    Program p;
    p.code = std::move(code);
    p.targets = std::move(s.targets);
    p.input_count = s.input_count;
    p.output_count = s.output_count;
    return p;
}

ProgramScan scan(std::span<const std::uint8_t> code) {
    ProgramScan out;
    std::vector<std::size_t> open_loops;
    struct Jump {
        std::size_t pos;
        std::uint16_t index;
    };
    std::vector<Jump> jumps;
    auto record = [&](VerifyError e) {
        if (!out.verdict) out.verdict = e;
    };
    auto bump = [](std::uint8_t& c) {
        if (c < 255) ++c;
    };

    InstructionCursor cursor(code);
    for (;;) {
        const CursorItem item = cursor.next();
        if (item.kind == CursorItem::Kind::End) break;
        if (item.kind == CursorItem::Kind::Undecodable) {
            record(item.is_opcode ? VerifyError::truncated_instruction(item.pos)
                                  : VerifyError::bad_opcode(item.byte, item.pos));
            break;
        }
        switch (item.instr.op) {
            case Opcode::TARGET: out.targets.push_back(item.pos); break;
            case Opcode::INPUT: bump(out.input_count); break;
            case Opcode::OUTPUT: bump(out.output_count); break;
            case Opcode::RANGE:
            case Opcode::ITER: open_loops.push_back(item.pos); break;
            case Opcode::NEXT:
                if (!out.verdict) {
                    if (open_loops.empty())
                        record(VerifyError::no_active_loop(item.pos));
                    else
                        open_loops.pop_back();
                }
                break;
            case Opcode::LIDX:
            case Opcode::LVAL:
                if (open_loops.empty()) record(VerifyError::no_active_loop(item.pos));
                break;
            case Opcode::JUMP1:
            case Opcode::JUMPI1:
            case Opcode::JUMP2:
            case Opcode::JUMPI2: jumps.push_back({item.pos, item.instr.label()}); break;
            default: break;
        }
    }
    if (!out.verdict && !open_loops.empty()) record(VerifyError::unmatched_loop(open_loops.front(), open_loops.size()));
    if (!out.verdict) {
        for (const Jump& j : jumps) {
            if (j.index >= out.targets.size()) {
                record(VerifyError::undefined_jump_target(j.pos, j.index, out.targets.size()));
                break;
            }
        }
    }
    return out;
}

std::optional<std::size_t> LabelMap::find(std::size_t pos) const {
    auto it = std::lower_bound(targets_.begin(), targets_.end(), pos);
    if (it == targets_.end() || *it != pos) return std::nullopt;
    return static_cast<std::size_t>(it - targets_.begin());
}

}  // namespace rida
