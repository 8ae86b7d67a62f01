#!/usr/bin/env python3
"""Writes the link-only stand-in of one board SDK library from its header.

Every function the header declares gets a definition with the header's own
signature (the header is included, so the compiler checks that they agree
and the symbols take the header's linkage) whose body reports the function
by name on standard error and aborts. A device build links against these so
that the link shows every board library symbol the program needs is
declared in one header, while no stand-in can ever answer a call.

usage: gen_standin.py HEADER INCLUDE_NAME LIBRARY OUT_CPP OUT_SYMBOLS
"""
import re
import sys


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def declarations(text):
    """Yields (declaration text without attributes, name) for each function."""
    body = strip_comments(text)
    body = "\n".join(l for l in body.splitlines() if not l.lstrip().startswith("#"))
    body = re.sub(r'extern\s+"C"\s*\{', " ", body)
    body = body.replace("{", " { ").replace("}", " } ")
    depth = 0
    flat = []
    # Keep only file-scope text: records and enums in braces are skipped.
    for tok in re.split(r"(\{|\})", body):
        if tok == "{":
            depth += 1
        elif tok == "}":
            depth = max(0, depth - 1)
        elif depth == 0:
            flat.append(tok)
    for stmt in " ".join(flat).split(";"):
        stmt = " ".join(stmt.split())
        if "(" not in stmt or re.match(r"(typedef|struct|enum|union|using|namespace|static)\b", stmt):
            continue
        stmt = re.sub(r"\s*__attribute__\s*\(\(.*\)\)\s*$", "", stmt)
        m = re.match(r"^(?P<ret>[^()]+?)\b(?P<name>[A-Za-z_]\w*)\s*\((?P<params>[^()]*)\)$", stmt)
        if not m or "=" in m.group("params"):
            raise SystemExit("gen_standin: cannot take '%s' as a plain C declaration" % stmt)
        yield stmt, m.group("name")


def main(argv):
    if len(argv) != 6:
        raise SystemExit(__doc__)
    header, include, library, out_cpp, out_symbols = argv[1:]
    with open(header, encoding="utf-8") as f:
        decls = list(declarations(f.read()))
    if not decls:
        raise SystemExit("gen_standin: %s declares no function" % header)
    lines = [
        "// Generated from %s by board/sdk/gen_standin.py: link-only stand-in of" % include,
        "// the board SDK library %s. Every function aborts, naming itself." % library,
        '#include "%s"' % include,
        "",
        "#include <cstdio>",
        "#include <cstdlib>",
        "",
        '#pragma GCC diagnostic ignored "-Wunused-parameter"',
        "",
        "namespace {",
        "[[noreturn]] void standin_called(const char* name) {",
        '  std::fprintf(stderr, "%%s: called the link-only stand-in of the board SDK library %s;'
        ' link against the board SDK\\n", name);' % library,
        "  std::abort();",
        "}",
        "}  // namespace",
        "",
    ]
    for decl, name in decls:
        lines.append('%s {\n  standin_called("%s");\n}\n' % (decl, name))
    with open(out_cpp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    with open(out_symbols, "w", encoding="utf-8") as f:
        f.write("".join(name + "\n" for _, name in decls))


if __name__ == "__main__":
    main(sys.argv)
