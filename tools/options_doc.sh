#!/usr/bin/env bash
# Writes pellanor-match's --help into docs/collection.md, between the lines
# "<!-- options: pellanor-match --help -->" and "<!-- end of options -->",
# without the parts that depend on the machine ("(here 15)"). The test suite
# checks that the page and --help agree.
#
#   tools/options_doc.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
help=$("${1:-build}/pellanor-match" --help | sed 's/ *(here [^)]*)//')
python3 - docs/collection.md "$help" <<'PY'
import sys
page, help_text = sys.argv[1], sys.argv[2]
begin, end = "<!-- options: pellanor-match --help -->", "<!-- end of options -->"
text = open(page).read()
a, b = text.index(begin) + len(begin), text.index(end)
block = "\n\n```\n" + help_text.rstrip("\n") + "\n```\n\n"
open(page, "w").write(text[:a] + block + text[b:])
PY
