"""Round trips of the remote-model clients on loopback, and the per-record
overhead of a user Python model run by the engine.

REST and gRPC: a server in a child process (the tests' servers of
tests/python/remote_servers.py, so that it takes no interpreter time from the
timed loop) answers every request at once; the client built by the factory sends N predictions, and the
figure is round trips per second. The peer is the same request made from
Python with the same server: urllib for HTTP, a grpcio stub for gRPC.

Python model: a user class that sums the numeric values, run through the
engine (engine -> user class -> back) against calling the same class
directly; the difference per record is the engine's overhead. Printed only
when this build has the Python-hosted models.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import urllib.request

from kolvane_bindings import pellary, tarvel

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")

# A server of the tests in a process of its own: it prints its port, then
# serves until its input closes.
SERVE = r"""
import sys
sys.path.insert(0, sys.argv[1])
from remote_servers import GrpcServer, HttpServer
server = HttpServer([]) if sys.argv[2] == "http" else GrpcServer("OK")
print(server.port, flush=True)
sys.stdin.read()
server.close()
"""


class Server:
    def __init__(self, kind):
        self._process = subprocess.Popen([sys.executable, "-c", SERVE, TESTS, kind], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        self.port = int(self._process.stdout.readline())

    def close(self):
        self._process.stdin.close()
        self._process.wait(timeout=60)

LAYOUT = json.dumps({"numerical": ["a", "b", "c"], "categorical": [], "textual": [], "imaginal": []})


def record():
    r = pellary.InputData()
    r.numeric = [0.25, 1.5, -3.0]
    r.categ = []
    r.time_tick = 3
    r.label = 1.0
    r.key = "k"
    return r


def per_second(n, call):
    start = time.perf_counter()
    for _ in range(n):
        call()
    return n / (time.perf_counter() - start)


def rest(n):
    server = Server("http")
    url = f"http://127.0.0.1:{server.port}/predict"
    try:
        client = tarvel.create_model_from_config(json.dumps({"modelConfigs": [{
            "algorithm": "RestAPIClient",
            "restApiClientConfig": {"serverUrl": url, "maxRetries": 1, "connectionTimeout": 5,
                                    "maxRequestTime": 5}}]}), LAYOUT)
        r = record()
        engine = per_second(n, lambda: client.predict_one(r))
        body = b'{"numeric":[2.5E-1,1.5E0,-3E0],"categ":[],"text":[],"images":[],"time_tick":3,"label":1E0,"key":"k"}'

        def direct():
            request = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request) as reply:
                json.loads(reply.read())
        peer = per_second(n, direct)
    finally:
        server.close()
    return engine, peer


def grpc_trips(n):
    import grpc
    server = Server("grpc")
    target = f"127.0.0.1:{server.port}"
    try:
        client = tarvel.create_model_from_config(json.dumps({"modelConfigs": [{
            "algorithm": "GRPCClient",
            "grpcClientConfig": {"serverUrl": target, "maxRetries": 1, "connectionTimeout": 1000,
                                 "maxRequestTime": 5000}}]}), LAYOUT)
        r = record()
        engine = per_second(n, lambda: client.predict_one(r))
        channel = grpc.insecure_channel(target)
        predict = channel.unary_unary("/ml_service.MLService/Predict")
        request = bytes.fromhex("0d0000803e0d0000c03f0d000040c0280335" + "0000803f") + b"\x3a\x01k"
        peer = per_second(n, lambda: predict(request, timeout=5))
        channel.close()
    finally:
        server.close()
    return engine, peer


USER_CLASS = """
class Summer:
    def __init__(self):
        self.total = 0.0
    def learn_one(self, record):
        self.total += sum(record.numeric)
    def predict_one(self, record, result):
        result.set_score(self.total + sum(record.numeric))
"""


def python_model(n):
    try:
        model = tarvel.create_model_from_config(json.dumps({"modelConfigs": [{
            "algorithm": "Python", "pythonConfig": {"code": USER_CLASS, "className": "Summer"}}]}), LAYOUT)
    except RuntimeError as e:
        return str(e)
    scope = {}
    exec(USER_CLASS, scope)
    direct = scope["Summer"]()
    r = record()
    engine = per_second(n, lambda: (model.learn_one(r), model.predict_one(r)))
    result = model.predict_one(r)
    peer = per_second(n, lambda: (direct.learn_one(r), direct.predict_one(r, result)))
    return engine, peer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=5000, help="requests or records per figure")
    args = parser.parse_args()
    print("one client thread each, against the same server")
    print(f"{'what':<44}{'Kolvane /s':>14}{'peer /s':>14}{'ratio':>8}")
    for name, (engine, peer) in (("REST round trips (peer: urllib)", rest(args.n)),
                                 ("gRPC round trips (peer: grpcio stub)", grpc_trips(args.n))):
        print(f"{name:<44}{engine:>14.0f}{peer:>14.0f}{engine / peer:>8.2f}")
    hosted = python_model(args.n)
    if isinstance(hosted, str):
        print(f"{'Python model learn+predict':<44}  not run: {hosted}")
    else:
        engine, peer = hosted
        overhead_us = (1 / engine - 1 / peer) * 1e6
        print(f"{'Python model learn+predict (peer: direct)':<44}{engine:>14.0f}{peer:>14.0f}"
              f"{engine / peer:>8.2f}   overhead {overhead_us:.1f} us/record")


if __name__ == "__main__":
    main()
