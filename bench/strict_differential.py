"""The strict verifier's differential check at a larger count than the test runs: random
programs through verify, verify_strict and the machine (tests/python/strict_programs.py).

    PYTHONPATH=build/python python3 bench/strict_differential.py [COUNT] [SEED]

Prints the tally; fails with the first program that breaks a promise."""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from strict_programs import check  # noqa: E402


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    start = time.perf_counter()
    tally = check(count, seed)
    print(tally, f"{time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
