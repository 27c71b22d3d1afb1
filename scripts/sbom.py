#!/usr/bin/env python3
"""Writes the bill of materials of one program a release build made: a
CycloneDX 1.5 JSON document naming every Debian package the program's link
took a file from (exact version, licence, package URL, and the files), and
the program itself by the commit its sources come from. scripts/release.sh
runs it for each program it ships (docs/licenses.md, "The bill of materials").

  scripts/sbom.py --build-dir DIR --program FILE --out FILE [--repo DIR]

What is linked is what the linker opens: the build's own link command for the
program (ninja -t commands) is run again with -Wl,--trace into a scratch
directory. Every file outside the build tree must belong to a Debian package
with a licence in LICENCES below; a package missing there is an error, so a
new library cannot enter the link without entering the document.
Standard library only.
"""

import argparse
import functools
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import uuid

# SPDX licence expressions of the packages a link may take files from.
GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
LICENCES = {
    # Windows programs, statically linked
    "libgcrypt-mingw-w64-dev": "LGPL-2.1-or-later",
    "libgpg-error-mingw-w64-dev": "LGPL-2.1-or-later",
    "g++-mingw-w64-x86-64-posix": GCC_RUNTIME,
    "gcc-mingw-w64-x86-64-posix": GCC_RUNTIME,
    # the mingw-w64 runtime and import libraries; winpthreads is MIT, two headers BSD
    "mingw-w64-x86-64-dev": "ZPL-2.1 AND MIT AND BSD-3-Clause",
    # Linux programs, dynamically linked
    "libgcrypt20": "LGPL-2.1-or-later",
    "libgpg-error0": "LGPL-2.1-or-later",
    "libcurl4": "curl",
    "libssl3": "Apache-2.0",
    "libstdc++6": GCC_RUNTIME,
    "libgcc-s1": GCC_RUNTIME,
    "libgcc-12-dev": GCC_RUNTIME,
    "libstdc++-12-dev": GCC_RUNTIME,
    "libc6": "LGPL-2.1-or-later",
    "libc6-dev": "LGPL-2.1-or-later",
}


class Failure(Exception):
    pass


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failure("%s failed (exit %d): %s" % (args[0], result.returncode, result.stderr.strip()[-2000:]))
    return result.stdout


def link_command(build_dir, target):
    """The build's last command for TARGET, as ninja would run it."""
    lines = run(["ninja", "-C", build_dir, "-t", "commands", target]).strip().splitlines()
    if not lines:
        raise Failure("ninja knows no command for %s in %s" % (target, build_dir))
    command = lines[-1]
    command = re.sub(r"^: && ", "", command)
    command = re.sub(r" && :$", "", command)
    return shlex.split(command)


def traced_inputs(build_dir, target):
    """The files the linker opens for TARGET, the project's own left out."""
    words = link_command(build_dir, target)
    if "-o" not in words:
        raise Failure("the link command of %s has no -o: %s" % (target, " ".join(words)))
    with tempfile.TemporaryDirectory(prefix="rudu-sbom.") as scratch:
        out = words.index("-o") + 1
        words[out] = os.path.join(scratch, os.path.basename(words[out]))
        # Nothing lands in the build tree: the import library goes to the scratch directory too.
        words = [re.sub(r"^-Wl,--out-implib,.*$", "-Wl,--out-implib," + os.path.join(scratch, "implib.a"), w)
                 for w in words]
        trace = run(words + ["-Wl,--trace"], cwd=build_dir)
    build_real = os.path.realpath(build_dir)
    files = []
    for line in trace.splitlines():
        line = line.strip()
        if not line or line.startswith("(") or ": mode " in line:
            continue
        path = os.path.realpath(os.path.join(build_dir, line))
        if not os.path.isfile(path):
            continue
        if path == build_real or path.startswith(build_real + os.sep):
            continue
        if path not in files:
            files.append(path)
    if not files:
        raise Failure("the linker's trace for %s names no library" % target)
    return files


@functools.lru_cache(maxsize=None)
def package_of(path):
    # Debian 12 merged /usr: dpkg may know /usr/lib/X as /lib/X.
    candidates = [path]
    if path.startswith("/usr/"):
        candidates.append(path[len("/usr"):])
    for candidate in candidates:
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if result.returncode != 0:
            continue
        # "pkg1, pkg2: /path"; a diversion line starts with "diversion by"
        for line in result.stdout.splitlines():
            if not line.startswith("diversion "):
                return line.rsplit(": ", 1)[0].split(",")[0].strip().split(":")[0]
    raise Failure("no Debian package holds %s" % path)


def package_info(name):
    out = run(["dpkg-query", "-W", "-f", "${Version}\t${Architecture}\t${source:Package}\t${source:Version}", name])
    version, arch, source, source_version = out.split("\t")
    return version, arch, source, source_version


def purl(name, version, arch):
    # Package URL: the version's '+' and ':' percent-encoded.
    quoted = version.replace("%", "%25").replace("+", "%2B").replace(":", "%3A")
    return "pkg:deb/debian/%s@%s?arch=%s" % (name, quoted, arch)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def git(repo, *args):
    try:
        return run(["git", "-C", repo] + list(args)).strip()
    except (Failure, OSError):
        return ""


def document(build_dir, program, repo):
    name = os.path.basename(program)
    by_package = {}
    for path in traced_inputs(build_dir, name):
        by_package.setdefault(package_of(path), []).append(path)
    unknown = sorted(p for p in by_package if p not in LICENCES)
    if unknown:
        raise Failure("no licence known for the linked package(s) %s (files: %s); add them to LICENCES in %s"
                      % (", ".join(unknown), ", ".join(f for p in unknown for f in by_package[p]), __file__))

    commit = git(repo, "rev-parse", "HEAD") or "unknown"
    dirty = commit != "unknown" and subprocess.run(["git", "-C", repo, "diff", "--quiet", "HEAD"]).returncode != 0
    committed = git(repo, "show", "-s", "--format=%cI", "HEAD")
    program_sha = sha256(program)
    program_ref = "program:" + name

    components = []
    for package in sorted(by_package):
        version, arch, source, source_version = package_info(package)
        components.append({
            "type": "library",
            "bom-ref": purl(package, version, arch),
            "name": package,
            "version": version,
            "supplier": {"name": "Debian"},
            "licenses": [{"expression": LICENCES[package]}],
            "purl": purl(package, version, arch),
            "properties": [
                {"name": "debian:source", "value": source},
                {"name": "debian:source-version", "value": source_version},
            ],
            "evidence": {"occurrences": [{"location": p} for p in sorted(by_package[package])]},
        })
    sources = {
        "type": "application",
        "bom-ref": "sources:" + commit,
        "name": "RuduVodadur sources",
        "version": commit + (" with uncommitted changes" if dirty else ""),
        "description": "The project's own sources, compiled into %s" % name,
        "properties": [{"name": "git:commit", "value": commit}],
    }
    remote = git(repo, "remote", "get-url", "origin")
    if remote and re.match(r"^[a-z+]+://", remote) and "@" not in remote.split("://", 1)[1].split("/", 1)[0]:
        sources["externalReferences"] = [{"type": "vcs", "url": remote}]
    components.insert(0, sources)

    metadata = {
        "component": {
            "type": "application",
            "bom-ref": program_ref,
            "name": name,
            "version": commit,
            "hashes": [{"alg": "SHA-256", "content": program_sha}],
        },
        "tools": {"components": [{"type": "application", "name": "scripts/sbom.py"}]},
    }
    if committed:
        metadata["timestamp"] = committed
    return {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        # One program's bytes, one serial number: two builds of the same bytes give the same document.
        "serialNumber": "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "rudu-sbom:%s:%s" % (name, program_sha)),
        "version": 1,
        "metadata": metadata,
        "components": components,
        "dependencies": [
            {"ref": program_ref, "dependsOn": [c["bom-ref"] for c in components]},
        ] + [{"ref": c["bom-ref"], "dependsOn": []} for c in components],
    }


def main():
    parser = argparse.ArgumentParser(description="The CycloneDX bill of materials of a program of the release build.")
    parser.add_argument("--build-dir", required=True, help="the build tree that linked the program (ninja)")
    parser.add_argument("--program", required=True, help="the program as shipped; its file name is the build target")
    parser.add_argument("--out", required=True, help="the document to write")
    parser.add_argument("--repo", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    try:
        bom = document(args.build_dir, args.program, args.repo)
        text = json.dumps(bom, indent=2, sort_keys=False) + "\n"
        partial = args.out + ".partial"
        with open(partial, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(partial, args.out)
    except (Failure, OSError) as error:
        print("sbom: %s: %s" % (args.program, error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
