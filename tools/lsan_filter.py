"""Sorts LeakSanitizer's exit report into the module's leaks and the rest.

Usage: python tools/lsan_filter.py SRCROOT REPORT...

The interpreter never frees everything at shutdown, and every allocation the
module makes is reached from interpreter frames, so LeakSanitizer's own
suppressions (which match any frame of a stack) cannot tell the two apart.
This filter can: a leaked block counts against the module when a frame of
its allocation stack lies in the extension (its shared object, or a source
file under SRCROOT/src) and the allocation was not made while the module was
being imported (the module object, its functions and its types live until
the interpreter drops them, which it does not always do) nor by tracemalloc
for its own traces (tests/extension/test_leaks.py runs under it). Every such
block is printed and the exit status is 1; the rest are only counted.
"""

import re
import sys

OURS = re.compile(r"movifront\.cpython[^/\s]*\.so|PyInit_movifront")
IMPORT = re.compile(r"\b(_imp_create_dynamic|_imp_exec_dynamic|exec_builtin_or_dynamic|PyInit_movifront"
                    r"|PyImport_\w+|import_find_and_load|PyModule_ExecDef)\b")
# tracemalloc's own bookkeeping (its traceback table outlives tracemalloc.stop()).
BOOKKEEPING = re.compile(r"\bin (raw_malloc|traceback_new|_Py_hashtable_\w+) \S*_tracemalloc\.c|_Py_hashtable")
HEAD = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\)")


def blocks(text):
    block = None
    for line in text.splitlines():
        m = HEAD.match(line)
        if m:
            if block:
                yield block
            block = [line]
        elif block is not None:
            if line.strip():
                block.append(line)
            else:
                yield block
                block = None
    if block:
        yield block


def main(argv):
    srcroot, paths = argv[1], argv[2:]
    ours_src = re.compile(re.escape(srcroot.rstrip("/") + "/src/"))
    ignored_blocks = ignored_bytes = 0
    found = []
    for path in paths:
        with open(path, errors="replace") as f:
            text = f.read()
        if "LeakSanitizer" not in text:
            continue
        for block in blocks(text):
            frames = "\n".join(block[1:])
            nbytes = int(HEAD.match(block[0]).group(2))
            mine = OURS.search(frames) or ours_src.search(frames)
            top = "\n".join(block[1:4])
            if mine and not IMPORT.search(frames) and not BOOKKEEPING.search(top):
                found.append((path, block))
            else:
                ignored_blocks += 1
                ignored_bytes += nbytes
    print(f"lsan: {ignored_blocks} leak record(s), {ignored_bytes} byte(s), "
          "left by the interpreter and its other extensions at exit (ignored)")
    for path, block in found:
        print(f"--- {path}", file=sys.stderr)
        print("\n".join(block), file=sys.stderr)
    if found:
        print(f"lsan: {len(found)} leak record(s) allocated by movifront", file=sys.stderr)
        return 1
    print("lsan: no leak allocated by movifront")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
