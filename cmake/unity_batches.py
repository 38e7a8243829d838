#!/usr/bin/env python3
"""Groups a target's C++ files into unity batches.

Files that declare the same name at file scope (a helper in an anonymous namespace, a constant,
a test fixture) would clash in one batch, so they go to different batches. The scan is a
conservative reading of each line that starts in column 0, which is where this code base puts
file-scope declarations. A batch is worked out when CMake configures; after adding such a
name to a file, configure again.

usage: unity_batches.py BATCH_SIZE FILE...   prints one batch per line, files separated by ","
"""
import re
import sys

DECLARATION = re.compile(
    r"^(?:template\s*<[^>]*>\s*)?"
    r"(?:(?:static|inline|constexpr|const|extern|thread_local|\[\[\w+\]\])\s+)*"
    r"(?:(?:struct|class|union|enum(?:\s+class)?)\s+(?P<type>\w+)"
    r"|using\s+(?:(?P<alias>\w+)\s*=|(?:typename\s+)?[\w:]*::(?P<used>\w+)\s*;)"
    r"|[\w:<>,*&\s]+?[\s*&](?P<name>~?\w+)\s*(?:\(|=|\{|\[|;))")
IGNORED = {"main", "operator", "if", "for", "while", "switch", "return", "namespace"}


def parameter_types(text):
    """The types of a one-line parameter list: "(int a, const T& b = {})" gives "int,const T&"."""
    depth, current, parts = 0, "", []
    for c in text:
        if c in "<([{":
            depth += 1
        elif c in ">)]}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += c
    parts.append(current)
    types = []
    for part in parts:
        part = part.split("=")[0].strip()
        if re.search(r"\w\s*[\s*&]\s*\w+$", part):
            part = re.sub(r"\w+$", "", part).strip()
        types.append(re.sub(r"\s+", " ", part))
    return ",".join(types)


def declarations(path):
    """(keys, names, used): what a file declares at file scope. A function's key holds its
    parameter types, as overloads do not clash; a using-declaration clashes only with another
    file's declaration of the name, not with the same using-declaration."""
    keys, declared, used = set(), set(), set()
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return keys, declared, used
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    for line in text.splitlines():
        # A macro defined in one file stays defined in the files after it.
        macro = re.match(r"#\s*define\s+(\w+)", line)
        if macro:
            keys.add(macro.group(1))
            declared.add(macro.group(1))
            continue
        if not line or line[0] in " \t#}/)" or line.startswith(("namespace", "using namespace")):
            continue
        match = DECLARATION.match(line)
        if not match:
            continue
        if match.group("used"):
            used.add(match.group("used"))
            continue
        name = match.group("type") or match.group("alias") or match.group("name")
        if not name or name in IGNORED:
            continue
        declared.add(name)
        rest = line[match.end():]
        if match.group("name") and line[match.end() - 1] == "(" and ")" in rest:
            keys.add(name + "(" + parameter_types(rest[:rest.index(")")]) + ")")
        else:
            keys.add(name)
    return keys, declared, used


def main():
    size = int(sys.argv[1])
    batches = []  # [files, keys, names, used]
    for path in sys.argv[2:]:
        keys, declared, used = declarations(path)
        for batch in batches:
            if (len(batch[0]) < size and not (batch[1] & keys) and not (batch[2] & used)
                    and not (batch[3] & declared)):
                batch[0].append(path)
                batch[1] |= keys
                batch[2] |= declared
                batch[3] |= used
                break
        else:
            batches.append([[path], keys, declared, used])
    for files, *_ in batches:
        print(",".join(files))


if __name__ == "__main__":
    main()
