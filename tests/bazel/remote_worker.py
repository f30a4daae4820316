"""Bazel's own remote execution worker, for --remote_executor=grpc://127.0.0.1:PORT.

Nothing in Debian ships a remote execution server, but the sources of
Bazel's package (bazel-bootstrap-source) hold the worker that Bazel's own
tests run.  It is compiled with javac against Bazel's server jar, which holds
everything it needs (gRPC, Netty, the remote execution protocol), after one
change: it listens on 127.0.0.1, not on every interface.

    reason = missing()                 # None, or why the worker cannot be built
    worker = RemoteWorker(folder)      # compiles and starts it; worker.port
    ...
    worker.stop()
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import time

SOURCES = ("/usr/src/bazel-bootstrap/src/tools/remote/src/main/java/com/google/devtools/build/"
           "remote/worker")
SERVER_JAR = "/usr/share/bazel/A-server.jar"
ANY_INTERFACE = "NettyServerBuilder.forPort(workerOptions.listenPort)"
LOOPBACK = ("NettyServerBuilder.forAddress(new java.net.InetSocketAddress(\"127.0.0.1\", "
            "workerOptions.listenPort))")
PR_SET_PDEATHSIG = 1


def missing():
    """Why the worker cannot be built here, or None."""
    if not os.path.isdir(SOURCES):
        return ("the remote worker's sources are not installed (%s): "
                "apt-get install bazel-bootstrap-source" % SOURCES)
    if not os.path.isfile(SERVER_JAR):
        return "no %s to compile the remote worker against (package bazel-bootstrap)" % SERVER_JAR
    for tool in ("javac", "java"):
        if not shutil.which(tool):
            return "no %s to build the remote worker (package default-jdk-headless)" % tool
    return None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent():
    """Runs in the child: the worker goes when the test that started it goes,
    even when that is killed on a timeout."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class RemoteWorker:
    def __init__(self, folder, timeout=60):
        sources = os.path.join(folder, "src")
        classes = os.path.join(folder, "classes")
        shutil.copytree(SOURCES, sources)
        main = os.path.join(sources, "RemoteWorker.java")
        with open(main) as f:
            text = f.read()
        if ANY_INTERFACE not in text:
            raise RuntimeError("%s no longer holds %r: cannot make the worker listen on "
                               "127.0.0.1 only" % (main, ANY_INTERFACE))
        with open(main, "w") as f:
            f.write(text.replace(ANY_INTERFACE, LOOPBACK))
        java = [os.path.join(top, n) for top, _, names in os.walk(sources)
                for n in names if n.endswith(".java")]
        proc = subprocess.run(["javac", "-nowarn", "-d", classes, "-cp", SERVER_JAR] + sorted(java),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout)
        if proc.returncode != 0:
            raise RuntimeError("javac failed on the remote worker:\n"
                               + proc.stdout.decode(errors="replace"))
        for sub in ("work", "cas"):
            os.makedirs(os.path.join(folder, sub))
        self.port = _free_port()
        self.log = os.path.join(folder, "worker.log")
        with open(self.log, "wb") as log:
            self._proc = subprocess.Popen(
                ["java", "-cp", SERVER_JAR + os.pathsep + classes,
                 "com.google.devtools.build.remote.worker.RemoteWorker",
                 "--listen_port=%d" % self.port,
                 "--work_path=" + os.path.join(folder, "work"),
                 "--cas_path=" + os.path.join(folder, "cas")],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                preexec_fn=_die_with_parent)
        deadline = time.monotonic() + timeout
        while True:
            if self._proc.poll() is not None:
                raise RuntimeError("the remote worker exited with %d:\n%s"
                                   % (self._proc.returncode, self.output()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("the remote worker did not listen within %d s:\n%s"
                                       % (timeout, self.output()))
                time.sleep(0.1)

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
