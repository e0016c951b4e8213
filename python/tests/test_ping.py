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


def test_results_have_the_fields_of_the_ping_tool(pingd):
    out = subprocess.run([tool("CONN_PING"), f"127.0.0.1:{pingd.port}", "--json", "--certificate",
                          "--latency", "2", "--download", "80000", "--upload", "80000", "--timeout", "20"],
                         capture_output=True, text=True, timeout=60)
    report = json.loads(out.stdout)
    assert fields(conn.PingInfo) == set(report["ping"])
    assert fields(conn.Latency) == set(report["latency"])
    assert fields(conn.Bandwidth) == set(report["download"]) == set(report["upload"])
    # And the same values where they do not depend on the moment.
    info = conn.Pinger(pingd.host, pingd.port, certificate=True, timeout=20).ping()
    stable = ("result", "result_text", "conn_version", "general_version", "grid_name", "node_name", "ip",
              "fir_ae", "issuer", "certificate")
    assert {k: getattr(info, k) for k in stable} == {k: report["ping"][k] for k in stable}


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


def test_an_unreachable_server_is_a_result_not_an_exception(closed_port, pingd):
    p = conn.Pinger("127.0.0.1", closed_port, timeout=5)
    info = p.ping()
    assert not info.ok and info.result == 1 and info.result_text
    assert p.latency(2).result == 1
    assert p.download(80000).result == 1
    # The next ping of a live server is unaffected.
    assert conn.ping(pingd.host, pingd.port).ok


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
