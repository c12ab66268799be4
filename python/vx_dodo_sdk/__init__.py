"""Python SDK of the Veltaro 32-channel EEG cap."""
from ._vx_dodo_sdk import *  # noqa: F401,F403
from ._vx_dodo_sdk import __all__  # noqa: F401
