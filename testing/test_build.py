"""Checks of the build itself: the flags server code compiles with, a build
against a given pg_config, how GoogleTest cases are registered, and the
packages and source conventions the build relies on."""

import json
import os
import re
import subprocess

import pytest

SRC = os.environ["CORVANE_SRC_DIR"]
BUILD = os.environ["CORVANE_BUILD_DIR"]
PG_CONFIG = "/usr/lib/postgresql/17/bin/pg_config"


def _run(args, **kw):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)
    assert proc.returncode == 0, f"{' '.join(args)} failed:\n{proc.stdout}{proc.stderr}"
    return proc.stdout


def _compile_commands(build, source_part):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    return [
        e["command"]
        for e in entries
        if source_part in e["file"] and e["file"].endswith((".c", ".cpp"))
    ]


@pytest.mark.parametrize(
    "source_part", ["/dayspan/src/", "/host/src/", "/keel/src/", "/wendrel/src/"]
)
def test_server_code_gets_the_server_flags(source_part):
    commands = _compile_commands(BUILD, source_part)
    assert commands, f"no sources under {source_part} in the build"
    for flag in ("-fwrapv", "-fno-strict-aliasing", "-fstack-clash-protection"):
        assert all(flag in c.split() for c in commands), f"{flag} missing under {source_part}"
    # The server's C-only warnings stay out of C++ builds.
    assert not any("-Wmissing-prototypes" in c for c in commands)


def test_build_against_a_given_pg_config(tmp_path):
    # A pg_config of another installation: its folders and flags must be the
    # ones the build takes, not those of a pg_config found on the path.
    lib, share = tmp_path / "lib", tmp_path / "share"
    lib.mkdir()
    # Debian keeps the frontend's static libraries in the module folder.
    real_lib = subprocess.run(
        [PG_CONFIG, "--pkglibdir"], capture_output=True, text=True
    ).stdout.strip()
    for name in ("libpgcommon.a", "libpgport.a"):
        (lib / name).symlink_to(os.path.join(real_lib, name))
    fake = tmp_path / "pg_config"
    fake.write_text(
        f"""#!/bin/sh
case "$1" in
  --pkglibdir) echo {lib} ;;
  --sharedir) echo {share} ;;
  --cflags) {PG_CONFIG} --cflags | tr -d '\\n'; echo ' -fno-plt' ;;
  *) exec {PG_CONFIG} "$@" ;;
esac
"""
    )
    fake.chmod(0o755)
    build = tmp_path / "build"
    _run(
        [
            "cmake",
            "-S",
            SRC,
            "-B",
            str(build),
            "-G",
            "Ninja",
            f"-DPG_CONFIG={fake}",
            "-DCRV_BUILD_TESTS=OFF",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        ]
    )
    _run(["cmake", "--build", str(build), "--target", "dayspan"])
    commands = _compile_commands(str(build), "/dayspan/src/")
    assert commands and all("-fno-plt" in c.split() for c in commands)
    _run(["cmake", "--install", str(build / "dayspan")])
    assert (lib / "dayspan.so").is_file()
    assert (share / "extension" / "dayspan.control").is_file()
    # Test-only modules stay out of an install into somebody's server.
    assert not (build / "quillet" / "test").exists()


def test_gtest_cases_have_readable_names_and_run_twice():
    listing = json.loads(_run(["ctest", "--test-dir", BUILD, "--show-only=json-v1"]))
    unit = [
        t
        for t in listing["tests"]
        if any(p["name"] == "LABELS" and "unit" in p["value"] for p in t.get("properties", []))
    ]
    assert unit, "no GoogleTest cases registered"
    unreadable = [
        t["name"]
        for t in unit
        if "#" in t["name"] or "byte object" in t["name"] or re.search(r"/\d+$", t["name"])
    ]
    assert unreadable == []
    once = [t["name"] for t in unit if "--gtest_repeat=2" not in t["command"]]
    assert once == []


def test_pooler_log_calls_leave_the_level_tag_to_the_logger():
    # The pooler's logger opens every line with "[WENDREL:<level>]": a message
    # that writes the tag itself shows it twice.
    tagged = re.compile(r'\bwd_log_\w+\(\s*"\[WENDREL:')
    found, source = [], os.path.join(SRC, "wendrel", "src")
    assert os.path.isdir(source)
    for folder, _, files in os.walk(source):
        for name in files:
            if name.endswith((".cpp", ".hpp")):
                path = os.path.join(folder, name)
                text = open(path).read()
                found += [
                    f"{path}:{text.count(chr(10), 0, m.start()) + 1}" for m in tagged.finditer(text)
                ]
    assert found == []


# The pooler's runtime in layers, lowest first: a folder includes only
# folders of lower layers, and folders of one layer stand side by side and do
# not include each other.  The basics (strings, assertions, allocator, log
# lines) still form one circle, written as a tuple: assertions log, the log
# formats with the strings, the strings allocate, the allocator asserts.
# The pooler's own folders above the runtime are not ranked here.
POOLER_LAYERS = [
    [("utils", "hash", "memory", "logger")],
    ["guc", "object", "collections", "ssl", "netid"],
    ["coroutines"],
    ["stream", "metrics", "worker_pool"],
    ["protocol", "services"],
    ["varcache"],
]
FOLDER_INCLUDE = re.compile(r'^\s*#\s*include\s+"(\w+)/', re.M)


def _includes_against_layers(source, layers):
    rank, circle = {}, {}
    for n, layer in enumerate(layers):
        for entry in layer:
            for folder in entry if isinstance(entry, tuple) else (entry,):
                rank[folder], circle[folder] = n, entry
    against = []
    for folder in sorted(rank):
        for dirpath, _, files in os.walk(os.path.join(source, folder)):
            for name in sorted(files):
                with open(os.path.join(dirpath, name)) as f:
                    targets = FOLDER_INCLUDE.findall(f.read())
                against += [
                    f"{folder}/{name} includes {to}/"
                    for to in targets
                    if to != folder
                    and circle.get(to) != circle[folder]
                    and rank.get(to, len(layers)) >= rank[folder]
                ]
    return against


def test_pooler_folders_include_only_lower_layers(tmp_path):
    source = os.path.join(SRC, "wendrel", "src")
    for layer in POOLER_LAYERS:
        for entry in layer:
            for folder in entry if isinstance(entry, tuple) else (entry,):
                assert os.path.isdir(os.path.join(source, folder)), folder
    assert _includes_against_layers(source, POOLER_LAYERS) == []
    # What the check lets through and what it reports, on a small tree.
    cases = [
        ("utils", "logger", True),  # within the circle of the basics
        ("coroutines", "collections", True),  # down a layer
        ("utils", "coroutines", False),  # up
        ("guc", "ssl", False),  # side by side
        ("services", "frontend", False),  # into a folder above the runtime
    ]
    for n, (folder, to, allowed) in enumerate(cases):
        os.makedirs(tmp_path / folder, exist_ok=True)
        (tmp_path / folder / f"c{n}.cpp").write_text(f' # include "{to}/x.hpp"\n')
    found = _includes_against_layers(str(tmp_path), POOLER_LAYERS)
    assert found == sorted(
        f"{folder}/c{n}.cpp includes {to}/"
        for n, (folder, to, allowed) in enumerate(cases)
        if not allowed
    )


# What each lookup of the CMake files needs on Debian.  A lookup missing here
# is a new dependency: its package goes into the README's install line (and
# tools/env/packages.txt) and into this table.
LOOKUP_PACKAGES = {
    ("find_program", "pg_config"): [
        "postgresql-server-dev-17",
        "libkrb5-dev",
    ],  # headers include gssapi.h
    ("find_library", "pq"): ["libpq-dev"],
    ("find_library", "libpgcommon.a"): ["postgresql-server-dev-17"],
    ("find_library", "libpgport.a"): ["postgresql-server-dev-17"],
    ("find_package", "OpenSSL"): ["libssl-dev"],
    ("find_library", "ev"): ["libev-dev"],
    ("find_path", "ev.h"): ["libev-dev"],
    ("find_library", "lz4"): ["liblz4-dev"],
    ("find_library", "zstd"): ["libzstd-dev"],
    ("find_library", "z"): ["zlib1g-dev"],
    ("find_package", "Threads"): [],  # the C library's
    ("find_package", "GTest"): None,  # tests only
}
TOOLCHAIN = ["cmake", "ninja-build", "g++"]
LOOKUP = re.compile(
    r"\b(find_package|find_library|find_program|find_path|pkg_check_modules)\(\s*(\S+)\s+(\S+)"
)


def _cmake_lookups():
    found = set()
    for folder, dirs, files in os.walk(SRC):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for name in files:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                text = open(os.path.join(folder, name)).read()
                for kind, first, second in LOOKUP.findall(text):
                    # find_package(Name ...) names the package first; the
                    # others name a result variable, then what they look for.
                    found.add((kind, first if kind == "find_package" else second.rstrip(")")))
    return found


def _readme_install_line():
    lines = open(os.path.join(SRC, "README.md")).read().splitlines()
    start = next(
        i for i, line in enumerate(lines) if line.strip().startswith("sudo apt-get install")
    )
    words = []
    for line in lines[start:]:
        words += line.strip().rstrip("\\").split()
        if not line.rstrip().endswith("\\"):
            break
    return {w for w in words[3:] if not w.startswith("-")}


def test_readme_lists_every_package_the_cmake_files_need():
    lookups = _cmake_lookups()
    unknown = sorted(lookups - LOOKUP_PACKAGES.keys())
    assert (
        not unknown
    ), f"CMake looks up {unknown}: name their Debian packages in the README and here"
    needed = set(TOOLCHAIN)
    for lookup in lookups:
        needed |= set(LOOKUP_PACKAGES[lookup] or [])
    listed = _readme_install_line()
    assert needed <= listed, f"missing from the README's install line: {sorted(needed - listed)}"
    assert (
        listed <= needed
    ), f"listed in the README but needed by nothing: {sorted(listed - needed)}"
    with open(os.path.join(SRC, "tools", "env", "packages.txt")) as f:
        root = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    assert listed <= root, f"not in the development root: {sorted(listed - root)}"


# keel's source folders from the bottom up.  A folder includes only folders
# of lower layers; folders of one layer stand side by side and do not include
# each other.  A new folder must be given its layer here.
KEEL_LAYERS = [
    ["core"],
    ["basics"],
    ["config"],
    ["transport", "server", "callbacks"],
    ["controller"],
    ["sql", "worker"],
]


def test_keel_folders_include_only_lower_layers():
    layer = {folder: i for i, folders in enumerate(KEEL_LAYERS) for folder in folders}
    source = os.path.join(SRC, "keel", "src")
    assert sorted(os.listdir(source)) == sorted(layer)
    include = re.compile(r'^\s*#\s*include\s+"(\w+)/', re.M)
    against = []
    for folder in layer:
        for name in sorted(os.listdir(os.path.join(source, folder))):
            with open(os.path.join(source, folder, name)) as f:
                for target in include.findall(f.read()):
                    if target != folder and layer.get(target, -1) >= layer[folder]:
                        against.append(f"{folder}/{name} includes {target}/")
    assert against == []
