/*
 * Builds the lines of text that describe a model or a sample. Each caption opens with the domain
 * and the size, and adds further parts only when they have something to tell. The counts and spans
 * come from cells gathered beforehand, so the text matches what those cells hold.
 */
#include "rida/picture/captions.hpp"

#include <array>

namespace rida::picture {
namespace {

// Only 1 takes the singular; 0 reads as "0 variables".
std::string count(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string grid_text(std::uint64_t rows, std::uint64_t cols) {
    return "grid " + std::to_string(rows) + " \u00d7 " + std::to_string(cols);
}

// The constraints the model records, by kind in the order kinds are listed, and the constant
// the penalties left out of the energy; empty when there is neither.
std::string records_text(const KrmxModel& model) {
    std::array<std::uint64_t, kConstraintKinds> by_kind{};
    for (const RecordHead& head : model.constraints.heads()) ++by_kind[static_cast<std::size_t>(head.kind)];
    std::string s;
    if (!model.constraints.empty()) {
        s = count(model.constraints.size(), "constraint", "constraints") + ":";
        // A space follows the colon before the first kind listed, a comma parts the later ones;
        // kinds with no record are skipped without using up the separator.
        const char* sep = " ";
        for (int k = 0; k < kConstraintKinds; ++k) {
            if (by_kind[static_cast<std::size_t>(k)] == 0) continue;
            s += sep + std::to_string(by_kind[static_cast<std::size_t>(k)]) + " " +
                 std::string(kind_name(static_cast<ConstraintKind>(k)));
            sep = ", ";
        }
    }
    // Once constraints are listed the offset is given even when it is 0; without them, only a
    // nonzero one is.
    if (model.offset != 0 || !s.empty()) {
        if (!s.empty()) s += " \u00b7 ";
        s += "offset " + std::to_string(model.offset);
    }
    return s;
}

}  // namespace

std::string domain_text(const Domain& domain) {
    std::string s(domain.name());
    if (auto k = domain.k()) s += " (k=" + std::to_string(*k) + ")";
    return s;
}

std::vector<std::string> model_caption(const KrmxModel& model, const MatrixCells& cells) {
    std::vector<std::string> lines;
    std::string head = domain_text(model.domain) + " model \u00b7 " + count(model.size, "variable", "variables");
    if (model.rows > 0 && model.cols > 0) head += " \u00b7 " + grid_text(model.rows, model.cols);
    lines.push_back(std::move(head));
    std::string terms = count(cells.linear_count, "linear term", "linear terms") + " \u00b7 " +
                        count(cells.quadratic_count, "quadratic term", "quadratic terms");
    // With no terms there is no coefficient range to report, so the minimum and maximum are left
    // out.
    if (cells.linear_count + cells.quadratic_count != 0) {
        terms += " \u00b7 coefficients " + std::to_string(cells.min_coefficient) + " to " +
                 std::to_string(cells.max_coefficient);
    }
    lines.push_back(std::move(terms));
    if (std::string records = records_text(model); !records.empty()) lines.push_back(std::move(records));
    if (cells.span > 1) {
        lines.push_back("each cell: the largest |coefficient| over " + std::to_string(cells.span) + " \u00d7 " +
                        std::to_string(cells.span) + " variables");
    }
    return lines;
}

std::vector<std::string> sample_caption(const KrmxSample& sample, const BoardCells& board) {
    std::vector<std::string> lines;
    std::string head = domain_text(sample.domain) + " sample \u00b7 length " + std::to_string(sample.values.size());
    // A wrapped strip names its row length instead of a grid: 10 values without a grid are "shown
    // in rows of 4". An empty sample gets neither.
    if (board.grid) {
        head += " \u00b7 " + grid_text(board.rows, board.cols);
    } else if (board.rows > 0) {
        head += " \u00b7 shown in rows of " + std::to_string(board.cols);
    }
    lines.push_back(std::move(head));
    // The two spans are independent, so a long, low board may read "1 × 4 variables"; one span
    // above 1 is enough for the line.
    if (board.row_span > 1 || board.col_span > 1) {
        lines.push_back("each cell: the largest value over " + std::to_string(board.row_span) + " \u00d7 " +
                        std::to_string(board.col_span) + " variables");
    }
    return lines;
}

}  // namespace rida::picture
