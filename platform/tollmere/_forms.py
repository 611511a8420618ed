"""Form uploads held in memory as the pieces they arrive in.

The parser writes an uploaded file into its spool one piece of the request
body at a time. An in-memory spool is a growing buffer: each piece was
copied into it, and the whole file copied out of it again when the route
read it, both holding the interpreter lock on the event loop. Here the
pieces are kept as they are until the spool is first used for anything but
writing; then they are joined once, and reading the whole file from its
start hands out the joined bytes themselves. Small pieces (a client can send
its body a few bytes at a time) are gathered into one buffer as they come,
so that the memory held stays near the file's size. Past the spool's size
the file goes to disk as before.

Routes of ``tollmere.APIRouter`` read their forms this way; everything the
form and its files show (names, sizes, contents, errors) is the same, but
for a body that ends before its closing delimiter: the form parser leaves
out the unfinished part without a word, and here that body gets 400
"Invalid multipart data.", as a form that cannot be read does.
"""
import io
from contextlib import aclosing
from tempfile import SpooledTemporaryFile

from fastapi import APIRouter as _FastAPIRouter
from fastapi.routing import APIRoute
from starlette.exceptions import HTTPException
from starlette.formparsers import MultiPartException, MultiPartParser
from starlette.requests import Request

try:
    from python_multipart.multipart import parse_options_header
except ImportError:  # older releases of the form parser
    from multipart.multipart import parse_options_header


# Pieces at least this long are kept as they came; shorter ones are gathered.
_KEPT_WHOLE = 1 << 16


class PieceSpool(SpooledTemporaryFile):
    """A spooled temporary file that keeps what is written as its pieces until first used otherwise.

    Binary, as the form parser opens its spools: pieces are bytes.
    """

    def __init__(self, max_size=0):
        self._pieces = []
        self._written = 0
        super().__init__(max_size)

    # Every inherited method reaches the file through ``_file``: the pieces
    # become its contents, the position at their end, before any of them
    # sees it.
    @property
    def _file(self):
        pieces = self._pieces
        if pieces is not None:
            self._pieces = None
            if pieces:
                joined = pieces[0] if len(pieces) == 1 else b"".join(pieces)
                self._raw = io.BytesIO(joined)
                self._raw.seek(0, io.SEEK_END)
        return self._raw

    @_file.setter
    def _file(self, file):
        self._raw = file

    def write(self, s):
        if self._pieces is None:
            return super().write(s)
        # A snapshot: the caller may change a buffer it lends.
        piece = s if type(s) is bytes else memoryview(s).tobytes()
        pieces = self._pieces
        if len(piece) >= _KEPT_WHOLE:
            pieces.append(piece)
        elif pieces and type(pieces[-1]) is bytearray:
            pieces[-1] += piece
        else:
            pieces.append(bytearray(piece))
        self._written += len(piece)
        if self._max_size and self._written > self._max_size:
            self.rollover()
        return len(piece)

    def tell(self):
        if self._pieces is not None:
            return self._written
        return super().tell()

    # A spool holding pieces is open (closing drops them), so neither asking
    # nor entering a ``with`` joins them.
    @property
    def closed(self):
        return False if self._pieces is not None else super().closed

    def __enter__(self):
        return self if self._pieces is not None else super().__enter__()

    def close(self):
        self._pieces = None  # never joined just to be thrown away
        super().close()


class _PieceParser(MultiPartParser):
    # Whether the body reached its closing delimiter. The form parser stops
    # quietly where a body ends early and leaves out the unfinished part:
    # an upload cut short would lose its file without a word.
    ended = False

    def on_end(self):
        super().on_end()
        self.ended = True

    def on_headers_finished(self):
        super().on_headers_finished()
        upload = self._current_part.file
        if upload is not None:
            spool = PieceSpool(max_size=self.spool_max_size)
            upload.file.close()
            upload.file = spool
            self._files_to_close_on_error[-1] = spool


class _Request(Request):
    async def _get_form(self, *, max_files=1000, max_fields=1000, max_part_size=1024 * 1024):
        if self._form is None and parse_options_header(self.headers.get("Content-Type"))[0] == b"multipart/form-data":
            # As the framework reads a multipart form, with the parser above.
            try:
                async with aclosing(self.stream()) as stream:
                    parser = _PieceParser(self.headers, stream, max_files=max_files, max_fields=max_fields,
                                          max_part_size=max_part_size)
                    form = await parser.parse()
                if not parser.ended:
                    await form.close()
                    raise MultiPartException("Invalid multipart data.")
                self._form = form
            except MultiPartException as exc:
                if "app" in self.scope:
                    raise HTTPException(status_code=400, detail=exc.message)
                raise exc
        return await super()._get_form(max_files=max_files, max_fields=max_fields, max_part_size=max_part_size)


class _Route(APIRoute):
    def get_route_handler(self):
        handler = super().get_route_handler()

        async def handle(request):
            return await handler(_Request(request.scope, request.receive, request._send))

        return handle


class APIRouter(_FastAPIRouter):
    """The framework's router: its routes read multipart forms with the spool above."""

    def __init__(self, *args, route_class=_Route, **kwargs):
        super().__init__(*args, route_class=route_class, **kwargs)
