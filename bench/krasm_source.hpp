// A generated, realistic .krasm program for the assembler benchmarks: blocks of model-building
// code with labels, loops, constants of all widths, comments and blank lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// Builds text in blocks of 20 lines: a label, 18 lines drawn at random from the templates, then a
// jump back to the label that opened the block. A line count that is a multiple of 20 gives the
// last label its jump too. Once 65536 labels exist, their slots take ordinary body lines.
inline std::string krasm_source(std::size_t lines, std::size_t* line_count = nullptr) {
    static const char* const kBody[] = {
        "    LOAD r%R",        "    PUSH %I",  "    ADD",           "    STOW r%R      ; running total",
        "    SLACK r%R r%R",   "    PUSH -%I", "    MUL",           "    ADDLINE r%R",
        "    VECPUSH r%R",     "    COPY",      "    EQUALITY r%R r%R r%R",
        "    GETQUAD r%R",     "    PUSH 0x%H", "",                  "    ; a comment line",
    };
    std::string out;
    out.reserve(lines * 16);
    // The xorshift state must start nonzero, since zero would map to itself forever.
    std::uint64_t x = 88172645463325252ull;
    auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::size_t n = 0, label = 0;
    while (n < lines) {
        if (n % 20 == 0 && label < 65536) {
            out += "." + std::to_string(label) + ":\n";
            ++n;
            ++label;
            continue;
        }
        if (n % 20 == 19 && label > 0) {
            out += (rnd() & 1) ? "    JUMPI ." : "    JUMP .";
            out += std::to_string(label - 1);
            out += '\n';
            ++n;
            continue;
        }
        const char* t = kBody[rnd() % (sizeof kBody / sizeof kBody[0])];
        for (const char* p = t; *p; ++p) {
            if (*p != '%') {
                out += *p;
                continue;
            }
            // Steps from the percent sign to its letter, so a template must not end in a percent
            // sign.
            switch (*++p) {
                case 'R': out += std::to_string(rnd() % 256); break;
                // The modulus is a power of two from 1 to 2^39, which mixes short and long
                // constants: a shift of 3 and a draw of 29 give 29 % 8 = 5.
                case 'I': out += std::to_string(rnd() % (std::uint64_t{1} << (rnd() % 40))); break;
                case 'H': {
                    static const char kHex[] = "0123456789ABCDEF";
                    for (int k = 0; k < 4; ++k) out += kHex[rnd() % 16];
                    break;
                }
            }
        }
        out += '\n';
        ++n;
    }
    if (line_count) *line_count = n;
    return out;
}

}  // namespace bench
