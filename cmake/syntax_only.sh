#!/bin/sh
# Compiler launcher of files that are compiled only to keep them compiling: the compiler parses
# the file and instantiates its templates, so every error still stops the build, but emits no
# code (about half of a sanitizer compile's time). The object it names stays empty, for the
# build tool's record; nothing links it.
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit
[ -z "$out" ] || : > "$out"
