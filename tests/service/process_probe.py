"""A router table for tests of several server processes: the service's own
routes, and probes that answer with the id of the process serving them and
with how many analyses it runs at once."""
import os
import time

from tollmere import APIRouter

from vantrel_serving.api.router import ROUTERS
from vantrel_serving.workers import analysis_workers

probe = APIRouter()


@probe.get("/pid")
async def pid(hold: float = 0):
    # Sleeping on the event loop keeps this process from accepting
    # connections meanwhile: one opened then must go to another process.
    time.sleep(hold)
    return os.getpid()


@probe.get("/analyses")
async def analyses():
    """How many analyses this process runs at once."""
    return analysis_workers().limit


TABLE = {**ROUTERS, "/probe": probe}
