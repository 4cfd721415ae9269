// Penalty weights in the core: re-weighting a record, the two bounds on a model small enough to
// check by hand, and statistics of samples per record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "rida/model/constraint_stats.hpp"
#include "rida/model/penalty.hpp"
#include "rida/model/penalty_weights.hpp"

using namespace rida;

namespace {

// Objective 5 x0 - 3 x0 x1 + 2 x1 x2 and a one-hot over x0, x1, x2 at weight p, as the machine
// would build it.
KrmxModel small(std::int64_t p) {
    KrmxModel m(Domain{}, 3);
    m.add_linear(0, 5);
    m.add_quad(0, 1, -3);
    m.add_quad(1, 2, 2);
    RecordHead head;
    head.kind = ConstraintKind::OneHot;
    head.sense = ConstraintSense::Eq;
    head.weight = p;
    head.rhs = 1;
    head.offset = p;
    const std::uint64_t vars[] = {0, 1, 2};
    const std::int64_t ones[] = {1, 1, 1};
    m.constraints.append(head, vars, ones);
    add_penalty(m, m.constraints[0], p);
    m.offset = p;
    m.settle();
    return m;
}

}  // namespace

TEST(PenaltyWeights, ReweightingIsARebuildAndRefusesOverflow) {
    // Values change in place; terms that cancel at one weight (x0's at 5; the pair (0, 2) at 3
    // once the objective has -6 there) vanish, and come back at another.
    const auto with_pair = [](KrmxModel m) {
        m.add_quad(0, 2, -6);
        return m;
    };
    for (std::int64_t p : {2, 3, 5}) {
        for (std::int64_t w : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{5}, std::int64_t{7},
                               std::int64_t{1} << 40}) {
            const std::int64_t weights[] = {w};
            auto out = with_weights(small(p), weights);
            ASSERT_TRUE(out);
            EXPECT_EQ(*out, small(w)) << p << " to " << w;
            auto paired = with_weights(with_pair(small(p)), weights);
            ASSERT_TRUE(paired);
            EXPECT_EQ(*paired, with_pair(small(w))) << p << " to " << w;
        }
    }
    const KrmxModel m = small(2);
    // The pairs' amount 2P leaves int64 at P = 2^62.
    const std::int64_t big[] = {std::int64_t{1} << 62};
    auto refused = with_weights(m, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().record, 0u);
    EXPECT_EQ(refused.error().weight, std::int64_t{1} << 62);
}

TEST(PenaltyWeights, BoundsOfASmallModel) {
    const WeightBounds b = weight_bounds(small(2));
    // R = |5| + |-3| + |2| = 10; a one-hot's least positive penalty is 1.
    EXPECT_EQ(b.safe, std::vector<std::int64_t>{11});
    // Flipping x0 changes the objective by 5 - 3 x1, at most 5 in magnitude; x1 and x2 less.
    EXPECT_EQ(b.local, std::vector<std::int64_t>{5});
}

TEST(PenaltyWeights, StatisticsWeighRowsByOccurrence) {
    const KrmxModel m = small(2);
    const std::int64_t x[] = {1, 0, 0, /**/ 1, 1, 0, /**/ 0, 0, 0, /**/ 1, 1, 1};
    const std::int64_t occurrences[] = {2, 1, 0, 0};
    double broken = 0, mean = 0;
    std::int64_t largest = 0;
    constraint_stats(m, x, 4, 3, occurrences, &broken, &mean, &largest);
    EXPECT_DOUBLE_EQ(broken, 1.0 / 3);
    EXPECT_DOUBLE_EQ(mean, 1.0 / 3);
    EXPECT_EQ(largest, 1);  // the row with violation 2 never occurred
    constraint_stats(m, x, 4, 3, nullptr, &broken, &mean, &largest);
    EXPECT_DOUBLE_EQ(broken, 0.75);
    EXPECT_DOUBLE_EQ(mean, 1.0);
    EXPECT_EQ(largest, 2);
    constraint_stats(m, x, 0, 3, nullptr, &broken, &mean, &largest);
    EXPECT_TRUE(std::isnan(broken) && std::isnan(mean));
    EXPECT_EQ(largest, 0);
}
