"""Capture files from Python: a capture written while this package pings
conn-pingd and talks to it on a session, read back with conn.read_capture."""

import json
import os
import subprocess
import sys

import pytest

import conn
from conftest import tool

SECRET = "top-secret-token"

# Runs in a process of its own, whose capture is switched on from the start.
CHILD = f"""
import sys
import conn
host, port = sys.argv[1], int(sys.argv[2])
assert conn.ping(host, port).grid_name == "python-grid"
with conn.Session(host, port, "PING_SERVICE", timeout=10) as s:
    form = conn.Form("PING_REQ", {{"Conn_ElementConn_PingRequestType": 1}})
    form.add(1970002, {SECRET!r})
    s.request(form, "PING_RES")
"""


@pytest.fixture(scope="module")
def capture(pingd, tmp_path_factory):
    d = tmp_path_factory.mktemp("capture")
    env = dict(os.environ, CONN_LOG_LEVELS="7480000=7", CONN_CAPTURE_DIR=str(d))
    child = subprocess.Popen([sys.executable, "-c", CHILD, pingd.host, str(pingd.port)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise
    assert child.returncode == 0, err
    path = d / f"Conn_Sniffer_{child.pid}.cap"
    assert path.is_file(), sorted(os.listdir(d))
    return path


def data_records(records, direction, element):
    return [r for r in records if r.kind == "element-data" and r.direction == direction and r.element == element]


def test_a_capture_written_during_a_ping_read_back(capture):
    records = list(conn.read_capture(capture))
    assert records and all(r.banner == "Conn Sniffer ver 2.1.0" for r in records)
    assert [r.offset for r in records] == sorted({r.offset for r in records})
    assert len({r.session for r in records}) == 2   # the ping's connection and the session's
    # The ping's request as written, the response as read, with their values.
    assert "PING_SERVICE" in [r.value for r in data_records(records, "write", 5540018)]
    commands_written = [r.value for r in data_records(records, "write", 5540006)]
    commands_read = [r.value for r in data_records(records, "read", 5540006)]
    assert commands_written.count("PING_REQ") == 2 and commands_read.count("PING_RES") == 2
    grid = data_records(records, "read", 5540022)
    assert [r.value for r in grid] == ["python-grid"] * 2   # the ping's response and the session's
    g = grid[0]
    assert (g.description, g.type, g.type_name, g.length, g.data, g.masked, g.truncated) == \
        ("ping grid name result", conn.Type.STRING, "string", 11, b"python-grid", False, False)
    request_type = data_records(records, "write", 5540019)[0]
    assert (request_type.value, request_type.data, request_type.type_name) == (1, b"\x01\0\0\0", "long")
    assert any(r.kind == "protocol" and r.element is None and "Protocol ID is <CONNECT_>" in r.value
               for r in records)
    assert all(abs(r.time - (r.seconds + r.milliseconds / 1000)) < 1e-6 for r in records)


def test_the_security_token_is_masked(capture):
    token = [r for r in conn.read_capture(capture) if r.element == 1970002]
    assert {r.kind for r in token} == {"element-header", "element-data"}
    for r in token:
        assert r.length == len(SECRET)
        assert r.data == b"" and r.value is None
    assert all(r.masked for r in token if r.kind == "element-data")
    assert SECRET.encode() not in capture.read_bytes()


def test_records_agree_with_conn_capture_json(capture):
    out = subprocess.run([tool("CONN_CAPTURE"), "--json", str(capture)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    expected = [o for o in lines if o["kind"] != "banner"]
    records = list(conn.read_capture(capture))
    assert len(records) == len(expected)
    for r, o in zip(records, expected):
        for k in ("offset", "seconds", "milliseconds", "session", "message", "thread", "direction", "kind",
                  "result", "length"):
            assert getattr(r, k) == o[k], (k, r, o)
        for k in ("element", "description", "type", "type_name", "flags", "compressed"):
            assert getattr(r, k) == o.get(k, getattr(r, k) if k in ("flags", "compressed") else None), (k, r, o)
        assert r.masked == o.get("masked", False), (r, o)
        shown = o.get("value", o.get("text"))
        if "hex" in o:
            assert isinstance(r.value, bytes), (r, o)
        elif not o.get("truncated", False):
            assert r.value == shown, (r, o)


def test_a_damaged_file_gives_the_records_before_the_damage(capture, tmp_path):
    whole = list(conn.read_capture(capture))
    cut_at = whole[10].offset + 20   # inside the eleventh record's header
    damaged = tmp_path / "cut.cap"
    damaged.write_bytes(capture.read_bytes()[:cut_at])
    got = []
    with pytest.raises(conn.ReadError) as raised:
        for r in conn.read_capture(damaged):
            got.append(r)
    assert got == whole[:10]
    assert raised.value.code == 5 and f"offset {whole[10].offset}" in raised.value.text
    # The same reader's file read again whole is unaffected.
    assert list(conn.read_capture(capture)) == whole

    garbage = tmp_path / "garbage.cap"
    garbage.write_bytes(b"not a capture file at all, longer than a banner header")
    with pytest.raises(conn.ReadError, match="offset 0"):
        list(conn.read_capture(garbage))
    empty = tmp_path / "empty.cap"
    empty.write_bytes(b"")
    assert list(conn.read_capture(empty)) == []


def test_a_banner_that_is_not_utf8_is_shown_replaced(capture, tmp_path):
    whole = list(conn.read_capture(capture))
    data = capture.read_bytes()
    odd = tmp_path / "odd-banner.cap"
    odd.write_bytes(data.replace(b"ver 2.1.0", b"ver 2.\xff\xfe\xb9", 1))
    records = list(conn.read_capture(odd))
    assert len(records) == len(whole)
    assert all(r.banner == "Conn Sniffer ver 2.\ufffd\ufffd\ufffd" for r in records)
    assert [r.value for r in records] == [r.value for r in whole]


def test_open_failures_and_kept_data_bounds(capture, tmp_path):
    with pytest.raises(FileNotFoundError):
        conn.read_capture(tmp_path / "missing.cap")   # raised at the call, not at the first record
    with pytest.raises(conn.ReadError, match="not a regular file"):
        conn.read_capture(tmp_path)
    with pytest.raises(ValueError):
        conn.read_capture(capture, max_data=-1)
    short = list(conn.read_capture(capture, max_data=4))
    whole = list(conn.read_capture(capture))
    assert [(r.offset, r.length) for r in short] == [(r.offset, r.length) for r in whole]
    grid = [r for r in short if r.kind == "element-data" and r.element == 5540022][0]
    assert (grid.data, grid.value, grid.truncated, grid.length) == (b"pyth", "pyth", True, 11)
