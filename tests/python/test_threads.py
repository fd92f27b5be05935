"""Models driven from several Python threads: one call at a time per model.
A call that finds another thread inside waits for it, with the interpreter
lock given back; a call that would never end (the model calling itself, two
models each waiting for the other) raises RuntimeError. The runs that could
crash or hang the process go in a child process."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from model_configs import configs, layout, node, preprocessor

XY = layout(["x", "y"])
HERE = os.path.dirname(os.path.abspath(__file__))

# The ensemble that renews a member on drift, over a Python member that gives
# the interpreter lock away inside every call (as any member doing I/O does).
SLEEPY = textwrap.dedent("""
    import time

    class Sleepy:
        def __init__(self):
            self.seen = 0

        def learn_one(self, record):
            time.sleep(0.0002)
            self.seen += 1

        def predict_one(self, record, result):
            time.sleep(0.0002)
            result.append_class_probability(1.0)
            result.append_class_probability(0.0)
            result.set_predicted_class(0)
""")


def bagging_over(member, **settings):
    settings = {"nModels": 3, "nClasses": 2, "w": 2.0, "baggingMethod": "bag", "seed": 4, **settings}
    return configs({"algorithm": "LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig": settings},
                   member)


def run_child(tmp_path, body, timeout=300, env=None):
    """Runs `body` in a fresh interpreter (with `env` added to the
    environment); returns its completed process."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent("""
        import sys
        sys.path.insert(0, {here!r})
        from kolvane_bindings import pellary, tarvel
        from model_configs import configs, layout, node, preprocessor
    """).format(here=HERE) + textwrap.dedent(body))
    return subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, timeout=timeout)


def assert_three_drivers_run_clean(tmp_path, setup, drive):
    """In a child process: `setup`, then three threads each running `drive`
    (a body using its thread number t); none may raise, hang or crash."""
    done = run_child(tmp_path, textwrap.dedent(setup) + textwrap.dedent("""
        import threading
        errors = []

        def drive(t):
            try:
        {body}
            except BaseException as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=drive, args=(t,)) for t in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print("errors", errors, flush=True)
    """).format(body=textwrap.indent(textwrap.dedent(drive).strip("\n"), " " * 8)))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "errors []\n", done.stderr


def test_threads_driving_one_ensemble_take_turns(tmp_path):
    """Three threads learn, predict and save through one ensemble whose members
    sleep inside their calls; the labels turn every 20 records, so the
    ensemble's drift detectors renew members while the other threads queue for
    the model. Each thread inside the ensemble at once, a renewal frees a
    member that another thread is still running: the process used to crash
    nearly every run."""
    assert_three_drivers_run_clean(tmp_path, f"""
        SLEEPY = {SLEEPY!r}
        model = tarvel.create_model_from_config(
            {bagging_over({"algorithm": "Python", "pythonConfig": {"code": SLEEPY, "className": "Sleepy"}})!r},
            {XY!r})
    """, """
        for i in range(400):
            r = pellary.InputData()
            r.numeric = [float(i % 7), float(t)]
            r.label = float(i // 20 % 2)
            model.learn_one(r)
            assert len(model.predict_one(r).class_probabilities) == 2
            if i % 100 == 0:
                model.serialize()
    """)


def test_threads_over_many_models_queue_while_free_gates_are_swept(tmp_path):
    """Three threads call 300 models whose user code gives the interpreter
    lock away, each thread in its own order: threads queue at busy gates
    while the free gates of the others pile up past what is kept and are
    swept. No call may hang, fail or run beside another in the same model."""
    assert_three_drivers_run_clean(tmp_path, f"""
        SLEEPY = {SLEEPY!r}
        config = {configs({"algorithm": "Python", "pythonConfig": {"code": SLEEPY, "className": "Sleepy"}})!r}
        models = [tarvel.create_model_from_config(config, {XY!r}) for _ in range(300)]
    """, """
        r = pellary.InputData()
        r.numeric = [1.0, float(t)]
        r.label = 0.0
        for i in list(range(300))[t::3] + list(range(300)):
            models[i].learn_one(r)
            assert models[i].predict_one(r).predicted_class() == 0
    """)


class Reenter:
    """A member that calls the model it belongs to (the module's ROOT)."""

    action = None

    def learn_one(self, record):
        pass

    def predict_one(self, record, result):
        if Reenter.action:
            Reenter.action(ROOT, record)
        result.append_class_probability(0.5)
        result.append_class_probability(0.5)


ROOT = None

REENTRIES = {
    "learn_one": lambda root, r: root.learn_one(r),
    "predict_one": lambda root, r: root.predict_one(r),
    "serialize": lambda root, r: root.serialize(),
    "compare": lambda root, r: root == root,
}


@pytest.mark.parametrize("action", REENTRIES.values(), ids=REENTRIES.keys())
def test_a_member_calling_its_own_model_raises(tarvel, pellary, action):
    global ROOT
    # The member's class is this module's Reenter: the code runs in the caller's globals.
    ROOT = tarvel.create_model_from_config(
        bagging_over({"algorithm": "Python", "pythonConfig": {"code": "pass", "className": "Reenter"}}, nModels=1), XY)
    r = pellary.InputData()
    r.numeric = [1.0, 2.0]
    Reenter.action = action
    try:
        with pytest.raises(RuntimeError, match="^Model called from inside its own call on the same thread: "
                                               "a model runs one call at a time$"):
            ROOT.predict_one(r)
    finally:
        Reenter.action = None
    # The failed call left the model: it takes calls again.
    assert list(ROOT.predict_one(r).class_probabilities) == [0.5, 0.5]
    ROOT.learn_one(r)


def test_two_models_calling_each_other_from_two_threads_do_not_hang(tmp_path):
    """A's member calls B while B's member calls A, each from its own thread:
    the second thread to wait would close the ring, and raises instead; the
    first then gets B and ends normally."""
    done = run_child(tmp_path, """
        import threading

        class Crossing:
            def __init__(self):
                self.crossed = False

            def learn_one(self, record):
                pass

            def predict_one(self, record, result):
                result.set_score(1.0)
                if self.crossed:
                    return
                self.crossed = True
                mine, theirs, other = ROLES[threading.current_thread().name]
                mine.set()
                theirs.wait()
                other.predict_one(record)

        xy = layout(["x", "y"])
        make = lambda: tarvel.create_model_from_config(
            configs({"algorithm": "Python", "pythonConfig": {"code": "pass", "className": "Crossing"}}), xy)
        a, b = make(), make()
        in_a, in_b = threading.Event(), threading.Event()
        ROLES = {"A": (in_a, in_b, b), "B": (in_b, in_a, a)}
        outcomes = {}

        def drive(model, name):
            r = pellary.InputData()
            r.numeric = [1.0, 2.0]
            try:
                model.predict_one(r)
                outcomes[name] = "ended"
            except RuntimeError as e:
                outcomes[name] = str(e)

        threads = [threading.Thread(target=drive, args=(m, n), name=n) for m, n in ((a, "A"), (b, "B"))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(sorted(outcomes.values()), flush=True)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == str(sorted([
        "ended", "Model is inside a call on another thread that waits for a model this thread is inside: "
                 "the calls would wait for each other forever"])) + "\n", done.stderr


class Rewriter:
    """A member that tries to change the record it was given."""

    outcomes = []

    def learn_one(self, record):
        try:
            record.numeric = []
            Rewriter.outcomes.append("changed")
        except RuntimeError as e:
            Rewriter.outcomes.append(str(e))

    def predict_one(self, record, result):
        result.append_class_probability(0.5)
        result.append_class_probability(0.5)


class Holding:
    """A member that waits inside learn_one, the interpreter lock given back."""

    inside = None
    leave = None

    def learn_one(self, record):
        Holding.inside.set()
        Holding.leave.wait(30)

    def predict_one(self, record, result):
        result.append_class_probability(0.5)
        result.append_class_probability(0.5)


READ_ONLY = "InputData is being read by a model call and cannot be changed until it returns"


def test_a_record_is_only_read_during_a_call(tarvel, pellary):
    """The user code of a member cannot shorten the record under the members
    that read it after it (the user code of a Python model at the root may
    change its record); once the call returns, the record can be changed
    again."""
    Rewriter.outcomes.clear()
    model = tarvel.create_model_from_config(
        bagging_over({"algorithm": "Python", "pythonConfig": {"code": "pass", "className": "Rewriter"}}), XY)
    r = pellary.InputData()
    r.numeric = [1.0, 2.0]
    model.learn_one(r)
    assert Rewriter.outcomes and set(Rewriter.outcomes) == {READ_ONLY}
    assert list(r.numeric) == [1.0, 2.0]
    r.numeric = [3.0]
    assert list(r.numeric) == [3.0]


def test_another_thread_cannot_change_a_record_a_call_reads(tarvel, pellary):
    import threading

    Holding.inside, Holding.leave = threading.Event(), threading.Event()
    model = tarvel.create_model_from_config(
        configs({"algorithm": "Python", "pythonConfig": {"code": "pass", "className": "Holding"}}), XY)
    r = pellary.InputData()
    r.numeric = [1.0, 2.0]
    caller = threading.Thread(target=model.learn_one, args=(r,))
    caller.start()
    try:
        assert Holding.inside.wait(30)
        changes = {"numeric": [5.0], "categ": [1], "text": ["a"], "images": [b"x"], "label": 1.0,
                   "time_tick": 3, "key": "k"}
        for name, value in changes.items():
            with pytest.raises(RuntimeError, match=READ_ONLY):
                setattr(r, name, value)
        assert list(r.numeric) == [1.0, 2.0]
    finally:
        Holding.leave.set()
        caller.join()
    for name, value in changes.items():
        setattr(r, name, value)
    assert list(r.numeric) == [5.0]


def test_a_root_python_model_cannot_change_a_record_another_thread_reads(tmp_path):
    """Thread A's root Python model may change its caller's record, until
    thread B's selection learns the same record: its first child, a REST
    client, waits for the server without the interpreter lock, and the child
    after it reads the record then. A's change now gets the RuntimeError of
    any change while a call reads the record (it used to go through, and B's
    second child read past the emptied vector: SIGSEGV); once B's call
    returned, A's model changes the record again."""
    done = run_child(tmp_path, f"""
        import json, threading
        from http.server import BaseHTTPRequestHandler, HTTPServer
        STARTED, GO, WAITING, REPLY = (threading.Event() for _ in range(4))
        OUTCOMES = []

        class RewriteLater:
            def learn_one(self, record):
                STARTED.set()
                GO.wait(60)
                try:
                    record.numeric = []
                    OUTCOMES.append("changed")
                except RuntimeError as e:
                    OUTCOMES.append(str(e))

            def predict_one(self, record, result):
                pass

        class Slow(BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                WAITING.set()
                REPLY.wait(60)
                body = b'{{"classProbabilities": [0.5, 0.5]}}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = HTTPServer(("127.0.0.1", 0), Slow)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        xy = layout(["x", "y"])
        root = tarvel.create_model_from_config(
            configs({{"algorithm": "Python", "pythonConfig": {{"code": "pass", "className": "RewriteLater"}}}}), xy)
        selection = tarvel.create_model_from_config(configs(
            node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedAccuracy"),
            {{"algorithm": "RestAPIClient", "restApiClientConfig": {{
                "serverUrl": f"http://127.0.0.1:{{server.server_address[1]}}/p", "maxRetries": 1}}}},
            {HTC!r}), xy)
        r = pellary.InputData()
        r.numeric = [1.0, 2.0]
        r.label = 1.0
        a = threading.Thread(target=root.learn_one, args=(r,))
        a.start()
        assert STARTED.wait(30)
        b = threading.Thread(target=selection.learn_one, args=(r,))
        b.start()
        assert WAITING.wait(30)
        GO.set()
        a.join()
        REPLY.set()
        b.join()
        root.learn_one(r)
        print(json.dumps([OUTCOMES, list(r.numeric)]), flush=True)
    """, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [[READ_ONLY, "changed"], []], done.stderr


# A Python model, or ensemble, that tries to empty the record it is handed in
# every call, and hands it on to its bases. While OUTCOMES_RAISE is set, the
# refusal leaves the call.
REWRITES = textwrap.dedent("""
    class Rewrites:
        def __init__(self, *bases):
            self.bases = bases[0] if bases else []

        def rewrite(self, record):
            try:
                record.numeric = []
                OUTCOMES.append("changed")
            except RuntimeError as e:
                OUTCOMES.append(str(e))
                if OUTCOMES_RAISE:
                    raise

        def learn_one(self, record):
            self.rewrite(record)
            for base in self.bases:
                base.learn_one(record)

        def predict_one(self, record, result):
            self.rewrite(record)
            for base in self.bases:
                base.predict_one(record)
            result.set_score(0.5)
            result.append_class_probability(0.5)
            result.append_class_probability(0.5)

        def __eq__(self, other):
            return True
""")

REWRITER = node("Python", "pythonConfig", code=REWRITES, className="Rewrites")
REWRITING_ENSEMBLE = node("PythonEnsembleModel", "pythonEnsembleConfig", code=REWRITES, className="Rewrites")
HTC = node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=0.01, tau=0.05, gracePeriod=5, nClasses=2,
           leafPredMethod="mc", splitMethod="gini")
HTR = node("HoeffdingTreeRegressor", "hoeffdingRegressorConfig", delta=0.01, tau=0.05, gracePeriod=5,
           leafPredMethod="mean")
CLASSIFYING = {
    "HeteroAdaBoost[Python, HT]": [
        node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", nClasses=2, seed=4, numChildren=2),
        REWRITER, HTC],
    "HeteroLeveragingBagging[HT, Python]": [
        node("HeteroLeveragingBaggingClassifier", "heteroLeveragingBaggingClassifierConfig", nClasses=2, w=2.0,
             baggingMethod="bag", seed=4, numChildren=2), HTC, REWRITER],
    "BanditModelSelection[Python, HT]": [
        node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedAccuracy"),
        REWRITER, HTC],
    "PythonEnsembleModel[HT, HT]": [REWRITING_ENSEMBLE, HTC, HTC],
    "Python": [REWRITER],
}
REGRESSING = {
    "BanditModelSelection[Python, HTR]": [
        node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedMAE"),
        REWRITER, HTR],
    "PythonEnsembleModel[HTR, HTR]": [REWRITING_ENSEMBLE, HTR, HTR],
    "Python": [REWRITER],
}
# Each front hands the models behind it a record of its own making.
FRONTS = {
    "MinMax": ([preprocessor("MinMax")], CLASSIFYING),
    "EmbeddingModel": ([node("EmbeddingModel"), node("RandomProjectionEmbedding", "randomProjectionConfig",
                                                     nEmbeddings=3, typeEmbedding="Gaussian")], CLASSIFYING),
    "OVR": ([node("OVR", "ovrModelSelectionConfig", nClasses=3)], CLASSIFYING),
    "SNARIMAX": ([node("SNARIMAX", "snarimaxConfig", horizon=2, p=2, d=1, q=1)], REGRESSING),
}


@pytest.mark.parametrize("front", FRONTS)
def test_members_cannot_change_the_records_a_front_makes(tmp_path, front):
    """Behind a preprocessor, an EmbeddingModel, SNARIMAX or OVR, the models
    get a record the front made; user code that empties it would leave the
    members after it reading past their vectors (a crash), so every change
    is refused. A prediction whose member lets the refusal go raises it and
    leaves the model as it was."""
    nodes, composites = FRONTS[front]
    done = run_child(tmp_path, f"""
        import json
        REWRITES = {REWRITES!r}
        OUTCOMES, OUTCOMES_RAISE = [], False
        for name, tree in {[(name, configs(*nodes, *tree)) for name, tree in composites.items()]!r}:
            OUTCOMES_RAISE = False
            model = tarvel.create_model_from_config(tree, layout(["x", "y", "z"]))
            for i in range(40):
                r = pellary.InputData()
                r.numeric = [float(i % 5), float(i % 3), 1.0]
                r.label = float(i % 2)
                model.learn_one(r)
                assert list(r.numeric) == [float(i % 5), float(i % 3), 1.0]
            state = model.serialize()
            OUTCOMES_RAISE = True
            try:
                model.predict_one(r)
                predicted = "predicted"
            except RuntimeError as e:
                predicted = str(e)
            print(json.dumps([name, sorted(set(OUTCOMES)), predicted, model.serialize() == state]), flush=True)
            OUTCOMES.clear()
    """)
    assert done.returncode == 0, done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == [
        [name, [READ_ONLY], READ_ONLY, True] for name in composites]


# The model a thread is inside while the main thread waits at its gate, and
# how that thread is let go: a Python model whose prediction waits until it
# is told to leave, or a remote client whose server never answers (and no
# time limit on the request) until it hangs up.
HOLDERS = {
    "user code": """
        class Holder:
            def __init__(self):
                self.seen = 0

            def learn_one(self, record):
                self.seen += 1

            def predict_one(self, record, result):
                INSIDE.set()
                LEAVE.wait(120)

        model = tarvel.create_model_from_config(
            configs({"algorithm": "Python", "pythonConfig": {"code": "pass", "className": "Holder"}}),
            layout(["x", "y"]))
        let_go = LEAVE.set
    """,
    "REST request": """
        import socket

        server = socket.create_server(("127.0.0.1", 0))
        hang_up = []

        def serve():
            connection, _ = server.accept()
            connection.recv(65536)
            hang_up.append(connection.close)
            INSIDE.set()

        threading.Thread(target=serve, daemon=True).start()
        model = tarvel.create_model_from_config(configs({"algorithm": "RestAPIClient", "restApiClientConfig": {
            "serverUrl": f"http://127.0.0.1:{server.getsockname()[1]}/predict", "maxRetries": 1}}),
            layout(["x", "y"]))
        let_go = lambda: hang_up[0]()
    """,
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_ctrl_c_ends_a_wait_at_a_models_gate(tmp_path, holder):
    """The main thread waits for a model another thread is inside; Ctrl-C
    ends the wait with KeyboardInterrupt, before the other thread leaves, and
    the model is as it was. (Before, the wait went on until the other thread
    left, which a remote call with no time limit may never do.)"""
    done = run_child(tmp_path, textwrap.dedent("""
        import os, signal, threading, time
        INSIDE, LEAVE = threading.Event(), threading.Event()
    """) + textwrap.dedent(HOLDERS[holder]) + textwrap.dedent("""
        r = pellary.InputData()
        r.numeric = [1.0, 2.0]
        state = model.serialize()

        def hold():
            try:
                model.predict_one(r)
            except RuntimeError:
                pass  # the server hung up

        holding = threading.Thread(target=hold)
        holding.start()
        assert INSIDE.wait(30)

        def wait_at_gate():
            model.learn_one(r)

        main = threading.get_ident()

        def interrupt_the_wait():
            # The main thread calls the held model from wait_at_gate; once it is
            # there, it can only go on to wait at the gate.
            while sys._current_frames()[main].f_code.co_name != "wait_at_gate":
                time.sleep(0.01)
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt_the_wait).start()
        try:
            wait_at_gate()
            outcome = "entered"
        except KeyboardInterrupt:
            outcome = "interrupted"
        let_go()
        holding.join()
        unchanged = model.serialize() == state
        model.learn_one(r)  # the gate is free again
        print(outcome, unchanged, flush=True)
    """), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "interrupted True\n", done.stderr


def test_interrupts_at_a_busy_gate_never_hang_the_process(tmp_path):
    """The main thread waits at the gate of a model another thread is inside,
    and a timer's handler raises KeyboardInterrupt in the wait, 60 times over,
    while a third thread enters and leaves the gate of another model without
    a pause, holding the interpreter lock. An interrupted wait used to take
    the interpreter lock back while it held the gates' lock, which the third
    thread, holding the interpreter lock, waited for: the process hung within
    a few interrupts."""
    done = run_child(tmp_path, f"""
        import signal, threading
        INSIDE, LEAVE = threading.Event(), threading.Event()

        class Holder:
            def learn_one(self, record):
                INSIDE.set()
                LEAVE.wait(120)

            def predict_one(self, record, result):
                pass

        xy = layout(["x", "y"])
        held = tarvel.create_model_from_config(
            configs({{"algorithm": "Python", "pythonConfig": {{"code": "pass", "className": "Holder"}}}}), xy)
        busy = tarvel.create_model_from_config(configs({HTC!r}), xy)
        r = pellary.InputData()
        r.numeric = [1.0, 2.0]
        holding = threading.Thread(target=held.learn_one, args=(r,))
        holding.start()
        assert INSIDE.wait(30)
        stop = threading.Event()

        def enter_and_leave():
            while not stop.is_set():
                busy.predict_one(r)

        hammer = threading.Thread(target=enter_and_leave)
        hammer.start()
        armed = False

        def interrupt(signum, frame):
            global armed
            if armed:
                armed = False
                raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.013, 0.013)
        interrupted = 0
        while interrupted < 60:
            try:
                armed = True
                held.learn_one(r)
            except KeyboardInterrupt:
                interrupted += 1
        signal.setitimer(signal.ITIMER_REAL, 0)
        stop.set()
        hammer.join()
        LEAVE.set()
        holding.join()
        print("interrupted", interrupted, flush=True)
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "interrupted 60\n", done.stderr


# A daemon thread inside a model's call, waiting with the interpreter lock
# given away, when the main thread returns: for a REST server that never
# answers, for a gRPC call whose deadline ends while the interpreter shuts
# down, or in user code that sleeps. `reached` is set once it waits.
DAEMON_WAITS = {
    "REST request": """
        node = {"algorithm": "RestAPIClient", "restApiClientConfig": {
            "serverUrl": f"http://127.0.0.1:{port}/p", "maxRetries": 1}}
    """,
    "gRPC deadline": """
        node = {"algorithm": "GRPCClient", "grpcClientConfig": {
            "serverUrl": f"127.0.0.1:{port}", "maxRetries": 1, "maxRequestTime": 800}}
    """,
    "user code": """
        class Dozing:
            def learn_one(self, record):
                pass

            def predict_one(self, record, result):
                reached.set()
                while True:
                    time.sleep(0.05)

        node = {"algorithm": "Python", "pythonConfig": {"code": "pass", "className": "Dozing"}}
    """,
}


@pytest.mark.parametrize("wait", DAEMON_WAITS)
def test_a_program_ends_normally_while_a_daemon_thread_waits_inside_a_call(tmp_path, wait):
    """The interpreter ends such a thread when it takes the interpreter lock
    back during the shutdown (which a garbage object's finaliser, run then,
    holds up for two seconds here): the process used to abort ("terminate
    called without an active exception", or a fatal error of the
    interpreter, status 134)."""
    done = run_child(tmp_path, textwrap.dedent("""
        import socket, threading, time
        server = socket.create_server(("127.0.0.1", 0))
        port = server.getsockname()[1]
        reached = threading.Event()

        def serve():
            connection, _ = server.accept()
            reached.set()
            time.sleep(600)

        threading.Thread(target=serve, daemon=True).start()
    """) + textwrap.dedent(DAEMON_WAITS[wait]) + textwrap.dedent("""
        model = tarvel.create_model_from_config(configs(node), layout(["x"]))
        record = pellary.InputData()
        record.numeric = [1.0]
        threading.Thread(target=model.predict_one, args=(record,), daemon=True).start()
        assert reached.wait(30)

        class SlowShutdown:
            def __del__(self, sleep=time.sleep):
                sleep(2)

        garbage = SlowShutdown()
        garbage.cycle = garbage
        del garbage
        print("leaving")
    """), timeout=120)
    assert (done.returncode, done.stdout) == (0, "leaving\n"), done.stderr[-3000:]


def test_a_forks_child_finds_the_gates_and_records_of_other_threads_free(tmp_path):
    """A thread is inside a model, reading a record, when the main thread
    forks. The child has no such thread: its calls on the model go in at
    once and the record can be changed, while in the parent both wait for
    the thread as before."""
    done = run_child(tmp_path, """
        import os, signal, threading, time
        INSIDE, LEAVE = threading.Event(), threading.Event()

        class Holder:
            def __init__(self):
                self.seen = 0

            def learn_one(self, record):
                self.seen += 1
                if self.seen == 1:
                    INSIDE.set()
                    LEAVE.wait(120)

            def predict_one(self, record, result):
                result.set_score(float(self.seen))

        model = tarvel.create_model_from_config(
            configs({"algorithm": "Python", "pythonConfig": {"code": "pass", "className": "Holder"}}),
            layout(["x", "y"]))
        r = pellary.InputData()
        r.numeric = [1.0, 2.0]
        holding = threading.Thread(target=model.learn_one, args=(r,))
        holding.start()
        assert INSIDE.wait(30)

        pid = os.fork()
        if pid == 0:
            try:
                r.numeric = [3.0, 4.0]
                model.learn_one(r)
                said = f"child {model.predict_one(r).score()} {list(r.numeric)}"
            except BaseException as e:
                said = f"child raised {e!r}"
            os.write(1, (said + "\\n").encode())
            os._exit(0)

        deadline = time.monotonic() + 30
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                print("child hung", flush=True)
                break
            time.sleep(0.01)
        try:
            r.numeric = [5.0, 6.0]
            print("parent changed the record", flush=True)
        except RuntimeError:
            print("parent: the record is read", flush=True)
        LEAVE.set()
        holding.join()
        print("parent", model.predict_one(r).score(), flush=True)
    """, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "child 2.0 [3.0, 4.0]", "parent: the record is read", "parent 1.0"], done.stderr


# A child process that forks: `body` runs in the parent and in the child
# (`child` tells which) after `setup`; each says what happened in one line.
# The parent gives the child 60 s, then kills it and says it hung.
FORK_SCRIPT = """
import os, signal, time
{setup}

def run(child):
{body}

pid = os.fork()
if pid == 0:
    try:
        said = run(True)
    except BaseException as e:
        said = f"raised {{e!r}}"
    os.write(1, ("child " + said + "\\n").encode())
    os._exit(0)
said = run(False)
deadline = time.monotonic() + 60
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("child hung", flush=True)
        break
    time.sleep(0.01)
print("parent " + said + " " + run(False), flush=True)
"""


def run_fork(tmp_path, setup, body, env=None):
    script = FORK_SCRIPT.format(setup=textwrap.dedent(setup),
                                body=textwrap.indent(textwrap.dedent(body).strip("\n"), " " * 4))
    done = run_child(tmp_path, script, env=env)
    assert done.returncode == 0, done.stderr
    return sorted(done.stdout.splitlines())


# Engines whose libraries run thread pools, set to 4 threads, so that the
# parent has a pool at the fork.
POOLED = {
    "NeuralNetwork": {"algorithm": "NeuralNetwork", "nnConfig": {
        "layers": [{"outputSize": 256, "activation": "tanh"}, {"outputSize": 2}],
        "lossFunction": "cross_entropy", "batchSize": 8}},
    "ONN": {"algorithm": "ONN", "onnConfig": {"maxNumHiddenLayers": 2, "qtdNeuronHiddenLayer": 64, "nClasses": 2}},
    "AdaptiveXGBoost": {"algorithm": "AdaptiveXGBoost", "adaptiveXgboostConfig": {
        "nClasses": 2, "learningRate": 0.3, "maxDepth": 4, "maxWindowSize": 64, "minWindowSize": 16,
        "maxBuffer": 1000, "treesPerTrain": 5, "useUpdater": True, "percentUpdateTrees": 0.5}},
}


@pytest.mark.parametrize("name", POOLED)
def test_a_forks_child_learns_with_a_model_whose_library_ran_a_thread_pool(tmp_path, name):
    """The parent learned on several threads before the fork; the child's
    learning finishes (on one thread), and the parent learns on."""
    lines = run_fork(tmp_path, f"""
        import random
        model = tarvel.create_model_from_config({configs(POOLED[name])!r}, layout([f"f{{i}}" for i in range(40)]))

        def learn(n):
            for i in range(n):
                r = pellary.InputData()
                r.numeric = [random.random() for _ in range(40)]
                r.label = float(i % 2)
                model.learn_one(r)
            return str(model.predict_one(r).predicted_class() in (0, 1))

        learn(100)
    """, "return learn(100)", env={"KOLVANE_ENGINE_THREADS": "4"})
    assert lines == ["child True", "parent True True"]


def test_a_forks_child_and_its_parent_get_their_own_rest_answers(tmp_path):
    """The client's keep-alive connection is open at the fork; parent and child
    then ask at the same time, each its own value, and each gets its own."""
    from remote_servers import EchoServer
    server = EchoServer()
    try:
        lines = run_fork(tmp_path, f"""
            model = tarvel.create_model_from_config({configs({"algorithm": "RestAPIClient", "restApiClientConfig": {
                "serverUrl": f"http://127.0.0.1:{server.port}/p", "maxRetries": 1, "connectionTimeout": 10,
                "maxRequestTime": 30}})!r}, layout(["x"]))
            r = pellary.InputData()
            r.numeric = [1.0]
            model.predict_one(r)
        """, """
            r = pellary.InputData()
            r.numeric = [2.0 if child else 1.0]
            answers = {model.predict_one(r).score() for _ in range(200)}
            return str(answers == {r.numeric[0]})
        """)
    finally:
        server.close()
    assert lines == ["child True", "parent True True"]


def test_a_forks_child_cannot_use_grpc_and_leaves_the_parents_client_working(tmp_path):
    from remote_servers import GrpcServer
    server = GrpcServer("OK")
    try:
        lines = run_fork(tmp_path, f"""
            def client():
                return tarvel.create_model_from_config({configs({"algorithm": "GRPCClient", "grpcClientConfig": {
                    "serverUrl": f"127.0.0.1:{server.port}", "maxRetries": 1, "connectionTimeout": 1000,
                    "maxRequestTime": 20000}})!r}, layout(["x"]))

            model = client()
            r = pellary.InputData()
            r.numeric = [1.0]
            model.predict_one(r)
        """, """
            if not child:
                return str(model.predict_one(r).score())
            said = []
            for make in (lambda: model, client):
                try:
                    said.append(str(make().predict_one(r).score()))
                except RuntimeError as e:
                    said.append(str(e).split(":")[0])
            return " ".join(said)
        """)
    finally:
        server.close()
    refused = "GRPCClient cannot be used in the child of a fork"
    assert lines == [f"child {refused} {refused}", "parent 4.5 4.5"]
