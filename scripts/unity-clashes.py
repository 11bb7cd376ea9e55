#!/usr/bin/env python3
"""Lists the names that two test files of one test program both define at
namespace scope (anonymous namespaces included).

A unity build (-DVANTOR_UNITY_BATCH=N) compiles a program's test files in
batches as one translation unit each, so two file-local helpers with one name
stop being separate: they redefine each other, or quietly become overloads of
each other. A test file's using-directive also reaches the files after it in
its batch, so a file-local helper named like one in a test header that
another file of the program includes clashes too, and so do two test headers
defining one name in two namespaces the program's files name in
using-directives. Batches shift as files are added, so every such pair is a
fault waiting for its batch; this script finds them all at once.

It reads the files with Universal Ctags, which does not expand macros: the
compiler, building with a batch larger than every program, has the last word.
Not clashes: GoogleTest's PrintTo and operators overloaded for different
types, and namespace aliases for the same namespace (`namespace fs =
std::filesystem;`), which may be repeated.

Usage: scripts/unity-clashes.py [SOURCE_DIR]; exits 1 when it finds a clash.
"""

import collections
import pathlib
import re
import subprocess
import sys

# The kinds of names a file can define at namespace scope.
DEFINING_KINDS = {"class", "struct", "union", "enum", "function", "variable", "typedef", "alias", "macro"}
# GoogleTest's macros, which Ctags reads as functions.
GTEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "INSTANTIATE_TEST_SUITE_P",
                "TYPED_TEST_SUITE", "REGISTER_TYPED_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P",
                "TYPED_TEST_SUITE_P", "GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST"}

# Test-header folders that programs add to their include path, besides the
# folder of the including file.
INCLUDE_DIRS = {
    "standins/kernel-models": ["ipu-compiler/tests", "ipu-models/tests"],
    "standins/ipu-sim": ["standins/kernel-models/tests", "ipu-compiler/tests", "ipu-runtime/tests"],
}
COMMON_INCLUDE_DIRS = ["ipu-support/tests/support", "ipu-elf/tests/support"]

Place = collections.namedtuple("Place", "path kind line scope key")


def programs(root):
    """The test programs: name -> (component folder, their *_test.cpp files)."""
    result = {}
    # Components glob tests/ recursively; the kernel models and the stand-in
    # SDK glob tests/ alone; the support library lists all of its tests/.
    recursive = ["ipu-compiler", "ipu-driver", "ipu-elf", "ipu-exchange", "ipu-models", "ipu-package",
                 "ipu-runtime", "standins/ipu-sim"]
    flat = ["standins/kernel-models", "standins/sdk", "ipu-support"]
    for folder in recursive + flat:
        tests = root / folder / "tests"
        files = sorted(tests.rglob("*_test.cpp") if folder in recursive else tests.glob("*_test.cpp"))
        full_size = [f for f in files if f.name.endswith("_so400m_test.cpp")]
        normal = [f for f in files if f not in full_size]
        if normal:
            result[folder] = (folder, normal)
        if full_size:
            result[folder + " (so400m)"] = (folder, full_size)
    return result


def test_headers(root, folder, files):
    """The test headers (not the products' include/ folders) FILES include,
    directly or through one another."""
    dirs = [root / d for d in INCLUDE_DIRS.get(folder, []) + COMMON_INCLUDE_DIRS]
    seen = set()
    pending = list(files)
    while pending:
        path = pending.pop()
        for name in re.findall(r'^\s*#\s*include\s+"([^"]+)"', path.read_text(), re.M):
            for base in [path.parent] + dirs:
                header = (base / name).resolve()
                if header.is_file():
                    if header not in seen and "/include/" not in str(header.relative_to(root)):
                        seen.add(header)
                        pending.append(header)
                    break
    return sorted(seen)


def parameter_types(signature):
    """The parameter types of a Ctags signature "(const A & a,std::ostream * os)"."""
    params, depth, current = [], 0, ""
    for c in signature.strip()[1:-1]:
        depth += c in "<([{"
        depth -= c in ">)]}"
        if c == "," and depth == 0:
            params.append(current)
            current = ""
        else:
            current += c
    params.append(current)
    # Drop each parameter's name, the last word when a type precedes it.
    return ",".join(re.sub(r"\s+", "", re.sub(r"(?<=[\w*&>])\s*\b\w+\s*$", "", p)) for p in params)


def read_tags(root, path):
    """The names PATH defines at namespace scope (name -> [Place]) and its
    using-directives at namespace scope ([(namespace as written, scope)])."""
    out = subprocess.run(
        ["ctags", "-x", "--_xformat=%N|%K|%s|%n|%S", "--language-force=C++", "--kinds-C++=+AU", "--extras=+r",
         "-o", "-", str(path)],
        check=True, capture_output=True, text=True).stdout
    rows = [line.split("|", 4) for line in out.splitlines() if line.count("|") >= 4]
    namespaces = {row[0] for row in rows if row[1] == "namespace"}
    lines = path.read_text().splitlines()
    names = collections.defaultdict(list)
    directives = []
    for name, kind, scope, line, signature in rows:
        # Namespace scope: every enclosing scope is a namespace (named or not).
        parts = [part for part in scope.split("::") if part]
        if not all(part in namespaces or part.startswith("__anon") for part in parts):
            continue
        named_scope = "::".join(p for p in parts if not p.startswith("__anon"))
        if kind == "using":
            if re.match(r"\s*using\s+namespace\b", lines[int(line) - 1]):
                directives.append((name, named_scope))
            continue
        if kind not in DEFINING_KINDS or name in GTEST_MACROS or name.startswith("__anon"):
            continue
        # What makes two definitions of the name one and the same.
        key = None
        if name == "PrintTo" or name.startswith("operator"):
            key = parameter_types(signature)
        elif kind == "alias":
            key = re.sub(r"\s+", "", lines[int(line) - 1].partition("=")[2])
        names[name].append(Place(path.relative_to(root), kind, int(line), named_scope, key))
    return names, directives


def resolve(namespace, scope, known):
    """The namespace a using-directive in SCOPE names, among KNOWN ones."""
    if namespace.startswith("::"):
        return namespace[2:]
    parts = scope.split("::") if scope else []
    for n in range(len(parts), -1, -1):
        candidate = "::".join(parts[:n] + [namespace])
        if candidate in known:
            return candidate
    return None


def clashing(in_files, in_headers, visible):
    """Whether two definitions of one name, IN_FILES (test files) and
    IN_HEADERS, can meet in a unity batch, where the test files' code sees
    the namespaces VISIBLE."""
    everywhere = in_files + in_headers
    if all(p.key is not None for p in everywhere):
        # Overloads for different types and repeated namespace aliases are
        # fine: only two definitions with one key (in one scope, for
        # aliases) clash.
        by_key = collections.defaultdict(set)
        for p in everywhere:
            by_key[(p.scope, p.key) if p.kind == "alias" else p.key].add(p.path)
        if all(p.kind == "alias" for p in everywhere):
            return len({p.key for p in everywhere}) > 1
        return any(len(paths) > 1 for paths in by_key.values())
    # A header's names are one shared definition however many files include
    # it. They clash with a definition in a test file, whatever its namespace
    # (a using-directive in one file reaches the files after it), and with
    # one in another header in the same namespace or in another namespace the
    # test files see.
    if len({p.path for p in in_files}) > 1 or (in_files and in_headers):
        return True
    headers_by_scope = collections.defaultdict(set)
    for p in in_headers:
        headers_by_scope[p.scope].add(p.path)
    if any(len(paths) > 1 for paths in headers_by_scope.values()):
        return True
    return len([scope for scope in headers_by_scope if scope in visible]) > 1


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    clashes = 0
    for program, (folder, files) in programs(root).items():
        in_files = collections.defaultdict(list)
        in_headers = collections.defaultdict(list)
        directives = []
        for path in files + test_headers(root, folder, files):
            names, found = read_tags(root, path)
            directives += found
            for name, places in names.items():
                (in_files if path in files else in_headers)[name] += places
        # The namespaces a test file's code sees: those it is written in and
        # those a using-directive names.
        known = {p.scope for places in list(in_files.values()) + list(in_headers.values()) for p in places}
        visible = {p.scope for places in in_files.values() for p in places}
        visible |= {resolve(namespace, scope, known) for namespace, scope in directives} - {None}
        for name in sorted(set(in_files) | set(in_headers)):
            if not clashing(in_files.get(name, []), in_headers.get(name, []), visible):
                continue
            clashes += 1
            print(f"{program}: {name}")
            for p in in_files.get(name, []) + in_headers.get(name, []):
                print(f"    {p.path}:{p.line} ({p.kind} in {p.scope or 'the global namespace'})")
    print(f"{clashes} names defined in more than one file of a program")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
