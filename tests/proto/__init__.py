"""Test-only references for the device protocol: the schema compiled for python3-protobuf
(`proto.ref`) and an independent frame codec (`proto.frames`)."""
