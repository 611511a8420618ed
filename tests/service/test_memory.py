"""The service's process keeps freed memory unless the operator says otherwise."""
import platform

import pytest

from vantrel_serving.memory import OPERATOR_VARIABLES, keep_freed_memory


@pytest.mark.parametrize("variable", OPERATOR_VARIABLES)
def test_the_operators_allocator_settings_win(variable):
    assert keep_freed_memory({variable: "65536"}) is False


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="only the GNU C library is tuned")
def test_the_allocator_takes_the_settings():
    assert keep_freed_memory({}) is True
