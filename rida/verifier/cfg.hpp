// The control-flow graph the semantic pass builds: blocks between leaders, edges in the order
// they are added, per-block stack summaries and loop records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace rida {

// How a block moves the stack depth, for the stack-depth analysis.
enum class SummaryMode : std::uint8_t {
    Relative = 0,             // exit depth = entry depth + effect
    Reset = 1,                // SCLR seen: exit depth is fixed
    UnderflowAfterReset = 2,  // pops below zero after an SCLR
};

struct BlockSummary {
    SummaryMode mode = SummaryMode::Relative;
    std::int64_t effect = 0;     // Relative: net effect; Reset: equals exit_depth
    std::size_t exit_depth = 0;  // Reset only
    std::size_t need = 0;        // depth the block needs on entry (before its first SCLR)
    friend bool operator==(const BlockSummary&, const BlockSummary&) = default;
};

// One RANGE or ITER with its matching NEXT.
struct LoopRecord {
    std::size_t opener;  // position of the RANGE or ITER
    std::size_t header;  // start of the block it ends
    std::size_t body;    // position right after it
    std::size_t after;   // position right after the matching NEXT
    friend bool operator==(const LoopRecord&, const LoopRecord&) = default;
};

struct Cfg {
    using NodeId = std::size_t;  // index into `nodes`

    std::vector<std::size_t> nodes;         // block starts, in insertion order
    std::vector<std::vector<NodeId>> succ;  // by node id, in edge order (duplicates kept)
    std::vector<std::vector<NodeId>> pred;
    std::unordered_map<std::size_t, NodeId> ids;  // block start -> node id
    std::size_t entry = 0;
    std::size_t exit = 0;
    std::vector<LoopRecord> loops;                            // in block order
    std::unordered_map<std::size_t, BlockSummary> summaries;  // by block start (every leader)
    std::size_t edges = 0;

    std::optional<NodeId> id(std::size_t start) const;
    const BlockSummary* summary(std::size_t start) const;
    // By block start, as offsets; empty for a position that is not a node.
    std::vector<std::size_t> successors(std::size_t start) const;
    std::vector<std::size_t> predecessors(std::size_t start) const;
};

// Defined for any code; the verifier calls it only for non-empty code that passed the
// structural pass. `targets` is the program's target table.
Cfg build_cfg(std::span<const std::uint8_t> code, std::span<const std::size_t> targets);

}  // namespace rida
