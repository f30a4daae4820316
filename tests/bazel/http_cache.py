"""A remote cache for Bazel's --remote_cache=http://...: GET and PUT of
/ac/<sha256> and /cas/<sha256>, held in memory, on 127.0.0.1 only.

    cache = HttpCache()      # listens on 127.0.0.1:cache.port, in a thread
    ...
    cache.stop()

cache.requests lists (method, store, status) of every request, so that a
test can tell what Bazel uploaded and what it found.
"""

import http.server
import re
import threading

PATH = re.compile(r"^/(ac|cas)/[0-9a-f]{64}$")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # Bazel keeps its connections open

    def _answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def _lookup(self):
        if not PATH.match(self.path):
            return self._answer(400)
        body = self.server.store.get(self.path)
        status = 404 if body is None else 200
        self.server.log(self.command, self.path, status)
        self._answer(status, body or b"")

    do_GET = do_HEAD = _lookup

    def do_PUT(self):
        body = self._body()
        if not PATH.match(self.path):
            return self._answer(400)
        self.server.store[self.path] = body
        self.server.log("PUT", self.path, 200)
        self._answer(200)

    def log_message(self, *args):
        pass


class HttpCache:
    def __init__(self):
        self.requests = []
        self._lock = threading.Lock()
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.store = {}
        self._server.log = self._log
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _log(self, method, path, status):
        with self._lock:
            self.requests.append((method, path.split("/")[1], status))

    def count(self, method, store, status=200):
        with self._lock:
            return sum(1 for r in self.requests if r == (method, store, status))

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
