#!/usr/bin/env python3
"""The code's layout as rules a reader relies on, checked from the includes alone.

- No module includes another that includes it back, however long the circle:
  a module is X.h with X.cpp, and an include from either file is the module's.
- No source file is named for nothing in particular ("util").
- Each domain's file names are written in one place (the path policy): the
  release tool words its messages from the policy's lists.
Ends "source_layout: passed ..." or names what breaks a rule; exits non-zero then.
"""
import os
import re
import sys

repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_DIRS = ["src", "tools"]


def module_graph():
    """Edges between modules of the product and the release tool."""
    files = {}
    for top in SOURCE_DIRS:
        for folder, _, names in os.walk(os.path.join(repo, top)):
            for name in names:
                if name.endswith((".h", ".cpp")):
                    files[os.path.relpath(os.path.join(folder, name), repo)] = None
    # A module answers to its header's path as the sources include it
    # ("update_paths.h", "platform/platform.h").
    modules = {}
    for path in files:
        stem = os.path.splitext(path)[0]
        modules.setdefault(stem, []).append(path)
    by_include = {}
    for stem in modules:
        for top in SOURCE_DIRS:
            if stem.startswith(top + "/"):
                by_include[stem[len(top) + 1:] + ".h"] = stem
    graph = {stem: set() for stem in modules}
    for stem, paths in modules.items():
        for path in paths:
            with open(os.path.join(repo, path), encoding="utf-8") as f:
                text = f.read()
            base = os.path.dirname(path)
            for included in INCLUDE.findall(text):
                # Relative to the including file first, then to a source root.
                candidates = [os.path.normpath(os.path.join(base, included))]
                target = None
                for c in candidates:
                    if os.path.splitext(c)[0] in modules:
                        target = os.path.splitext(c)[0]
                if target is None:
                    target = by_include.get(included)
                if target and target != stem:
                    graph[stem].add(target)
    return graph


def circles(graph):
    """Strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def grab_bag_names():
    bad = []
    for top in ["src", "tools", "tests", "fuzz", "bench", "launcher-kit", "scripts"]:
        for folder, _, names in os.walk(os.path.join(repo, top)):
            for name in names:
                if re.search(r"(^|[_.-])utils?([_.-]|$)", name, re.I):
                    bad.append(os.path.relpath(os.path.join(folder, name), repo))
    return bad


def domain_lists_written_twice():
    """Each domain's file names as code writes them: only the policy may."""
    names = ["PICINFO.BIN", "ZONINFO.BIN", "pakd2.dat", "pakd3.dat", "ZadaDodaZavedo"]
    owner = os.path.join("src", "update_policy.cpp")
    found = []
    for top in SOURCE_DIRS:
        for folder, _, files in os.walk(os.path.join(repo, top)):
            for name in files:
                path = os.path.relpath(os.path.join(folder, name), repo)
                if path == owner or not name.endswith((".h", ".cpp")):
                    continue
                with open(os.path.join(repo, path), encoding="utf-8") as f:
                    code = "\n".join(line.split("//")[0] for line in f)
                for word in names:
                    if re.search(r'"[^"\n]*' + re.escape(word), code):
                        found.append(f"{path} writes {word}")
    return found


def main():
    problems = []
    graph = module_graph()
    for component in circles(graph):
        problems.append("modules include each other in a circle: " + " -> ".join(component))
    for path in grab_bag_names():
        problems.append(f"a file named for nothing in particular: {path}")
    problems.extend(domain_lists_written_twice())
    for p in problems:
        print(p)
    if problems:
        print(f"source_layout: {len(problems)} problem(s)")
        return 1
    edges = sum(len(v) for v in graph.values())
    print(f"source_layout: passed ({len(graph)} modules, {edges} includes between them, no circle)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
