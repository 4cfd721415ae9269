// Things a run did that are defined but are almost always mistakes: a one-hot over a model
// without a grid (adds nothing), over a row or column beyond the grid (adds terms at or beyond
// the model's size), a pair term at or beyond the size, a read beyond the size or the grid, a
// penalty whose amounts wrap around. The
// machine notes each instruction position once per run; callers report them after the run
// (Python warnings, krelt's `warning:` lines). Noting happens on those paths only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rida::vm {

enum class NoticeKind : std::uint8_t {
    OneHotWithoutGrid,  // ONEHOTR/ONEHOTC on a model whose grid has no rows or no columns
    LineBeyondGrid,     // ONEHOTR/ONEHOTC, ROW*/COL*: row or column index ≥ rows / cols (index, bound)
    TermBeyondSize,     // SETQUAD/ADDQUAD/EXCLUDE/IMPLIES: a variable index ≥ size (index, bound)
    ReadBeyondSize,     // GETQUAD: a variable index ≥ size: reads 0 (index, bound)
    PenaltyWraps,       // a penalty instruction whose exact coefficients leave int64: they wrap (index: P)
};

struct RunNotice {
    std::uint64_t pos = 0;
    NoticeKind kind = NoticeKind::OneHotWithoutGrid;
    std::int64_t index = 0;
    std::uint64_t bound = 0;
};

class RunNotices {
public:
    // At most this many positions are kept per run; more are mistakes of the same kind.
    static constexpr std::size_t kMaxPositions = 256;

    // Once per position and kind (a penalty can both reach past the size and wrap).
    void note(const RunNotice& n) {
        if (!list_.empty() && list_.back().pos == n.pos && list_.back().kind == n.kind) return;
        for (const RunNotice& have : list_)
            if (have.pos == n.pos && have.kind == n.kind) return;
        if (list_.size() < kMaxPositions) list_.push_back(n);
    }
    void clear() noexcept { list_.clear(); }
    bool empty() const noexcept { return list_.empty(); }
    const std::vector<RunNotice>& list() const noexcept { return list_; }

private:
    std::vector<RunNotice> list_;
};

}  // namespace rida::vm
