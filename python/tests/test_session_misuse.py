"""Sessions used the way a careless script uses them: time-outs that are no
bound, a close from another thread while a read waits, an interrupt during a
read, text arguments with NUL. Each check ends with the next use."""

import math
import signal
import threading

import pytest

import conn

IDENTITY = {"Conn_ElementConn_PingRequestType": 1}


def served(s):
    return s.request(conn.Form("PING_REQ", IDENTITY), "PING_RES", timeout=10)[5540022] == "python-grid"


def bounded(call, seconds):
    """Runs `call` in a thread: its exception (or None), or fails when it is still waiting after `seconds`."""
    outcome = []

    def run():
        try:
            call()
            outcome.append(None)
        except BaseException as e:  # reported to the test
            outcome.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout=seconds)
    assert outcome, f"still waiting after {seconds} s"
    return outcome[0]


@pytest.mark.parametrize("timeout", [-1, -0.001, math.nan])
def test_a_time_out_that_bounds_nothing_is_refused(pingd, timeout):
    with pytest.raises(ValueError):
        conn.Session(pingd.host, pingd.port, "PING_SERVICE", timeout=timeout)
    with pytest.raises(ValueError):
        conn.Pinger(pingd.host, pingd.port, timeout=timeout)
    with conn.Session(pingd.host, pingd.port, "PING_SERVICE") as s:
        # Refused before anything is sent or read: the session goes on.
        for call in (lambda: s.receive(timeout=timeout),
                     lambda: s.request(conn.Form("PING_REQ", IDENTITY), "PING_RES", timeout=timeout)):
            assert isinstance(bounded(call, 5), ValueError)
        assert not s.closed
        assert served(s)


def test_tiny_and_huge_time_outs_are_still_time_outs(pingd):
    with conn.Session(pingd.host, pingd.port, "PING_SERVICE") as s:
        # Far below a microsecond, yet a bound: nothing was asked, so it runs out.
        assert isinstance(bounded(lambda: s.receive(timeout=1e-9), 10), conn.TimeoutError)
        assert s.closed
    for timeout in (1e300, math.inf):
        with conn.Session(pingd.host, pingd.port, "PING_SERVICE", timeout=timeout) as s:
            assert served(s)
        assert conn.Pinger(pingd.host, pingd.port, timeout=timeout).ping().ok


def test_close_from_another_thread_ends_a_read_that_waits_without_time_out(pingd):
    s = conn.Session(pingd.host, pingd.port, "PING_SERVICE")
    outcome = []
    waiting = threading.Event()

    def wait_for_nothing():
        waiting.set()
        try:
            s.receive()  # no time-out: only the close ends it
        except conn.Error as e:
            outcome.append(e)

    t = threading.Thread(target=wait_for_nothing, daemon=True)
    t.start()
    waiting.wait(timeout=10)
    threading.Event().wait(0.3)  # let it get into the read
    assert isinstance(bounded(s.close, 5), type(None))
    t.join(timeout=5)
    assert not t.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], conn.ReadError)
    assert s.closed
    with pytest.raises(conn.Error):
        s.receive(timeout=1)
    s.close()
    with conn.Session(pingd.host, pingd.port, "PING_SERVICE") as again:
        assert served(again)


def test_an_interrupt_during_a_read_leaves_the_session_closed(pingd):
    # Ctrl-C reaches Python once the read returns (at its time-out); whatever
    # Python is doing then, the session whose read failed must be closed,
    # not left open at an unknown position in the stream.
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        s = conn.Session(pingd.host, pingd.port, "PING_SERVICE")
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            s.receive(timeout=1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert s.closed
    with pytest.raises(conn.Error):
        s.receive(timeout=1)
    with conn.Session(pingd.host, pingd.port, "PING_SERVICE") as again:
        assert served(again)


def test_text_with_nul_is_refused_not_cut_short(pingd):
    # "PING_SERVICE\0..." would otherwise reach PING_SERVICE, and a command
    # with NUL would go out as its first part.
    for host, service in ((pingd.host, "PING_SERVICE\0OTHER"), (pingd.host + "\0x", "PING_SERVICE")):
        with pytest.raises(ValueError):
            conn.Session(host, pingd.port, service, retry=False)
    with pytest.raises(ValueError):
        conn.Pinger(pingd.host + "\0x", pingd.port)
    with conn.Session(pingd.host, pingd.port, "PING_SERVICE") as s:
        with pytest.raises(ValueError):
            s.send(conn.Form("PING_REQ\0X", IDENTITY))
        with pytest.raises(ValueError):
            s.request(conn.Form("PING_REQ", IDENTITY), "PING_RES\0X")
        assert not s.closed
        assert served(s)
