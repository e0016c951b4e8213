"""Sessions from Python against conn-pingd, over plain TCP, TLS and the
direct secured start."""

import threading
import time

import pytest

import conn
from conn import _conn

IDENTITY = {"Conn_ElementConn_PingRequestType": 1}


@pytest.mark.parametrize("kind", ["plain", "tls", "connssl"])
def test_pingd_identity_over_every_kind_of_connection(pingd, kind):
    port = pingd.tls_port if kind == "tls" else pingd.port
    with conn.Session(pingd.host, port, "PING_SERVICE", kind, ca_file=pingd.cert, timeout=10) as s:
        for _ in range(3):
            reply = s.request(conn.Form("PING_REQ", IDENTITY), "PING_RES")
            assert reply["Conn_ElementConn_Ping_GridName"] == "python-grid"
            assert reply["Conn_ElementConn_Ping_Issuer"] == "test-issuer"
            assert reply["Conn_ElementConn_Conn_Version"]


def test_tls_refuses_an_untrusted_server_and_a_server_not_named_by_its_certificate(pingd, new_pingd):
    _conn.set_retry_pause_ms(20)
    with conn.Session(pingd.host, pingd.tls_port, "PING_SERVICE", "tls", ca_file=pingd.cert) as s:
        assert s.request(conn.Form("PING_REQ", IDENTITY), "PING_RES")[5540022] == "python-grid"
    # Another throwaway certificate, never trusted here.
    untrusted = new_pingd()
    for kind, port in (("tls", untrusted.tls_port), ("connssl", untrusted.port)):
        with pytest.raises(conn.ConnectError):
            conn.Session(untrusted.host, port, "PING_SERVICE", kind, retry=False)
    # The trusted certificate names 127.0.0.1 and localhost, not 127.0.0.2.
    elsewhere = new_pingd(address="127.0.0.2", same_certificate_as=pingd)
    for kind, port in (("tls", elsewhere.tls_port), ("connssl", elsewhere.port)):
        with pytest.raises(conn.ConnectError):
            conn.Session(elsewhere.host, port, "PING_SERVICE", kind, retry=False)
    # Plain TCP to that server works, and TLS by a name in the certificate.
    with conn.Session(elsewhere.host, elsewhere.port, "PING_SERVICE") as s:
        assert s.request(conn.Form("PING_REQ", IDENTITY), "PING_RES")["Conn_ElementConn_Ping_HostIP"] == "127.0.0.2"
    with conn.Session("localhost", pingd.tls_port, "PING_SERVICE", "tls", timeout=10) as s:
        assert s.request(conn.Form("PING_REQ", IDENTITY), "PING_RES")[5540022] == "python-grid"


def test_a_service_that_hangs_up_gives_a_read_error_and_a_closed_session(pingd):
    s = conn.Session(pingd.host, pingd.port, "PING_SERVICE", timeout=10)
    s.send(conn.Form("PING_REQ", {"Conn_ElementConn_PingGenericStringData": "no request type"}))
    with pytest.raises(conn.ReadError) as raised:
        s.receive("PING_RES")  # the service closes such a connection
    assert not isinstance(raised.value, conn.TimeoutError)
    assert raised.value.code in (5, 7)
    assert s.closed
    with pytest.raises(conn.Error):
        s.receive()
    s.close()  # closing again is harmless
    with conn.Session(pingd.host, pingd.port, "PING_SERVICE", timeout=10) as again:
        assert again.request(conn.Form("PING_REQ", IDENTITY), "PING_RES")[5540022] == "python-grid"


def test_connect_failures_raise_connect_error(closed_port, tmp_path):
    _conn.set_retry_pause_ms(20)
    with pytest.raises(conn.ConnectError) as raised:
        conn.Session("127.0.0.1", closed_port, "PING_SERVICE", retry=False)
    assert "PING_SERVICE" in raised.value.text
    with pytest.raises(conn.ConnectError):
        conn.Session("127.0.0.1", closed_port, "PING_SERVICE")  # three attempts
    with pytest.raises(FileNotFoundError):
        conn.Session("127.0.0.1", closed_port, "PING_SERVICE", "tls", ca_file=str(tmp_path / "none.pem"))
    with pytest.raises(ValueError):
        conn.Session("127.0.0.1", closed_port, "PING_SERVICE", "udp")
    with pytest.raises(ValueError):
        conn.Session("127.0.0.1", 0, "PING_SERVICE")


def test_threads_talk_at_once_on_their_own_sessions(pingd):
    kinds = ["plain", "tls", "connssl"] * 3
    errors, answered = [], []
    start = threading.Barrier(len(kinds))

    def run(kind):
        try:
            port = pingd.tls_port if kind == "tls" else pingd.port
            with conn.Session(pingd.host, port, "PING_SERVICE", kind, ca_file=pingd.cert, timeout=20) as s:
                start.wait(timeout=30)
                for _ in range(5):
                    r = s.request(conn.Form("PING_REQ", IDENTITY), "PING_RES")
                    answered.append(r[5540022])
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in kinds]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors
    assert answered == ["python-grid"] * (5 * len(kinds))


def test_a_blocked_read_lets_other_threads_run(pingd):
    # One thread waits for a reply that will not come; while it waits, this
    # thread runs Python and talks to another service. With the GIL held by
    # the waiting call, nothing here could run until it timed out.
    s = conn.Session(pingd.host, pingd.port, "PING_SERVICE")
    outcome = []
    started = threading.Event()

    def wait_for_nothing():
        started.set()
        try:
            s.receive(timeout=4)
        except conn.TimeoutError:
            outcome.append("timed out")

    waiter = threading.Thread(target=wait_for_nothing)
    waiter.start()
    started.wait(timeout=10)
    time.sleep(0.3)  # let it get into the read
    with conn.Session(pingd.host, pingd.port, "PING_SERVICE", timeout=5) as other:
        for _ in range(3):
            assert other.request(conn.Form("PING_REQ", IDENTITY), "PING_RES")[5540022] == "python-grid"
    assert waiter.is_alive()  # still waiting while the other session was served
    waiter.join(timeout=20)
    assert outcome == ["timed out"]

