"""Forms from Python: building, encoding, decoding, and the errors of bad input."""

import dataclasses
import struct

import pytest

import conn
from conn import Type


def canonical(section):
    """Items grouped by number in order of first arrival, sub-sections last:
    the order in which a decoded form presents them."""
    elements, sections = {}, []
    for item in section:
        if isinstance(item, conn.Section):
            sections.append((item.number, canonical(item)))
        else:
            elements.setdefault(item.number, []).append((int(item.type), item.value))
    return list(elements.items()), sections


# One element of every type a form carries, each with a value at an edge.
EVERY_TYPE = [
    (2170002, 0, Type.CHAR),
    (2170002, 255, Type.CHAR),
    (2170003, 0xFFFFFFFF, Type.LONG),
    (2170004, 2**64 - 1, Type.INT64),
    (2170005, "Grüße, \u4e16\u754c", Type.STRING),
    (2170005, "", Type.STRING),
    (2170006, "A\u00e9\U0001F600 wide", Type.WIDE_STRING),
    (2170006, "", Type.WIDE_STRING),
    (2170006, "\ud800 unpaired", Type.WIDE_STRING),              # a peer's unpaired unit
    (2170005, b"\xff\xfe raw".decode("utf-8", "surrogateescape"), Type.STRING),  # not UTF-8
    (2170007, bytes(range(256)) * 40, Type.BINARY),
    (2170007, b"", Type.BINARY),
    (5540005, None, Type.NULL),
]


def test_every_type_and_nested_sections_survive_a_round_trip():
    form = conn.Form("SYNC_REQUEST")
    for number, value, type_ in EVERY_TYPE:
        form.add(number, value, type=type_)
    outer = form.section(2170001)
    for number, value, type_ in EVERY_TYPE:
        outer.add(number, value, type=type_)
    inner = outer.section(2170001, {2170003: 7})
    inner.section(2170001).add(2170005, "deepest")
    form.section(2170001, {2170005: "second outer"})  # two sections of one number keep their order
    form.add(2170005, "x" * 5000, compress=True)

    back = conn.Form.decode(form.encode())
    assert back.command == "SYNC_REQUEST"
    assert canonical(back) == canonical(form)
    assert back.sections(2170001)[1].values(2170005) == ["second outer"]
    assert back.sections(2170001)[0].sections(2170001)[0].sections(2170001)[0]["Conn_ElmTest_String"] == "deepest"
    # Bytes that are not UTF-8 come back as the same bytes.
    assert back.values(2170005)[2].encode("utf-8", "surrogateescape") == b"\xff\xfe raw"
    # Encoding what was decoded gives a form that decodes to the same again.
    assert canonical(conn.Form.decode(back.encode())) == canonical(back)


def test_types_come_from_the_dictionary_then_from_the_value():
    form = conn.Form(None, {
        "Conn_ElementConn_AppInfo_User": "typed wide by the dictionary",
        "Conn_ElementConn_PingRequestType": 3,
        "Conn_ElmTest_Long": 2**33,          # no dictionary type: too big for a Long
        "Conn_ElmTest_Char": True,
        "Conn_ElmTest_String": conn.Wide("marked wide"),
        "Conn_ElmTest_Buffer": bytearray(b"\x01\x02"),
        "Conn_ElmTest_Cmd": {"Conn_ElmTest_Long": 1},
    })
    types = [(i.number, i.type) for i in form.elements()]
    assert types == [(5540008, Type.WIDE_STRING), (5540019, Type.LONG), (2170003, Type.INT64),
                     (2170002, Type.CHAR), (2170005, Type.WIDE_STRING), (2170007, Type.BINARY)]
    back = conn.Form.decode(form.encode())
    assert back.command is None
    assert back[5540008] == "typed wide by the dictionary"
    assert back["Conn_ElmTest_Char"] == 1  # a bool travels as a Char
    assert back["Conn_ElmTest_Buffer"] == b"\x01\x02"
    assert back["Conn_ElmTest_Cmd"].to_dict() == {2170003: 1}
    assert back.elements(5540019)[0].description == "ping request type"
    assert back.elements(5540019)[0].symbol == "Conn_ElementConn_PingRequestType"


# The bytes the library's C++ form writer writes for this form, from a
# Conn_Form on a memory session with WriteCharValue(2170002, 200),
# WriteBoolValue(2170002, true), WriteLongValue(5540019, 4000000000),
# WriteInt64Value(2170004, 0x0102030405060708), WriteStringValue(5540020,
# "Grüße"), WriteWideStringValue(5540008, L"A\u00e9\U0001F600"),
# WriteBinaryValue(5540021, {0, 255, 10}), a null 5540005 and two nested
# sections 2170001 holding a Long 2170003 = 1 and an empty String 2170005.
CPP_WRITER_BYTES = bytes.fromhex(
    "00000000a1885400010000000c000000a68854000f00000053594e435f52455155455354"
    "04000000b18854000d0000000100000001000000921c21000c000000c801000000921c21"
    "000c0000000104000000b38854000d00000000286bee08000000941c21000e0000000807"
    "06050403020107000000b48854000f0000004772c3bcc39f6508000000a8885400100000"
    "004100e9003dd800de03000000b58854001200000000ff0a00000000a58854000b000000"
    "04000000a388540003000000911c210004000000931c21000d0000000100000004000000"
    "a388540003000000911c210000000000951c21000f00000004000000a488540004000000"
    "911c210004000000a488540004000000911c210000000000a288540002000000")


def test_the_same_form_gives_the_same_bytes_as_the_cpp_writer():
    form = conn.Form("SYNC_REQUEST")
    form.add("Conn_ElmTest_Char", 200, type=Type.CHAR)
    form.add("Conn_ElmTest_Char", True)
    form.add("Conn_ElementConn_PingRequestType", 4000000000)
    form.add("Conn_ElmTest_Int64", 0x0102030405060708, type=Type.INT64)
    form.add("Conn_ElementConn_PingGenericStringData", "Grüße")
    form.add("Conn_ElementConn_AppInfo_User", "A\u00e9\U0001F600")
    form.add("Conn_ElementConn_PingGenericBinaryData", b"\x00\xff\x0a")
    form.add("Conn_ElementConn_Last_Response", None)
    outer = form.section("Conn_ElmTest_Cmd", {"Conn_ElmTest_Long": 1})
    outer.section("Conn_ElmTest_Cmd", {"Conn_ElmTest_String": ""})
    assert form.encode().hex() == CPP_WRITER_BYTES.hex()
    back = conn.Form.decode(CPP_WRITER_BYTES, "SYNC_REQUEST")
    assert back.values(2170002) == [200, 1]
    assert back[5540008] == "A\u00e9\U0001F600"
    assert back[5540019] == 4000000000


def test_a_cut_form_raises_a_read_error_and_the_next_decode_works():
    data = CPP_WRITER_BYTES
    for cut in list(range(0, 40)) + list(range(40, len(data), 7)) + [len(data) - 1]:
        with pytest.raises(conn.ReadError) as raised:
            conn.Form.decode(data[:cut])
        assert raised.value.code in (5, 7), cut  # a read failure, or nothing there at all
        assert raised.value.text
    assert conn.Form.decode(data)[5540019] == 4000000000


def test_bytes_that_contradict_the_dictionary_raise_a_type_mismatch():
    # A String element under a number the dictionary types as a Long.
    data = conn.Form(None, {5540020: "abcd"}).encode()
    bad = data.replace(struct.pack("<I", 5540020), struct.pack("<I", 5540019))
    with pytest.raises(conn.TypeMismatchError) as raised:
        conn.Form.decode(bad)
    assert raised.value.code == 8
    # A section end that closes another section than the open one.
    nested = conn.Form(None).add(2170001, {2170003: 1}).encode()
    broken = nested[::-1].replace(struct.pack("<I", 2170001)[::-1], struct.pack("<I", 2170009)[::-1], 1)[::-1]
    with pytest.raises(conn.ReadError):
        conn.Form.decode(broken)


@pytest.mark.parametrize("number,value,type_", [
    (5540019, "text", None),            # the dictionary says Long
    (5540019, 1, Type.STRING),          # an explicit type against the dictionary
    (5540008, conn.Wide("w"), Type.STRING),
    (2170003, -1, Type.LONG),
    (2170003, 2**32, Type.LONG),
    (2170002, 256, Type.CHAR),
    (2170004, 2**64, Type.INT64),
    (2170004, 1.5, Type.INT64),
    (2170007, "not bytes", Type.BINARY),
    (2170006, b"not text", Type.WIDE_STRING),
    (5540005, 0, Type.NULL),
])
def test_a_value_the_type_cannot_carry_raises_a_type_mismatch(number, value, type_):
    form = conn.Form("SYNC_REQUEST").add(2170003, 1).add(number, value, type=type_)
    with pytest.raises(conn.TypeMismatchError) as raised:
        form.encode()
    assert raised.value.code == 8
    assert str(number) in raised.value.text
    assert isinstance(raised.value, TypeError)
    # Nothing half-written stays behind: the next form encodes cleanly.
    assert conn.Form.decode(conn.Form("SYNC_REQUEST").add(2170003, 1).encode())[2170003] == 1


def test_values_python_cannot_put_in_a_form():
    with pytest.raises(conn.TypeMismatchError):
        conn.Form().add(2170003, 1.5)
    with pytest.raises(conn.TypeMismatchError):
        conn.Form().add(2170003, object())


def test_unknown_symbols_and_bad_numbers():
    with pytest.raises(conn.UnknownElementError) as raised:
        conn.Form(None, {"Conn_ElmTest_Nothing": 1})
    assert raised.value.code == 4
    assert isinstance(raised.value, KeyError)
    assert "Conn_ElmTest_Nothing" in str(raised.value)
    with pytest.raises(conn.UnknownElementError):
        conn.lookup("conn_elmtest_long")  # symbols are exact
    for bad in (0, -1, 2**32):
        with pytest.raises(ValueError):
            conn.Form().add(bad, 1)
    with pytest.raises(TypeError):
        conn.Form().add(1.0, 1)
    # A number the dictionary does not know still travels with its value's type.
    back = conn.Form.decode(conn.Form(None, {99990001: "free"}).encode())
    assert back.elements()[0].description == "Unknown name"
    assert back[99990001] == "free"


def test_the_command_must_be_the_expected_one():
    data = conn.Form("SYNC_REQUEST", {2170003: 1}).encode()
    with pytest.raises(conn.ReadError) as raised:
        conn.Form.decode(data, "OTHER")
    assert raised.value.code == 1
    assert "SYNC_REQUEST" in raised.value.text
    with pytest.raises(conn.ReadError):
        conn.Form.decode(conn.Form(None).encode(), "SYNC_REQUEST")


def test_the_dictionary_from_python():
    assert conn.lookup("Conn_ElementConn_End_Message") == 5540002
    info = conn.describe("Conn_ElementConn_Form_Version")
    assert (info.number, info.type, info.description, info.version) == (5540017, Type.LONG,
                                                                        "version of current message", "11.0")
    assert conn.describe(2170003).type is None  # the element list gives no type
    assert conn.describe(5540001).type == 1     # the start element: a header-only type
    assert conn.describe(1) is None


def test_the_type_stubs_name_the_whole_public_interface():
    import ast
    import os
    with open(os.path.join(os.path.dirname(conn.__file__), "__init__.pyi")) as f:
        stub = ast.parse(f.read())
    defined = {}
    for node in stub.body:
        if isinstance(node, ast.ClassDef):
            defined[node.name] = {n.name if isinstance(n, ast.FunctionDef) else n.target.id
                                  for n in node.body if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
        elif isinstance(node, ast.FunctionDef):
            defined[node.name] = set()
    for name in conn.__all__:
        assert name in defined, name
        obj = getattr(conn, name)
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            fields = {f.name for f in dataclasses.fields(obj)} if dataclasses.is_dataclass(obj) else set()
            public = {a for k in obj.__mro__ if k.__module__ == "conn" for a in vars(k) if not a.startswith("_")}
            stubbed = set().union(*(defined.get(k.__name__, set()) for k in obj.__mro__))
            assert public | fields <= stubbed, (name, (public | fields) - stubbed)


def test_a_command_that_is_not_utf8_decodes_and_goes_back_unchanged():
    data = conn.Form("PING_REQ", {2170003: 1}).encode()
    hostile = data.replace(b"PING_REQ", b"PING_\xff\xfeQ")
    back = conn.Form.decode(hostile)
    assert back.command == "PING_\udcff\udcfeQ"
    assert back.encode() == hostile
    # The mismatch names it escaped, as the package's own error.
    with pytest.raises(conn.ReadError) as raised:
        conn.Form.decode(hostile, "PING_RES")
    assert raised.value.code == 1 and "PING_\\xff\\xfeQ" in raised.value.text
    with pytest.raises(ValueError):
        conn.Form("A\0B").encode()
    assert conn.Form.decode(data, "PING_REQ")[2170003] == 1
