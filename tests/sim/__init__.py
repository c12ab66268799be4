"""The simulated cap: an asyncio TCP server on loopback that speaks the device's framed protocol.

    from sim import SimCap
    with SimCap(stream_eeg=True) as cap:      # serves on 127.0.0.1, port chosen by the system
        connect_to("127.0.0.1", cap.port)
        cap.wait_for_frames(1)
        cap.host_frames                      # every frame the host sent, decoded

Standalone (prints "port N" and serves until interrupted):

    /usr/bin/python3 -m sim --port 0 --stream

It is written against the independent codec of tests/proto (python3-protobuf and a Python CRC),
never against the SDK's own code.
"""
from .cap import SimCap, afe_frame, HostFrame
from .dfu import DfuResponder

__all__ = ["SimCap", "afe_frame", "HostFrame", "DfuResponder"]
