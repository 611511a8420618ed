"""Request-body size limit for the served application."""
from starlette.exceptions import HTTPException
from starlette.responses import JSONResponse

TOO_LARGE = "Request body too large"


class BodySizeLimit:
    """ASGI middleware refusing request bodies above ``max_body_size`` bytes.

    A declared Content-Length over the limit is answered with 413 before the
    application runs. A body without a usable length (chunked uploads) is
    counted while the application reads it; crossing the limit raises a 413
    ``HTTPException`` from ``receive``, which the framework's exception
    handling turns into the answer, so an upload never sits in memory whole
    beyond the limit.
    """

    def __init__(self, app, max_body_size):
        self.app = app
        self.max_body_size = max_body_size

    async def __call__(self, scope, receive, send):
        limit = self.max_body_size
        if scope["type"] != "http" or limit is None:
            await self.app(scope, receive, send)
            return
        declared = _content_length(scope)
        if declared is not None and declared > limit:
            response = JSONResponse({"detail": TOO_LARGE}, status_code=413)
            await response(scope, receive, send)
            return

        received = 0

        async def limited_receive():
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                if received > limit:
                    raise HTTPException(status_code=413, detail=TOO_LARGE)
            return message

        await self.app(scope, limited_receive, send)


def _content_length(scope):
    for name, value in scope.get("headers", ()):
        if name == b"content-length":
            try:
                return int(value)
            except ValueError:
                return None
    return None
