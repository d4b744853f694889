#!/usr/bin/env python3
"""Counts the places in the box engine (sdks/ctk/box/*.cc, tests and comments left out) that log a failure and
then return it: a VU_LOG at WARN or CRIT (or at a level chosen between levels that include them) followed, in
the same block, by a return of something other than a success (`return;`, `return {};`, VXEC_OK, true, 0).
"direct": the return is the next statement; "block": other statements come between.
A place that stays on purpose (a decision line: a retry, a skip, telling the user) is counted all the same.
Usage: log_then_return.py [REPO] [--list]      (default: the repository above this script)"""
import glob, os, re, sys

OK = re.compile(r'return\s*(;|\{\s*\}\s*;|VXEC_OK\s*;|true\s*;|0\s*;)')
LOG = re.compile(r'VU_LOG\(\s*([^,]*?VU_LOG_(WARN|CRIT)[^,]*),')


def strip(src):
    src = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), src, flags=re.S)
    src = re.sub(r'"(\\.|[^"\\\n])*"', lambda m: '"' + ' ' * (len(m.group(0)) - 2) + '"', src)
    return re.sub(r'//[^\n]*', '', src)


def closing(s, i):
    """The index of the parenthesis that closes the one at i."""
    depth = 0
    for j in range(i, len(s)):
        if s[j] == '(':
            depth += 1
        elif s[j] == ')':
            depth -= 1
            if depth == 0:
                return j
    return len(s) - 1


def returned(s, pos):
    """'direct' or 'block' when a failure is returned after the statement ending at pos, in its block."""
    depth, first = 0, True
    while pos < len(s):
        while pos < len(s) and s[pos].isspace():
            pos += 1
        rest = s[pos:]
        if not rest or rest.startswith('VU_LOG('):
            return None
        if rest[0] == '}':
            if depth == 0:
                return None
            depth -= 1
            pos += 1
            continue
        if rest[0] == '{':
            depth += 1
            pos += 1
            continue
        if depth == 0 and rest.startswith('return'):
            return None if OK.match(rest) else ('direct' if first else 'block')
        p, par = 0, 0
        while pos + p < len(s):
            c = s[pos + p]
            if c == '(':
                par += 1
            elif c == ')':
                par -= 1
            elif c in ';{}' and par == 0:
                break
            p += 1
        if pos + p < len(s) and s[pos + p] == ';':
            p += 1
        pos += p
        first = False
    return None


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    repo = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    counts = {'direct': 0, 'block': 0}
    for path in sorted(glob.glob(os.path.join(repo, 'sdks/ctk/box/*.cc'))):
        if path.endswith('_test.cc'):
            continue
        with open(path, encoding='utf-8') as f:
            s = strip(f.read())
        for m in LOG.finditer(s):
            end = closing(s, s.index('(', m.start())) + 1
            while end < len(s) and s[end].isspace():
                end += 1
            if end >= len(s) or s[end] != ';':
                continue
            kind = returned(s, end + 1)
            if kind:
                counts[kind] += 1
                if '--list' in sys.argv:
                    print(f'{os.path.relpath(path, repo)}:{s[:m.start()].count(chr(10)) + 1}: {kind}')
    print(f"direct {counts['direct']} block {counts['block']} total {counts['direct'] + counts['block']}")


if __name__ == '__main__':
    main()
