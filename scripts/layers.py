#!/usr/bin/env python3
"""Checks the include graph of agent/ and tools/central: every folder includes
only the folders its layer may see (the table in README.md, "Layout"), and no
two files include each other through any chain. Prints each offending include
and exits 1."""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

ALLOWED = {
    "common": set(),
    "platform": {"common"},
    "json": {"common"},
    "io": {"common", "platform"},
    "config": {"common"},
    "machine": {"common", "platform", "io", "config"},
    "collection": {"common", "platform", "json", "io", "config", "machine"},
    "http": {"common", "platform", "io"},
    "protocol": {"common", "platform", "json", "io", "config", "machine", "http"},
    "actions": {"common", "platform", "json", "io", "config", "machine", "http", "protocol"},
    "runtime": {"common", "platform", "json", "io", "config", "machine", "collection",
                "http", "protocol", "actions"},
    "relay": {"common", "platform", "json", "io"},
    # The status command reads what agent mode writes, with agent mode's own
    # readers: the configuration file, the key store, the read state, globs.
    "service-host": {"common", "platform", "json", "io", "config", "machine", "collection",
                     "protocol", "diriver-edivu"},
    "diriver-edivu": {"common", "platform", "json", "io", "config", "machine", "collection",
                      "http", "protocol", "actions", "runtime", "relay"},
}

include = re.compile(r'^\s*#\s*include\s+"(agent/[^"]+)"', re.M)

# The reference server is a program of its own: it may use the agent's shared
# pieces but none of agent mode's parts. Its console sits on top of it, and
# its entry on top of both.
CENTRAL_SHARED = {"agent/common", "agent/platform", "agent/json", "agent/io"}
CENTRAL = {
    "tools/central": CENTRAL_SHARED,
    "tools/central/console": CENTRAL_SHARED | {"tools/central"},
    "tools/central/nydo-central": CENTRAL_SHARED | {"tools/central", "tools/central/console"},
}

project_include = re.compile(r'^\s*#\s*include\s+"((?:agent|tools)/[^"]+)"', re.M)


def check_central(graph, bad):
    for root, dirs, files in os.walk(os.path.join(ROOT, "tools", "central")):
        dirs.sort()
        folder = os.path.relpath(root, ROOT).replace(os.sep, "/")
        if folder not in CENTRAL:
            bad.append(f"{folder}: a folder with no layer (add it to scripts/layers.py)")
            continue
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = f"{folder}/{name}"
            with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                targets = project_include.findall(f.read())
            graph[path] = targets
            for t in targets:
                to = t.rsplit("/", 1)[0]
                if to != folder and to not in CENTRAL[folder]:
                    bad.append(f"{path} includes {t}: {folder} may not see {to}")


def main():
    graph, bad = {}, []
    agent = os.path.join(ROOT, "agent")
    for folder in sorted(os.listdir(agent)):
        if folder not in ALLOWED:
            bad.append(f"agent/{folder}: a folder with no layer (add it to scripts/layers.py)")
            continue
        for name in sorted(os.listdir(os.path.join(agent, folder))):
            path = f"agent/{folder}/{name}"
            with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                targets = include.findall(f.read())
            graph[path] = targets
            for t in targets:
                to = t.split("/")[1]
                if to != folder and to not in ALLOWED[folder]:
                    bad.append(f"{path} includes {t}: {folder} may not see {to}")
    check_central(graph, bad)
    # A cycle among files (headers and their sources) shows as a back edge.
    state = {}

    def visit(node, stack):
        state[node] = 1
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                bad.append("include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, stack + [nxt])
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    for line in bad:
        print(line)
    print(f"{len(graph)} files, {sum(map(len, graph.values()))} includes: "
          + ("layers hold" if not bad else f"{len(bad)} problem(s)"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
