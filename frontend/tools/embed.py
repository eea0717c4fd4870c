#!/usr/bin/env python3
"""Writes the assembly and table that embed a built page directory into the program.

embed.py <dist dir> <out .S> <out .cpp>: every file below the directory becomes one .incbin blob (g++ 12 has no
#embed), and the table lists each file's "/"-separated path with its bytes. Files are listed in sorted order so the
output only changes when the directory does.
"""
import os
import sys


def main(dist, out_s, out_cpp):
    files = []
    for base, dirs, names in os.walk(dist):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(base, name)
            rel = os.path.relpath(full, dist).replace(os.sep, "/")
            files.append((rel, os.path.abspath(full)))
    files.sort()
    s = ['    .section .rodata.quillomar_frontend, "a"']
    for i, (rel, full) in enumerate(files):
        if '"' in full or "\\" in full:
            sys.exit(f"embed: cannot embed a path holding quotes or backslashes: {full}")
        s += [
            f"    .balign 16",
            f"    .global quillomar_frontend_{i}_start",
            f"quillomar_frontend_{i}_start:",
            f'    .incbin "{full}"',
            f"    .global quillomar_frontend_{i}_end",
            f"quillomar_frontend_{i}_end:",
        ]
    s.append('    .section .note.GNU-stack,"",@progbits')
    cpp = ['#include "frontend_dist.h"', "", 'extern "C" {']
    for i, _ in enumerate(files):
        cpp.append(f"extern const char quillomar_frontend_{i}_start[];")
        cpp.append(f"extern const char quillomar_frontend_{i}_end[];")
    cpp += ["}", "", "namespace quillomar::frontend {", "", "namespace {"]
    cpp.append("const windowshell::EmbeddedFile kFiles[] = {")
    for i, (rel, _) in enumerate(files):
        literal = rel.replace("\\", "\\\\").replace('"', '\\"')
        cpp.append(
            f'    {{"{literal}", std::string_view(quillomar_frontend_{i}_start, '
            f"static_cast<size_t>(quillomar_frontend_{i}_end - quillomar_frontend_{i}_start))}},"
        )
    if not files:
        cpp.append('    {"", std::string_view()},')
    cpp += ["};", "}  // namespace", ""]
    cpp.append("std::span<const windowshell::EmbeddedFile> DistFiles() {")
    cpp.append(f"  return std::span<const windowshell::EmbeddedFile>(kFiles, {len(files)});")
    cpp += ["}", "", "}  // namespace quillomar::frontend", ""]
    for path, text in ((out_s, "\n".join(s) + "\n"), (out_cpp, "\n".join(cpp))):
        old = None
        if os.path.exists(path):
            with open(path) as f:
                old = f.read()
        if old != text:
            with open(path, "w") as f:
                f.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:4])
