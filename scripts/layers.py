#!/usr/bin/env python3
"""Checks the include graph of agent/: every folder includes only the folders
its layer may see (the table in README.md, "Layout"), and no two files include
each other through any chain. Prints each offending include and exits 1."""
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
    "protocol": {"common", "platform", "json", "io", "config", "machine"},
    "actions": {"common", "platform", "json", "io", "config", "machine", "protocol"},
    "runtime": {"common", "platform", "json", "io", "config", "machine", "collection",
                "protocol", "actions"},
    "relay": {"common", "platform", "json", "io"},
    "service-host": {"common", "platform"},
    "diriver-edivu": {"common", "platform", "json", "io", "config", "machine", "collection",
                      "protocol", "actions", "runtime", "relay"},
}

include = re.compile(r'^\s*#\s*include\s+"(agent/[^"]+)"', re.M)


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
