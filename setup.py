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
        # The CMake tree sits one level below the source like the trees of scripts/build, so that
        # a compiler cache that maps paths relative to a base directory finds their objects.
        build_dir = (ROOT / self.get_finalized_command("build").build_base).resolve()
        # The configuration of scripts/build (build type and flags alike), less the test suites and
        # test hooks: what pip installs is the code the test suite ran against. Only the debug
        # information is left out of the installed file (about a hundred megabytes of it); a build
        # tree from scripts/build keeps it for debugging.
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVX_BUILD_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCMAKE_MODULE_LINKER_FLAGS=-Wl,--strip-debug",
        ])
        jobs = os.environ.get("VX_JOBS") or str(os.cpu_count() or 2)
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "vx_pymod", "-j", jobs])
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).parent / "_vx_dodo_sdk.abi3.so"
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build_dir / "python" / "vx_dodo_sdk" / "_vx_dodo_sdk.abi3.so", target)


setup(
    ext_modules=[CMakeExtension("vx_dodo_sdk._vx_dodo_sdk")],
    cmdclass={"build_ext": CMakeBuild},
    options={
        # pip builds in the source tree: keep its files apart from the build trees of scripts/build.
        "build": {"build_base": "build-wheel"},
        "bdist_wheel": {"py_limited_api": "cp311"},
    },
)
