import pytest


@pytest.fixture(scope="session")
def pellary():
    from kolvane_bindings import pellary
    return pellary
