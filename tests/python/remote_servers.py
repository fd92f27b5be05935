"""Servers for the remote clients' tests, run on threads of the test's own
process: the clients wait for their replies without the interpreter lock, so
a Python server beside them answers.

    HttpServer(replies)   replies: a list of (status, body) given first, then
                          200 {} for every later request; a body is text,
                          sent as UTF-8, or bytes, sent as they are; an
                          optional `pause` is called before each reply
                          (a slow server)
    GrpcServer(code, predicted)
                          an ml_service.MLService whose calls all fail with the
                          status code of that name, or succeed when it is "OK";
                          Predict then answers the bytes `predicted` (by
                          default an output.Output of score 4.5)
    EchoServer()          HTTP/1.1 with keep-alive, a thread per connection:
                          replies {"score": the request's first numeric value}

Each listens on 127.0.0.1 at `port` from the start; `requests()` lists what it
has received (the echo server keeps no list), each request's bytes in hex,
and `close()` stops it. A request is listed before its reply goes out; the
HTTP server's `replied()` counts the replies sent in full.
"""
import json
import struct
import threading
from concurrent import futures
from http.server import BaseHTTPRequestHandler, HTTPServer, ThreadingHTTPServer


class HttpServer:
    def __init__(self, replies, pause=None):
        queue = [tuple(reply) for reply in replies]
        received = self._received = []
        sent = self._sent = []

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                received.append({"path": self.path, "content_type": self.headers["Content-Type"],
                                 "body": body.hex()})
                status, text = queue.pop(0) if queue else (200, "{}")
                if pause:
                    pause()
                data = text if isinstance(text, bytes) else text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                sent.append(len(data))

            def log_message(self, *args):
                pass

        self._server = HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def requests(self):
        return list(self._received)

    def replied(self):
        return len(self._sent)

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


class EchoServer:
    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                data = json.dumps({"score": body["numeric"][0]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


class GrpcServer:
    def __init__(self, code="OK", predicted=b"\x15" + struct.pack("<f", 4.5)):
        import grpc
        received = self._received = []

        def handle(kind):
            def call(request, context):
                received.append({"kind": kind, "body": request.hex()})
                if code != "OK":
                    context.abort(getattr(grpc.StatusCode, code), "refused by the test")
                return b"" if kind == "Learn" else predicted
            return grpc.unary_unary_rpc_method_handler(call)

        handler = grpc.method_handlers_generic_handler(
            "ml_service.MLService", {"Learn": handle("Learn"), "Predict": handle("Predict")})
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        self._server.add_generic_rpc_handlers((handler,))
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self._server.start()

    def requests(self):
        return list(self._received)

    def close(self):
        self._server.stop(None).wait()
