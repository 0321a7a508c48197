"""Shared helpers for the tests of the extension module `_native`.

Run with Debian's interpreter and the build directory on the path:
    PYTHONPATH=build/binding /usr/bin/python3 -m pytest tests/python
"""
import contextlib

import pytest

import _native


@pytest.fixture
def native():
    return _native


@contextlib.contextmanager
def raises_for_argument(exception, argument, match=None):
    """Expects `exception` carrying the binding layer's note naming `argument`."""
    with pytest.raises(exception, match=match) as info:
        yield info
    assert getattr(info.value, "__notes__", []) == [f"while processing '{argument}'"], info.value


class IndexCalls:
    """An integer-like argument whose __index__ runs `action` first."""

    def __init__(self, action, value=0):
        self.action = action
        self.value = value

    def __index__(self):
        self.action()
        return self.value

