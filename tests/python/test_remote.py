"""The remote-model clients, built by the factory, against real servers on
127.0.0.1: an HTTP server from the standard library and a gRPC server from
grpcio, each on a thread of this process, which the clients let run while
they wait."""
import gzip
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from model_configs import configs, layout
from remote_servers import GrpcServer, HttpServer
from timer_interrupts import interrupts

XY = layout(["x", "y"])


@pytest.fixture
def http_server():
    """start(replies) runs a server that gives those (status, body) replies first."""
    servers = []

    def start(*replies):
        server = HttpServer(replies)
        server.url = f"http://127.0.0.1:{server.port}/v1/predict"
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


def rest_client(tarvel, url, retries=1):
    return tarvel.create_model_from_config(configs({
        "algorithm": "RestAPIClient",
        "restApiClientConfig": {"serverUrl": url, "maxRetries": retries, "connectionTimeout": 5,
                                "maxRequestTime": 5}}), XY)


def example(pellary, **fields):
    r = pellary.InputData()
    r.numeric = [0.5, 100.0]
    r.time_tick = 7
    r.label = 0.0
    r.key = "key"
    for name, value in fields.items():
        setattr(r, name, value)
    return r


def test_rest_body_and_reply(tarvel, pellary, http_server):
    server = http_server((200, json.dumps({"score": 0.75, "classProbabilities": [0.25, 0.75], "unknown": 1})))
    client = rest_client(tarvel, server.url)
    result = client.predict_one(example(pellary))
    assert result.score() == 0.75
    assert list(result.class_probabilities) == [0.25, 0.75]
    (request,) = server.requests()
    assert request["path"] == "/v1/predict" and request["content_type"] == "application/json"
    assert bytes.fromhex(request["body"]) == (
        b'{"numeric":[5E-1,1E2],"categ":[],"text":[],"images":[],"time_tick":7,"label":0E0,"key":"key"}')
    client.learn_one(example(pellary))
    assert len(server.requests()) == 1, "learning is not forwarded"


def test_rest_strings(tarvel, pellary, http_server):
    server = http_server()
    client = rest_client(tarvel, server.url)
    client.predict_one(example(pellary, text=["é"], images=[b"base64=="]))
    assert b'"text":["\\u00E9"],"images":["base64=="]' in bytes.fromhex(server.requests()[0]["body"])
    with pytest.raises(RuntimeError, match="^illegal unicode character$"):
        client.predict_one(example(pellary, images=[b"\xff\xd8"]))
    assert len(server.requests()) == 1, "nothing is sent"


def test_rest_retries_until_200(tarvel, pellary, http_server):
    server = http_server((503, '{"score": 9}'), (200, '{"score": 2}'))
    client = rest_client(tarvel, server.url, retries=3)
    start = time.monotonic()
    assert client.predict_one(example(pellary)).score() == 2
    assert time.monotonic() - start >= 2.0
    assert len(server.requests()) == 2


def test_rest_final_error_status(tarvel, pellary, http_server):
    server = http_server((404, '{"score": 9}'))
    with pytest.raises(RuntimeError, match="^HTTP error: status 404$"):
        rest_client(tarvel, server.url).predict_one(example(pellary))


def test_threads_share_a_client_answered_by_a_server_in_this_process(tarvel, pellary, http_server):
    """Three threads predict through one client; its server is a Python thread
    beside them. Each call waits for the model and then for the server with
    the interpreter lock given back, so every request is answered."""
    server = http_server(*[(200, json.dumps({"score": 0.5}))] * 30)
    client = rest_client(tarvel, server.url)
    scores, errors = [], []

    def drive():
        try:
            for _ in range(10):
                scores.append(client.predict_one(example(pellary)).score())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=drive) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert scores == [0.5] * 30
    assert len(server.requests()) == 30


@pytest.mark.parametrize("reply", [
    b"\xff{",
    b'{"textOutput": "\xff\xfe raw bytes"}',
    gzip.compress(b'{"score": 1}'),
    b'{"textOutput": "\\udcff"}',
], ids=["leading byte", "raw bytes in a string", "gzip", "lone surrogate escape"])
def test_rest_replies_that_are_not_text_raise_runtime_error(tarvel, pellary, http_server, reply):
    server = http_server((200, reply))
    with pytest.raises(RuntimeError, match="^Failed to parse JSON string to protobuf: "):
        rest_client(tarvel, server.url).predict_one(example(pellary))


class HangUpServer:
    """Answers each request on 127.0.0.1 with the next of `replies` (bytes),
    as HTTP/1.0, and waits for the client to hang up, which it does once it
    has read the reply to its end: `read_in_full()` counts those replies."""

    def __init__(self, replies):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}/v1/predict"
        self._read = []
        self._thread = threading.Thread(target=self._serve, args=(replies,), daemon=True)
        self._thread.start()

    def _serve(self, replies):
        for body in replies:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return  # closed
            with connection:
                connection.settimeout(60)
                request = b""
                while b"\r\n\r\n" not in request and (chunk := connection.recv(1 << 16)):
                    request += chunk
                head, _, content = request.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
                while len(content) < length and (chunk := connection.recv(1 << 16)):
                    content += chunk
                connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"
                                   b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                connection.shutdown(socket.SHUT_WR)
                while connection.recv(1 << 16):
                    pass
            self._read.append(len(body))

    def read_in_full(self):
        return len(self._read)

    def close(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # ends a wait in accept()
        except OSError:
            pass
        self._listener.close()
        self._thread.join(60)


def test_a_large_reply_is_read_without_the_interpreter_lock_and_ctrl_c_ends_it(tarvel, pellary):
    """Reading a reply of 24 MiB of numbers takes the parser a second or more.
    Once the client has the whole reply, another Python thread counts each
    time it finds the calling thread inside the call, running no Python code
    (not even the signal handler): it runs there only if the reading gave the
    interpreter lock back. The reading looks for Ctrl-C every 50 ms; the first
    look to find the count grown since an earlier look (both after the
    client had the whole reply, so the earlier one inside the reading) raises
    KeyboardInterrupt, which ends the reading. The client is as before and
    takes the next reply."""
    server = HangUpServer([b'{"featureScore":[' + b",".join([b"0.123456789"] * (2 << 20)) + b"]}", b"{}"])
    client = rest_client(tarvel, server.url)
    state = client.serialize()
    caller, calling_code = threading.get_ident(), sys._getframe().f_code
    count, seen, reading, done = [0], [], [True], threading.Event()

    def counting():
        while not done.is_set():
            if server.read_in_full() and sys._current_frames()[caller].f_code is calling_code:
                count[0] += 1
            time.sleep(0.0002)

    def observe():
        if not (reading[0] and server.read_in_full()):
            return None
        seen.append(count[0])
        return seen[-1] if seen[-1] > seen[0] else None

    counter = threading.Thread(target=counting)
    counter.start()
    try:
        with interrupts(at=1, observe=observe):
            try:
                client.predict_one(example(pellary))
                reading[0] = False  # the look as the call returns is the last one observed
                ending = "returned"
            except KeyboardInterrupt:
                ending = "interrupted"
        assert ending == "interrupted", seen
        assert client.serialize() == state
        assert client.predict_one(example(pellary)).score() == 0.0
    finally:
        done.set()
        counter.join()
        server.close()


# A child process that predicts through a client whose server keeps failing,
# and sends itself SIGINT (Ctrl-C) as soon as the server has seen the first
# attempt; it prints how the call ended, the attempts the server saw and
# whether the model's state is as before.
CTRL_C_CHILD = r'''
import json, os, signal, sys, threading, time
from remote_servers import GrpcServer, HttpServer
from kolvane_bindings import pellary, tarvel

kind, retries = sys.argv[1], int(sys.argv[2])
if kind == "RestAPIClient":
    server = HttpServer([(503, "{}")] * retries)
    config = {"algorithm": kind, "restApiClientConfig": {
        "serverUrl": f"http://127.0.0.1:{server.port}/p", "maxRetries": retries, "connectionTimeout": 5,
        "maxRequestTime": 5}}
else:
    server = GrpcServer("UNAVAILABLE")
    config = {"algorithm": kind, "grpcClientConfig": {
        "serverUrl": f"127.0.0.1:{server.port}", "maxRetries": retries, "connectionTimeout": 500,
        "maxRequestTime": 5000}}
model = tarvel.create_model_from_config(json.dumps({"modelConfigs": [config]}), json.dumps({"numerical": ["x"]}))
before = model.serialize()

def press_ctrl_c():
    while not server.requests():
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=press_ctrl_c, daemon=True).start()
record = pellary.InputData()
record.numeric = [1.0]
try:
    model.predict_one(record)
    ending = "returned"
except BaseException as e:
    ending = type(e).__name__
print(json.dumps([ending, len(server.requests()), model.serialize() == before]))
'''


@pytest.mark.parametrize("kind, retries", [("RestAPIClient", 3), ("GRPCClient", 6)])
def test_ctrl_c_ends_the_pause_between_attempts(kind, retries):
    """Waits of 2 and 4 s (REST) or 0.1 to 1.6 s (gRPC) lie ahead when Ctrl-C
    comes: KeyboardInterrupt ends the call before the next attempt, and the
    model is as it was."""
    done = subprocess.run([sys.executable, "-c", CTRL_C_CHILD, kind, str(retries)], capture_output=True, text=True,
                          timeout=120, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stderr[-3000:]
    ending, attempts, unchanged = json.loads(done.stdout.strip().splitlines()[-1])
    assert ending == "KeyboardInterrupt"
    assert unchanged
    if kind == "RestAPIClient":
        assert attempts == 1
    else:
        assert attempts < retries


def test_rest_clients_compare_by_settings(tarvel):
    url = "http://127.0.0.1:9/p"
    assert rest_client(tarvel, url) == rest_client(tarvel, url)
    assert not rest_client(tarvel, url) == rest_client(tarvel, url, retries=2)


# ---- gRPC --------------------------------------------------------------------------------------

def fields(message):
    """The (number, value) pairs of a protobuf message, in wire order."""
    out, i = [], 0

    def varint():
        nonlocal i
        value = shift = 0
        while True:
            b = message[i]
            i += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value

    while i < len(message):
        tag = varint()
        number, kind = tag >> 3, tag & 7
        if kind == 0:
            out.append((number, varint()))
        elif kind == 5:
            out.append((number, struct.unpack("<f", message[i:i + 4])[0]))
            i += 4
        elif kind == 2:
            n = varint()
            out.append((number, message[i:i + n]))
            i += n
        else:
            raise AssertionError(f"wire type {kind}")
    return out


@pytest.fixture
def grpc_server():
    """start(code, *predicted) runs an ml_service.MLService whose calls all end
    with that status (and the reply `predicted` to Predict, when given)."""
    servers = []

    def start(code="OK", *predicted):
        server = GrpcServer(code, *predicted)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


def grpc_client(tarvel, target, retries=3):
    return tarvel.create_model_from_config(configs({
        "algorithm": "GRPCClient",
        "grpcClientConfig": {"serverUrl": target, "maxRetries": retries, "connectionTimeout": 500,
                             "maxRequestTime": 5000}}), XY)


def test_grpc_learn_and_predict(tarvel, pellary, grpc_server):
    server = grpc_server()
    client = grpc_client(tarvel, f"127.0.0.1:{server.port}")
    client.learn_one(example(pellary, categ=[4294967297, 5], key="", label=0.0, time_tick=0))
    assert client.predict_one(example(pellary)).score() == 4.5
    learned, predicted = server.requests()
    assert learned["kind"] == "Learn" and predicted["kind"] == "Predict"
    # folded to the low 32 bits; time_tick 0 and label 0 on the wire, no key
    assert fields(bytes.fromhex(learned["body"])) == [(1, 0.5), (1, 100.0), (2, 1), (2, 5), (5, 0), (6, 0.0)]


@pytest.mark.parametrize("code, attempts", [("UNAVAILABLE", 3), ("INTERNAL", 1), ("NOT_FOUND", 1)])
def test_grpc_retries_only_unavailable(tarvel, pellary, grpc_server, code, attempts):
    server = grpc_server(code)
    client = grpc_client(tarvel, f"127.0.0.1:{server.port}")
    with pytest.raises(RuntimeError, match="^RPC failed: refused by the test$"):
        client.learn_one(example(pellary))
    assert len(server.requests()) == attempts


@pytest.mark.parametrize("predicted", [b"\x3a\x02\xff\xfe", b"\x0a\x01\xc3"], ids=["text_output", "key"])
def test_grpc_replies_whose_strings_are_not_text_raise_runtime_error(tarvel, pellary, grpc_server, predicted, capfd):
    server = grpc_server("OK", predicted)
    client = grpc_client(tarvel, f"127.0.0.1:{server.port}")
    capfd.readouterr()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^RPC failed: a string of the reply is not UTF-8 text$"):
            client.predict_one(example(pellary))
    # The refusal is the exception's alone: no line of the message library's.
    assert capfd.readouterr().err == ""


def test_grpc_waits_when_no_server_answers(tarvel, pellary):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    client = grpc_client(tarvel, f"127.0.0.1:{port}")
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^RPC failed: "):
        client.predict_one(example(pellary))
    assert time.monotonic() - start >= 0.3, "100 ms, then 200 ms"


def test_grpc_without_retries_still_sends(tarvel, pellary, grpc_server):
    server = grpc_server()
    client = tarvel.create_model_from_config(configs({
        "algorithm": "GRPCClient",
        "grpcClientConfig": {"serverUrl": f"127.0.0.1:{server.port}", "maxRequestTime": 5000}}), XY)
    client.learn_one(example(pellary))
    assert [r["kind"] for r in server.requests()] == ["Learn"]
