// Decoded programs, the KRBC container, the structural scan and the instruction cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rida/bytecode/instruction.hpp"
#include "rida/support/catalogue.hpp"
#include "rida/support/expected.hpp"
#include "rida/verifier/verify_error.hpp"

namespace rida {

inline constexpr std::size_t kHeaderSize = 15;
inline constexpr std::uint8_t kContainerVersion = 1;

// Every field a container error may carry.
#define RIDA_CONTAINER_ERROR_FIELDS(F) \
    F(found, std::uint8_t)             \
    F(expected, std::uint32_t)         \
    F(got, std::uint64_t)

// The variants: name, factory, and the fields in debug-form order. UnsupportedVersion: the
// version byte found and the one supported; LengthMismatch: the header's length and the bytes
// present; ChecksumMismatch: the stored CRC and the computed one.
#define RIDA_CONTAINER_ERRORS(X)                                  \
    X(BadMagic, bad_magic)                                        \
    X(UnsupportedVersion, unsupported_version, found, expected)   \
    X(TruncatedHeader, truncated_header)                          \
    X(LengthMismatch, length_mismatch, expected, got)             \
    X(ChecksumMismatch, checksum_mismatch, expected, got)

struct ContainerError {
    RIDA_CATALOGUE(ContainerError, RIDA_CONTAINER_ERRORS, RIDA_CONTAINER_ERROR_FIELDS)

    std::string display() const;  // "KRBC header is truncated"
    std::string debug() const { return debug_form(*this); }  // "TruncatedHeader"
    friend bool operator==(const ContainerError&, const ContainerError&) = default;
};

// Result of one structural walk over code: what a Program keeps, plus the verifier's verdict.
struct ProgramScan {
    std::vector<std::size_t> targets;
    std::uint8_t input_count = 0;
    std::uint8_t output_count = 0;
    std::optional<VerifyError> verdict;
};

ProgramScan scan(std::span<const std::uint8_t> code);

struct Program {
    std::vector<std::uint8_t> code;
    std::vector<std::size_t> targets;  // byte offsets of the TARGETs, in code order
    std::uint8_t input_count = 0;
    std::uint8_t output_count = 0;

    // Never fails: runs the structural scan for the target table and counts.
    static Program from_code(std::vector<std::uint8_t> code);
};

// The 32-bit length field cannot describe longer code.
struct CodeTooLong {
    std::size_t length;
    std::string display() const;
};

Expected<std::vector<std::uint8_t>, CodeTooLong> write_container(const Program& program);
Expected<Program, ContainerError> read_container(std::span<const std::uint8_t> bytes);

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
    const std::uint8_t* p = code_.data() + pos_;
    const std::size_t len = kLengthByByte[*p];
    if (len != 0 && len <= n - pos_) {
        // The common case, without building a DecodeError: one table lookup and a short copy.
        item.kind = CursorItem::Kind::Instruction;
        item.instr.op = static_cast<Opcode>(detail::kByteToOp[*p]);
        for (std::size_t i = 1; i < len; ++i) item.instr.operand[i - 1] = p[i];
        item.length = len;
        if (!labels_.empty()) item.label = labels_.find(pos_);
        pos_ += len;
        return item;
    }
    item.kind = CursorItem::Kind::Undecodable;
    item.is_opcode = len != 0;
    item.byte = *p;
    pos_ += 1;
    return item;
}

}  // namespace rida
