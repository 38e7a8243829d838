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


def names(path):
    found = set()
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return found
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    for line in text.splitlines():
        # A macro defined in one file stays defined in the files after it.
        macro = re.match(r"#\s*define\s+(\w+)", line)
        if macro:
            found.add(macro.group(1))
            continue
        if not line or line[0] in " \t#}/)" or line.startswith(("namespace", "using namespace")):
            continue
        match = DECLARATION.match(line)
        if not match:
            continue
        name = match.group("type") or match.group("alias") or match.group("used") or match.group("name")
        # Test macros (TEST, TEST_F, …) and other upper-case macros declare nothing here.
        if name and name not in IGNORED and not name.isupper():
            found.add(name)
    return found


def main():
    size = int(sys.argv[1])
    batches = []  # [files, names]
    for path in sys.argv[2:]:
        declared = names(path)
        for batch in batches:
            if len(batch[0]) < size and not (batch[1] & declared):
                batch[0].append(path)
                batch[1] |= declared
                break
        else:
            batches.append([[path], set(declared)])
    for files, _ in batches:
        print(",".join(files))


if __name__ == "__main__":
    main()
