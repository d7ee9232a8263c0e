"""tools/lsan_filter.py: which leaked blocks fail the sanitizer run."""
import pathlib
import subprocess
import sys

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "lsan_filter.py"
SO = "(/v/lib/python3.11/site-packages/movifront.cpython-311-x86_64-linux-gnu.so+0x87ab2)"


def record(*frames):
    lines = ["Direct leak of 24 byte(s) in 1 object(s) allocated from:",
             "    #0 0x7f in __interceptor_malloc asan_malloc_linux.cpp:69"]
    lines += [f"    #{i} 0x7f in {f}" for i, f in enumerate(frames, 1)]
    return "\n".join(lines) + "\n\n"


CALL = f"movifront::py::HostCore::shape(int, int) {SO}"
CASES = [
    ("allocated by a kernel call", ["PyFloat_FromDouble Objects/floatobject.c:149", CALL,
                                    "cfunction_vectorcall_FASTCALL_KEYWORDS"], 1),
    ("allocated by the interpreter alone", ["PyFloat_FromDouble Objects/floatobject.c:149",
                                            "fill_time Modules/posixmodule.c:2391"], 0),
    ("allocated while the module is imported", [
        "PyType_Ready Objects/typeobject.c:6700", f"movifront::py::exec(_object*) {SO}",
        "PyModule_ExecDef Objects/moduleobject.c:422"], 0),
    ("tracemalloc's own trace during a call", [
        "raw_malloc Modules/_tracemalloc.c:260", "traceback_new Modules/_tracemalloc.c:452",
        "tracemalloc_add_trace Modules/_tracemalloc.c:534", CALL], 0),
    ("a call's object traced by tracemalloc", [
        "tracemalloc_alloc Modules/_tracemalloc.c:604",
        "tracemalloc_malloc_gil Modules/_tracemalloc.c:713",
        "PyFloat_FromDouble Objects/floatobject.c:149", CALL], 1),
]


@pytest.mark.parametrize("frames, fails", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_only_blocks_of_the_module_outside_its_import_fail(tmp_path, frames, fails):
    report = tmp_path / "asan.1"
    report.write_text("==1==ERROR: LeakSanitizer: detected memory leaks\n\n" + record(*frames)
                      + record("PyObject_Malloc Objects/obmalloc.c:1", "main"))
    done = subprocess.run([sys.executable, str(TOOL), "/src-root", str(report)],
                          capture_output=True, text=True)
    assert done.returncode == fails, done.stdout + done.stderr
    assert ("allocated by movifront" in done.stderr) == bool(fails)
