"""Put the licence of every library that auditwheel bundled into a repaired wheel, and say in
its metadata under which licences the wheel as a whole is distributed and which package
provides the library it links but does not bundle (BLAS).

    python tools/wheel_licences.py [--built DIR] [--linked-in DIR] dist/avgspec-...-manylinux_....whl

Each file in ``avgspec.libs/`` is traced to the Debian package it was copied from (``dpkg -S``),
or, with ``--built DIR``, to the Debian source package that tools/build_fftw.sh built it from
into DIR (``DIR/lib`` holds the file, ``DIR/share/avgspec-bundled/`` the source's name, version
and copyright file). That package's copyright file, and every licence text of
``/usr/share/common-licenses`` that it refers to, go into ``<dist-info>/licenses/bundled/``,
with a ``README`` that lists each bundled file, its package, the source package it was built
from and its licence. ``--linked-in DIR`` adds what the compiler linked into the extensions
themselves (tools/compat_toolchain.sh: ``NAME.about`` gives a description and an SPDX line,
``NAME.txt`` the licence). A library whose package is not in LICENCES below stops the build:
its licence must be looked at before a wheel with it in is shipped. The wheel's ``License-Expression`` becomes the conjunction of avgspec's
licence and the bundled ones: FFTW is under the GPL, so the wheel as a whole is distributed
under the GPL's terms (version 2 or later), while the sdist, avgspec's own source alone, stays
BSD-3-Clause. The wheel is rewritten in place, RECORD with it.
"""

import base64
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# SPDX expression of each Debian binary package that a wheel may bundle.
LICENCES = {
    "libfftw3-double3": "GPL-2.0-or-later",
    "libfftw3-single3": "GPL-2.0-or-later",
    "libopenblas0-pthread": "BSD-3-Clause",
    "libopenblas0-openmp": "BSD-3-Clause",
    "libopenblas0-serial": "BSD-3-Clause",
    "libgfortran5": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libquadmath0": "LGPL-2.1-or-later",
}
# SPDX expression of each Debian source package that tools/build_fftw.sh builds.
SOURCE_LICENCES = {"fftw3": "GPL-2.0-or-later"}
# Libraries that an extension links from another package instead of bundling them: the
# package that provides each, required by the wheel with the floor of pyproject.toml's build
# requirement (the oldest the extensions may have been built against).
PROVIDED = {"libscipy_openblas.so": "scipy-openblas32"}
COMMON = Path("/usr/share/common-licenses")
DOC = Path("/usr/share/doc")
HASHED = re.compile(r"-[0-9a-f]{8}(?=\.|$)")  # auditwheel's "-<hash>" in a bundled file's name

NOTE = """\
Libraries bundled in this wheel
===============================

This binary wheel contains, besides avgspec (BSD-3-Clause, see LICENSE), the shared libraries
below, copied from the Debian packages named, or built from the Debian source packages named
(unchanged but for Debian's patches, their names and run paths), and the code that the
compiler linked into avgspec's extension modules, where listed.
FFTW is licensed under the GNU General Public License, version 2 or later, and avgspec's
extension modules link it: the wheel as a whole is therefore distributed under the terms of
the GNU GPL, version 2 or later (common-licenses/GPL-2), its other parts under their own
licences as well. avgspec's source alone (the sdist) is BSD-3-Clause.

The source code of each bundled library is that of the Debian source package and version
named below (for example at https://snapshot.debian.org/package/<source>/<version>/).

"""


def _run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def built_from(bundled_name, built):
    """(source package, version, copyright file) of a bundled library that tools/build_fftw.sh
    built into `built`, or None if it was not built there."""
    if built is None or not (built / "lib" / HASHED.sub("", bundled_name)).exists():
        return None
    about = built / "share" / "avgspec-bundled"
    for source_file in sorted(about.glob("*.source")):
        source, version = source_file.read_text().split()
        return source, version, about / f"{source}.copyright"
    sys.exit(f"{built} has no record of the source its libraries were built from")


def package_of(bundled_name):
    """(binary package, source package, source version) of the system file a bundled one
    was copied from."""
    original = HASHED.sub("", bundled_name)
    try:
        owners = _run("dpkg", "-S", f"*/{original}")
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"cannot tell which package {original} (bundled as {bundled_name}) came from: {e}")
    package = owners.split(":", 1)[0].strip()
    source = _run("dpkg-query", "-W", "-f=${source:Package} ${source:Version}", package).split()
    return package, source[0], source[1]


def _needed(elf):
    """The DT_NEEDED names of an ELF shared object, read with readelf."""
    fd, tmp = tempfile.mkstemp(suffix=".so")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(elf)
        out = _run("readelf", "-d", tmp)
    finally:
        os.unlink(tmp)
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


def provided_requirements(contents):
    """A requirement for each package in PROVIDED whose library an extension of the wheel
    links, with the floor that pyproject.toml's build requirement names."""
    needed = set()
    for name, data in contents.items():
        if name.endswith(".so") or ".so." in name:
            needed |= _needed(data)
    pyproject = (Path(__file__).resolve().parent.parent / "pyproject.toml").read_text()
    requirements = []
    for library, package in sorted(PROVIDED.items()):
        if library in needed:
            floor = re.search(rf'"({re.escape(package)}\s*>=\s*[\w.]+)"', pyproject)
            if floor is None:
                sys.exit(f"pyproject.toml's build requirements name no floor for {package}")
            requirements.append(floor.group(1).replace(" ", ""))
    return requirements


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def add_licences(wheel, built=None, linked_in=None):
    with zipfile.ZipFile(wheel) as zf:
        infos = zf.infolist()
        contents = {i.filename: zf.read(i) for i in infos}
    dist_info = next(n.split("/")[0] for n in contents if n.endswith(".dist-info/METADATA"))
    bundled = sorted(Path(n).name for n in contents
                     if n.split("/")[0].endswith(".libs") and not n.endswith("/"))
    added = {}
    rows, expressions = [], ["BSD-3-Clause"]
    common = set()
    for name in bundled:
        origin = built_from(name, built)
        if origin is not None:
            source, version, copyright_file = origin
            if source not in SOURCE_LICENCES:
                sys.exit(f"{name} was built from {source}, whose licence is not in {__file__}'s table")
            key, licence = source, SOURCE_LICENCES[source]
            row = f"    built from Debian's source package {source} {version}\n"
        else:
            package, source, version = package_of(name)
            if package not in LICENCES:
                sys.exit(f"{name} comes from {package}, whose licence is not in {__file__}'s table: "
                         "read /usr/share/doc/{package}/copyright and add it")
            key, licence, copyright_file = package, LICENCES[package], DOC / package / "copyright"
            row = f"    package {package}, from source {source} {version}\n"
        text = copyright_file.read_bytes()
        added[f"bundled/{key}/copyright"] = text
        common.update(m.rstrip(b".") for m in re.findall(rb"/usr/share/common-licenses/([\w.+-]+)", text))
        rows.append(f"{name}\n{row}    licence {licence}: bundled/{key}/copyright\n")
        if licence not in expressions:
            expressions.append(licence)
    for about in sorted(linked_in.glob("*.about")) if linked_in is not None else ():
        description, licence = about.read_text().strip().split("\n")
        key = f"bundled/{about.stem}/LICENSE.txt"
        added[key] = about.with_suffix(".txt").read_bytes()
        rows.append(f"{description}\n    linked into the extension modules\n"
                    f"    licence {licence}: {key}\n")
        if licence not in expressions:
            expressions.append(licence)
    for licence in sorted(c.decode() for c in common):
        added[f"bundled/common-licenses/{licence}"] = (COMMON / licence).resolve().read_bytes()
    added["bundled/README"] = (NOTE + "\n".join(rows)).encode()
    # FFTW's GPL first: it is the licence the wheel as a whole is distributed under
    expressions.sort(key=lambda e: not e.startswith("GPL-2.0"))
    expression = " AND ".join(f"({e})" if " WITH " in e else e for e in expressions)

    metadata_name = f"{dist_info}/METADATA"
    metadata = contents[metadata_name].decode()
    metadata, n = re.subn(r"^License-Expression: .*$", f"License-Expression: {expression}",
                          metadata, count=1, flags=re.M)
    if n != 1:
        sys.exit(f"{metadata_name} has no License-Expression to rewrite")
    for requirement in provided_requirements(contents):
        at = metadata.index("\n\n") + 1
        metadata = metadata[:at] + f"Requires-Dist: {requirement}\n" + metadata[at:]
    files = "".join(f"License-File: bundled/{k[len('bundled/'):]}\n" for k in sorted(added))
    last = list(re.finditer(r"^License-File: .*\n", metadata, re.M))
    at = last[-1].end() if last else metadata.index("\n\n") + 1
    contents[metadata_name] = (metadata[:at] + files + metadata[at:]).encode()

    record_name = f"{dist_info}/RECORD"
    new_names = [f"{dist_info}/licenses/{k}" for k in sorted(added)]
    for k in sorted(added):
        contents[f"{dist_info}/licenses/{k}"] = added[k]
    lines = [_record_line(n, contents[n]) for n in contents
             if n != record_name and not n.endswith("/")]
    contents[record_name] = ("\n".join(lines + [f"{record_name},,"]) + "\n").encode()

    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(wheel)), suffix=".whl")
    os.close(fd)
    try:
        with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as out:
            for info in infos:
                if info.filename != record_name:
                    out.writestr(info, contents[info.filename])
            for name in new_names:
                info = zipfile.ZipInfo(name, date_time=infos[0].date_time)
                info.external_attr = 0o644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                out.writestr(info, contents[name])
            record = next(i for i in infos if i.filename == record_name)
            out.writestr(record, contents[record_name])
        os.chmod(tmp, os.stat(wheel).st_mode & 0o777)
        os.replace(tmp, wheel)
    except BaseException:
        os.unlink(tmp)
        raise
    print(f"{wheel}: {len(bundled)} bundled libraries, License-Expression: {expression}")


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--built", type=Path, help="where tools/build_fftw.sh installed what it built")
    parser.add_argument("--linked-in", type=Path, help="what the compiler linked into the extensions")
    parser.add_argument("wheels", nargs="+")
    args = parser.parse_args()
    for path in args.wheels:
        add_licences(path, args.built, args.linked_in)
