from vantrel_serving.memory import freeze_startup_objects, keep_freed_memory

from .demo.demo import router as demo_router
from .qubit.vantv2 import router as vant_router

TASKS_NAME = "tasks"
TAGS = ["defined_tasks"]

ROUTERS = {
    "/demo": demo_router,
    "/vant": vant_router,
}

# The service starts from this table: its process keeps freed memory, and,
# last, once every module and route exists, what was made at start is set
# aside from the cyclic collector.
keep_freed_memory()
freeze_startup_objects()
