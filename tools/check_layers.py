#!/usr/bin/env python3
"""Checks that every include of src/ points down the layers of layers.txt.

  python3 tools/check_layers.py [--root DIR]

DIR (default: the repository) holds layers.txt and src/. A row of layers.txt reads
"folder: lower lower ..."; a folder may include its own headers and those of every folder it
builds on, directly or through another one. Reported, each with its file and line:
  - an include of a folder the including folder may not use;
  - a bare include ("x.h"): includes are written from src/ ("base/result.h");
  - an include of our own header in angle brackets, or of a file that src/ does not have;
  - a file directly in src/ or in a folder that the table does not name;
  - a cycle among the folders, in the table or in the includes.
Exits with 1 when anything is reported, 0 otherwise.
"""

import argparse
import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".h", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
ROW = re.compile(r"^([a-z][a-z0-9_]*):(.*)$")


def read_table(path):
    """The rows of the layer table: folder -> (line, folders it builds on), and the problems."""
    table, problems = {}, []
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        row = ROW.match(line)
        if not row:
            problems.append(f"{path.name}:{number}: not a row of the form 'folder: lower ...'")
            continue
        folder, below = row.group(1), row.group(2).split()
        if folder in table:
            problems.append(f"{path.name}:{number}: {folder} has a second row")
        table[folder] = (number, below)
    for folder, (number, below) in table.items():
        for lower in below:
            if lower not in table:
                problems.append(f"{path.name}:{number}: {folder} builds on {lower}, which has no row")
    return table, problems


def find_cycles(graph):
    """The cycles of a directed graph (node -> set of nodes), each as a list of nodes that
    closes on its first; one per strongly connected component of more than one node."""
    index, low, stack, on_stack, cycles = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                cycles.append(cycle_through(graph, set(component)))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return cycles


def cycle_through(graph, component):
    """One cycle inside a strongly connected component, from its smallest node back to it."""
    start = min(component)
    paths = {start: [start]}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(graph.get(node, ())):
            if nxt == start:
                return paths[node] + [start]
            if nxt in component and nxt not in paths:
                paths[nxt] = paths[node] + [nxt]
                queue.append(nxt)
    return [start, start]


def allowed_folders(table):
    """folder -> every folder it builds on, directly or through others."""
    allowed = {}

    def closure(folder, seen):
        if folder in allowed:
            return allowed[folder]
        below = set()
        for lower in table[folder][1]:
            if lower in table and lower not in seen:
                below |= {lower} | closure(lower, seen | {lower})
        allowed[folder] = below
        return below

    for folder in table:
        closure(folder, {folder})
    return allowed


def check(root):
    """Every problem of the tree at `root`, as report lines; empty when it passes."""
    table_path = root / "layers.txt"
    src = root / "src"
    if not table_path.is_file():
        return [f"{table_path}: no layer table"]
    table, problems = read_table(table_path)
    for cycle in find_cycles({f: set(b) & set(table) for f, (_, b) in table.items()}):
        problems.append(f"layers.txt: the folders build on each other in a cycle: {' -> '.join(cycle)}")
    allowed = allowed_folders(table)

    edges = {}  # (from folder, to folder) -> first include "file:line"
    for path in sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES):
        relative = path.relative_to(src)
        shown = f"src/{relative.as_posix()}"
        if len(relative.parts) == 1:
            problems.append(f"{shown}: lies directly in src/; every module belongs to a folder")
            continue
        own = relative.parts[0]
        if own not in table:
            problems.append(f"{shown}: the folder {own} has no row in layers.txt")
            continue
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            found = INCLUDE.match(line)
            if not found:
                continue
            bracket, target = found.groups()
            where = f"{shown}:{number}"
            if bracket == "<":
                if (src / target).is_file():
                    problems.append(f'{where}: includes <{target}>: our own headers take quotes ("{target}")')
                continue
            if "/" not in target:
                problems.append(f'{where}: includes "{target}": write includes from src/ ("folder/{target}")')
                continue
            if not (src / target).is_file():
                problems.append(f'{where}: includes "{target}", which src/ does not have')
                continue
            folder = target.split("/", 1)[0]
            if folder == own:
                continue
            edges.setdefault((own, folder), where)
            if folder not in table:
                problems.append(f'{where}: includes "{target}": the folder {folder} has no row in layers.txt')
            elif folder not in allowed[own]:
                problems.append(f'{where}: includes "{target}": {own} may not use {folder} '
                                f"(layers.txt: {own} builds on {', '.join(sorted(allowed[own])) or 'nothing'})")

    graph = {}
    for (a, b) in edges:
        graph.setdefault(a, set()).add(b)
    for cycle in find_cycles(graph):
        steps = [f"{a} -> {b} ({edges[(a, b)]})" for a, b in zip(cycle, cycle[1:])]
        problems.append("the includes make a cycle of folders: " + ", ".join(steps))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    problems = check(args.root)
    for problem in problems:
        print(f"layers: {problem}", file=sys.stderr)
    if problems:
        return 1
    print("layers: every include of src/ points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
