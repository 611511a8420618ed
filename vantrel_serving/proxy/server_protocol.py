"""The HTTP/1.1 connection the proxy's server reads requests with.

uvicorn reads requests with its C parser where that is installed, in a third
of the time its pure-Python one takes. That parser refuses a request that
declares both a chunked body and a length, where the pure-Python one reads
the body by its chunks, as HTTP/1.1 allows: the proxy keeps doing the latter
(and relays the chunks without the length).
"""
try:
    from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol
except ImportError:  # no C parser: uvicorn's own choice reads by the chunks already
    RELAY_HTTP = "auto"
else:
    class _ChunksFrameTheBody(HttpToolsProtocol):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.parser.set_dangerous_leniencies(lenient_chunked_length=True)

    # An import path: several server processes each import it themselves.
    RELAY_HTTP = f"{__name__}:_ChunksFrameTheBody"
