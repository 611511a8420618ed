from .demo.demo import router as demo_router
from .qubit.vantv2 import router as vant_router

TASKS_NAME = "tasks"
TAGS = ["defined_tasks"]

ROUTERS = {
    "/demo": demo_router,
    "/vant": vant_router,
}
