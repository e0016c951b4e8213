"""The ping client from Python against conn-pingd: identity, latency,
download, upload and transactions, with the fields of `conn-ping --json`."""

import dataclasses
import json
import subprocess
import threading

import pytest

import conn
from conn import _conn
from conftest import tool


@pytest.fixture(autouse=True)
def quick_rounds():
    _conn.set_latency_round_pause_ms(5)
    _conn.set_retry_pause_ms(20)


def fields(cls):
    return {f.name for f in dataclasses.fields(cls)}


def ping_tool(*args):
    out = subprocess.run([tool("CONN_PING"), *args, "--json"], capture_output=True, text=True, timeout=60)
    report = json.loads(out.stdout)
    assert report["schema"] == "conn-ping/1" and report["exit"] == out.returncode
    return report


PING_IDENTITY = ("result", "result_text", "conn_version", "general_version", "grid_name", "node_name", "ip",
                 "fir_ae", "issuer", "certificate")


def test_results_have_the_fields_of_the_ping_tool(pingd):
    report = ping_tool(f"127.0.0.1:{pingd.port}", "--certificate", "--latency", "2", "--download", "80000",
                       "--upload", "80000", "--timeout", "20")
    # Each result also carries the run's "error" object, which the tool reports once.
    assert fields(conn.PingInfo) == set(report["ping"]) | {"error"}
    assert fields(conn.Latency) == set(report["latency"]) | {"error"}
    assert fields(conn.Bandwidth) == set(report["download"]) | {"error"} == set(report["upload"]) | {"error"}
    assert fields(conn.PingError) == set(report["error"] or {"code": 0, "kind": "", "message": ""})
    # And the same values where they do not depend on the moment.
    info = conn.Pinger(pingd.host, pingd.port, certificate=True, timeout=20).ping()
    assert {k: info.to_dict()[k] for k in PING_IDENTITY} == {k: report["ping"][k] for k in PING_IDENTITY}
    assert info.certificate.parsed and info.certificate.sha256 and info.error is None
    p = conn.Pinger(pingd.host, pingd.port, timeout=20)
    assert p.latency(2).result_text == report["latency"]["result_text"]
    assert p.upload(80000).to_dict()["bytes"] == report["upload"]["bytes"]


def test_fields_an_older_server_did_not_send_are_none(old_pingd, pingd):
    report = ping_tool(f"127.0.0.1:{old_pingd.port}", "--certificate")
    info = conn.Pinger(old_pingd.host, old_pingd.port, certificate=True, timeout=20).ping()
    assert info.ok and info.general_version == "11.0.1.2"
    for k in ("grid_name", "node_name", "ip", "fir_ae", "issuer", "certificate"):
        assert getattr(info, k) is None, k
    assert {k: info.to_dict()[k] for k in PING_IDENTITY} == {k: report["ping"][k] for k in PING_IDENTITY}
    # A server that sends a field, even one that reads like the placeholder, gives its text.
    assert conn.ping(pingd.host, pingd.port).grid_name == "python-grid"


def test_a_failure_names_its_cause_as_the_ping_tool_does(pingd, old_pingd, silent_pingd, echo, closed_port):
    cases = [
        # (what, target port, Python kind, tool options, expected kind, expected exit status)
        ("nothing listens", closed_port, "plain", [], "connect", 1),
        ("no answer", silent_pingd.port, "plain", [], "timeout", 3),
        ("another service", echo.port, "plain", [], "response", 3),
        ("TLS without trust", pingd.tls_port, "tls", ["--tls"], "tls", 7),
    ]
    for what, port, kind, options, expected, code in cases:
        report = ping_tool(f"127.0.0.1:{port}", "--timeout", "2", "--retries", "1", *options)
        info = conn.Pinger("127.0.0.1", port, kind, timeout=2, retry=False).ping()
        assert not info.ok and info.error is not None, what
        assert (info.error.kind, info.error.code) == (expected, code), (what, info.error)
        # The same text, but for the hint that names the tool's option.
        tool_error = dict(report["error"], message=report["error"]["message"].replace("try --tls", 'try kind "tls"'))
        assert dataclasses.asdict(info.error) == tool_error, what
        assert info.result == report["ping"]["result"] and info.result_text == report["ping"]["result_text"], what
        assert info.conn_version is None and info.grid_name is None, what
    # The tests after a ping name their failures too, and the values are None.
    p = conn.Pinger("127.0.0.1", closed_port, timeout=2, retry=False)
    for result in (p.latency(2), p.download(80000), p.upload(80000), p.transaction(latency=2)):
        assert result.result == 1 and result.error.kind == "connect", result
    assert p.latency(2).min_ms is None and p.download(80000).bytes is None
    # A live server afterwards is unaffected.
    assert conn.ping(pingd.host, pingd.port, retry=False).error is None


@pytest.mark.parametrize("kind", ["plain", "tls", "connssl"])
def test_identity_over_every_kind_of_connection(pingd, kind):
    port = pingd.tls_port if kind == "tls" else pingd.port
    info = conn.ping(pingd.host, port, kind, ca_file=pingd.cert, timeout=20)
    assert info.ok, info
    assert (info.grid_name, info.node_name, info.ip, info.fir_ae, info.issuer) == \
        ("python-grid", "test-host", "127.0.0.1", "TEST_AE", "test-issuer")
    assert info.conn_version and info.general_version
    assert info.reply_time_ms > 0
    assert info.certificate is None
    assert info.to_dict()["grid_name"] == "python-grid"


def test_latency_download_upload_and_a_transaction(pingd):
    p = conn.Pinger(pingd.host, pingd.port, timeout=20)
    lat = p.latency(3)
    assert lat.ok and lat.rounds == 3
    assert 0 < lat.min_ms <= lat.avg_ms <= lat.max_ms
    down = p.download(800000)
    assert down.ok and down.bytes > 0 and down.seconds > 0 and down.mbit_per_s > 0
    multi = p.download(800000, sockets=3)
    assert multi.ok and multi.bytes > 0
    up = p.upload(800000)
    assert up.ok and up.bytes == 100000 and up.seconds > 0
    t = p.transaction(latency=2, download=800000, upload=800000)
    assert t.ok and t.result_text
    assert t.latency.rounds == 2 and t.latency.min_ms > 0
    assert t.download.bytes > 0 and t.upload.bytes == 100000
    only = p.transaction(latency=2)
    assert only.ok and only.download is None and only.upload is None
    with pytest.raises(ValueError):
        p.transaction()
    with pytest.raises(ValueError):
        p.download(800000, sockets=65)
    # No rounds would report the client's "none yet" -1 ms as the results.
    for call in (lambda: p.latency(0), lambda: p.transaction(latency=0, download=80000)):
        with pytest.raises(ValueError):
            call()
    assert p.latency(1).ok


def test_an_unreachable_server_is_a_result_not_an_exception(closed_port, pingd):
    p = conn.Pinger("127.0.0.1", closed_port, timeout=5)
    info = p.ping()
    assert not info.ok and info.result == 1 and info.result_text
    assert info.error.kind == "connect" and f":{closed_port}: " in info.error.message
    assert p.latency(2).result == 1
    assert p.download(80000).result == 1
    # The next ping of a live server is unaffected.
    assert conn.ping(pingd.host, pingd.port).ok


def test_names_a_server_sends_that_are_not_utf8_come_back_as_they_were_sent(new_pingd):
    # Bytes that are not UTF-8 arrive as lone surrogates (as in String
    # elements), in a ping result and in a session's reply alike.
    grid = "grid-\udcff\udcfe"
    d = new_pingd(grid=grid)
    info = conn.Pinger(d.host, d.port, timeout=10, certificate=True).ping()
    assert info.ok and info.grid_name == grid and info.node_name == "test-host"
    with conn.Session(d.host, d.port, "PING_SERVICE", timeout=10) as s:
        reply = s.request(conn.Form("PING_REQ", {"Conn_ElementConn_PingRequestType": 1}), "PING_RES")
        assert reply["Conn_ElementConn_Ping_GridName"] == grid
    assert conn.Pinger(d.host, d.port, timeout=10).ping().grid_name == grid


def test_several_threads_ping_at_once(pingd):
    p = conn.Pinger(pingd.host, pingd.port, timeout=20)
    tls = conn.Pinger(pingd.host, pingd.tls_port, "tls", ca_file=pingd.cert, timeout=20)
    results, errors = [], []
    start = threading.Barrier(8)

    def run(pinger):
        try:
            start.wait(timeout=30)
            for _ in range(3):
                results.append((pinger.ping().grid_name, pinger.latency(2).ok))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(p if i % 2 else tls,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    assert results == [("python-grid", True)] * 24
