"""A private nats-server for tests that stream: JetStream on, a free loopback port,
a temporary store, optionally a small max_payload or a user and password.

    with NatsServer(max_payload=8192) as srv:
        srv.url("iq")        # "nats://127.0.0.1:PORT/iq"

The server is always stopped and its store removed on leaving the block;
kill() and restart() simulate an outage on the same port and store.
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def find_nats_server():
    found = os.environ.get("NATS_SERVER") or shutil.which("nats-server")
    if found:
        return found
    for d in ("/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"):
        p = os.path.join(d, "nats-server")
        if os.access(p, os.X_OK):
            return p
    raise RuntimeError("nats-server not found (install the nats-server package)")


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NatsServer:
    def __init__(self, max_payload=None, user=None, password=None):
        self.binary = find_nats_server()
        self.dir = tempfile.mkdtemp(prefix="ov-nats-")
        self.port = _free_port()
        self.proc = None
        conf = [f"listen: 127.0.0.1:{self.port}"]
        if max_payload:
            conf.append(f"max_payload: {int(max_payload)}")
        if user is not None:
            conf.append(f'authorization {{\n  user: "{user}"\n  password: "{password}"\n}}')
        conf.append(f'jetstream {{\n  store_dir: "{self.dir}/store"\n}}')
        self.conf = os.path.join(self.dir, "server.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(conf) + "\n")
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    @property
    def address(self):
        return f"nats://127.0.0.1:{self.port}"

    def url(self, name=None):
        return self.address if name is None else f"{self.address}/{name}"

    def start(self):
        log = open(os.path.join(self.dir, "server.log"), "ab")
        self.proc = subprocess.Popen([self.binary, "-js", "-c", self.conf], stdout=log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"nats-server exited at start (see {self.dir}/server.log)")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("nats-server did not accept connections")

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def kill(self):
        self.stop(signal.SIGKILL)

    def restart(self):
        self.stop()
        self.start()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
