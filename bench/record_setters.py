"""Time of the record's list setters: InputData.numeric and InputData.categ
set from one list of Python ints (and numeric from floats), in microseconds
per assignment, the median of --repeats runs of --calls assignments each.

Run it once with each installed kolvane_bindings to compare two builds, e.g.
the system Python's package against a virtual environment's:

    python3 bench/record_setters.py
    /path/to/venv/bin/python bench/record_setters.py

It prints where the package was loaded from, so the two runs can be told apart.
"""
import argparse
import statistics
import time


def per_call_us(record, attribute, values, calls):
    start = time.perf_counter()
    for _ in range(calls):
        setattr(record, attribute, values)
    return (time.perf_counter() - start) / calls * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=1000, help="values per list (default 1000)")
    parser.add_argument("--calls", type=int, default=2000, help="assignments per run (default 2000)")
    parser.add_argument("--repeats", type=int, default=15, help="runs per case; the median is printed (default 15)")
    args = parser.parse_args()

    from kolvane_bindings import pellary

    print(f"kolvane_bindings from {pellary.__file__}")
    ints = list(range(args.size))
    cases = [("categ", "ints", ints), ("categ", "ints, tuple", tuple(ints)),
             ("numeric", "ints", ints), ("numeric", "floats", [float(v) for v in ints])]
    record = pellary.InputData()
    print(f"{'setter':<10}{'values':<14}{'us per call':>12}")
    for attribute, kind, values in cases:
        setattr(record, attribute, values)
        runs = [per_call_us(record, attribute, values, args.calls) for _ in range(args.repeats)]
        print(f"{attribute:<10}{kind:<14}{statistics.median(runs):>12.2f}")


if __name__ == "__main__":
    main()
