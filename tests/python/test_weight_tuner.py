"""The weight tuner's search: groups, both directions, the best answer kept across rounds, the
samplers it takes, and what it refuses before any sampling."""

import types

import pytest

from ririr.vm import KrmxModel
from test_penalty_weights import LeastStates, build, objective, tour

np = pytest.importorskip("numpy")

COSTS = [1, 5, 9]


def choice():
    """One one-hot line over three variables costing 1, 5 and 9."""
    model = build([("onehot", "PUSH 0\nPUSH {P}\nONEHOTR r0", [])], KrmxModel("binary", 3, 1, 3), [1])
    for i, c in enumerate(COSTS):
        model.set_linear(i, model.get_linear(i) + c)
    return model


class Scripted:
    """A deterministic stand-in for a heuristic: at a high weight it ends on a dear feasible
    answer, lower on the cheapest one, lower still on an infeasible one; `answers` maps the
    least weight of each band to its reads."""

    def __init__(self, answers):
        self.answers = sorted(answers.items(), reverse=True)
        self.seen = []

    def __call__(self, model, **kwargs):
        w = model.constraints[0].weight
        self.seen.append(w)
        return np.array(next(reads for least, reads in self.answers if w >= least))


def test_lowering_the_weight_finds_the_optimum_and_the_best_round_is_kept():
    model = choice()
    _, local = model.weight_bounds()
    assert local[0] == 9
    cheap, dear, none = [1, 0, 0], [0, 1, 0], [0, 0, 0]
    sampler = Scripted({8: [dear] * 3, 4: [cheap] * 3, 3: [cheap, none], 0: [none]})
    tuned, report = model.tune_weights(sampler)
    assert report.best_round == 1
    _, short = model.tune_weights(Scripted({8: [dear] * 3, 4: [cheap] * 3, 3: [cheap, none], 0: [none]}), rounds=3)
    assert short.weights[:, 0].tolist() == [10, 5, 2]  # at most `rounds` sampler calls
    # Down from local + 1 by halving, too far, back up into the bracket, closed at 3; the rest
    # of the budget polishes just above 3 (by 5% or at least 1 a round), skipping 5, sampled.
    assert sampler.seen == report.weights[:, 0].tolist() == [10, 5, 2, 3, 4, 6, 7, 8]
    assert report.feasible_fraction == [1.0, 1.0, 0.0, 0.5, 1.0, 1.0, 1.0, 1.0]
    assert report.best_objective == [5, 1, None, 1, 1, 1, 1, 5]
    # The optimum often: the tie goes to the higher feasible share, then to the earlier round.
    assert report.best_round == 1 and report.best_weights.tolist() == [5]
    assert report.best_sample.tolist() == cheap and report.converged
    assert tuned == model.with_weights(5)
    assert report.groups.tolist() == [0] and report.group_keys == [(model.constraints[0].pos, "onehot")]


def test_a_round_below_the_target_does_not_supply_the_answer_when_another_met_it():
    model = choice()
    cheap, dear, none = [1, 0, 0], [0, 1, 0], [0, 0, 0]
    # At 5 the cheap answer comes with mostly infeasible reads; the returned model is the one
    # whose reads met the target.
    sampler = Scripted({8: [dear] * 3, 4: [cheap, none, none, none], 0: [none]})
    tuned, report = model.tune_weights(sampler, target=0.5)
    assert report.weights[:, 0].tolist()[:2] == [10, 5] and report.best_round == 0
    assert report.best_objective[0] == 5 and tuned == model.with_weights(10)
    # Asked for less, the same reads make round 2 the answer.
    _, low = model.tune_weights(Scripted({8: [dear] * 3, 4: [cheap, none, none, none], 0: [none]}), target=0.25)
    assert low.best_round == 1 and low.best_objective[1] == 1


def test_no_feasible_read_is_said_and_warned():
    model = choice()
    safe, local = model.weight_bounds()
    with pytest.warns(RuntimeWarning, match="no read of the 2 rounds met every record") as caught:
        tuned, report = model.tune_weights(lambda m, **kw: [[1, 1, 0]] * 2, rounds=5)
    assert caught[0].filename == __file__  # the caller's line
    # Up from local + 1 to the safe bound, where it cannot rise further: the search ends.
    assert report.weights[:, 0].tolist() == [local[0] + 1, safe[0]]
    assert report.best_round is None and report.best_sample is None and report.best_weights is None
    assert not report.converged and "no read" in report.warning
    assert report.feasible_fraction == [0.0, 0.0]
    assert tuned == model.with_weights(report.weights[-1])


def test_groups_share_one_weight_and_move_together():
    pytest.importorskip("dimod")
    model = tour(3)  # six one-hot instructions, one record each
    for by, count in [(None, 6), ("position", 6), ("kind", 1), ("record", 6), ([0, 0, 0, 1, 1, 1], 2)]:
        _, report = model.tune_weights(LeastStates(), by=by, rounds=4)
        assert len(report.group_keys) == count and report.groups.shape == (6,)
        for g in range(count):
            columns = report.weights[:, report.groups == g]
            assert (columns == columns[:, :1]).all()
    _, report = model.tune_weights(LeastStates(), by="kind", rounds=4)
    assert report.group_keys == ["onehot"]
    safe, local = model.weight_bounds()
    assert (report.weights[0] == np.minimum(local + 1, safe).max()).all()
    if not hasattr(model.constraints[0], "label"):  # a build whose records carry no labels says so
        with pytest.raises(ValueError, match="records carry no labels"):
            model.tune_weights(LeastStates(), by="label")
    for by, message in [("colour", "by is 'position'"), ([0, 1], "one entry per record"), ([0.5] * 6, "integers")]:
        with pytest.raises(ValueError, match=message):
            model.tune_weights(LeastStates(), by=by)


def test_a_broken_group_rises_while_a_held_one_goes_on_down():
    # Two one-hot lines; the sampler breaks line 0 below weight 4 and never line 1.
    model = build([("onehot", "PUSH 0\nPUSH {P}\nONEHOTR r0", []), ("onehot", "PUSH 1\nPUSH {P}\nONEHOTR r0", [])],
                  KrmxModel("binary", 4, 2, 2), [1, 1])
    for i in range(4):
        model.set_linear(i, model.get_linear(i) + 8 * (i % 2) + 1)

    def sampler(m, **kw):
        return [[1, 1, 1, 0]] if m.constraints[0].weight < 4 else [[1, 0, 1, 0]]

    _, report = model.tune_weights(sampler)
    # local + 1, halved together twice; then line 0 broken: it rises, line 1 waits; line 0 met
    # again (its bracket closed at 4), line 1 goes on down.
    # Then the polish, above both good ends.
    assert report.weights.tolist() == [[10, 10], [5, 5], [2, 2], [3, 2], [4, 2], [4, 1], [5, 2], [6, 3]]
    assert report.feasible_fraction == [1, 1, 0, 0, 1, 1, 1, 1] and report.converged


def test_samplers_of_every_shape():
    dimod = pytest.importorskip("dimod")
    model = tour(3)
    _, want = model.tune_weights(LeastStates(), rounds=3)

    class OwnLabels:
        """Answers as spins, its variables in its own order."""

        def sample(self, bqm, **kwargs):
            answer = dimod.ExactSolver().sample(bqm).lowest().change_vartype("SPIN", inplace=False)
            order = list(reversed(list(answer.variables)))
            return dimod.SampleSet.from_samples((answer.record.sample[:, ::-1], order), "SPIN",
                                                energy=answer.record.energy)

    def plain(m, **kwargs):  # a callable gets the KrmxModel; rows in its variable order
        answer = dimod.ExactSolver().sample(m.to_dimod()).lowest()
        return answer.record.sample[:, np.argsort(list(answer.variables))]

    for sampler in [OwnLabels(), plain]:
        _, got = model.tune_weights(sampler, rounds=3)
        assert (got.weights == want.weights).all() and got.best_objective == want.best_objective
        assert (got.best_sample == want.best_sample).all()
    with pytest.raises(ValueError, match=r"samples of shape \(2, 4\), not \(reads, 9\)"):
        model.tune_weights(lambda m, **kw: [[0] * 4] * 2)


def test_discrete_models_are_refused_before_sampling_unless_the_sampler_takes_them():
    model = KrmxModel("discrete", 3, 1, 3, k=3)

    class Never:
        def sample(self, *args, **kwargs):
            raise AssertionError("sampled")

    with pytest.raises(ValueError, match=r"the model is discrete \(k = 3\).*QuadraticModel.*callable"):
        model.tune_weights(Never())
    # A callable takes the KrmxModel itself, integer values and all.
    _, report = model.tune_weights(lambda m, **kw: [[2, 0, 1]], rounds=2)
    assert report.feasible_fraction == [1.0]


class Answer:
    """A SampleSet-like answer (record and variables) whose counts are whatever a sampler said."""

    def __init__(self, samples, counts):
        self.variables = list(range(len(samples[0])))
        self.record = types.SimpleNamespace(sample=np.array(samples), num_occurrences=counts)


@pytest.mark.parametrize("counts, error, message", [
    ([1, -1], ValueError, r"num_occurrences\[1\] = -1 is negative"),
    (np.array([0.5, 1.0]), TypeError, "num_occurrences must be an array of integers"),
    # (the statistics' message for this one may name the value as given or as int64 reads it)
    (np.array([2**63, 1], dtype=np.uint64), ValueError, r"num_occurrences\[0\] = -?9223372036854775808 (does not fit|is neg)"),
])
def test_occurrence_counts_are_checked_as_the_statistics_check_them(counts, error, message):
    model = choice()
    with pytest.raises(error, match=message):
        model.tune_weights(lambda m, **kw: Answer([[1, 0, 0], [0, 0, 0]], counts))
    with pytest.raises(error, match=message):
        model.constraint_stats(np.array([[1, 0, 0], [0, 0, 0]]), counts)


def test_counts_whose_sum_passes_int64_give_true_shares():
    model = choice()
    _, report = model.tune_weights(lambda m, **kw: Answer([[1, 0, 0], [0, 0, 0]], [2**62, 2**62]), rounds=1)
    assert report.feasible_fraction == [0.5]
    _, report = model.tune_weights(lambda m, **kw: Answer([[1, 0, 0], [0, 0, 0]], np.array([3, 1])), rounds=1)
    assert report.feasible_fraction == [0.75]
