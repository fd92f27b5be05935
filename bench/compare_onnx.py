"""ONNX models: per-record predict latency through the engine against
onnxruntime.InferenceSession.run called from Python on the same model.

Both sides run the same model bytes with the same session settings (CPU
provider, one intra-op and one inter-op thread). The engine is given
pellary.InputData records made beforehand; the peer is given float32 numpy
rows made beforehand, its best case. Printed per model: mean and median
microseconds per prediction for both, and their ratio (engine / peer).
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np
import onnxruntime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from model_configs import configs, layout  # noqa: E402
from onnx_models import classifier, linear, onnx_node  # noqa: E402

from kolvane_bindings import pellary, tarvel  # noqa: E402


def timed(call, items, repeats):
    per_call = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        for item in items:
            call(item)
        per_call.append((time.perf_counter_ns() - start) / len(items) / 1000.0)
    return per_call


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    models = {
        "linear, 4 values -> score": (linear(4), 4),
        "classifier, 32 values -> 64 tanh -> label + 10 probabilities": (classifier(32, 10, hidden=64), 32),
        "linear, 512 values, batch -1 -> score": (linear(512, batch=-1), 512),
    }
    rng = np.random.default_rng(1)
    print("one ONNX Runtime thread each (intra-op and inter-op)")
    print(f"{'model':<62} {'engine us':>10} {'peer us':>10} {'ratio':>7}   (mean; median in brackets)")
    for name, (model_bytes, width) in models.items():
        rows = rng.normal(0, 1, (args.records, width)).astype(np.float32)
        records = []
        for row in rows:
            r = pellary.InputData()
            r.numeric = row.tolist()
            records.append(r)
        peer_rows = [row.reshape(1, -1) for row in rows]

        model = tarvel.create_model_from_config(configs(onnx_node(model_bytes)),
                                                layout([f"f{i}" for i in range(width)]))
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        session = onnxruntime.InferenceSession(model_bytes, sess_options=options,
                                               providers=["CPUExecutionProvider"])
        input_name = session.get_inputs()[0].name
        output_names = [o.name for o in session.get_outputs()]

        # Same answers first.
        for r, row in zip(records[:20], peer_rows[:20]):
            mine = model.predict_one(r)
            theirs = np.concatenate([np.ravel(v).astype(np.float32) for v in session.run(output_names,
                                                                                         {input_name: row})])
            got = [mine.score()] if len(theirs) == 1 else mine.class_probabilities
            assert np.allclose(got, theirs, rtol=1e-5, atol=1e-6), (name, got, theirs)

        timed(model.predict_one, records[:200], 1)  # warm-up
        timed(lambda row: session.run(output_names, {input_name: row}), peer_rows[:200], 1)
        engine = timed(model.predict_one, records, args.repeats)
        peer = timed(lambda row: session.run(output_names, {input_name: row}), peer_rows, args.repeats)
        e, p = statistics.mean(engine), statistics.mean(peer)
        print(f"{name:<62} {e:>10.2f} {p:>10.2f} {e / p:>7.2f}   "
              f"[{statistics.median(engine):.2f} / {statistics.median(peer):.2f}]")


if __name__ == "__main__":
    main()
