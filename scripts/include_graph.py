#!/usr/bin/env python3
"""Counts the include structure of the box engine (sdks/ctk/box, the product files beside the CMake file,
tests and tools left out): the lines of a header, the product files that include it directly and
transitively, the modules (a header and its source, by stem) in the largest include cycle, and the
mutual pairs (each module includes the other's header, from its header or its source).
Usage: include_graph.py [REPO] [HEADER]      (defaults: the repository above this script, kx_record.h)
       include_graph.py [REPO] [HEADER] --cycles   also lists the modules of every include cycle, the
                                                   largest first, and the pairs"""
import os, re, sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    repo = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    header = args[1] if len(args) > 1 else 'kx_record.h'
    box = os.path.join(repo, 'sdks', 'ctk', 'box')
    files = sorted(f for f in os.listdir(box) if f.endswith(('.h', '.cc')))
    inc = {}
    for f in files:
        text = open(os.path.join(box, f), encoding='utf-8', errors='replace').read()
        inc[f] = [os.path.basename(i) for i in INCLUDE.findall(text) if os.path.basename(i) in files]

    # Files that reach `header` through includes.
    def reaches(f, seen):
        for i in inc[f]:
            if i not in seen:
                seen.add(i)
                reaches(i, seen)
        return seen

    direct = [f for f in files if header in inc[f]]
    trans = [f for f in files if f != header and header in reaches(f, set())]
    lines = sum(1 for _ in open(os.path.join(box, header), encoding='utf-8'))

    # Module graph: stem -> stems whose header it includes.
    stem = lambda f: f.rsplit('.', 1)[0]
    mods = sorted({stem(f) for f in files})
    edges = {m: set() for m in mods}
    for f in files:
        for i in inc[f]:
            if stem(i) != stem(f):
                edges[stem(f)].add(stem(i))

    # Tarjan's strongly connected components.
    index, low, stack, on, comps, n = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = n[0]; n[0] += 1
        stack.append(v); on.add(v)
        for w in edges[v]:
            if w not in index:
                visit(w); low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop(); on.discard(w); comp.append(w)
                if w == v:
                    break
            comps.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for m in mods:
        if m not in index:
            visit(m)
    cycles = sorted((c for c in comps if len(c) > 1), key=len, reverse=True)
    big = cycles[0] if cycles else []
    pairs = sorted({tuple(sorted((a, b))) for a in mods for b in edges[a] if a in edges[b]})

    print(f'{header}: {lines} lines')
    print(f'product files including it: {len(direct)} directly, {len(trans)} directly or transitively '
          f'(of {len(files)} files)')
    print(f'modules in the largest include cycle: {len(big)} of {len(mods)}')
    print(f'mutual include pairs: {len(pairs)}')
    if '--cycles' in sys.argv:
        for cycle in cycles:
            print(f'cycle of {len(cycle)}:', ' '.join(cycle))
        for a, b in pairs:
            print(f'  {a} <-> {b}')


if __name__ == '__main__':
    main()
