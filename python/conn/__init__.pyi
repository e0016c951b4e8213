import enum
import os
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple, Union

__all__: List[str]

class Error(Exception):
    code: int
    text: str
    def __init__(self, code: int, text: str) -> None: ...

class ReadError(Error): ...
class TypeMismatchError(Error, TypeError): ...
class TimeoutError(ReadError): ...
class ConnectError(Error): ...
class UnknownElementError(Error, KeyError): ...

class Type(enum.IntEnum):
    SECTION: int
    NULL: int
    CHAR: int
    LONG: int
    INT64: int
    STRING: int
    WIDE_STRING: int
    BINARY: int

class Wide(str): ...

ElementKey = Union[int, str]
Value = Union[None, bool, int, str, bytes, bytearray, memoryview, "Section", Dict[ElementKey, Any]]
Items = Union[None, Dict[ElementKey, Any], Iterable[Tuple[ElementKey, Any]]]

class ElementInfo:
    number: int
    type: Optional[Union[Type, int]]
    description: str
    symbol: str
    version: str
    def __init__(self, number: int, type: Optional[Union[Type, int]], description: str, symbol: str, version: str) -> None: ...

def lookup(symbol: str) -> int: ...
def describe(element: ElementKey) -> Optional[ElementInfo]: ...

class Element:
    number: int
    type: Type
    value: Any
    flags: int
    def __init__(self, number: int, type: Type, value: Any, flags: int = ...) -> None: ...
    @property
    def description(self) -> str: ...
    @property
    def symbol(self) -> Optional[str]: ...

class Section:
    number: int
    items: List[Union[Element, Section]]
    def __init__(self, number: ElementKey = ..., items: Items = ...) -> None: ...
    def add(self, element: ElementKey, value: Value, type: Optional[int] = ..., compress: bool = ...) -> Section: ...
    def section(self, element: ElementKey, items: Items = ...) -> Section: ...
    def update(self, items: Union[Dict[ElementKey, Any], Iterable[Tuple[ElementKey, Any]]]) -> Section: ...
    def elements(self, element: Optional[ElementKey] = ...) -> List[Element]: ...
    def sections(self, element: Optional[ElementKey] = ...) -> List[Section]: ...
    def values(self, element: ElementKey) -> List[Any]: ...
    def get(self, element: ElementKey, default: Any = ...) -> Any: ...
    def __getitem__(self, element: ElementKey) -> Any: ...
    def __contains__(self, element: object) -> bool: ...
    def __iter__(self) -> Iterator[Union[Element, Section]]: ...
    def __len__(self) -> int: ...
    def to_dict(self) -> Dict[int, Any]: ...

class Form(Section):
    command: Optional[str]
    def __init__(self, command: Optional[str] = ..., items: Items = ...) -> None: ...
    def encode(self) -> bytes: ...
    @classmethod
    def decode(cls, data: Union[bytes, bytearray, memoryview], command: Optional[str] = ...) -> Form: ...

class Session:
    kind: str
    def __init__(self, host: str, port: int, service: str, kind: str = ..., *, ca_file: Optional[str] = ...,
                 timeout: Optional[float] = ..., retry: bool = ...) -> None: ...
    def send(self, form: Form) -> None: ...
    def receive(self, command: Optional[str] = ..., timeout: Optional[float] = ...) -> Form: ...
    def request(self, form: Form, reply: Optional[str] = ..., timeout: Optional[float] = ...) -> Form: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def service(self) -> str: ...
    def __enter__(self) -> Session: ...
    def __exit__(self, *exc: object) -> None: ...

class _Result:
    result: int
    @property
    def ok(self) -> bool: ...
    def to_dict(self) -> Dict[str, Any]: ...

class PingError:
    code: int
    kind: str
    message: str
    def __init__(self, code: int, kind: str, message: str) -> None: ...

class Certificate:
    pem: str
    parsed: bool
    subject: Optional[str]
    issuer: Optional[str]
    names: Optional[List[str]]
    not_before: Optional[str]
    not_after: Optional[str]
    sha256: Optional[str]

class PingInfo(_Result):
    result_text: str
    reply_time_ms: Optional[float]
    conn_version: Optional[str]
    general_version: Optional[str]
    grid_name: Optional[str]
    node_name: Optional[str]
    ip: Optional[str]
    fir_ae: Optional[str]
    issuer: Optional[str]
    certificate: Optional[Certificate]
    error: Optional[PingError]

class Latency(_Result):
    result_text: str
    rounds: int
    min_ms: Optional[float]
    avg_ms: Optional[float]
    max_ms: Optional[float]
    error: Optional[PingError]

class Bandwidth(_Result):
    result_text: str
    bytes: Optional[int]
    seconds: Optional[float]
    mbit_per_s: Optional[float]
    error: Optional[PingError]

class Transaction(_Result):
    result_text: str
    latency: Optional[Latency]
    download: Optional[Bandwidth]
    upload: Optional[Bandwidth]
    error: Optional[PingError]

class Pinger:
    def __init__(self, host: str, port: int, kind: str = ..., *, ca_file: Optional[str] = ...,
                 timeout: Optional[float] = ..., window: Optional[int] = ..., certificate: bool = ...,
                 retry: bool = ...) -> None: ...
    def ping(self) -> PingInfo: ...
    def latency(self, rounds: int = ...) -> Latency: ...
    def download(self, bits: int = ..., sockets: int = ...) -> Bandwidth: ...
    def upload(self, bits: int) -> Bandwidth: ...
    def transaction(self, latency: Optional[int] = ..., download: Optional[int] = ...,
                    upload: Optional[int] = ...) -> Transaction: ...

def ping(host: str, port: int, kind: str = ..., *, ca_file: Optional[str] = ..., timeout: Optional[float] = ...,
         window: Optional[int] = ..., certificate: bool = ..., retry: bool = ...) -> PingInfo: ...

class CaptureRecord:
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

def read_capture(path: Union[str, "os.PathLike[str]"], max_data: int = ...) -> Iterator[CaptureRecord]: ...
