#!/usr/bin/python3
"""The bills of materials of a release build (scripts/sbom.py, written by
scripts/release.sh beside each program as PROGRAM.cdx.json), checked from
outside:

  - each is valid against the published CycloneDX 1.5 JSON schema (vendored in
    tests/support/cyclonedx), with Debian's python3-jsonschema; documents
    broken on purpose are rejected, so the schema and its references are in use;
  - each library on the program's link line (the build's own link command,
    ninja -t commands: every -lNAME, archive or shared object, and the C++
    runtime that -static-libstdc++/-static-libgcc bring) is a component, as the
    Debian package dpkg-query says holds it, with that package's exact version,
    a package URL and a licence; the same check on a document with one
    component taken out fails;
  - the program's SHA-256 and the commit in BUILD-INFO.txt are the document's.

  tests/e2e/release_sbom.py [DIST [BUILD_ROOT]]

By default the publishing walkthrough's release (build/publishing-walkthrough).
scripts/test.sh runs it after the walkthrough. Ends with "release sbom: passed".
Runs with Debian's /usr/bin/python3, whose jsonschema is the Debian package's.
"""

import copy
import functools
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

import jsonschema

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCHEMAS = os.path.join(REPO, "tests", "support", "cyclonedx")
BOM_SCHEMA = "bom-1.5.SNAPSHOT.schema.json"


def fail(message):
    print("release sbom FAILED: %s" % message, file=sys.stderr)
    sys.exit(1)


def step(message):
    print("  " + message, flush=True)


def validator():
    store = {}
    for name in os.listdir(SCHEMAS):
        if name.endswith(".schema.json"):
            with open(os.path.join(SCHEMAS, name), encoding="utf-8") as f:
                schema = json.load(f)
            # Known by its published $id and by the name the BOM schema refers to it with.
            store[schema["$id"]] = schema
            store["http://cyclonedx.org/schema/" + name] = schema
    bom = store["http://cyclonedx.org/schema/" + BOM_SCHEMA]
    jsonschema.Draft7Validator.check_schema(bom)
    resolver = jsonschema.RefResolver(base_uri=bom["$id"], referrer=bom, store=store)
    return jsonschema.Draft7Validator(bom, resolver=resolver)


def schema_errors(check, doc):
    return ["%s: %s" % ("/".join(str(p) for p in e.absolute_path) or "(top)", e.message)
            for e in check.iter_errors(doc)]


@functools.lru_cache(maxsize=None)
def dpkg_package(path):
    candidates = [path] + ([path[len("/usr"):]] if path.startswith("/usr/") else [])
    for candidate in candidates:
        r = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if r.returncode == 0:
            line = [l for l in r.stdout.splitlines() if not l.startswith("diversion ")][0]
            return line.rsplit(": ", 1)[0].split(",")[0].strip().split(":")[0]
    fail("no Debian package holds %s" % path)


@functools.lru_cache(maxsize=None)
def dpkg_field(package, field):
    return subprocess.run(["dpkg-query", "-W", "-f", "${%s}" % field, package], capture_output=True, text=True,
                          check=True).stdout


def link_libraries(build_dir, target):
    """The library files the link line of TARGET names, resolved as its compiler resolves them."""
    lines = subprocess.run(["ninja", "-C", build_dir, "-t", "commands", target], capture_output=True, text=True,
                           check=True).stdout.strip().splitlines()
    words = shlex.split(re.sub(r"( && :)$", "", re.sub(r"^: && ", "", lines[-1])))
    compiler, windows = words[0], target.endswith(".exe")
    static = windows or "-static" in words

    def resolve(name):
        for suffix in ([".a"] if static else [".so", ".a"]):
            path = subprocess.run([compiler, "-print-file-name=lib%s%s" % (name, suffix)], capture_output=True,
                                  text=True, check=True).stdout.strip()
            if os.path.isabs(path) and os.path.exists(path):
                return os.path.realpath(path)
        fail("%s cannot find the library -l%s of %s" % (compiler, name, target))

    found = {}
    for word in words[1:]:
        if word.startswith("-l"):
            found[word] = resolve(word[2:])
        elif word == "-static-libstdc++":
            found[word] = resolve("stdc++")
        elif word == "-static-libgcc":
            found[word] = resolve("gcc")
        elif os.path.isabs(word) and re.search(r"\.(a|so(\.[0-9]+)*)$", word):
            found[word] = os.path.realpath(word)
    if not found:
        fail("no library on the link line of %s" % target)
    return found


def link_mismatches(doc, libraries):
    """What the document lacks for each library on the link line."""
    components = {c["name"]: c for c in doc.get("components", []) if c.get("type") == "library"}
    problems = []
    for word, path in sorted(libraries.items()):
        package = dpkg_package(path)
        c = components.get(package)
        if c is None:
            problems.append("%s (%s, package %s) is not a component" % (word, path, package))
            continue
        version, arch = dpkg_field(package, "Version"), dpkg_field(package, "Architecture")
        if c.get("version") != version:
            problems.append("%s: version %s, dpkg-query says %s" % (package, c.get("version"), version))
        expected_purl = "pkg:deb/debian/%s@%s?arch=%s" % (package, version.replace("+", "%2B").replace(":", "%3A"),
                                                           arch)
        if c.get("purl") != expected_purl:
            problems.append("%s: purl %s, expected %s" % (package, c.get("purl"), expected_purl))
        if not [l.get("expression") or l.get("license", {}).get("id") for l in c.get("licenses", [])]:
            problems.append("%s: no licence" % package)
        if path not in [o["location"] for o in c.get("evidence", {}).get("occurrences", [])]:
            problems.append("%s: %s is not among its files" % (package, path))
    return problems


def main():
    dist = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build", "publishing-walkthrough", "dist")
    build_root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(REPO, "build", "publishing-walkthrough", "build")
    programs = [p for p in ("windows/RuduVodadur.exe", "windows/rudu-release.exe", "linux/rudu-release",
                            "linux/RuduVodadur") if os.path.isfile(os.path.join(dist, p))]
    if not programs:
        fail("no programs in %s: run tests/e2e/publishing_walkthrough.sh first" % dist)
    with open(os.path.join(dist, "BUILD-INFO.txt"), encoding="utf-8") as f:
        commit = re.search(r"^commit +([0-9a-f]{40}|unknown)", f.read(), re.M).group(1)
    check = validator()

    # The schema in use rejects what it should, references included.
    step("the schema rejects documents broken on purpose")
    with open(os.path.join(dist, programs[0] + ".cdx.json"), encoding="utf-8") as f:
        good = json.load(f)
    broken = [
        ("another format", lambda d: d.update(bomFormat="SPDX")),
        ("no specVersion", lambda d: d.pop("specVersion")),
        ("a component type that does not exist", lambda d: d["components"][1].update(type="lib")),
        ("a licence id outside SPDX's list", lambda d: d["components"][1].update(
            licenses=[{"license": {"id": "Not-A-Licence-1.0"}}])),
        ("a serial number that is no URN", lambda d: d.update(serialNumber="42")),
        ("an unknown hash algorithm", lambda d: d["metadata"]["component"]["hashes"][0].update(alg="SHA-257")),
    ]
    for name, breaks in broken:
        doc = copy.deepcopy(good)
        breaks(doc)
        if not schema_errors(check, doc):
            fail("the schema accepted a document with %s" % name)

    for program in programs:
        path = os.path.join(dist, program)
        step("%s.cdx.json: valid CycloneDX 1.5, matches the link line" % program)
        try:
            with open(path + ".cdx.json", encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError) as error:
            fail("%s: no readable bill of materials: %s" % (program, error))
        errors = schema_errors(check, doc)
        if errors:
            fail("%s.cdx.json is not valid CycloneDX 1.5:\n  %s" % (program, "\n  ".join(errors[:20])))
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        component = doc["metadata"]["component"]
        if component.get("hashes") != [{"alg": "SHA-256", "content": digest}]:
            fail("%s: the document's hash is not the program's %s" % (program, digest))
        sources = [c for c in doc["components"] if c.get("type") == "application"]
        if component.get("version") != commit or not sources or not sources[0]["version"].startswith(commit):
            fail("%s: the sources are not named by the commit %s of BUILD-INFO.txt" % (program, commit))
        libraries = link_libraries(os.path.join(build_root, program.split("/")[0]), os.path.basename(program))
        problems = link_mismatches(doc, libraries)
        if problems:
            fail("%s.cdx.json does not match the link line:\n  %s" % (program, "\n  ".join(problems)))
        # The same check catches a library the document leaves out.
        for c in doc["components"]:
            if c.get("type") != "library":
                continue
            short = copy.deepcopy(doc)
            short["components"] = [x for x in short["components"] if x["name"] != c["name"]]
            if any(dpkg_package(p) == c["name"] for p in libraries.values()) and not link_mismatches(short, libraries):
                fail("%s: the link-line check passed with %s taken out" % (program, c["name"]))
    print("release sbom: passed")


if __name__ == "__main__":
    main()
