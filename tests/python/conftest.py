import pytest


@pytest.fixture(scope="session")
def pellary():
    from kolvane_bindings import pellary
    return pellary


@pytest.fixture(scope="module")
def tarvel(pellary):
    from kolvane_bindings import tarvel
    return tarvel
