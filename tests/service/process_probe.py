"""A router table for tests of several server processes: the service's own
routes, and a probe that answers with the id of the process serving it."""
import os
import time

from tollmere import APIRouter

from vantrel_serving.api.router import ROUTERS

probe = APIRouter()


@probe.get("/pid")
async def pid(hold: float = 0):
    # Sleeping on the event loop keeps this process from accepting
    # connections meanwhile: one opened then must go to another process.
    time.sleep(hold)
    return os.getpid()


TABLE = {**ROUTERS, "/probe": probe}
