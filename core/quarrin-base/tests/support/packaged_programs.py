"""Whether a program a test starts is one a fresh machine has once `scripts/deps` has run: shipped
by a Debian package that scripts/packages.txt lists, by one of those packages' dependencies, or by
Debian's required and important set that every installation has. A program this machine happens
to have for another reason fails here as it would on a fresh machine, naming its package.

    import packaged_programs
    packaged_programs.check("xxd")   # raises UnlistedProgram when it would be missing there

Programs of the build tree, and programs no Debian package ships (under /usr/local, a tool
installed by hand), are not judged."""
import glob
import os
import re
import shutil
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."))
PACKAGES = os.path.join(ROOT, "scripts", "packages.txt")
_BIN = ("/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/lib/", "/usr/libexec/")

_owner = None  # program path -> the package that ships it
_installed_by_deps = None  # the packages a fresh machine has after scripts/deps
_checked = {}


class UnlistedProgram(RuntimeError):
    pass


def _load():
    global _owner, _installed_by_deps
    _owner = {}
    for path in glob.glob("/var/lib/dpkg/info/*.list"):
        package = os.path.basename(path)[:-len(".list")].split(":")[0]
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith(_BIN):
                    _owner[line.rstrip("\n")] = package
    with open(PACKAGES) as f:
        wanted = {line.split("#", 1)[0].strip() for line in f} - {""}
    query = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Package}\t${Priority}\t${Provides}\t"
                            "${Pre-Depends}, ${Depends}\n"], capture_output=True, text=True).stdout
    names = lambda text: {re.split(r"[\s:(]", n.strip(), maxsplit=1)[0] for n in re.split(r"[,|]", text) if n.strip()}
    depends, provided_by, start = {}, {}, set()
    for line in query.splitlines():
        status, package, priority, provides, needs = (line.split("\t") + [""] * 5)[:5]
        if not status.startswith("ii"):
            continue
        depends[package] = names(needs)
        for name in names(provides) | {package}:
            provided_by.setdefault(name, set()).add(package)
        if priority in ("required", "important"):
            start.add(package)
    # Every installed package that satisfies a listed name or a dependency of one already taken
    # (of alternatives, every one installed here: the fresh machine has at least one of them).
    start |= {p for name in wanted for p in provided_by.get(name, ())}
    _installed_by_deps, todo = set(), list(start)
    while todo:
        package = todo.pop()
        if package in _installed_by_deps:
            continue
        _installed_by_deps.add(package)
        todo += [p for name in depends.get(package, ()) for p in provided_by.get(name, ())]


def check(program, path=None):
    """Raises UnlistedProgram when `program` (a name looked up on `path`, by default PATH, or a
    path) is missing here, or would be on a fresh machine."""
    if program in _checked:
        return
    found = shutil.which(program, path=path)
    if found is None:
        raise UnlistedProgram(f"{program} is not installed: add the Debian package that ships it to "
                              "scripts/packages.txt, which scripts/deps installs")
    real = os.path.realpath(found)
    if not real.startswith(ROOT + os.sep):
        if _owner is None:
            _load()
        names = {found, real} | {p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p for p in (found, real)}
        package = next((_owner[n] for n in names if n in _owner), None)
        if package is not None and package not in _installed_by_deps:
            raise UnlistedProgram(f"{program} comes from the Debian package {package}, which neither "
                                  "scripts/packages.txt nor Debian's important set brings: add it there")
    _checked[program] = True
