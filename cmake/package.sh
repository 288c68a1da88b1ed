#!/usr/bin/env bash
# Writes the release package of the Windows programs of a built tree into a directory:
#   native-<version>-windows-x64.zip        the three stripped programs, CHANGELOG.md and the pages of docs/
#   native-<version>-windows-x64-debug.zip  their debug files (each .exe names its own in .gnu_debuglink)
#   SHA256SUMS                              the two zips' digests, as sha256sum -c reads them
#   RELEASE.md                              the version, the commit and what the tests verified
# The same tree contents give the same bytes: the zips hold their files in a fixed order with fixed
# times and modes, and nothing here records the date or the machine.
#   cmake/package.sh <windows-build-tree> <out-dir>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tree=$1
out=$2
version=$(head -n1 "$here/VERSION")
commit=$(git -C "$here" rev-parse HEAD 2>/dev/null || echo unknown)
if [ "$commit" != unknown ] && [ -n "$(git -C "$here" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  commit="$commit, with uncommitted changes"
fi
name=native-$version-windows-x64
programs=(control.exe guard.exe broker.exe)

rm -rf "$out"
mkdir -p "$out"
for p in "${programs[@]}"; do
  [ -f "$tree/bin/$p" ] && [ -f "$tree/bin/$p.debug" ] || { echo "package: $tree/bin/$p or its .debug is missing" >&2; exit 1; }
done

python3 - "$tree/bin" "$here" "$out" "$name" "${programs[@]}" <<'PY'
import os, sys, zipfile
src, here, out, name, programs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]

# Entries in the order given: (name in the zip, file).
def write(zip_name, entries):
    with zipfile.ZipFile(os.path.join(out, zip_name), "w") as z:
        for entry, path in entries:
            info = zipfile.ZipInfo(entry, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3            # Unix, so that the mode below is read
            info.external_attr = 0o100644 << 16
            with open(path, "rb") as data:
                z.writestr(info, data.read(), compresslevel=9)

# The pages in byte order of their names, whatever the file system lists first.
pages = sorted(f for f in os.listdir(os.path.join(here, "docs")) if f.endswith(".md"))
write(name + ".zip", [(p, os.path.join(src, p)) for p in programs]
      + [("CHANGELOG.md", os.path.join(here, "CHANGELOG.md"))]
      + [("docs/" + p, os.path.join(here, "docs", p)) for p in pages])
write(name + "-debug.zip", [(p + ".debug", os.path.join(src, p + ".debug")) for p in programs])
PY

(cd "$out" && sha256sum "$name.zip" "$name-debug.zip" >SHA256SUMS)

cat >"$out/RELEASE.md" <<MD
# native $version

Commit: $commit

| file | what it holds |
| --- | --- |
| \`$name.zip\` | \`control.exe\`, \`guard.exe\`, \`broker.exe\`: 64-bit programs for Windows 10 or later, stripped, each standing alone (the C and C++ runtimes, libcurl and zlib linked in); \`CHANGELOG.md\`; and in \`docs/\` the integration guide (\`integration.md\`) and the reference pages |
| \`$name-debug.zip\` | their debug information, \`<program>.exe.debug\`; each program names its file in a \`.gnu_debuglink\` section |
| \`SHA256SUMS\` | the SHA-256 of both zips (\`sha256sum -c SHA256SUMS\`) |

Each program carries a version resource: file and product version $version, its description and its
original file name.

## What the tests verified

\`./run package\` writes this package only after the Windows build's tests passed under Wine:
- the unit tests of the Windows bindings (command line, files, processes, the filtering-engine
  conversions and enumeration) and of the shared JSON, option and Unicode code, built as Windows code;
- \`guard.exe\` installing, verifying and removing its policy and answering the handshake against a
  stand-in \`fwpuclnt.dll\`, and \`control.exe\` relaying to a loopback TLS endpoint;
- that the programs are stripped, name their debug files, and carry this version.

\`./run test\` at this commit runs, besides these, the whole suite of the portable programs on Linux
(plain and with AddressSanitizer; the broker with ThreadSanitizer), the fuzz targets' corpora, the
checked examples of \`docs/\`, and a second build of this package in another tree, compared byte for byte.
What has been verified only under Wine, and what a first run on a real Windows machine should check,
is in \`docs/windows.md\`.
MD
echo "package: $out"
(cd "$out" && ls -l)
