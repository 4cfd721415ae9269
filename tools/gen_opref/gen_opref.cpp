// Writes the instruction reference of docs/krasm.md from the one instruction table, so the guide
// cannot drift from the instruction set.
//   gen_opref                 print the generated section
//   gen_opref --update FILE   replace the section between the markers in FILE
//   gen_opref --check FILE    exit 1 when FILE's section differs from what would be generated
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "rida/bytecode/opcodes.hpp"
#include "rida/bytecode/opdocs.hpp"

namespace {

// Both markers end in a newline that counts in the search. The file is read in binary, so a marker
// line ending in CRLF does not match.
constexpr std::string_view kBegin = "<!-- BEGIN GENERATED INSTRUCTION REFERENCE (tools/gen_opref) -->\n";
constexpr std::string_view kEnd = "<!-- END GENERATED INSTRUCTION REFERENCE -->\n";

// Table cells may not hold a bare "|".
std::string cell(std::string_view text) {
    // Puts a backslash before each pipe, so "a|b" becomes "a\|b" and the table row keeps its
    // column count. Other characters pass through unchanged.
    std::string out;
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

// Builds the Operands cell from the instruction's shape. The three register shapes share one
// branch because operand_count() tells how many entries of fields to print, each in backquotes
// with a single space between them.
std::string operands(const rida::OpInfo& inf) {
    switch (inf.shape) {
        case rida::Shape::None: return "—";
        case rida::Shape::Label8: return "`.k` (k < 256)";
        case rida::Shape::Label16: return "`.k`";
        case rida::Shape::Imm: return "— (written as `PUSH v`)";
        case rida::Shape::Reg:
        case rida::Shape::Reg2:
        case rida::Shape::Reg3: {
            std::string out;
            for (std::size_t i = 0; i < inf.operand_count(); ++i) {
                if (i) out += ' ';
                out += '`';
                out += inf.fields[i];
                out += '`';
            }
            return out;
        }
    }
    return "";
}

std::string hex_byte(std::uint8_t b) {
    // Two hex digits and the terminating null need three bytes, so the buffer has room to spare.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

// Returns the section with both markers included, so main can compare it with, or swap it for, the
// same span of the file byte for byte.
std::string generate() {
    std::ostringstream out;
    out << kBegin;
    out << "\n| Mnemonic | Byte | Operands | Length | Stack | Summary |\n";
    out << "|---|---|---|---|---|---|\n";
    for (const rida::OpInfo& inf : rida::kOpTable) {
        const rida::OpDoc& d = rida::doc(inf.op);
        out << "| " << inf.mnemonic << " | " << hex_byte(inf.byte) << " | " << operands(inf) << " | "
            << inf.length() << " | ";
        if (d.stack.empty())
            out << "—";
        else
            out << '`' << cell(d.stack) << '`';
        out << " | " << cell(d.summary) << " |\n";
    }
    out << "\n" << rida::kOpcodeCount << " instructions. Every byte value not listed is not an opcode.\n\n";
    out << kEnd;
    return out.str();
}

bool read_file(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    // An empty file still returns true with empty text; main then rejects it because the markers
    // are absent.
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string generated = generate();
    if (argc == 1) {
        std::cout << generated;
        return 0;
    }
    const std::string_view mode = argv[1];
    if (argc != 3 || (mode != "--update" && mode != "--check")) {
        std::cerr << "usage: gen_opref [--update FILE | --check FILE]\n";
        return 2;
    }
    std::string text;
    if (!read_file(argv[2], text)) {
        std::cerr << "gen_opref: cannot read " << argv[2] << "\n";
        return 2;
    }
    const std::size_t begin = text.find(kBegin);
    const std::size_t end = text.find(kEnd);
    // Both searches take the first match, so an end marker that stands before the begin marker is
    // refused here. Past this check the length computed below cannot wrap around.
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        std::cerr << "gen_opref: " << argv[2] << " lacks the generated-section markers\n";
        return 2;
    }
    // The span runs through the end marker's newline: with begin at 100, end at 900 and a 45-byte
    // end marker, it is 845 bytes long.
    const std::string current = text.substr(begin, end + kEnd.size() - begin);
    if (mode == "--check") {
        if (current == generated) return 0;
        std::cerr << "gen_opref: the instruction reference in " << argv[2]
                  << " is out of date; run `gen_opref --update " << argv[2] << "`\n";
        return 1;
    }
    text.replace(begin, current.size(), generated);
    // Truncating is possible because the whole file is already in text and read_file has closed
    // its stream. Binary mode keeps the bytes outside the section as they were read.
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 2;
}
