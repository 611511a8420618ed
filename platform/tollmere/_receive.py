"""The server's HTTP/1.1 connection, with request bodies handed on whole.

uvicorn's connection passes every piece of a request body through the HTTP
parser's buffer and its own: the parser appends the piece to its buffer and
slices it out again twice, and the server appends it to the request's body
buffer and copies that out for the application. Five copies of every byte,
all on the event loop: for a 6.5 MB upload that was about a third of the
loop's work, and concurrent uploads queue behind it.

Here a piece of a body whose length was declared goes to the request as the
very object read from the socket, with the parser's count of what is still
to come brought down by its length, as the parser would have done. Only a
piece that leaves the body unfinished takes this way, and only while nothing
else waits in the parser's buffer; the head, the body's last piece, chunked
bodies and anything after the answer go through the parser as before, so
every event, error and state the connection shows is the same.
"""
import h11
from uvicorn.protocols.http import h11_impl
from uvicorn.protocols.http.h11_impl import H11Protocol

try:
    from h11._readers import ContentLengthReader
except ImportError:
    ContentLengthReader = None


def _internals_as_expected():
    """Whether the parser and the server keep the state updated here where
    this code looks for it (they do in the locked versions); if not, every
    byte goes the stock way."""
    if ContentLengthReader is None or not hasattr(ContentLengthReader(1), "_remaining"):
        return False
    conn = h11.Connection(h11.SERVER)
    return (all(hasattr(conn, name) for name in ("_reader", "_receive_buffer", "client_is_waiting_for_100_continue"))
            and hasattr(H11Protocol, "_unset_keepalive_if_required") and hasattr(h11_impl, "HIGH_WATER_LIMIT"))


_DIRECT = _internals_as_expected()

class DirectBodyH11Protocol(H11Protocol):
    # Pieces read while the request had not yet taken the one before, in
    # order, with the request they belong to; handed on together once the
    # loop has run what was already due (the request's turn first).
    _pending = None

    def data_received(self, data):
        if not (_DIRECT and self._body_piece(data)):
            # Whatever the parser makes of these bytes comes after the pieces already read.
            self._hand_pending()
            super().data_received(data)

    def _body_piece(self, data):
        """Hands ``data`` to the request as a piece of its body; False where the parser must see it."""
        conn, cycle = self.conn, self.cycle
        if type(data) is not bytes or cycle is None or conn.their_state is not h11.SEND_BODY:
            return False
        reader = conn._reader
        if (type(reader) is not ContentLengthReader or not 0 < len(data) < reader._remaining
                or conn._receive_buffer or conn.our_state is h11.DONE):
            return False
        self._unset_keepalive_if_required()
        # What the parser does for a piece of body: count it and note that
        # a client waiting to be told to continue has started anyway.
        reader._remaining -= len(data)
        conn.client_is_waiting_for_100_continue = False
        # What the server does with it. An empty body buffer takes the piece
        # itself, which the request's next read hands out without a copy.
        # A piece that finds the buffer still full waits beside it until
        # the request has had its turn, which usually empties the buffer, so
        # that it too goes on without a copy. A lone piece never stops
        # reading: one read from the socket (up to 256 KiB) is above the
        # server's mark. A piece waiting beside the buffer does: an event
        # loop that reads the socket several times in one turn finds most
        # pieces of a large upload waiting so, and stops and restarts
        # reading around them, as it did when they were copied together.
        pending = self._pending
        if pending is not None and pending[0] is not cycle:
            self._hand_pending()  # another request's: never this one's
            pending = None
        if pending is not None:
            pending[1].append(data)
        elif cycle.body:
            pending = self._pending = (cycle, [data])
            self.loop.call_soon(self._hand_pending)
        else:
            cycle.body = data
            cycle.message_event.set()
            return True
        if len(cycle.body) + sum(map(len, pending[1])) > h11_impl.HIGH_WATER_LIMIT:
            self.flow.pause_reading()
        return True

    def _hand_pending(self):
        """Adds the pieces waiting beside the request's body buffer to it."""
        pending = self._pending
        if pending is None:
            return
        self._pending = None
        cycle, pieces = pending
        if cycle is not self.cycle:
            return  # that request has ended
        joined = pieces[0] if len(pieces) == 1 else b"".join(pieces)
        # Copied together only where the request has not taken the buffer yet.
        cycle.body = cycle.body + joined if cycle.body else joined
        cycle.message_event.set()
