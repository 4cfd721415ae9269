// The control-flow graph the semantic pass builds: blocks between leaders, edges in the order
// they are added, per-block stack summaries and loop records.
//
// Everything is indexed densely (nodes by insertion order, blocks by leader order) so the
// analyses walk arrays instead of probing maps; lookups by offset are for readers and tests.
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
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t entry = 0;
    std::size_t exit = 0;
    std::vector<std::size_t> nodes;  // block starts, in insertion order
    std::size_t edges = 0;
    std::vector<LoopRecord> loops;   // in block order
    struct LoopNodes {
        std::size_t header, body, after;  // node ids of the record's blocks
    };
    std::vector<LoopNodes> loop_nodes;  // parallel to `loops`

    std::vector<std::size_t> leaders;          // ascending: every block start
    std::vector<BlockSummary> block_summary;   // by leader index
    std::vector<std::size_t> node_block;       // node id -> leader index, kNone if not a leader
    std::vector<NodeId> by_position;           // node ids in ascending order of their start

    std::span<const NodeId> succ(NodeId n) const { return {succ_list.data() + succ_at[n], succ_at[n + 1] - succ_at[n]}; }
    std::span<const NodeId> pred(NodeId n) const { return {pred_list.data() + pred_at[n], pred_at[n + 1] - pred_at[n]}; }

    std::optional<NodeId> id(std::size_t start) const;
    const BlockSummary* summary(std::size_t start) const;  // by block start
    const BlockSummary* node_summary(NodeId n) const {
        return node_block[n] == kNone ? nullptr : &block_summary[node_block[n]];
    }
    // By block start, as offsets; empty for a position that is not a node.
    std::vector<std::size_t> successors(std::size_t start) const;
    std::vector<std::size_t> predecessors(std::size_t start) const;

    // Adjacency in edge order, duplicates kept (compressed rows by node id).
    std::vector<std::size_t> succ_at, succ_list, pred_at, pred_list;
    // Node ids by leader index (kNone when that block is not a node), and of nodes that are
    // not leaders (only when a target table does not match the code).
    std::vector<NodeId> block_node;
    std::unordered_map<std::size_t, NodeId> stray_nodes;
};

// Defined for any code; the verifier calls it only for non-empty code that passed the
// structural pass. `targets` is the program's target table.
Cfg build_cfg(std::span<const std::uint8_t> code, std::span<const std::size_t> targets);

}  // namespace rida
