from typing import Annotated

from tollmere import APIRouter, Depends, Path, Query

router = APIRouter()


@router.get("/{pk}", summary="获取任务结果详情")
async def get_task_result(pk: Annotated[int, Path(description="任务结果 ID")]):
    return "OK"
