// The model and sample values: a sparse quadratic model over `size` variables and an assignment
// of one integer per variable, each with a domain and optional grid dimensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "rida/model/constraint_records.hpp"
#include "rida/model/domain.hpp"
#include "rida/model/model_tables.hpp"
#include "rida/model/variable_labels.hpp"
#include "rida/terms/quad_terms.hpp"
#include "rida/terms/term_map.hpp"
#include "rida/support/expected.hpp"

namespace rida {

// Node widths chosen with bench/bench_term_map.cpp.
using LinearMap = TermMap<std::uint64_t, 32, 32>;

struct KrmxModel {
    Domain domain;
    std::uint64_t size = 0;
    LinearMap linear;
    QuadTerms quadratic;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    // The constant the penalty instructions drop from their terms (and what a caller sets):
    // energies leave it out unless asked. Wraps like the terms.
    std::int64_t offset = 0;
    // One record per penalty instruction or REDUCE that changed the model, in order.
    ConstraintRecords constraints;
    // What a caller attached after the run: the integer variables and the records' labels.
    ModelTables tables;
    // The labels of a model brought from another library (empty otherwise).
    VariableLabels labels;

    KrmxModel() = default;
    KrmxModel(Domain d, std::uint64_t n, std::uint64_t r = 0, std::uint64_t c = 0)
        : domain(d), size(n), rows(r), cols(c) {}

    static QuadKey quad_key(std::uint64_t i, std::uint64_t j) { return i <= j ? QuadKey{i, j} : QuadKey{j, i}; }

    std::int64_t get_linear(std::uint64_t i) const { return linear.get(i); }
    void set_linear(std::uint64_t i, std::int64_t v) { linear.set(i, v); }
    void add_linear(std::uint64_t i, std::int64_t d) { linear.add(i, d); }
    std::int64_t get_quad(std::uint64_t i, std::uint64_t j) const { return quadratic.get(quad_key(i, j)); }
    void set_quad(std::uint64_t i, std::uint64_t j, std::int64_t v) { quadratic.set(quad_key(i, j), v); }
    void add_quad(std::uint64_t i, std::uint64_t j, std::int64_t d) { quadratic.add(quad_key(i, j), d); }

    // Additions that may wait (TermMap::add_deferred): the machine's term-adding instructions use
    // them and settle the model before anything reads or sets its terms.
    void add_linear_deferred(std::uint64_t i, std::int64_t d) { linear.add_deferred(i, d); }
    void add_quad_deferred(std::uint64_t i, std::uint64_t j, std::int64_t d) { quadratic.add_deferred(quad_key(i, j), d); }
    // The same when it needs no allocation (TermMap::add_deferred_in_place); false otherwise.
    bool add_quad_deferred_in_place(std::uint64_t i, std::uint64_t j, std::int64_t d) noexcept {
        return quadratic.add_deferred_in_place(quad_key(i, j), d);
    }
    bool add_linear_deferred_in_place(std::uint64_t i, std::int64_t d) noexcept { return linear.add_deferred_in_place(i, d); }
    bool has_pending() const noexcept { return linear.has_pending() || quadratic.has_pending(); }
    std::size_t pending_count() const noexcept { return linear.pending_count() + quadratic.pending_count(); }
    void settle() {
        linear.settle();
        quadratic.settle();
    }

    // Ascending by index / by (i, j). Walking `linear` / `quadratic` directly avoids the copy.
    std::vector<std::pair<std::uint64_t, std::int64_t>> linear_items() const;
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>> quadratic_items() const;

    std::size_t linear_size() const { return linear.size(); }
    std::size_t quadratic_size() const { return quadratic.size(); }
    std::size_t term_count() const { return linear.size() + quadratic.size(); }
    // Approximate bytes held, the object itself included.
    std::size_t memory_bytes() const {
        return sizeof(KrmxModel) + linear.memory_bytes() + quadratic.memory_bytes() + constraints.memory_bytes() +
               tables.memory_bytes();
               labels.memory_bytes();
    }

    friend bool operator==(const KrmxModel&, const KrmxModel&) = default;
};

struct KrmxSample {
    Domain domain;
    std::vector<std::int64_t> values;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    std::size_t len() const { return values.size(); }
    std::size_t memory_bytes() const { return sizeof(KrmxSample) + values.capacity() * sizeof(std::int64_t); }

    friend bool operator==(const KrmxSample&, const KrmxSample&) = default;
};

struct SizeMismatch {
    std::uint64_t model_size = 0;
    std::uint64_t sample_len = 0;
    friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};

// Sum of h_i * x_i over linear terms plus J_ij * x_i * x_j over quadratic terms, wrapping. Fails
// when the values do not match the size or a term lies beyond them (the first such term, linear
// before quadratic, in key order, decides the error).
Expected<std::int64_t, SizeMismatch> energy(const KrmxModel& model, std::span<const std::int64_t> values);

}  // namespace rida
