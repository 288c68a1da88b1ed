#!/usr/bin/env python3
"""Writes the release's THIRD-PARTY-NOTICES.txt and its SBOM (CycloneDX 1.5, JSON) from what
cmake/third-party.sh recorded in its prefix (share/components and the Debian copyright files of the
sources built). The same inputs give the same bytes: nothing here reads the date or the machine.
  cmake/notices.py <third-party prefix> <tree> <version> <commit> <out dir>"""
import json
import os
import re
import sys
import uuid

prefix, tree, version, commit, out = sys.argv[1:6]

# Debian's short licence names as SPDX identifiers, where they differ; others keep Debian's name.
SPDX = {
    "expat": "MIT", "mit": "MIT", "zlib": "Zlib", "curl": "curl", "bsl-1.0": "BSL-1.0", "isc": "ISC",
    "bsd-2-clause": "BSD-2-Clause", "bsd-3-clause": "BSD-3-Clause", "bsd-4-clause": "BSD-4-Clause",
    "gpl-2+": "GPL-2.0-or-later", "gpl-3+": "GPL-3.0-or-later", "lgpl-2+": "LGPL-2.0-or-later",
    "lgpl-2.1+": "LGPL-2.1-or-later", "zpl-2.1": "ZPL-2.1", "apache-2.0": "Apache-2.0",
    "public-domain": "LicenseRef-public-domain", "oldap-2.8": "OLDAP-2.8",
}
# Components whose copyright file is not machine-readable, with the licence the file states.
STATED = {
    "gcc-runtime": ["GPL-3.0-or-later WITH GCC-exception-3.1"],
    "unicode-data": ["Unicode-DFS-2016"],
}
ROLE = {
    "curl": "libcurl, linked statically into control.exe",
    "zlib": "zlib, linked statically into control.exe",
    "mingw-w64": "the mingw-w64 C runtime start-up code and winpthreads, linked statically",
    "gcc-runtime": "the GCC runtime libraries (libgcc, libstdc++), linked statically",
    "asio": "standalone Asio, header-only, compiled into broker.exe",
    "unicode-data": "the Unicode Character Database, from which the programs' Unicode tables are generated",
}


def read_components():
    rows = []
    with open(os.path.join(prefix, "share", "components"), encoding="utf-8") as f:
        for line in f:
            name, ver, source, digest, copyright_file = line.rstrip("\n").split("\t")
            with open(os.path.join(prefix, copyright_file), encoding="utf-8", errors="replace") as c:
                text = c.read()
            rows.append({"name": name, "version": ver, "source": source, "digest": digest, "text": text})
    return rows


def licences(component):
    if component["name"] in STATED:
        return STATED[component["name"]]
    names = []
    for m in re.finditer(r"^License:[ \t]*(\S.*)$", component["text"], re.M):
        for part in re.split(r"\s+(?:or|and)\s+|\s*,\s*", m.group(1).strip()):
            part = part.strip()
            if part and part not in names:
                names.append(part)
    return [SPDX.get(n.lower(), n) for n in names] or ["NOASSERTION"]


# An SPDX identifier as an id, an expression as one, any other name as a name.
def licence_entry(name):
    if " WITH " in name:
        return {"expression": name}
    if name in SPDX.values() and not name.startswith("LicenseRef-") or name == "Unicode-DFS-2016":
        return {"license": {"id": name}}
    return {"license": {"name": name}}


def publisher():
    fields = {}
    with open(os.path.join(tree, "PUBLISHER"), encoding="utf-8") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()
    return fields


components = read_components()
owner = publisher()

# --- THIRD-PARTY-NOTICES.txt -----------------------------------------------------------------------
rule = "=" * 78
lines = [
    f"native {version}: third-party notices",
    "",
    f"control.exe, guard.exe and broker.exe are {owner['LegalCopyright']}",
    "",
    "They contain the following components, each from the Debian source package and version named. For",
    "each, its Debian copyright file follows in full: the one of the exact sources built.",
    "",
]
for c in components:
    lines.append(f"  {c['name']} {c['version']}: {ROLE.get(c['name'], c['name'])}")
for c in components:
    lines += ["", rule, f"{c['name']} {c['version']} (Debian source package {c['source']} {c['version']})", rule, ""]
    lines += c["text"].rstrip("\n").split("\n")
with open(os.path.join(out, "THIRD-PARTY-NOTICES.txt"), "w", encoding="utf-8", newline="\r\n") as f:
    f.write("\n".join(lines) + "\n")

# --- SBOM ------------------------------------------------------------------------------------------
def bom_component(c):
    entry = {
        "type": "library",
        "bom-ref": c["name"],
        "name": c["name"],
        "version": c["version"],
        "description": ROLE.get(c["name"], c["name"]),
        "licenses": [licence_entry(n) for n in licences(c)],
        "purl": f"pkg:deb/debian/{c['source']}@{c['version'].replace(':', '%3A')}?arch=source",
    }
    if c["digest"]:
        entry["hashes"] = [{"alg": "SHA-256", "content": c["digest"]}]
    return entry


bom = {
    "bomFormat": "CycloneDX",
    "specVersion": "1.5",
    "serialNumber": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_OID, f"native {version} {commit}")),
    "version": 1,
    "metadata": {
        "component": {
            "type": "application",
            "bom-ref": "native",
            "name": "native",
            "version": version,
            "supplier": {"name": owner["CompanyName"]},
            "copyright": owner["LegalCopyright"],
            "properties": [{"name": "commit", "value": commit}],
        },
        "properties": [{"name": "hashes", "value": "SHA-256 of each source package's Debian .dsc"}],
    },
    "components": [bom_component(c) for c in components],
    "dependencies": [{"ref": "native", "dependsOn": [c["name"] for c in components]}],
}
with open(os.path.join(out, "sbom.cdx.json"), "w", encoding="utf-8") as f:
    json.dump(bom, f, indent=2, ensure_ascii=False)
    f.write("\n")
