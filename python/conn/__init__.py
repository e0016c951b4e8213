"""conn from Python: forms, sessions to services, the ping client and capture files.

Forms are built from Python values by element number or dictionary symbol::

    form = conn.Form("SYNC_REQUEST")
    form.add("Conn_ElmTest_Long", 42)            # type from the dictionary
    form.add(2170006, "wide text", type=conn.Type.WIDE_STRING)
    form.section(2170001, {"Conn_ElmTest_String": "inside"})
    data = form.encode()
    back = conn.Form.decode(data)

Element types come from the element dictionary where it names one;
otherwise from the value (bool -> Char, int -> Long or Int64, str ->
String, conn.Wide -> WideString, bytes -> Binary, None -> Null, dict or
Section -> section), or from an explicit ``type=``.

A decoded form keeps the elements of one number in the order they arrived;
elements of different numbers are grouped by number (in order of first
arrival), and the sub-sections of a section follow its elements.
"""

from __future__ import annotations

import dataclasses
import enum
import os
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple, Union

from . import _conn

__all__ = [
    "Error", "ReadError", "TypeMismatchError", "TimeoutError", "ConnectError", "UnknownElementError",
    "Type", "Wide", "ElementInfo", "Element", "Section", "Form", "lookup", "describe",
    "Session", "Pinger", "PingInfo", "PingError", "Certificate", "Latency", "Bandwidth", "Transaction",
    "ping",
]


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------

class Error(Exception):
    """A failure of the library: ``code`` is its error code, ``text`` says what failed."""

    def __init__(self, code: int, text: str) -> None:
        super().__init__(code, text)
        self.code = code
        self.text = text

    def __str__(self) -> str:
        return f"{self.text} (conn error {self.code})"


class ReadError(Error):
    """A form could not be read: cut, malformed, or not the one expected."""


class TypeMismatchError(Error, TypeError):
    """An element's type contradicts the dictionary, the read, or the value given."""


class TimeoutError(ReadError):  # noqa: A001 - conn.TimeoutError, a read that ran out of time
    """A read ended at its time-out."""


class ConnectError(Error):
    """A connection to a service could not be made; ``code`` is the connector's result."""


class UnknownElementError(Error, KeyError):
    """A symbol (or number) that the element dictionary does not hold."""

    def __str__(self) -> str:
        return Error.__str__(self)


_conn._set_exceptions(Error, ReadError, TypeMismatchError, TimeoutError, ConnectError, UnknownElementError)

_ERR_NOT_FOUND = 4
_ERR_TYPE_MISMATCH = 8
_ERR_CMD_ID_MISMATCH = 1


# ---------------------------------------------------------------------------
# The element dictionary
# ---------------------------------------------------------------------------

class Type(enum.IntEnum):
    """Element types as carried in an element header."""

    SECTION = 3
    NULL = 11
    CHAR = 12
    LONG = 13
    INT64 = 14
    STRING = 15
    WIDE_STRING = 16
    BINARY = 18


class Wide(str):
    """A text that travels as a wide string (16-bit units)."""

    __slots__ = ()


@dataclasses.dataclass(frozen=True)
class ElementInfo:
    """A dictionary entry. ``type`` is None where the dictionary gives no type
    (any type matches), else a Type (or the number of a header-only type)."""

    number: int
    type: Optional[Union[Type, int]]
    description: str
    symbol: str
    version: str


ElementKey = Union[int, str]


def lookup(symbol: str) -> int:
    """The number of a dictionary symbol; UnknownElementError when there is none."""
    number = _conn.number_of(symbol)
    if number is None:
        raise UnknownElementError(_ERR_NOT_FOUND, f"no element is named {symbol!r} in the dictionary")
    return number


def describe(element: ElementKey) -> Optional[ElementInfo]:
    """The dictionary entry of a number or symbol, or None for an unknown number."""
    number = _number(element)
    entry = _conn.element(number)
    if entry is None:
        return None
    type_, description, symbol, version = entry
    return ElementInfo(number, _type_of(type_), description, symbol, version)


def _type_of(type_: int) -> Optional[Union[Type, int]]:
    """A header type as a Type where it is one, None for "any type", else the number."""
    if type_ == 0:
        return None
    return Type(type_) if type_ in Type._value2member_map_ else type_


def _number(element: ElementKey) -> int:
    if isinstance(element, bool):
        raise TypeError("an element is a number or a dictionary symbol, not a bool")
    if isinstance(element, int):
        if not 0 < element <= 0xFFFFFFFF:
            raise ValueError(f"element number {element} is not 1 to 4294967295")
        return element
    if isinstance(element, str):
        return lookup(element)
    raise TypeError(f"an element is a number or a dictionary symbol, not {type(element).__name__}")


def _infer_type(number: int, value: Any) -> Type:
    entry = _conn.element(number)
    if entry is not None and entry[0] in Type._value2member_map_ and entry[0] != Type.SECTION:
        if isinstance(value, Wide) and entry[0] != Type.WIDE_STRING:
            return Type.WIDE_STRING  # contradicts the dictionary: refused when encoded
        return Type(entry[0])
    if isinstance(value, Wide):
        return Type.WIDE_STRING
    if isinstance(value, bool):
        return Type.CHAR
    if isinstance(value, int):
        return Type.LONG if 0 <= value <= 0xFFFFFFFF else Type.INT64
    if isinstance(value, str):
        return Type.STRING
    if isinstance(value, (bytes, bytearray, memoryview)):
        return Type.BINARY
    if value is None:
        return Type.NULL
    raise TypeMismatchError(_ERR_TYPE_MISMATCH,
                            f"element {number}: a {type(value).__name__} cannot be carried in a form")


# ---------------------------------------------------------------------------
# Forms
# ---------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Element:
    """One element: number, type, value and flags (bit 0: compressed)."""

    number: int
    type: Type
    value: Any
    flags: int = 0

    @property
    def description(self) -> str:
        entry = _conn.element(self.number)
        return entry[1] if entry else "Unknown name"

    @property
    def symbol(self) -> Optional[str]:
        entry = _conn.element(self.number)
        return entry[2] if entry else None


class Section:
    """A section: elements and sub-sections in the order they were added."""

    def __init__(self, number: ElementKey = 0, items: Union[None, Dict[ElementKey, Any],
                                                            Iterable[Tuple[ElementKey, Any]]] = None) -> None:
        self.number = _number(number) if number != 0 else 0
        self.items: List[Union[Element, Section]] = []
        if items is not None:
            self.update(items)

    # -- building --
    def add(self, element: ElementKey, value: Any, type: Optional[int] = None,  # noqa: A002
            compress: bool = False) -> "Section":
        """Appends an element (or, for a dict or Section value, a sub-section); returns self."""
        number = _number(element)
        if isinstance(value, (dict, Section)) or type == Type.SECTION:
            self._add_section(number, value)
            return self
        chosen = Type(type) if type is not None else _infer_type(number, value)
        self.items.append(Element(number, chosen, value, 1 if compress else 0))
        return self

    def section(self, element: ElementKey, items: Union[None, Dict[ElementKey, Any],
                                                       Iterable[Tuple[ElementKey, Any]]] = None) -> "Section":
        """Appends a new sub-section and returns it."""
        child = Section(element, items)
        self.items.append(child)
        return child

    def update(self, items: Union[Dict[ElementKey, Any], Iterable[Tuple[ElementKey, Any]]]) -> "Section":
        """Adds (element, value) pairs from a dict or an iterable of pairs; returns self."""
        pairs = items.items() if isinstance(items, dict) else items
        for element, value in pairs:
            self.add(element, value)
        return self

    def _add_section(self, number: int, value: Any) -> None:
        if isinstance(value, Section):
            child = Section(number)
            child.items = list(value.items)
            self.items.append(child)
        else:
            self.section(number, value)

    # -- reading --
    def elements(self, element: Optional[ElementKey] = None) -> List[Element]:
        """The elements (of one number, when given), in order."""
        n = None if element is None else _number(element)
        return [i for i in self.items if isinstance(i, Element) and (n is None or i.number == n)]

    def sections(self, element: Optional[ElementKey] = None) -> List["Section"]:
        """The sub-sections (of one number, when given), in order."""
        n = None if element is None else _number(element)
        return [i for i in self.items if isinstance(i, Section) and (n is None or i.number == n)]

    def values(self, element: ElementKey) -> List[Any]:
        """The values of every element of a number, in order."""
        return [e.value for e in self.elements(element)]

    def get(self, element: ElementKey, default: Any = None) -> Any:
        """The first element's value (or the first sub-section) of a number, else ``default``."""
        n = _number(element)
        for i in self.items:
            if i.number == n:
                return i if isinstance(i, Section) else i.value
        return default

    def __getitem__(self, element: ElementKey) -> Any:
        missing = object()
        found = self.get(element, missing)
        if found is missing:
            raise KeyError(element)
        return found

    def __contains__(self, element: object) -> bool:
        try:
            n = _number(element)  # type: ignore[arg-type]
        except (TypeError, ValueError, KeyError):
            return False
        return any(i.number == n for i in self.items)

    def __iter__(self) -> Iterator[Union[Element, "Section"]]:
        return iter(self.items)

    def __len__(self) -> int:
        return len(self.items)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Section) and type(other) is type(self) and \
            self.number == other.number and self.items == other.items

    def __repr__(self) -> str:
        return f"Section({self.number}, {self.items!r})"

    def to_dict(self) -> Dict[int, Any]:
        """Number -> value, a list of values where a number repeats; sub-sections as dicts."""
        out: Dict[int, Any] = {}
        seen: Dict[int, int] = {}
        for i in self.items:
            v = i.to_dict() if isinstance(i, Section) else i.value
            count = seen.get(i.number, 0)
            if count == 0:
                out[i.number] = v
            elif count == 1:
                out[i.number] = [out[i.number], v]
            else:
                out[i.number].append(v)
            seen[i.number] = count + 1
        return out

    # -- the wire tree --
    def _wire(self) -> list:
        out = []
        for i in self.items:
            if isinstance(i, Section):
                out.append((i.number, int(Type.SECTION), i._wire(), 0))
            else:
                out.append((i.number, int(i.type), i.value, i.flags))
        return out

    def _fill(self, wire: list) -> None:
        for number, type_, value, flags in wire:
            if type_ == Type.SECTION:
                child = Section(number)
                child._fill(value)
                self.items.append(child)
            else:
                self.items.append(Element(number, _type_of(type_) or type_, value, flags))


class Form(Section):
    """A whole form: an optional command identifier and its items."""

    def __init__(self, command: Optional[str] = None,
                 items: Union[None, Dict[ElementKey, Any], Iterable[Tuple[ElementKey, Any]]] = None) -> None:
        super().__init__(0, items)
        self.command = command

    def encode(self) -> bytes:
        """The form's bytes, as the library's form writer writes them."""
        return _conn.encode(self.command, self._wire())

    @classmethod
    def decode(cls, data: Union[bytes, bytearray, memoryview], command: Optional[str] = None) -> "Form":
        """Reads one form from bytes through the library's form reader.

        ``command`` (when given) must be the form's command identifier.
        Raises ReadError for cut or malformed bytes, TypeMismatchError for
        an element whose type contradicts the dictionary."""
        return cls._from_wire(_conn.decode(bytes(data), command))

    @classmethod
    def _from_wire(cls, decoded: tuple) -> "Form":
        command, wire = decoded
        form = cls(command)
        form._fill(wire)
        return form

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Form) and self.command == other.command and self.items == other.items

    def __repr__(self) -> str:
        return f"Form({self.command!r}, {self.items!r})"


# ---------------------------------------------------------------------------
# Sessions
# ---------------------------------------------------------------------------

_KINDS = ("plain", "tls", "connssl")


def _check_ca(ca_file: Optional[str]) -> Optional[str]:
    if ca_file is None:
        return None
    ca_file = os.fspath(ca_file)
    if not os.path.isfile(ca_file) or not os.access(ca_file, os.R_OK):
        raise FileNotFoundError(f"cannot read the CA file {ca_file}")
    return ca_file


class Session:
    """A connection to a named service.

    ``kind``: "plain" (TCP), "tls" (TLS to the service's TLS port) or
    "connssl" (direct secured: the plain port, a "CONNSSL_" start, then TLS
    on the same socket). For TLS the server's certificate must chain to a
    trusted authority (``ca_file`` adds one to the process's TLS context)
    and must name ``host``. ``timeout`` (seconds) bounds every read of a
    reply; ``retry=False`` makes one connect attempt instead of three.

    A ``timeout`` of 0 means no bound; a negative or NaN one is refused.
    Calls from several threads on one session are taken one after the
    other (a request with its reply as one); every blocking call releases
    the GIL. ``close()`` from another thread ends a read that waits.
    After a failed or timed-out read or write the position in the stream is
    unknown, so the session is closed (before the error reaches Python);
    a reply with another command than expected is skipped and the session
    stays usable. Host, service and command may not contain NUL.
    """

    def __init__(self, host: str, port: int, service: str, kind: str = "plain", *,
                 ca_file: Optional[str] = None, timeout: Optional[float] = None, retry: bool = True) -> None:
        if kind not in _KINDS:
            raise ValueError(f"kind must be one of {', '.join(_KINDS)}, not {kind!r}")
        self._s = _conn.Session(host, port, service, kind, _check_ca(ca_file), timeout, retry)
        self.kind = kind

    def send(self, form: Form) -> None:
        """Writes a form and flushes it."""
        self._s.send(form.command, form._wire())

    def receive(self, command: Optional[str] = None, timeout: Optional[float] = None) -> Form:
        """Reads the next form; ``command`` (when given) must be its command identifier."""
        return self._read(lambda: self._s.receive(command, timeout))

    def request(self, form: Form, reply: Optional[str] = None, timeout: Optional[float] = None) -> Form:
        """Sends ``form`` and reads the reply (whose command must be ``reply`` when given).

        The two are one step: threads sharing a session each get the reply
        to their own request."""
        wire = form._wire()
        return self._read(lambda: self._s.request(form.command, wire, reply, timeout))

    def _read(self, call: Any) -> Form:
        try:
            return Form._from_wire(call())
        except Error as e:
            # After a failed read (or write) the stream's position is
            # unknown; only a reply with another command was skipped cleanly.
            if e.code != _ERR_CMD_ID_MISMATCH or isinstance(e, TimeoutError):
                self._s.close()
            raise

    def close(self) -> None:
        self._s.close()

    @property
    def closed(self) -> bool:
        return self._s.closed

    @property
    def service(self) -> str:
        return self._s.service

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<conn.Session {self.service} at {self._s.peer} ({self.kind}, {state})>"


# ---------------------------------------------------------------------------
# Ping
# ---------------------------------------------------------------------------

class _Result:
    result: int

    @property
    def ok(self) -> bool:
        return self.result == 0

    def to_dict(self) -> Dict[str, Any]:
        return dataclasses.asdict(self)  # type: ignore[call-overload]


@dataclasses.dataclass(frozen=True)
class PingError:
    """Why a test failed, as `conn-ping --json` reports it under "error".

    ``code`` is the exit status conn-ping gives for it, ``kind`` one of
    "resolve", "connect", "tls", "wrong-service", "send", "response",
    "timeout", "general"; ``message`` names the target and the cause.
    """

    code: int
    kind: str
    message: str


@dataclasses.dataclass(frozen=True)
class Certificate:
    """The server's certificate; the other fields are None when ``pem`` holds no certificate."""

    pem: str
    parsed: bool
    subject: Optional[str] = None
    issuer: Optional[str] = None
    names: Optional[List[str]] = None
    not_before: Optional[str] = None
    not_after: Optional[str] = None
    sha256: Optional[str] = None


def _error(d: Optional[Dict[str, Any]]) -> Optional[PingError]:
    return PingError(**d) if d is not None else None


@dataclasses.dataclass(frozen=True)
class PingInfo(_Result):
    """Who the server is, as `conn-ping --json` reports it under "ping".

    A field the server did not send is None (unlike a field it sent empty),
    and so is every identity field after a failed ping. ``certificate`` is
    None unless asked for and sent.
    """

    result: int
    result_text: str
    reply_time_ms: Optional[float]
    conn_version: Optional[str]
    general_version: Optional[str]
    grid_name: Optional[str]
    node_name: Optional[str]
    ip: Optional[str]
    fir_ae: Optional[str]
    issuer: Optional[str]
    certificate: Optional[Certificate] = None
    error: Optional[PingError] = None

    @classmethod
    def _of(cls, d: Dict[str, Any]) -> "PingInfo":
        d = dict(d)
        d["error"] = _error(d["error"])
        if d["certificate"] is not None:
            d["certificate"] = Certificate(**d["certificate"])
        return cls(**d)


@dataclasses.dataclass(frozen=True)
class Latency(_Result):
    """A latency test; the times are None after a failure."""

    result: int
    result_text: str
    rounds: int
    min_ms: Optional[float]
    avg_ms: Optional[float]
    max_ms: Optional[float]
    error: Optional[PingError] = None

    @classmethod
    def _of(cls, d: Dict[str, Any]) -> "Latency":
        return cls(**{**d, "error": _error(d["error"])})


@dataclasses.dataclass(frozen=True)
class Bandwidth(_Result):
    """A download or upload test; the figures are None after a failure."""

    result: int
    result_text: str
    bytes: Optional[int]
    seconds: Optional[float]
    mbit_per_s: Optional[float]
    error: Optional[PingError] = None

    @classmethod
    def _of(cls, d: Dict[str, Any]) -> "Bandwidth":
        return cls(**{**d, "error": _error(d["error"])})


@dataclasses.dataclass(frozen=True)
class Transaction(_Result):
    result: int
    result_text: str
    latency: Optional[Latency]
    download: Optional[Bandwidth]
    upload: Optional[Bandwidth]
    error: Optional[PingError] = None


class Pinger:
    """The ping client against one server ("PING_SERVICE").

    Each test opens its own connection and returns a result object whose
    ``result`` is the ping result (0 success, 1 connect failed, 2 request
    not sent, 3 response not read, 4 general error) and, after a failure,
    an ``error`` naming its cause; tests never raise for an unreachable
    server. ``retry=False`` makes one connect attempt per test instead of
    the connectors' retry policy. One Pinger may be used by several threads
    at once.
    """

    def __init__(self, host: str, port: int, kind: str = "plain", *, ca_file: Optional[str] = None,
                 timeout: Optional[float] = None, window: Optional[int] = None,
                 certificate: bool = False, retry: bool = True) -> None:
        if kind not in _KINDS:
            raise ValueError(f"kind must be one of {', '.join(_KINDS)}, not {kind!r}")
        self._p = _conn.Pinger(host, port, kind, _check_ca(ca_file), timeout, window, certificate, retry)

    def ping(self) -> PingInfo:
        """The server's identity and the reply time."""
        return PingInfo._of(self._p.ping())

    def latency(self, rounds: int = 10) -> Latency:
        return Latency._of(self._p.latency(rounds))

    def download(self, bits: int = 8388608, sockets: int = 1) -> Bandwidth:
        """Download test sized for ``bits`` of expected bandwidth, over 1 to 64 sockets."""
        return Bandwidth._of(self._p.download(bits, sockets))

    def upload(self, bits: int) -> Bandwidth:
        """Upload test of ``bits`` / 8 bytes."""
        return Bandwidth._of(self._p.upload(bits))

    def transaction(self, latency: Optional[int] = None, download: Optional[int] = None,
                    upload: Optional[int] = None) -> Transaction:
        """The selected tests (latency rounds, download bits, upload bits) in one transaction."""
        d = self._p.transaction(latency, download, upload)
        return Transaction(d["result"], d["result_text"],
                           Latency._of(d["latency"]) if d["latency"] is not None else None,
                           Bandwidth._of(d["download"]) if d["download"] is not None else None,
                           Bandwidth._of(d["upload"]) if d["upload"] is not None else None,
                           _error(d["error"]))


def ping(host: str, port: int, kind: str = "plain", **options: Any) -> PingInfo:
    """One plain ping: ``conn.ping("127.0.0.1", 7001).ok``."""
    return Pinger(host, port, kind, **options).ping()


# ---------------------------------------------------------------------------
# Captures
# ---------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class CaptureRecord:
    """One record of a capture file, with the fields of `conn-capture --json`.

    ``direction`` is "read" or "write"; ``kind`` "element-header",
    "compressed-length", "connection", "protocol", "secured-connection" or
    "element-data". ``element``, ``description``, ``type`` and ``type_name``
    are None for the records that are not about an element. ``data`` holds
    the bytes captured (at most ``max_data`` of them, ``truncated`` when
    cut); ``value`` is what they decode to: an int (numbers as unsigned), a
    str (strings, connection and protocol texts; bytes that are not UTF-8 as
    U+FFFD), bytes (binary, compressed or unknown payloads) or None. The
    data of a secret (the security token, the encrypted key) is never handed
    out: ``masked`` is True, ``data`` empty and ``value`` None.
    ``banner`` is the text that opened the capture the record belongs to.
    """

    offset: int
    session: int
    message: int
    thread: int
    seconds: int
    milliseconds: int
    time: float
    result: int
    direction: str
    kind: str
    length: int
    element: Optional[int]
    description: Optional[str]
    type: Optional[int]
    type_name: Optional[str]
    flags: int
    compressed: bool
    masked: bool
    data: bytes
    value: Union[None, int, str, bytes]
    truncated: bool
    little_endian: bool
    banner: str


def read_capture(path: Union[str, "os.PathLike[str]"], max_data: int = 4096) -> Iterator[CaptureRecord]:
    """The records of a capture file, in order, keeping at most ``max_data`` bytes of each.

    The file is opened at once (OSError if it cannot be); a damaged file
    raises ReadError, naming the offset, after the records before the damage.
    """
    if max_data < 0:
        raise ValueError("max_data must not be negative")
    reader = _conn.CaptureReader(os.fspath(path), max_data)
    return (CaptureRecord(**record) for record in reader)


__all__ += ["CaptureRecord", "read_capture"]
