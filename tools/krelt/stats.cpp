/*
 * Reads samples from JSON into one flat row-major table and reports, for each output slot, how
 * those samples fare against the slot's constraint records. samples_from_json does all checking of
 * the input's shape, so stats_json can rely on rows of one width and, if counts were given, one
 * non-negative count per row. Both results of a failed check travel as text that names the
 * offending element.
 */
#include "tools/krelt/stats.hpp"

#include <cmath>
#include <variant>

#include "rida/model/constraint_eval.hpp"
#include "rida/model/constraint_stats.hpp"

namespace krelt {
namespace {

rida::Expected<std::vector<std::int64_t>, std::string> integers(const nlohmann::json& row, const std::string& what) {
    if (!row.is_array()) return rida::unexpected(what + " must be an array of integers");
    std::vector<std::int64_t> out;
    out.reserve(row.size());
    for (std::size_t k = 0; k < row.size(); ++k) {
        const nlohmann::json& v = row[k];
        // The unsigned case is tested before the conversion because get would wrap:
        // 9223372036854775808 would come out as a negative number. Floats such as 1.0 and booleans
        // are no integers here and are refused.
        if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT64_MAX : true)) {
            out.push_back(v.get<std::int64_t>());
            continue;
        }
        return rida::unexpected(what + "[" + std::to_string(k) + "] is not an int64 integer");
    }
    return out;
}

// JSON has no NaN, so the tree itself carries the null.
nlohmann::ordered_json number_or_null(double v) {
    return std::isnan(v) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
}

}  // namespace

rida::Expected<Samples, std::string> samples_from_json(const nlohmann::json& doc) {
    const nlohmann::json* rows = &doc;
    Samples out;
    if (doc.is_object()) {
        // This test has to precede the lookup below, since operator[] on a const object needs the
        // key to exist.
        if (!doc.contains("samples")) return rida::unexpected(std::string("an object needs \"samples\""));
        rows = &doc["samples"];
        if (doc.contains("num_occurrences")) {
            auto occ = integers(doc["num_occurrences"], "num_occurrences");
            if (!occ) return rida::unexpected(occ.error());
            // Only the signs can be checked here; the number of samples is not known yet, so the
            // length is compared after the rows are read.
            for (std::size_t k = 0; k < occ->size(); ++k)
                if ((*occ)[k] < 0) return rida::unexpected("num_occurrences[" + std::to_string(k) + "] is negative");
            out.occurrences = std::move(*occ);
        }
    }
    if (!rows->is_array()) return rida::unexpected(std::string("samples must be an array of samples"));
    out.count = rows->size();
    for (std::size_t r = 0; r < out.count; ++r) {
        auto row = integers((*rows)[r], "samples[" + std::to_string(r) + "]");
        if (!row) return rida::unexpected(row.error());
        // The first row sets the width for the rest: [[1,0],[1]] fails at samples[1] with 1 value
        // against 2. With no rows, count and width both stay 0.
        if (r == 0) out.width = row->size();
        if (row->size() != out.width)
            return rida::unexpected("samples[" + std::to_string(r) + "] has " + std::to_string(row->size()) +
                                    " values, samples[0] " + std::to_string(out.width));
        out.values.insert(out.values.end(), row->begin(), row->end());
    }
    if (out.occurrences && out.occurrences->size() != out.count)
        return rida::unexpected("num_occurrences has " + std::to_string(out.occurrences->size()) + " entries, " +
                                std::to_string(out.count) + " samples");
    return out;
}

nlohmann::ordered_json stats_json(const rida::vm::Machine& machine, const Samples& samples) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& slot : machine.outputs) {
        const rida::vm::RegVal* held = slot.boxed();
        const rida::KrmxModel* model = held != nullptr ? std::get_if<rida::vm::kModel>(held) : nullptr;
        // With no samples the width is 0 and says nothing about the model, so the width test is
        // skipped then. check_records comes last but before constraint_stats, which therefore runs
        // only on records that passed it.
        if (model == nullptr || (samples.count > 0 && model->size != samples.width) || !rida::check_records(*model)) {
            // The null holds the slot's place, so entry n of the result belongs to output slot n.
            out.push_back(nullptr);
            continue;
        }
        const std::size_t m = model->constraints.size();
        // One element per constraint record, sized up front because constraint_stats gets bare
        // pointers to fill.
        std::vector<double> broken(m), mean(m);
        std::vector<std::int64_t> largest(m);
        rida::constraint_stats(*model, samples.values.data(), samples.count, samples.width,
                               samples.occurrences ? samples.occurrences->data() : nullptr, broken.data(), mean.data(),
                               largest.data());
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["broken"] = nlohmann::ordered_json::array();
        entry["mean_violation"] = nlohmann::ordered_json::array();
        for (std::size_t n = 0; n < m; ++n) {
            entry["broken"].push_back(number_or_null(broken[n]));
            entry["mean_violation"].push_back(number_or_null(mean[n]));
        }
        // These are integers and cannot be NaN, so the list goes in whole.
        entry["max_violation"] = largest;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace krelt
