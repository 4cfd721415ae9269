// Decoded programs and the scan that finds their targets and counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rida {

// What one walk over code finds for a Program: its targets and counts. Judging the code
// (decodability, loops, jump targets) is the verifier's structural pass.
struct ProgramScan {
    std::vector<std::size_t> targets;
    std::uint8_t input_count = 0;
    std::uint8_t output_count = 0;
};

ProgramScan scan(std::span<const std::uint8_t> code);

struct Program {
    std::vector<std::uint8_t> code;
    std::vector<std::size_t> targets;  // byte offsets of the TARGETs, in code order
    std::uint8_t input_count = 0;
    std::uint8_t output_count = 0;

    // Never fails: runs the scan for the target table and counts.
    static Program from_code(std::vector<std::uint8_t> code);
};

}  // namespace rida
