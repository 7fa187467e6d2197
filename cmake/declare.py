"""The module's Python-visible functions, classes and methods, each declared once.

A declaration file sits beside the C++ that implements it (binding/audio/audiosnippet.pyi
beside audiosnippet.cpp) and is written as a stub: each def with its arguments, their
types and defaults, and its docstring. An argument is taken as an object ("O") unless
the def's @parse(...) gives its conversion codes, one a named argument in order
("O&", "p", "d", ...). An argument is optional when it has a default, or when its
code starts with "|": left out, it keeps the C++'s initial value, while the
signature shows no default (VstPlugin's dll: the path's own error when missing).
Of the @overload defs of one name the first declares the method (its docstring is
the method's), the others are the stub's alone, as are annotated names
(attributes). A text several docstrings share is named once at the top of the
file (PARAM_ARG = "...") and joined in with +: ("The value." + PARAM_ARG).

From the files, this script writes
- for each file, NAME_decl.h: one struct a def, sondrel::decl::Class::name
  (sondrel::decl::name for a module function, Class::init for a constructor), with its
  qualname (the traceback entry), doc (text signature and docstring; a constructor's
  is the class's), and the parse: format ("O|$p:name"), kwlist and outputs (the
  pointers PyArg_ParseTupleAndKeywords then takes);
- the stub, sondrel.pyi: the template sondrel/sondrel.pyi.in with the declarations
  in place of its line "# @declarations", in the order the files are given.

    python3 declare.py TEMPLATE STUB HEADER_DIR ROOT DECLARATION_FILE...

ROOT is where the files' paths start (sondrel/): binding/audio/audiosnippet.pyi
gives HEADER_DIR/binding/audio/audiosnippet_decl.h. With HEADER_DIR "-" only the stub
is written.
"""

import ast
import sys
from pathlib import Path

MARKER = "# @declarations"
# Conversion codes that take two pointers: the converter or type, then the address.
TWO_OUTPUTS = {"O&", "O!"}


def decorator_names(node):
    names = []
    for d in node.decorator_list:
        target = d.func if isinstance(d, ast.Call) else d
        names.append(target.id if isinstance(target, ast.Name) else None)
    return names


def parse_codes(node, count):
    for d in node.decorator_list:
        if isinstance(d, ast.Call) and getattr(d.func, "id", None) == "parse":
            codes = [ast.literal_eval(a) for a in d.args]
            if len(codes) != count:
                raise SystemExit(f"line {node.lineno}: @parse gives {len(codes)} codes for {count} arguments")
            return codes
    return ["O"] * count


def docstring(node, texts):
    """The def's or class's docstring: its first statement, a string or strings
    and names of texts joined by +; "" for none."""
    def value(e):
        if isinstance(e, ast.Constant) and isinstance(e.value, str):
            return e.value
        if isinstance(e, ast.Name) and e.id in texts:
            return texts[e.id]
        if isinstance(e, ast.BinOp) and isinstance(e.op, ast.Add):
            left, right = value(e.left), value(e.right)
            return None if left is None or right is None else left + right
        return None
    first = node.body[0] if node.body else None
    found = value(first.value) if isinstance(first, ast.Expr) else None
    return found or ""


def c_string(text):
    out = []
    for ch in text:
        if ch == "\\" or ch == '"':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 32 or ord(ch) > 126:
            out.extend(f"\\{b:03o}" for b in ch.encode())
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


class Def:
    """One declared function, method or constructor."""

    def __init__(self, node, source, owner, texts):
        self.owner, self.name = owner, node.name
        a = node.args
        named = a.posonlyargs + a.args
        if owner:
            named = named[1:]  # self
        defaults = [None] * (len(a.posonlyargs) + len(a.args) - len(a.defaults)) + list(a.defaults)
        defaults = defaults[len(defaults) - len(named):]
        text = lambda d: None if d is None else ast.get_source_segment(source, d)
        self.positional_only = len(a.posonlyargs) - (1 if owner and a.posonlyargs else 0)
        self.args = [(x.arg, text(d)) for x, d in zip(named, defaults)]
        self.keyword_only = [(x.arg, text(d)) for x, d in zip(a.kwonlyargs, a.kw_defaults)]
        self.vararg = a.vararg.arg if a.vararg else None
        self.kwarg = a.kwarg.arg if a.kwarg else None
        codes = parse_codes(node, len(self.args) + len(self.keyword_only))
        self.optional = [c.startswith("|") or d is not None for c, (_, d) in zip(codes, self.args)]
        self.codes = [c.lstrip("|") for c in codes]
        self.doc = docstring(node, texts)

    def signature(self, class_name=None):
        """The text signature: name(...), or Class(...) for a constructor."""
        parts = ["$self" if self.owner else "$module"] if class_name is None else []
        if parts and not self.positional_only:
            parts.append("/")
        for i, (n, d) in enumerate(self.args):
            parts.append(n if d is None else f"{n}={d}")
            if i + 1 == self.positional_only:
                parts.append("/")
        if self.vararg:
            parts.append("*" + self.vararg)
        elif self.keyword_only:
            parts.append("*")
        parts += [n if d is None else f"{n}={d}" for n, d in self.keyword_only]
        if self.kwarg:
            parts.append("**" + self.kwarg)
        return f"{class_name or self.name}({', '.join(parts)})\n--\n\n"

    def format(self, fname):
        out = []
        for i, code in enumerate(self.codes):
            if i == len(self.args):
                if "|" not in out:
                    out.append("|")
                out.append("$")
            elif i < len(self.args) and self.optional[i] and "|" not in out:
                out.append("|")
            out.append(code)
        return "".join(out) + ":" + fname

    def struct(self, qualname, fname, doc):
        kw = ["" if i < self.positional_only else n for i, (n, _) in enumerate(self.args)]
        kw += [n for n, _ in self.keyword_only]
        outputs = sum(2 if c in TWO_OUTPUTS else 1 for c in self.codes)
        ident = "init" if self.name == "__init__" else self.name.strip("_") if self.name.startswith("__") else self.name
        lines = [
            f"struct {ident} {{",
            f"    static constexpr char qualname[] = {c_string(qualname)};",
            f"    static constexpr char doc[] = {c_string(doc)};",
            f"    static constexpr char format[] = {c_string(self.format(fname))};",
            f"    static constexpr const char* kwlist[] = {{{''.join(c_string(k) + ', ' for k in kw)}nullptr}};",
            f"    static constexpr int outputs = {outputs};",
            "};",
        ]
        return lines


def stub_text(node, source, indent, texts):
    """The def or annotated name as the stub writes it: no docstring, no @parse."""
    kept = [d for d, n in zip(node.decorator_list, decorator_names(node)) if n != "parse"] \
        if isinstance(node, ast.FunctionDef) else []
    text = ast.get_source_segment(source, node)
    if isinstance(node, ast.FunctionDef) and docstring(node, texts):
        lines = source.splitlines(keepends=True)
        start = sum(len(line) for line in lines[:node.lineno - 1]) + node.col_offset
        body = node.body[0]
        end = sum(len(line) for line in lines[:body.lineno - 1]) + body.col_offset
        text = source[start:end].rstrip() + " ..."
    return "".join(indent + "@" + ast.get_source_segment(source, d) + "\n" for d in kept) + indent + text


def read(path, root):
    source = path.read_text()
    tree = ast.parse(source, str(path))
    structs, stub, texts = [], [], {}
    for node in tree.body:
        if isinstance(node, ast.Assign):  # a shared text of docstrings
            texts[node.targets[0].id] = ast.literal_eval(node.value)
        elif isinstance(node, ast.FunctionDef):
            d = Def(node, source, None, texts)
            structs += d.struct(f"sondrel.{d.name}", d.name, d.signature() + d.doc)
            stub.append(stub_text(node, source, "", texts))
        elif isinstance(node, ast.ClassDef):
            head = source[sum(len(x) for x in source.splitlines(keepends=True)[:node.lineno - 1]):].split("\n", 1)[0]
            stub.append(head)
            class_doc = docstring(node, texts)
            structs.append(f"namespace {node.name} {{")
            declared = set()
            for item in node.body:
                if isinstance(item, ast.Expr):
                    continue  # the class's docstring
                stub.append(stub_text(item, source, "    ", texts))
                if not isinstance(item, ast.FunctionDef) or item.name in declared:
                    continue
                declared.add(item.name)
                d = Def(item, source, node.name, texts)
                if d.name == "__init__":
                    structs += d.struct(f"sondrel.{node.name}.__init__", node.name,
                                        d.signature(node.name) + class_doc)
                else:
                    structs += d.struct(f"sondrel.{node.name}.{d.name}", d.name, d.signature() + d.doc)
            structs.append(f"}}  // namespace {node.name}")
            stub.append("")
        else:
            stub.append(ast.get_source_segment(source, node))
    rel = path.relative_to(root)
    header = [
        f"// Made by cmake/declare.py from sondrel/{rel.as_posix()}: edit that file, not this one.",
        "#pragma once",
        "",
        "namespace sondrel::decl {",
        "",
        *structs,
        "",
        "}  // namespace sondrel::decl",
        "",
    ]
    return rel.with_name(rel.stem + "_decl.h"), "\n".join(header), "\n".join(stub).rstrip("\n") + "\n"


def write_if_changed(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main(template, stub, header_dir, root, *files):
    parts = [read(Path(f), Path(root)) for f in files]
    text = Path(template).read_text()
    if text.count(MARKER + "\n") != 1:
        raise SystemExit(f"{template}: needs one line {MARKER}")
    text = text.replace(MARKER + "\n", "\n".join(s for _, _, s in parts))
    write_if_changed(Path(stub), text)
    if header_dir != "-":
        for rel, header, _ in parts:
            write_if_changed(Path(header_dir) / rel, header)


if __name__ == "__main__":
    main(*sys.argv[1:])
