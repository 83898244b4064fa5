#!/usr/bin/env python3
"""Boots a Wine prefix once per build tree and hands out cheap copies of it.

  wine.py boot --arch win64|win32 --template DIR
  wine.py copy --template DIR --prefix DEST
  wine.py prefix [--template DIR] --prefix DEST [--persist SECONDS]
  wine.py verify --template DIR [--template DIR...]
  wine.py prune --template DIR [--template DIR...]
  wine.py stop --prefix DIR [--prefix DIR...]
  wine.py environment [--prefix DIR] [--arch win64|win32]

boot makes DIR with wineboot unless a template booted by the same Wine is
there already; its record of the booted files goes beside it, in
DIR.manifest, and what it was booted by in DIR.stamp.

copy makes DEST anew from the template, in well under a second: every
Windows image (a file that starts with "MZ") and the .nls tables are hard
links to the template's; everything else, the registry files first of all,
is DEST's own copy. That is safe because Wine only maps those images and
tables, read-only, and never writes to them, except when wineboot updates a
prefix for a new Wine: and a copy is never updated, as it is made from a
template booted by the Wine that runs it (boot reboots a template whenever
Wine, its wine.inf or its wineboot changes, and copy refuses a template
that does not match). Each copy is a directory of its own, so it gets a
wineserver of its own.

verify checks that every template is byte for byte what boot recorded,
registry files included, and that no registry file of a template is
linked from anywhere else. A template that fails is booted again by the
next boot.

prefix starts DEST's wineserver, which stays --persist seconds after its
last program, after making DEST anew from the template when one is given;
without one, a missing DEST is booted there.

environment prints, one NAME=VALUE a line, what every program run under
Wine here is given: the shell scripts and CMake take it from there, so
that it is written only here.

stop ends the wineserver of every prefix given, and so every program and
service still running in it; a prefix that is not there is passed over.
It is what a suite's cleanup runs, so that a harness killed or ended
before its own stop leaves no server behind.

prune removes everything beside the templates in their directory: the
copies of an earlier run, which every suite makes anew anyway, and prefixes
that an older layout booted in full. A copy of a template booted again
would otherwise keep the old template's files alive through its links.
"""

import argparse
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
from typing import Optional

REGISTRY_FILES = ("system.reg", "user.reg", "userdef.reg")
# Wine's debug channels would write into the output the tests compare, and
# without Mono and Gecko a prefix boots without asking to install them.
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def file_digest(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def wine_stamp(arch: str) -> str:
    """What a template is booted by: when any of it changes, boot again."""
    version = subprocess.run(["wine", "--version"], capture_output=True,
                             text=True, stdin=subprocess.DEVNULL, check=False)
    parts = {"arch": arch, "wine": version.stdout.strip(),
             "booted by": file_digest(os.path.abspath(__file__))}
    inputs = ["/usr/share/wine/wine.inf"]
    inputs += sorted(glob.glob("/usr/lib/wine/*/wineboot.exe"))
    for path in inputs:
        parts[path] = file_digest(path) if os.path.exists(path) else "missing"
    return json.dumps(parts, indent=1, sort_keys=True) + "\n"


def manifest(root: str) -> dict:
    """Every entry under root: a symlink's target, or a file's digest."""
    entries = {}
    for directory, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                entries[relative] = "link " + os.readlink(path)
            elif os.path.isfile(path):
                entries[relative] = "file " + file_digest(path)
    return entries


def read(path: str) -> str:
    try:
        with open(path) as file:
            return file.read()
    except FileNotFoundError:
        return ""


def wine_variables(prefix: str = "", arch: str = "") -> dict:
    """What environment() sets on top of the caller's environment."""
    variables = dict(WINE_ENV)
    if prefix:
        variables["WINEPREFIX"] = prefix
    if arch:
        variables["WINEARCH"] = arch
    return variables


def environment(prefix: str, arch: str = "") -> dict:
    return dict(os.environ, **wine_variables(prefix, arch))


def stop_server(prefix: str) -> None:
    subprocess.run(["wineserver", "-k"], env=environment(prefix),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)


def start_prefix(prefix: str, template: Optional[str] = None,
                 persist: Optional[int] = None) -> None:
    """Makes sure a prefix exists at prefix and its server is up, so that
    what runs under Wine next finds a ready machine: made anew as a copy of
    template, or booted here when missing. The server stays persist seconds
    after its last program has ended, or until it is killed. Raises
    RuntimeError, naming the log, when the prefix cannot be started.

    Wine's background services outlive the command that starts them and
    keep its standard streams open: started here with their output in a
    log, they never hold the pipe of whoever runs the tests."""
    if template is not None and copy(template, prefix) != 0:
        raise RuntimeError(f"{prefix}: cannot copy {template}")
    os.makedirs(prefix, exist_ok=True)
    env = environment(prefix)
    # Fails when this prefix's server is already up, which is just as good.
    subprocess.run(["wineserver", f"-p{'' if persist is None else persist}"],
                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    # The registry files appear only when the server saves them, so a marker
    # of our own tells that the prefix was made.
    ready = os.path.join(prefix, ".prefix-ready")
    log_path = prefix + ".boot.log"
    # A server that has just started brings the services up with the first
    # program it runs: let that be wineboot, with its output in the log.
    command = ["wineboot"] if os.path.exists(ready) else ["wineboot", "-i"]
    with open(log_path, "a" if os.path.exists(ready) else "w") as log:
        started = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT,
                                 check=False, timeout=600)
    if started.returncode != 0:
        raise RuntimeError(f"{prefix}: {' '.join(command)} failed "
                           f"(status {started.returncode}), see {log_path}")
    open(ready, "a").close()


def boot(arch: str, template: str) -> int:
    stamp = wine_stamp(arch)
    if (read(template + ".stamp") == stamp and os.path.isdir(template)
            and os.path.exists(template + ".manifest")):
        print(f"reusing {template}, booted by this Wine")
        return 0
    for stale in (template + ".stamp", template + ".manifest"):
        if os.path.exists(stale):
            os.remove(stale)
    if os.path.isdir(template):
        stop_server(template)
        shutil.rmtree(template)
    os.makedirs(template)
    env = environment(template, arch)
    # The server first, so that the services wineboot starts hold the log,
    # not a pipe of whoever runs this.
    with open(template + ".boot.log", "w") as log:
        subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                       stdout=log, stderr=log, check=False)
        booted = subprocess.run(["wineboot", "-i"], env=env,
                                stdin=subprocess.DEVNULL, stdout=log,
                                stderr=log, timeout=600, check=False)
    # The registry reaches its files when the server ends.
    stop_server(template)
    subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                   check=False)
    missing = [name for name in REGISTRY_FILES
               if not os.path.exists(os.path.join(template, name))]
    if booted.returncode != 0 or missing:
        print(f"wineboot -i failed for {template} (status {booted.returncode}, "
              f"missing {missing}); see {template}.boot.log", file=sys.stderr)
        return 1
    with open(template + ".manifest", "w") as out:
        json.dump(manifest(template), out, indent=0, sort_keys=True)
    with open(template + ".stamp", "w") as out:
        out.write(stamp)
    print(f"booted {template}")
    return 0


def is_shared(path: str) -> bool:
    """Files that Wine only ever reads: Windows images and .nls tables."""
    if path.endswith(".nls"):
        return True
    with open(path, "rb") as file:
        return file.read(2) == b"MZ"


def copy(template: str, prefix: str) -> int:
    stamp = read(template + ".stamp")
    if not stamp or stamp != wine_stamp(json.loads(stamp)["arch"]):
        print(f"{template} was not booted by this Wine: boot it first",
              file=sys.stderr)
        return 1
    if os.path.lexists(prefix):
        if os.path.isdir(prefix) and not os.path.islink(prefix):
            stop_server(prefix)
            shutil.rmtree(prefix)
        else:
            os.remove(prefix)
    for directory, dirs, files in os.walk(template):
        relative = os.path.relpath(directory, template)
        target_dir = os.path.normpath(os.path.join(prefix, relative))
        os.makedirs(target_dir, exist_ok=True)
        for name in dirs + files:
            source = os.path.join(directory, name)
            target = os.path.join(target_dir, name)
            if os.path.islink(source):
                os.symlink(os.readlink(source), target)
            elif name in dirs:
                continue
            elif is_shared(source) and name not in REGISTRY_FILES:
                os.link(source, target)
            else:
                shutil.copy2(source, target)
    # The prefix is ready for start_prefix, which then only starts its
    # server.
    open(os.path.join(prefix, ".prefix-ready"), "w").close()
    return 0


def verify(templates) -> int:
    problems = []
    for template in templates:
        count = len(problems)
        recorded_path = template + ".manifest"
        if not os.path.exists(recorded_path):
            problems.append(f"{template}: no manifest")
            continue
        with open(recorded_path) as file:
            recorded = json.load(file)
        now = manifest(template)
        for path in sorted(set(recorded) | set(now)):
            if recorded.get(path) != now.get(path):
                problems.append(f"{template}: {path} changed: "
                                f"{recorded.get(path)} -> {now.get(path)}")
        for name in REGISTRY_FILES:
            path = os.path.join(template, name)
            if os.path.exists(path) and os.stat(path).st_nlink != 1:
                problems.append(f"{template}: {name} is linked from a copy")
        print(f"{template}: {len(now)} entries checked")
        if len(problems) > count and os.path.exists(template + ".stamp"):
            # A changed template is never handed out again: the next run
            # boots it anew.
            os.remove(template + ".stamp")
    for problem in problems[:20]:
        print("FAIL " + problem)
    if len(problems) > 20:
        print(f"FAIL ... and {len(problems) - 20} more")
    return 1 if problems else 0


def prune(templates) -> int:
    kept = set()
    for template in templates:
        kept |= {template + suffix for suffix in
                 ("", ".stamp", ".manifest", ".boot.log", ".prepare.log")}
    for parent in sorted({os.path.dirname(template) for template in templates}):
        if not os.path.isdir(parent):
            continue
        for name in sorted(os.listdir(parent)):
            path = os.path.join(parent, name)
            if path in kept:
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                stop_server(path)
                shutil.rmtree(path)
            else:
                os.remove(path)
    return 0


def stop(prefixes) -> int:
    for prefix in prefixes:
        if os.path.isdir(prefix):
            stop_server(prefix)
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    booting = commands.add_parser("boot")
    booting.add_argument("--arch", choices=("win64", "win32"), required=True)
    booting.add_argument("--template", required=True)
    copying = commands.add_parser("copy")
    copying.add_argument("--template", required=True)
    copying.add_argument("--prefix", required=True)
    starting = commands.add_parser("prefix")
    starting.add_argument("--template")
    starting.add_argument("--prefix", required=True)
    starting.add_argument("--persist", type=int)
    verifying = commands.add_parser("verify")
    verifying.add_argument("--template", action="append", required=True)
    pruning = commands.add_parser("prune")
    pruning.add_argument("--template", action="append", required=True)
    stopping = commands.add_parser("stop")
    stopping.add_argument("--prefix", action="append", required=True)
    printing = commands.add_parser("environment")
    printing.add_argument("--prefix")
    printing.add_argument("--arch", choices=("win64", "win32"), default="")
    options = parser.parse_args()
    if options.command == "environment":
        variables = wine_variables(options.prefix or "", options.arch)
        print("".join(f"{name}={value}\n" for name, value in variables.items()),
              end="")
        return 0
    if options.command == "boot":
        return boot(options.arch, os.path.abspath(options.template))
    if options.command == "copy":
        return copy(os.path.abspath(options.template),
                    os.path.abspath(options.prefix))
    if options.command == "prefix":
        template = options.template and os.path.abspath(options.template)
        try:
            start_prefix(os.path.abspath(options.prefix), template,
                         options.persist)
        except RuntimeError as error:
            print(error, file=sys.stderr)
            return 1
        return 0
    if options.command == "stop":
        return stop([os.path.abspath(p) for p in options.prefix])
    templates = [os.path.abspath(t) for t in options.template]
    if options.command == "prune":
        return prune(templates)
    return verify(templates)


if __name__ == "__main__":
    sys.exit(main())
