#!/usr/bin/env python3
"""debian/control's Build-Depends against what the build really used.

The package is built where only Build-Depends (and build-essential) is
installed, and scripts/deps installs that same list for every other build.
So the list must bring in each Debian package whose headers, libraries or
tools the program's build used, and name nothing the build no longer uses;
and scripts/deps must install all of it.

What the build used comes from the build folder of a finished build: the
headers of each object (ninja's deps log), the libraries each program
links, the tools and files in the CMake cache; dpkg says whose they are.
The tests' own objects and programs are left out: the package builds none.

Usage: build_depends_test.py SOURCE_DIR BUILD_DIR   (exit 77: skipped)
"""
import os
import re
import shutil
import subprocess
import sys

source, build = sys.argv[1], sys.argv[2]
SKIP = 77


def run(*command, cwd=None):
    return subprocess.run(command, cwd=cwd, check=True, capture_output=True, text=True).stdout


def cache():
    entries = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"([^#/][^:=]*):([A-Z]+)=(.*)", line.rstrip("\n"))
            if m:
                entries[m.group(1)] = m.group(3)
    return entries


def build_depends():
    """The packages of Build-Depends as dpkg reads them: [[first, alternative...], ...]."""
    script = r"""
        use Dpkg::Control::Info; use Dpkg::Deps;
        my $src = Dpkg::Control::Info->new($ARGV[0])->get_source;
        my $text = join(", ", grep { defined } map { $src->{$_} }
                        qw(Build-Depends Build-Depends-Arch Build-Depends-Indep));
        my $deps = deps_parse($text, build_dep => 1, reduce_restrictions => 1);
        for my $d ($deps->get_deps) {
            my @alts = $d->isa("Dpkg::Deps::OR") ? $d->get_deps : ($d);
            print join(" ", map { $_->{package} } @alts), "\n";
        }"""
    out = run("perl", "-e", script, os.path.join(source, "debian", "control"))
    return [line.split() for line in out.splitlines() if line.strip()]


def used_files(entries):
    """Absolute paths of the system files the program's build read or linked."""
    files = set()
    product = True
    for line in run(entries.get("CMAKE_MAKE_PROGRAM", "ninja"), "-C", build, "-t", "deps").splitlines():
        if not line.startswith(" "):
            product = not line.startswith("tests/")
        elif product and line.strip().startswith("/"):
            files.add(os.path.normpath(line.strip()))
    # Each program's link: the libraries of its LINK_LIBRARIES line.
    output = None
    with open(os.path.join(build, "build.ninja"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"build (\S+): CXX_EXECUTABLE_LINKER", line)
            if m:
                output = m.group(1)
            elif line.startswith("  LINK_LIBRARIES = ") and output and not output.startswith("tests/"):
                for word in line.split()[2:]:
                    if word.startswith("/"):
                        files.add(os.path.normpath(word))
                    elif word.startswith("-l"):
                        found = run("c++", "-print-file-name=lib%s.so" % word[2:]).strip()
                        if found.startswith("/"):  # else the link itself fails
                            files.add(os.path.normpath(found))
            elif not line.startswith(" "):
                output = None
    # The tools and files CMake found and used.
    for key in ("CMAKE_COMMAND", "CMAKE_MAKE_PROGRAM", "PKG_CONFIG_EXECUTABLE", "QUILLMERE_JSON2_PATH"):
        if entries.get(key, "").startswith("/"):
            files.add(entries[key])
    ours = tuple(os.path.realpath(d) + os.sep for d in (source, build))
    return {f for f in files if not os.path.realpath(f).startswith(ours)}


def owners(files):
    """{path: package} for the files, through dpkg -S; a path no package owns
    is tried once more with its links resolved."""
    owner = {}
    result = subprocess.run(["dpkg-query", "-S", *sorted(files)], capture_output=True, text=True)
    for line in result.stdout.splitlines():
        packages, _, path = line.partition(": ")
        if path in files:
            owner[path] = packages.split(",")[0].strip().split(":")[0]
    for path in sorted(files - owner.keys()):
        real = os.path.realpath(path)
        found = subprocess.run(["dpkg-query", "-S", real], capture_output=True, text=True).stdout
        if found:
            owner[path] = found.split(": ")[0].split(",")[0].strip().split(":")[0]
    return owner


def installed_closure(roots):
    """The installed packages the roots bring in, through Depends and
    Pre-Depends (every installed alternative; virtual names through Provides)."""
    fmt = "${db:Status-Abbrev}\t${Package}\t${Depends}, ${Pre-Depends}\t${Provides}\n"
    depends, providers = {}, {}
    for line in run("dpkg-query", "-W", "-f", fmt).splitlines():
        status, name, deps, provides = line.split("\t")
        if not status.startswith("ii"):
            continue
        names = re.findall(r"([a-z0-9][a-z0-9+.-]+)(?::\w+)?\s*(?:\([^)]*\))?", deps)
        depends[name] = set(names)
        for virtual in re.findall(r"([a-z0-9][a-z0-9+.-]+)\s*(?:\([^)]*\))?", provides):
            providers.setdefault(virtual, set()).add(name)
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        for real in ({name} if name in depends else set()) | providers.get(name, set()):
            if real not in seen:
                seen.add(real)
                todo.extend(depends[real])
    return seen


def main():
    if not shutil.which("dpkg-query") or not shutil.which("perl"):
        print("skipped: not a Debian system")
        return SKIP
    entries = cache()
    if entries.get("CMAKE_GENERATOR") != "Ninja":
        print("skipped: the build's headers are read from ninja's deps log")
        return SKIP

    failures = []
    groups = build_depends()
    named = {group[0] for group in groups}

    listed = set(run(os.path.join(source, "scripts", "deps"), "--list", "package").split())
    for name in sorted(named - listed):
        failures.append("scripts/deps package does not install %s, which Build-Depends names" % name)
    listed_build = set(run(os.path.join(source, "scripts", "deps"), "--list", "build").split())
    for name in sorted(named - listed_build - {"debhelper-compat"}):
        failures.append("scripts/deps build does not install %s, which Build-Depends names" % name)

    used = used_files(entries)
    owner = owners(used)
    for path in sorted(used - owner.keys()):
        failures.append("the build uses %s, which no Debian package holds" % path)
    files_of = {}
    for path, package in sorted(owner.items()):
        files_of.setdefault(package, []).append(path)
    reachable = installed_closure([alt for group in groups for alt in group] + ["build-essential"])
    for package, paths in sorted(files_of.items()):
        if package not in reachable:
            failures.append("the build uses %s (%s), which Build-Depends neither names nor brings in"
                            % (package, paths[0]))
    # debhelper runs the package build; everything else must have been used.
    for group in groups:
        if group[0] != "debhelper-compat" and not any(alt in files_of for alt in group):
            failures.append("Build-Depends names %s, of which the build used no file" % " | ".join(group))
    if not any(p.endswith(".so") or ".so." in p for p in owner):
        failures.append("no linked library found: is %s a finished build?" % build)

    for failure in failures:
        print("FAILED:", failure)
    if not failures:
        print("Build-Depends: %s; the build used files of %d packages"
              % (" ".join(sorted(named)), len(files_of)))
    return 1 if failures else 0


sys.exit(main())
