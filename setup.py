"""Builds the extension module with CMake so that pip produces the same .abi3.so as scripts/build."""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).parent.resolve()


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[], py_limited_api=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        # The configuration of scripts/build (build type and flags alike), less the test suites and
        # test hooks: what pip installs is the module the test suite ran against.
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVX_BUILD_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
        ])
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "vx_pymod", "-j", str(os.cpu_count() or 2)])
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).parent / "_vx_dodo_sdk.abi3.so"
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build_dir / "python" / "vx_dodo_sdk" / "_vx_dodo_sdk.abi3.so", target)


setup(
    ext_modules=[CMakeExtension("vx_dodo_sdk._vx_dodo_sdk")],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
