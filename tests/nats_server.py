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
        self.user, self.password = user, password
        self.conf = os.path.join(self.dir, "server.conf")
        self._write_config(max_payload)
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def _write_config(self, max_payload):
        conf = [f"listen: 127.0.0.1:{self.port}"]
        if max_payload:
            conf.append(f"max_payload: {int(max_payload)}")
        if self.user is not None:
            conf.append(f'authorization {{\n  user: "{self.user}"\n  password: "{self.password}"\n}}')
        conf.append(f'jetstream {{\n  store_dir: "{self.dir}/store"\n}}')
        with open(self.conf, "w") as f:
            f.write("\n".join(conf) + "\n")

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
            self.proc.send_signal(signal.SIGCONT)  # a frozen server takes its signal only when woken
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def kill(self):
        self.stop(signal.SIGKILL)

    def restart(self, max_payload=False, empty=False):
        """Starts again on the same port: with another maximum payload when one is given
        (None: the server's default), and without the store (every JetStream stream and
        consumer gone) with empty=True."""
        self.stop()
        if max_payload is not False:
            self._write_config(max_payload)
        if empty:
            shutil.rmtree(os.path.join(self.dir, "store"), ignore_errors=True)
        self.start()

    def freeze(self):
        """SIGSTOP: a partition, the connection up and nothing answered. Returns once every
        thread of the server has stopped (the stop reaches them one after another, and one not
        yet stopped may still answer), or after 2 s."""
        self.proc.send_signal(signal.SIGSTOP)
        tasks = f"/proc/{self.proc.pid}/task"
        until = time.monotonic() + 2
        while time.monotonic() < until:
            try:
                states = [open(f"{tasks}/{t}/stat").read().rsplit(")", 1)[1].split()[0]
                          for t in os.listdir(tasks)]
            except OSError:
                break
            if all(s == "T" for s in states):
                break
            time.sleep(0.001)

    def thaw(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
