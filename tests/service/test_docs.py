"""The API pages load everything they need from the service itself."""
import re
from html.parser import HTMLParser

import httpx
import pytest

import tollmere
from vantrel_serving.api.router import ROUTERS

from .service_helpers import serving

CONTENT_TYPES = {".js": ("text/javascript", "application/javascript"), ".css": ("text/css",),
                 ".png": ("image/png",), ".json": ("application/json",)}


class References(HTMLParser):
    """Every address a page makes the browser fetch: scripts, styles, icons, images, the API description."""

    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for name in ("src", "href", "spec-url"):
            if attrs.get(name) and tag in ("script", "link", "img", "redoc"):
                self.found.append(attrs[name])

    def handle_data(self, data):
        # Swagger UI is told the description's address in its inline set-up.
        self.found += re.findall(r"\burl:\s*'([^']*)'", data)


@pytest.fixture(scope="module")
def client():
    with serving(tollmere.build_app(ROUTERS)) as url:
        with httpx.Client(base_url=url, timeout=30) as c:
            yield c


@pytest.mark.parametrize("page, expected", [
    ("/docs", {".js", ".css", ".png", ".json"}),
    ("/redoc", {".js", ".png", ".json"}),
])
def test_every_asset_of_the_page_is_served_here(client, page, expected):
    answer = client.get(page)
    assert answer.status_code == 200 and answer.headers["content-type"].startswith("text/html")
    assert "://" not in answer.text  # no other site named anywhere, fonts included
    parser = References()
    parser.feed(answer.text)
    kinds = set()
    for address in parser.found:
        assert address.startswith("/") and not address.startswith("//"), address
        kind = address[address.rindex("."):]
        asset = client.get(address)
        assert asset.status_code == 200, address
        assert asset.headers["content-type"].split(";")[0] in CONTENT_TYPES[kind], address
        assert len(asset.content) > 1000, address
        kinds.add(kind)
    assert kinds == expected
