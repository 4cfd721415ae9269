#include "rida/disasm/listing.hpp"

#include <charconv>
#include <new>
#include <stdexcept>

#include "rida/bytecode/cursor.hpp"
#include "rida/support/fault.hpp"

namespace rida {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_hex(std::string& out, std::size_t value, std::size_t min_digits) {
    char buf[2 * sizeof(std::size_t)];
    std::size_t n = 0;
    do {
        buf[n++] = kHexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    if (n < min_digits) out.append(min_digits - n, '0');
    while (n > 0) out.push_back(buf[--n]);
}

std::size_t decimal_digits(std::size_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// Position column, then the label column when the program has targets.
void append_prefix(std::string& out, std::size_t pos, std::size_t width, std::optional<std::size_t> label) {
    out.append("  0x");
    append_hex(out, pos, 4);
    out.append(":  ");
    if (width == 0) return;
    std::size_t used = 0;
    if (label) {
        // Written in place rather than through LabelMap::text: one line, no temporary string.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, *label).ptr;
        out.push_back('.');
        out.append(digits, end);
        out.push_back(':');
        used = static_cast<std::size_t>(end - digits) + 2;
    }
    out.append(width - used + 2, ' ');
}

void append_listing(const Program& program, std::string& out) {
    const LabelMap labels(program.targets);
    // The widest label is the last one: "." + (count - 1) + ":".
    const std::size_t width = labels.empty() ? 0 : 2 + decimal_digits(labels.size() - 1);
    InstructionCursor cursor(program.code, program.targets);
    for (;;) {
        const CursorItem item = cursor.next();
        switch (item.kind) {
            case CursorItem::Kind::End: return;
            case CursorItem::Kind::Instruction:
                append_prefix(out, item.pos, width, item.label);
                write_text(item.instr, out);
                break;
            case CursorItem::Kind::Undecodable:
                // The cursor gives undecodable items no label; look the position up ourselves.
                append_prefix(out, item.pos, width, width ? labels.find(item.pos) : std::nullopt);
                out.append(".byte    0x");
                append_hex(out, item.byte, 2);
                break;
            default: fault("listing: cursor item of unknown kind");
        }
        out.push_back('\n');
    }
}

}  // namespace

Expected<void, ListingWriteError> write_listing(const Program& program, std::string& out) {
    // A std::string sink fails only when it cannot grow any more.
    try {
        append_listing(program, out);
    } catch (const std::bad_alloc&) {
        return unexpected(ListingWriteError{"out of memory"});
    } catch (const std::length_error&) {
        return unexpected(ListingWriteError{"listing too long"});
    }
    return {};
}

}  // namespace rida
