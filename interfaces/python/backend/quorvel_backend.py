"""A build backend for the quorvel package that uses the standard library alone.

It writes a pure-Python wheel of the quorvel/ folder (and an sdist of the project) with the
metadata of pyproject.toml, so that pip builds the package offline, in an isolated build
environment holding nothing.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "quorvel"
WHEEL_TAG = "py3-none-any"


def _project():
    """name, version, description, license, requires-python and the dependencies of pyproject.toml."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("[project]", 1)[1].split("\n[", 1)[0]
    info = dict(re.findall(r'^([a-z-]+)\s*=\s*"([^"]*)"', section, re.M))
    deps = re.search(r"^dependencies\s*=\s*\[([^\]]*)\]", section, re.M)
    info["dependencies"] = re.findall(r'"([^"]+)"', deps.group(1)) if deps else []
    extras = {}
    if "[project.optional-dependencies]" in text:
        block = text.split("[project.optional-dependencies]", 1)[1].split("\n[", 1)[0]
        for name, reqs in re.findall(r"^([a-z-]+)\s*=\s*\[([^\]]*)\]", block, re.M):
            extras[name] = re.findall(r'"([^"]+)"', reqs)
    info["extras"] = extras
    return info


def _metadata(info):
    lines = ["Metadata-Version: 2.1", f"Name: {info['name']}", f"Version: {info['version']}",
             f"Summary: {info['description']}", f"License: {info['license']}",
             "Classifier: License :: OSI Approved :: GNU General Public License v3 or later (GPLv3+)",
             f"Requires-Python: {info['requires-python']}"]
    lines += [f"Requires-Dist: {d}" for d in info["dependencies"]]
    for extra, reqs in info["extras"].items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in reqs]
    return "\n".join(lines) + "\n"


def _dist_info(info):
    return f"{info['name']}-{info['version']}.dist-info"


def _sources():
    """The package's files, relative to ROOT, in a fixed order."""
    out = []
    for folder, dirs, files in os.walk(os.path.join(ROOT, PACKAGE)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        out += [os.path.relpath(os.path.join(folder, f), ROOT) for f in sorted(files)
                if not f.endswith((".pyc", ".pyo"))]
    return out


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory, files):
    """files: (name in the wheel, bytes); RECORD is added last."""
    info = _project()
    dist = _dist_info(info)
    files = list(files) + [
        (f"{dist}/METADATA", _metadata(info).encode()),
        (f"{dist}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: quorvel_backend\n"
                           f"Root-Is-Purelib: true\nTag: {WHEEL_TAG}\n").encode()),
    ]
    record = [_record_line(n, d) for n, d in files] + [f"{dist}/RECORD,,"]
    files.append((f"{dist}/RECORD", ("\n".join(record) + "\n").encode()))
    name = f"{info['name']}-{info['version']}-{WHEEL_TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in files:
            zi = zipfile.ZipInfo(n, date_time=(1980, 1, 1, 0, 0, 0))
            zi.external_attr = 0o644 << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, d)
    return name


def _read(rel):
    with open(os.path.join(ROOT, rel), "rb") as f:
        return f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = _project()
    dist = os.path.join(metadata_directory, _dist_info(info))
    os.makedirs(dist, exist_ok=True)
    with open(os.path.join(dist, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(info))
    return _dist_info(info)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(rel.replace(os.sep, "/"), _read(rel)) for rel in _sources()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel holding only a .pth line that puts the source folder on the path."""
    return _write_wheel(wheel_directory, [(f"{PACKAGE}_editable.pth", (ROOT + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    info = _project()
    base = f"{info['name']}-{info['version']}"
    rels = ["pyproject.toml", os.path.join("backend", "quorvel_backend.py")] + _sources()
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as t:
        for rel in rels + ["PKG-INFO"]:
            data = _metadata(info).encode() if rel == "PKG-INFO" else _read(rel)
            ti = tarfile.TarInfo(f"{base}/{rel.replace(os.sep, '/')}")
            ti.size, ti.mode, ti.mtime = len(data), 0o644, 0
            t.addfile(ti, io.BytesIO(data))
    return name
