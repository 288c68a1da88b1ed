#!/usr/bin/env bash
# Writes the release package of the Windows programs of a built tree into a directory:
#   native-<version>-windows-x64.zip        the three stripped programs, CHANGELOG.md, the pages of docs/,
#                                           THIRD-PARTY-NOTICES.txt and the SBOM, sbom.cdx.json, and the
#                                           model client's sources in examples/client/, which the pages link to
#   native-<version>-windows-x64-debug.zip  their debug files (each .exe names its own in .gnu_debuglink)
#   SHA256SUMS                              the digests of the two zips and of every file in them, as
#                                           sha256sum -c reads them (the files once both zips are
#                                           unpacked into one folder); when signed, also those of the
#                                           programs before signing, as unsigned/<program>
#   RELEASE.md                              the version, the commit, the components and what the tests
#                                           verified
# The same tree contents give the same bytes: the zips hold their files in a fixed order with fixed
# times and modes, and nothing here records the date or the machine (a signature records its time).
#   cmake/package.sh <windows-build-tree> <out-dir>
# Signing, before zipping, with Authenticode (osslsigncode), when NATIVE_SIGN_CERT and NATIVE_SIGN_KEY name
# a certificate (PEM or DER, with its chain) and its private key; NATIVE_SIGN_TIMESTAMP names an RFC 3161
# time-stamping service to countersign with. The version resource's CompanyName and LegalCopyright come
# from the tree's PUBLISHER file, which should match the certificate.
# The notices and the SBOM come from the third-party prefix the programs were built with
# (NATIVE_WINDOWS_THIRD_PARTY, default build/third_party/windows).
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
third_party=${NATIVE_WINDOWS_THIRD_PARTY:-$here/build/third_party/windows}

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
for p in "${programs[@]}"; do
  [ -f "$tree/bin/$p" ] && [ -f "$tree/bin/$p.debug" ] || { echo "package: $tree/bin/$p or its .debug is missing" >&2; exit 1; }
done
[ -f "$third_party/share/components" ] || { echo "package: $third_party/share/components is missing (cmake/third-party.sh windows)" >&2; exit 1; }

# What goes into the zips is staged first: the programs (signed there), the notices and the SBOM.
stage=$out/.stage
mkdir -p "$stage/unsigned"
for p in "${programs[@]}"; do
  cp "$tree/bin/$p" "$tree/bin/$p.debug" "$stage/"
done
"$here/cmake/notices.py" "$third_party" "$here" "$version" "$commit" "$stage"
signed=0
if [ -n "${NATIVE_SIGN_CERT:-}" ] || [ -n "${NATIVE_SIGN_KEY:-}" ]; then
  [ -f "${NATIVE_SIGN_CERT:-}" ] && [ -f "${NATIVE_SIGN_KEY:-}" ] ||
    { echo "package: signing needs both NATIVE_SIGN_CERT and NATIVE_SIGN_KEY as files" >&2; exit 1; }
  timestamp=()
  [ -n "${NATIVE_SIGN_TIMESTAMP:-}" ] && timestamp=(-ts "$NATIVE_SIGN_TIMESTAMP")
  for p in "${programs[@]}"; do
    mv "$stage/$p" "$stage/unsigned/$p"
    osslsigncode sign -certs "$NATIVE_SIGN_CERT" -key "$NATIVE_SIGN_KEY" -h sha256 -n "native $version" \
      "${timestamp[@]}" -in "$stage/unsigned/$p" -out "$stage/$p" >/dev/null
  done
  signed=1
fi

python3 - "$stage" "$here" "$out" "$name" "${programs[@]}" <<'PY'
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

# The pages, and the model client's sources that they link to, in byte order of their names, whatever
# the file system lists first.
pages = sorted(f for f in os.listdir(os.path.join(here, "docs")) if f.endswith(".md"))
example = sorted(f for f in os.listdir(os.path.join(here, "examples", "client"))
                 if f.endswith((".cpp", ".h", ".txt")))
write(name + ".zip", [(p, os.path.join(src, p)) for p in programs]
      + [("CHANGELOG.md", os.path.join(here, "CHANGELOG.md"))]
      + [(f, os.path.join(src, f)) for f in ("THIRD-PARTY-NOTICES.txt", "sbom.cdx.json")]
      + [("docs/" + p, os.path.join(here, "docs", p)) for p in pages]
      + [("examples/client/" + f, os.path.join(here, "examples", "client", f)) for f in example])
write(name + "-debug.zip", [(p + ".debug", os.path.join(src, p + ".debug")) for p in programs])
PY

# The zips, then the files in them in the zips' order, then the programs before signing.
(
  cd "$out"
  sha256sum "$name.zip" "$name-debug.zip"
  python3 -c '
import hashlib, sys, zipfile
for path in sys.argv[1:]:
    with zipfile.ZipFile(path) as z:
        for entry in z.namelist():
            print(hashlib.sha256(z.read(entry)).hexdigest() + "  " + entry)' "$name.zip" "$name-debug.zip"
  if [ $signed = 1 ]; then (cd "$stage" && sha256sum "${programs[@]/#/unsigned/}"); fi
) >"$out/SHA256SUMS.tmp"
mv "$out/SHA256SUMS.tmp" "$out/SHA256SUMS"
components=$(awk -F'\t' '{ printf "| %s | %s | %s |\n", $1, $2, $3 }' "$third_party/share/components")
if [ $signed = 1 ]; then
  signature="Each program is signed with Authenticode (SHA-256)${NATIVE_SIGN_TIMESTAMP:+ and time-stamped (RFC 3161)}; \`SHA256SUMS\` also lists each program before signing, as \`unsigned/<program>\`, the bytes a build of this commit reproduces."
else
  signature="The programs are not signed."
fi
rm -rf "$stage"

cat >"$out/RELEASE.md" <<MD
# native $version

Commit: $commit

| file | what it holds |
| --- | --- |
| \`$name.zip\` | \`control.exe\`, \`guard.exe\`, \`broker.exe\`: 64-bit programs for Windows 10 or later, stripped, each standing alone (the C and C++ runtimes, libcurl and zlib linked in); \`CHANGELOG.md\`; \`THIRD-PARTY-NOTICES.txt\`; the SBOM \`sbom.cdx.json\`; in \`docs/\` the integration guide (\`integration.md\`) and the reference pages; and in \`examples/client/\` the sources of the model client that the guide links to, to read beside it (it builds in the project's source tree, with \`./run build-windows\`) |
| \`$name-debug.zip\` | their debug information, \`<program>.exe.debug\`; each program names its file in a \`.gnu_debuglink\` section |
| \`SHA256SUMS\` | the SHA-256 of both zips and of every file in them (\`sha256sum -c SHA256SUMS\` in a folder where both zips are unpacked) |

Each program carries a version resource: file and product version $version (the fourth field of the
file version and the product version name the build), its description, its original file name,
CompanyName and LegalCopyright. $signature

## Components

Built from these Debian source packages, at these versions; \`THIRD-PARTY-NOTICES.txt\` holds their
copyright files and \`sbom.cdx.json\` (CycloneDX 1.5) their licences and source digests.

| component | Debian version | source package |
| --- | --- | --- |
$components

## What the tests verified

\`./run package\` writes this package only after the Windows build's tests passed under Wine:
- the unit tests of the Windows bindings (command line, files, processes, the filtering-engine
  conversions and enumeration) and of the shared JSON, option and Unicode code, built as Windows code;
- \`guard.exe\` installing, verifying and removing its policy and answering the handshake against a
  stand-in \`fwpuclnt.dll\` installed in the system folder, and not loading a \`fwpuclnt.dll\` planted
  beside it; \`control.exe\` relaying to a loopback TLS endpoint;
- that the programs are stripped, name their debug files, carry this version, and keep their
  mitigations (ASLR with high entropy, DEP, the stack protector) and subsystem version 10.0.

\`./run test\` at this commit runs, besides these, the whole suite of the portable programs on Linux
(plain and with AddressSanitizer; the broker with ThreadSanitizer), the fuzz targets' corpora, the
checked examples of \`docs/\`, and a second build of this package in another tree, compared byte for byte.
What has been verified only under Wine, and what a first run on a real Windows machine should check,
is in \`docs/windows.md\`.
MD
echo "package: $out"
(cd "$out" && ls -l)
