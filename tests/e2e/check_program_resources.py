#!/usr/bin/python3
"""Reads a Windows program's version resource and application manifest with an
independent PE reader (Debian's python3-pefile) and an XML parser, and fails
unless they carry what the release build was given. The manifest must be well
formed: Windows refuses to start a program whose manifest it cannot parse.

  check_program_resources.py PROGRAM.exe --description TEXT --file-version X.Y.Z.W
                             --version X.Y.Z --company NAME --copyright TEXT
                             [--stamp KEY=VALUE ...]

With --stamp, the program's build stamp (the RCDATA resource RUDU_BUILD_STAMP,
"key=value" lines after its marker line) must hold each KEY=VALUE given.
"""
import argparse
import sys
import xml.etree.ElementTree as ET

import pefile

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
WS2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
# Windows 7, 8, 8.1, and 10/11.
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
RT_RCDATA, RT_VERSION, RT_MANIFEST = 10, 16, 24
STAMP_MARKER = "RUDU-BUILD-STAMP 1"


def strings_of(pe):
    found = {}
    for info in getattr(pe, "FileInfo", [[]])[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                found.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return found


def manifest_of(pe):
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != RT_MANIFEST:
            continue
        for name in kind.directory.entries:
            if name.id == 1:
                data = name.directory.entries[0].data.struct
                return pe.get_data(data.OffsetToData, data.Size)
    return None


def stamp_of(pe):
    """The build stamp's lines as a dict, or None without the resource."""
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != RT_RCDATA:
            continue
        for name in kind.directory.entries:
            if name.name is not None and str(name.name) == "RUDU_BUILD_STAMP":
                data = name.directory.entries[0].data.struct
                lines = pe.get_data(data.OffsetToData, data.Size).decode("ascii").split("\n")
                if lines[0] != STAMP_MARKER or lines[-1] != "":
                    return {}
                return dict(line.split("=", 1) for line in lines[1:-1])
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    for option in ("description", "file-version", "version", "company", "copyright"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--stamp", nargs="*", default=[])
    args = parser.parse_args()
    problems = []
    pe = pefile.PE(args.program)

    kinds = {entry.id for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries}
    if RT_VERSION not in kinds:
        problems.append("no version resource")
    strings = strings_of(pe)
    wanted = {
        "FileDescription": args.description,
        "FileVersion": args.file_version,
        "ProductVersion": args.version,
        "ProductName": "RuduVodadur",
        "CompanyName": args.company,
        "LegalCopyright": args.copyright,
    }
    for key, value in wanted.items():
        if strings.get(key) != value:
            problems.append(f"{key} is {strings.get(key)!r}, not {value!r}")
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    numbers = [int(n) for n in args.file_version.split(".")]
    if not fixed or (fixed.FileVersionMS, fixed.FileVersionLS) != (
        numbers[0] << 16 | numbers[1],
        numbers[2] << 16 | numbers[3],
    ):
        problems.append("the fixed FILEVERSION does not match " + args.file_version)

    if args.stamp:
        stamp = stamp_of(pe)
        if stamp is None:
            problems.append("no build stamp (RCDATA RUDU_BUILD_STAMP)")
        else:
            for pair in args.stamp:
                key, value = pair.split("=", 1)
                if stamp.get(key) != value:
                    problems.append(f"the build stamp's {key} is {stamp.get(key)!r}, not {value!r}")

    manifest = manifest_of(pe)
    if manifest is None:
        problems.append("no application manifest (RT_MANIFEST 1)")
    else:
        try:
            root = ET.fromstring(manifest)
        except ET.ParseError as error:
            problems.append(f"the manifest is not well-formed XML: {error}")
            root = None
        if root is not None:
            levels = [e.get("level") for e in root.iter(f"{{{ASM_V3}}}requestedExecutionLevel")]
            if levels != ["asInvoker"]:
                problems.append(f"requestedExecutionLevel is {levels}, not asInvoker")
            oses = {e.get("Id") for e in root.iter(f"{{{COMPAT}}}supportedOS")}
            if oses != SUPPORTED_OS:
                problems.append(f"supportedOS is {sorted(oses)}")
            aware = [(e.text or "").strip() for e in root.iter(f"{{{WS2005}}}dpiAware")]
            if aware != ["true"]:
                problems.append(f"dpiAware is {aware}, not true")

    for problem in problems:
        print(f"{args.program}: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
