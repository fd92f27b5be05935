"""Servers for the remote clients' tests, run in a child process: the engine
keeps the interpreter lock while it waits for a reply, so a server in the
test's own process could never answer.

    python remote_servers.py http REPLIES LOG   REPLIES: JSON list of [status, body],
                                                then 200 {} for every later request
    python remote_servers.py grpc CODE LOG      CODE: a status code name every call
                                                fails with, or OK

Each prints its port on the first line of its output, then serves until
killed; each request is appended to LOG as one JSON line with its bytes in hex.
"""
import json
import struct
import subprocess
import sys
import time
from pathlib import Path


def log_request(log, **entry):
    with open(log, "a") as f:
        f.write(json.dumps(entry) + "\n")
        f.flush()


def serve_http(replies, log):
    from http.server import BaseHTTPRequestHandler, HTTPServer
    queue = json.loads(replies)

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            log_request(log, path=self.path, content_type=self.headers["Content-Type"], body=body.hex())
            status, text = queue.pop(0) if queue else (200, "{}")
            data = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def serve_grpc(code, log):
    from concurrent import futures
    import grpc

    def handle(kind):
        def call(request, context):
            log_request(log, kind=kind, body=request.hex())
            if code != "OK":
                context.abort(getattr(grpc.StatusCode, code), "refused by the test")
            return b"" if kind == "Learn" else b"\x15" + struct.pack("<f", 4.5)
        return grpc.unary_unary_rpc_method_handler(call)

    handler = grpc.method_handlers_generic_handler(
        "ml_service.MLService", {"Learn": handle("Learn"), "Predict": handle("Predict")})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    server.wait_for_termination()


class Server:
    """A child server process; `requests()` reads what it has received."""

    def __init__(self, tmp_path, kind, argument):
        self.log = Path(tmp_path) / f"{kind}-requests.jsonl"
        self.process = subprocess.Popen([sys.executable, __file__, kind, argument, str(self.log)],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the {kind} test server did not start")
        self.port = int(line)

    def requests(self):
        time.sleep(0.05)  # the log line is written after the reply goes out
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def close(self):
        self.process.kill()
        self.process.wait()


if __name__ == "__main__":
    {"http": serve_http, "grpc": serve_grpc}[sys.argv[1]](sys.argv[2], sys.argv[3])
