import io
import os

from starlette.datastructures import UploadFile


def file_request(file_path_list):
    files = []
    for path in file_path_list:
        if path.endswith(".npy"):
            # The content is taken in at once and the file closed here: the
            # uploads hand it to the loop, and nothing would close them later.
            with open(path, "rb") as fh:
                content = io.BytesIO(fh.read())
            files.append(
                UploadFile(
                    filename=os.path.basename(path),
                    file=content,
                    headers={"content_type": "application/octet-stream"},
                )
            )
    return files


def get_debug_input(file_list, params):
    files = file_request(file_list)
    for key, value in params.items():
        files.append((key, value))
    return files
