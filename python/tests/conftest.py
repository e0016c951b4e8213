"""Services for the session and ping tests: conn-pingd and the conn-echo
example service from the same build tree, on loopback addresses and ports
the system picks, stopped when their tests end."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest


def tool(name):
    path = os.environ.get(name)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{name} does not name the built tool (run the tests through ctest)")
    return path


class Service:
    def __init__(self, args, pattern, cwd, timeout=20.0):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=cwd)
        deadline = time.monotonic() + timeout
        self.match = None
        # The ready line comes first on standard output.
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.match = re.search(pattern, line)
            if self.match:
                break
        if not self.match:
            self.stop()
            pytest.fail(f"{args[0]} did not start")

    def stop(self, wait=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Pingd(Service):
    def __init__(self, tmp, address="127.0.0.1", grid="python-grid", same_certificate_as=None):
        tmp.mkdir(exist_ok=True)
        if same_certificate_as:
            # conn-pingd keeps the key of its throwaway certificate beside it while it runs.
            self.cert = same_certificate_as.cert
            certificate = ["--cert", self.cert, "--key", self.cert + ".key"]
        else:
            self.cert = str(tmp / "cert.pem")
            certificate = ["--self-signed", self.cert]
        settings = tmp / "settings"
        # Lone surrogates in `grid` stand for bytes that are not UTF-8.
        settings.write_bytes(f"grid_name = {grid}\nhost_name = test-host\nhost_ip = {address}\n"
                             "fir_ae = TEST_AE\nissuer = test-issuer\n".encode("utf-8", "surrogateescape"))
        super().__init__([tool("CONN_PINGD"), "--address", address, "--port", "0", "--tls-port", "0"] +
                         certificate + ["--settings", str(settings)],
                         r"conn-pingd listening on (\S+) plain (\d+) tls (\d+)", str(tmp))
        self.host = address
        self.port = int(self.match.group(2))
        self.tls_port = int(self.match.group(3))


@pytest.fixture(scope="module")
def pingd(tmp_path_factory):
    d = Pingd(tmp_path_factory.mktemp("pingd"))
    yield d
    d.stop()


@pytest.fixture
def new_pingd(tmp_path):
    """Starts further ping services for one test: new_pingd(address=...)."""
    started = []

    def start(**kw):
        d = Pingd(tmp_path / f"pingd{len(started)}", **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


class OtherPingd(Service):
    """A ping service of another kind: "old" sends the versions only, "silent" never answers."""

    def __init__(self, tmp, mode):
        tmp.mkdir(exist_ok=True)
        super().__init__([tool("CONN_OTHER_PINGD"), mode], r"listening on (\d+)", str(tmp))
        self.host = "127.0.0.1"
        self.port = int(self.match.group(1))


@pytest.fixture(scope="module")
def old_pingd(tmp_path_factory):
    d = OtherPingd(tmp_path_factory.mktemp("old"), "old")
    yield d
    d.stop()


@pytest.fixture(scope="module")
def silent_pingd(tmp_path_factory):
    d = OtherPingd(tmp_path_factory.mktemp("silent"), "silent")
    yield d
    d.stop()


# The echo example serves for this long after its own demonstration unless
# stopped (SIGTERM, when its tests are done); the bound only keeps it from
# outliving a test run that died.
ECHO_SERVE_SECONDS = 120


class Echo(Service):
    def __init__(self, tmp):
        super().__init__([tool("CONN_ECHO"), "--requests", "1", "--serve", str(ECHO_SERVE_SECONDS)],
                         r"plain port (\d+), TLS port (\d+)", str(tmp))
        self.host = "127.0.0.1"
        self.port = int(self.match.group(1))

    def finish(self):
        """Stops it with SIGTERM; its rest of the report says it stopped cleanly."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            rest, _ = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.stop()
            pytest.fail("conn-echo did not stop on SIGTERM")
        assert self.proc.returncode == 0, rest
        assert "signal 15, stopping" in rest and "served " in rest and "all replies checked" in rest, rest


@pytest.fixture(scope="module")
def echo(tmp_path_factory):
    e = Echo(tmp_path_factory.mktemp("echo"))
    yield e
    e.finish()


@pytest.fixture
def closed_port():
    """A loopback port nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
