"""Sessions from Python against the echo example service (conn-echo)."""

import threading

import pytest

import conn


def echo_request(i, text, block):
    return conn.Form("PING_REQ", {"Conn_ElementConn_PingRequestType": i,
                                  "Conn_ElementConn_PingGenericStringData": text,
                                  "Conn_ElementConn_PingGenericBinaryData": block})


def test_echo_service_answers_every_request_on_one_session(echo):
    block = bytes(range(256)) * 1000
    with conn.Session(echo.host, echo.port, "ECHO_SERVICE", timeout=10) as s:
        for i in range(5):
            reply = s.request(echo_request(i, f"request {i}", block), "PING_RES")
            assert reply.command == "PING_RES"
            assert reply["Conn_ElementConn_PingRequestType"] == i + 1
            assert reply["Conn_ElementConn_PingGenericStringData"] == f"request {i}"
            assert reply["Conn_ElementConn_PingGenericBinaryData"] == block
        assert not s.closed
    assert s.closed
    with pytest.raises(conn.Error):
        s.send(echo_request(0, "after close", b""))


def test_a_reply_with_another_command_is_skipped_and_the_session_goes_on(echo):
    with conn.Session(echo.host, echo.port, "ECHO_SERVICE", timeout=10) as s:
        s.send(echo_request(1, "one", b"1"))
        with pytest.raises(conn.ReadError) as raised:
            s.receive("SOMETHING_ELSE")
        assert raised.value.code == 1
        assert not s.closed
        reply = s.request(echo_request(2, "two", b"2"), "PING_RES")
        assert reply["Conn_ElementConn_PingGenericStringData"] == "two"


def test_a_reply_that_does_not_come_times_out_and_closes_the_session(echo):
    s = conn.Session(echo.host, echo.port, "ECHO_SERVICE")
    with pytest.raises(conn.TimeoutError) as raised:
        s.receive(timeout=0.3)  # nothing was asked
    assert isinstance(raised.value, conn.ReadError)
    assert s.closed
    # The service and the next session are unaffected.
    with conn.Session(echo.host, echo.port, "ECHO_SERVICE", timeout=10) as again:
        assert again.request(echo_request(7, "seven", b""), "PING_RES")[5540019] == 8


def test_threads_sharing_one_session_each_get_their_own_reply(echo):
    # The echo example answers each request with its number plus one.
    errors = []

    def run(s, base):
        try:
            for i in range(base, base + 20):
                reply = s.request(conn.Form("PING_REQ", {5540019: i, 5540020: str(i), 5540021: b""}), "PING_RES")
                if (reply[5540019], reply[5540020]) != (i + 1, str(i)):
                    errors.append((i, reply[5540019], reply[5540020]))
        except Exception as e:  # reported below
            errors.append(e)

    with conn.Session(echo.host, echo.port, "ECHO_SERVICE", timeout=20) as s:
        threads = [threading.Thread(target=run, args=(s, 1000 * k)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
    assert not errors
