"""pytest fixtures around the simulated cap: `from sim.fixtures import sim_cap` in a test module."""
import pytest

from . import SimCap


@pytest.fixture
def sim_cap():
    with SimCap() as cap:
        yield cap
