#!/usr/bin/python3
"""The workflow's Linux container jobs, run in Debian trees as GitHub runs them.

scripts/rehearse-ci makes the trees; this reads the workflow and does the rest:

  ci_rehearsal.py legs --workflow FILE [--job ID]...
      one line per leg (a job and matrix combination): its key, its Debian
      release and its label; a workflow it cannot take is refused in one line.
  ci_rehearsal.py leg --workflow FILE --leg KEY --tree DIR --checkout DIR
                  --sha SHA --artifacts DIR --logs DIR [--cpus LIST]
                  [--host-env FILE]
      lays out what a container job's steps see and runs the leg's steps,
      up to the first that fails: one line per step, an upload's files as
      the artifact lays them out, and a failing step's last lines.
  ci_rehearsal.py handover --workflow FILE --artifacts DIR
      every path a later job names in an artifact it downloads, found in
      the artifact as uploaded.

What a container job's steps get, from the runner's source: the image's
own environment (PATH) with HOME=/github/home, CI and GITHUB_ACTIONS; the
runner's GITHUB_* and RUNNER_* variables and the workflow's, job's and
step's env:; the work folder, owned by the runner's user, at /__w; docker
exec as root, umask 022, no TTY and a closed standard input; each run:
step written to a file under RUNNER_TEMP and run by `bash -e {0}` from the
workspace; Docker's default capabilities, its own /dev and a 64 MB
/dev/shm.
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
import uuid

import yaml

ME = "scripts/rehearse-ci"
# The runner's user on GitHub's hosted images, who owns the work folder.
RUNNER_UID = RUNNER_GID = 1001
WORK = "/__w"
TEMP = "/__w/_temp"
HOME = "/github/home"
REPOSITORY = "torvane/torvane"
WORKSPACE = f"{WORK}/{REPOSITORY}"
REF = "refs/heads/main"
# The debian images set PATH and nothing else.
IMAGE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Docker's default capability set: a container's root has these alone.
DOCKER_CAPABILITIES = ("chown", "dac_override", "fowner", "fsetid", "kill",
                       "setgid", "setuid", "setpcap", "net_bind_service",
                       "net_raw", "sys_chroot", "mknod", "audit_write",
                       "setfcap")
# The workflows whose Linux container jobs the rehearsal runs as they are.
REHEARSED_WORKFLOWS = ("ci.yml",)
CHECKOUT, UPLOAD, DOWNLOAD = ("actions/checkout", "actions/upload-artifact",
                              "actions/download-artifact")
DEFAULT_SHELLS = {None: "bash -e {0}", "bash": "bash --noprofile --norc -e -o pipefail {0}",
                  "sh": "sh -e {0}"}
RELEASES = {"12", "13"}
LAST_LINES = 25

EXPRESSION = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")


class Refused(Exception):
    """Input the rehearsal cannot take: said in one line, exit 2."""


# ------------------------------------------------------------- the legs

def substitute(value, matrix, where):
    """${{ matrix.KEY }} replaced; any other expression is not rehearsed."""
    if isinstance(value, dict):
        return {k: substitute(v, matrix, where) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, matrix, where) for v in value]
    if not isinstance(value, str):
        return value

    def one(found):
        name = re.fullmatch(r"matrix\.([\w-]+)", found.group(1))
        if name and name.group(1) in matrix:
            return str(matrix[name.group(1)])
        raise Refused(f"{where}: the expression {found.group(0)} is not one the "
                      "rehearsal evaluates (only matrix values)")
    return EXPRESSION.sub(one, value)


def matrix_combinations(strategy):
    """The legs of a matrix, with include and exclude as GitHub reads them."""
    matrix = dict((strategy or {}).get("matrix") or {})
    include = matrix.pop("include", None) or []
    exclude = matrix.pop("exclude", None) or []
    combos = [{}]
    for key, values in matrix.items():
        if not isinstance(values, list):
            raise Refused(f"matrix.{key} is not a list the rehearsal can expand")
        combos = [dict(c, **{key: v}) for c in combos for v in values]
    combos = [c for c in combos
              if not any(all(c.get(k) == v for k, v in e.items()) for e in exclude)]
    if combos == [{}]:
        combos = [] if include else [{}]
    originals = [dict(c) for c in combos]
    for entry in include:
        extended = False
        for combo, original in zip(combos, originals):
            if all(original.get(k, v) == v for k, v in entry.items() if k in matrix):
                combo.update(entry)
                extended = True
        if not extended:
            combos.append(dict(entry))
    return combos




def load_workflow(path):
    try:
        with open(path) as file:
            workflow = yaml.safe_load(file)
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}")
    except yaml.YAMLError as error:
        mark = getattr(error, "problem_mark", None)
        at = f" at line {mark.line + 1}" if mark else ""
        raise Refused(f"{path} is not YAML the rehearsal can read{at}: "
                      f"{getattr(error, 'problem', None) or error}")
    if not isinstance(workflow, dict) or not isinstance(workflow.get("jobs"), dict):
        raise Refused(f"{path} has no jobs: mapping")
    return workflow




def is_linux_container_job(job):
    runs_on = job.get("runs-on")
    return (isinstance(runs_on, str) and runs_on.startswith("ubuntu")
            and job.get("container") is not None)


def make_legs(path, wanted):
    workflow = load_workflow(path)
    jobs = workflow["jobs"]
    for job_id in wanted:
        if job_id not in jobs:
            raise Refused(f"{path} has no job {job_id!r} (its jobs: {', '.join(jobs)})")
        if not is_linux_container_job(jobs[job_id]):
            raise Refused(f"job {job_id!r} of {path} is not a Linux container job "
                          "(runs-on: ubuntu-..., with container:)")
    chosen = wanted or [j for j, job in jobs.items() if is_linux_container_job(job)]
    if not chosen:
        raise Refused(f"{path} has no Linux container job (runs-on: ubuntu-..., "
                      "with container:) to rehearse")
    legs = []
    for job_id in chosen:
        job, where = jobs[job_id], f"job {job_id!r}"
        if job.get("needs"):
            raise Refused(f"{where} needs other jobs; the rehearsal runs jobs that stand alone")
        for matrix in matrix_combinations(job.get("strategy")):
            container = substitute(job["container"], matrix, where)
            image = container if isinstance(container, str) else container.get("image", "")
            found = re.fullmatch(r"debian:(\d+)", image or "")
            if not found or found.group(1) not in RELEASES:
                raise Refused(f"{where} runs in {image!r}; the rehearsal makes "
                              "Debian 12 and 13 trees (debian:12, debian:13) only")
            if not isinstance(container, str) and set(container) - {"image"}:
                raise Refused(f"{where}: container {', '.join(sorted(set(container) - {'image'}))} "
                              "not rehearsed")
            legs.append({
                "key": job_id + "".join(f"-{v}" for v in matrix.values()),
                "job": job_id, "release": found.group(1), "matrix": matrix,
                "label": f"{job_id} ({', '.join(f'{k} {v}' for k, v in matrix.items())})"
                         if matrix else job_id,
                "workflow_name": workflow.get("name", path),
                "env": substitute({**(workflow.get("env") or {}), **(job.get("env") or {})},
                                  matrix, where),
                "timeout_minutes": job.get("timeout-minutes", 360),
                "steps": job.get("steps") or []})
    return legs


def action_name(uses):
    """actions/checkout@SHA -> actions/checkout"""
    return uses.split("@", 1)[0]


def step_title(step, index):
    return step.get("name") or action_name(step.get("uses", "")) or f"step {index}"


def step_refusal(step):
    """Why the rehearsal cannot run the step as GitHub would, or None."""
    if "if" in step:
        return "a step's if: is not rehearsed"
    if "run" in step:
        return None if step.get("shell") in DEFAULT_SHELLS else \
            f"shell: {step.get('shell')} is not rehearsed"
    if action_name(step.get("uses", "")) not in (CHECKOUT, UPLOAD):
        return (f"the action {step.get('uses')} is not one the rehearsal "
                f"emulates ({CHECKOUT}, {UPLOAD})")
    return None


def rehearsal_findings(path):
    """What keeps the rehearsal from running a workflow's Linux container
    jobs as GitHub does: one line each; none for a workflow without one."""
    try:
        workflow = load_workflow(path)
        if not any(is_linux_container_job(j) for j in workflow["jobs"].values()):
            return []
        legs = make_legs(path, [])
    except Refused as refused:
        return [str(refused)]
    findings = []
    for leg in legs:
        for index, step in enumerate(leg["steps"], 1):
            title = step_title(step, index)
            try:
                refusal = step_refusal(substitute(step, leg["matrix"], f"step {title!r}"))
            except Refused as refused:
                refusal = str(refused)
            if refusal:
                findings.append(f"{leg['label']}: {title}: {refusal}")
    return list(dict.fromkeys(findings))


# ------------------------------------------------- what the steps see

def in_tree(tree, path):
    return os.path.join(tree, path.lstrip("/"))


def lay_out(tree, sha):
    """The runner's work folder and the container's mounts, as the runner
    leaves them before the first step: the runner's user owns them."""
    for path in (WORKSPACE, f"{TEMP}/_runner_file_commands", f"{TEMP}/_github_home",
                 "/__w/_actions", "/__w/_tool", "/__t", "/__e", HOME, "/github/workflow"):
        os.makedirs(in_tree(tree, path), exist_ok=True)
    with open(in_tree(tree, "/github/workflow/event.json"), "w") as file:
        json.dump({"ref": REF, "after": sha, "repository": {"full_name": REPOSITORY}}, file)
    for top in ("/__w", "/__t", "/github"):
        for root, _, files in os.walk(in_tree(tree, top)):
            for name in [root] + [os.path.join(root, f) for f in files]:
                os.chown(name, RUNNER_UID, RUNNER_GID)


def runner_environment(leg, sha, index, step):
    """What the runner gives a step besides the file commands' paths."""
    return {"PATH": IMAGE_PATH, "HOME": HOME, "GITHUB_ACTIONS": "true", "CI": "true",
            "GITHUB_WORKSPACE": WORKSPACE, "GITHUB_REPOSITORY": REPOSITORY,
            "GITHUB_REPOSITORY_OWNER": REPOSITORY.split("/")[0],
            "GITHUB_EVENT_NAME": "push", "GITHUB_EVENT_PATH": "/github/workflow/event.json",
            "GITHUB_REF": REF, "GITHUB_REF_NAME": REF.rsplit("/", 1)[-1],
            "GITHUB_REF_TYPE": "branch", "GITHUB_SHA": sha, "GITHUB_JOB": leg["job"],
            "GITHUB_WORKFLOW": str(leg["workflow_name"]),
            "GITHUB_RUN_ID": "1", "GITHUB_RUN_NUMBER": "1", "GITHUB_RUN_ATTEMPT": "1",
            "GITHUB_ACTION": step.get("id") or f"__run_{index}",
            "RUNNER_OS": "Linux", "RUNNER_ARCH": "X64", "RUNNER_NAME": "GitHub Actions 1",
            "RUNNER_ENVIRONMENT": "github-hosted", "RUNNER_TEMP": TEMP,
            "RUNNER_TOOL_CACHE": "/__t", "RUNNER_WORKSPACE": os.path.dirname(WORKSPACE)}


def step_argv(step, script):
    """How the runner runs a run: step written to script."""
    return DEFAULT_SHELLS[step.get("shell")].replace("{0}", script).split()


def read_pairs(path):
    """NAME=VALUE and NAME<<END lines, as the runner reads GITHUB_ENV."""
    with open(path) as file:
        lines = file.read().splitlines()
    found, i = {}, 0
    while i < len(lines):
        heredoc = re.fullmatch(r"([^=<]+)<<(.+)", lines[i])
        if heredoc:
            end = lines.index(heredoc.group(2), i + 1)
            found[heredoc.group(1)] = "\n".join(lines[i + 1:end])
            i = end
        elif "=" in lines[i]:
            name, value = lines[i].split("=", 1)
            found[name] = value
        i += 1
    return found


# ------------------------------------------------------ upload-artifact

GLOB_CHARS = re.compile(r"[*?\[]")


def find_files_to_upload(workspace, paths, include_hidden):
    """The files and the root folder that upload-artifact takes for the
    newline-separated patterns in paths, relative to the workspace."""
    includes, excludes = [], []
    for line in paths.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        (excludes if line.startswith("!") else includes).append(line.lstrip("!"))
    search_paths, found = [], []
    for pattern in includes:
        absolute = os.path.normpath(os.path.join(workspace, pattern))
        parts = absolute.split(os.sep)
        literal = []
        for part in parts:
            if GLOB_CHARS.search(part):
                break
            literal.append(part)
        search_paths.append(os.sep.join(literal) or os.sep)
        for match in sorted(glob.glob(absolute, recursive=True)):
            if os.path.isdir(match):
                for root, dirs, files in os.walk(match, followlinks=True):
                    if not include_hidden:
                        dirs[:] = [d for d in dirs if not d.startswith(".")]
                        files = [f for f in files if not f.startswith(".")]
                    found += [os.path.join(root, f) for f in sorted(files)]
            elif os.path.exists(match):
                if include_hidden or not os.path.basename(match).startswith("."):
                    found.append(match)
    for pattern in excludes:
        absolute = os.path.normpath(os.path.join(workspace, pattern))
        dropped = set(glob.glob(absolute, recursive=True))
        found = [f for f in found
                 if f not in dropped and not any(f.startswith(d + os.sep) for d in dropped)]
    found = list(dict.fromkeys(found))
    if len(search_paths) > 1:
        root = os.path.commonpath(search_paths)
    elif len(found) == 1 and search_paths and search_paths[0] == found[0]:
        root = os.path.dirname(found[0])
    else:
        root = search_paths[0] if search_paths else workspace
    return found, root





def upload_patterns(paths):
    """The include and exclude patterns of upload-artifact's path: input."""
    includes, excludes = [], []
    for line in str(paths).splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            (excludes if line.startswith("!") else includes).append(line.lstrip("!"))
    return includes, excludes


def upload(workspace, given, artifacts):
    """actions/upload-artifact: the files the paths name, copied into
    artifacts/NAME under the paths' least common ancestor, as the action
    lays them out. Returns why the step fails, or None, and the lines to
    log."""
    unknown = set(given) - {"name", "path", "if-no-files-found", "retention-days",
                            "compression-level", "include-hidden-files"}
    if unknown:
        return f"actions/upload-artifact's {', '.join(sorted(unknown))} not rehearsed", []
    name = str(given.get("name", "artifact"))
    files, root = find_files_to_upload(
        workspace, str(given.get("path", "")),
        str(given.get("include-hidden-files", "false")).lower() == "true")
    if not files:
        lines = [f"no files found with the path {given.get('path')!r}"]
        if str(given.get("if-no-files-found", "warn")) == "error":
            return f"no files found for the artifact {name}", lines
        return None, lines
    target = os.path.join(artifacts, name)
    if os.path.exists(target):
        return f"an artifact named {name} was uploaded already in this run", []
    lines = []
    for path in files:
        relative = os.path.relpath(path, root)
        os.makedirs(os.path.dirname(os.path.join(target, relative)), exist_ok=True)
        shutil.copyfile(path, os.path.join(target, relative))
        lines.append(f"{name}/{relative}")
    return None, lines


# ------------------------------------------------------------- the run

class Leg:
    def __init__(self, leg, tree, sha, checkout=None, cpus="", host_env=None):
        self.leg, self.tree, self.sha, self.checkout, self.cpus = leg, tree, sha, checkout, cpus
        self.host_env = host_env or {}
        self.job_env = {k: str(v) for k, v in leg["env"].items()}
        self.path_prepend = []
        self.deadline = time.monotonic() + 60 * float(leg["timeout_minutes"])
        # The container's id, which Docker makes its host name.
        self.hostname = uuid.uuid4().hex[:12]

    def environment(self, step, index):
        env = runner_environment(self.leg, self.sha, index, step)
        env.update(PATH=":".join(self.path_prepend + [IMAGE_PATH]), HOSTNAME=self.hostname)
        for kind in ("ENV", "PATH", "OUTPUT", "STATE", "STEP_SUMMARY"):
            name = f"{TEMP}/_runner_file_commands/{kind.lower()}_{uuid.uuid4()}"
            open(in_tree(self.tree, name), "w").close()
            os.chown(in_tree(self.tree, name), RUNNER_UID, RUNNER_GID)
            env[f"GITHUB_{kind}"] = name
        env.update(self.job_env)
        env.update({k: str(v) for k, v in (step.get("env") or {}).items()})
        # This machine's network, which the tree reaches through its proxy.
        return {**self.host_env, **env}

    def run_in_tree(self, argv, env, cwd, log, timeout):
        """argv run in the tree as the container's root runs it."""
        caps = ",".join(["-all"] + [f"+{c}" for c in DOCKER_CAPABILITIES])
        prefix = ["setpriv", f"--bounding-set={caps}", "--inh-caps=-all"]
        if self.cpus:
            prefix += ["taskset", "-c", self.cpus]
        command = prefix + ["chroot", self.tree, "/usr/bin/env", "-i", "-C", cwd] + \
            [f"{k}={v}" for k, v in env.items()] + argv
        with open(log, "ab") as out:
            try:
                return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.STDOUT, timeout=max(timeout, 1),
                                      preexec_fn=lambda: os.umask(0o022)).returncode
            except subprocess.TimeoutExpired:
                out.write(b"\n[rehearse-ci] the job's or the step's timeout-minutes ran out\n")
                return "timed out"

    def remaining(self, step):
        left = self.deadline - time.monotonic()
        if step.get("timeout-minutes"):
            left = min(left, 60 * float(step["timeout-minutes"]))
        return left

    def run_step(self, step, index, log):
        script = f"{TEMP}/{uuid.uuid4()}.sh"
        with open(in_tree(self.tree, script), "w", encoding="utf-8") as file:
            file.write(step["run"])
        env = self.environment(step, index)
        cwd = os.path.normpath(os.path.join(WORKSPACE, step.get("working-directory", ".")))
        argv = step_argv(step, script)
        with open(log, "w") as out:
            out.write(f"[rehearse-ci] {' '.join(argv)} in {cwd}, as root\n")
        status = self.run_in_tree(argv, env, cwd, log, self.remaining(step))
        if status != 0:
            return f"exit {status}" if isinstance(status, int) else status
        self.job_env.update(read_pairs(in_tree(self.tree, env["GITHUB_ENV"])))
        with open(in_tree(self.tree, env["GITHUB_PATH"])) as file:
            self.path_prepend = [p for p in file.read().splitlines() if p][::-1] \
                + self.path_prepend
        return None

    def checkout_step(self, step, index, log):
        """actions/checkout in a container: the container's git, as root,
        into the workspace that the runner's user owns, with safe.directory
        only in a temporary global config that is removed afterwards."""
        given = step.get("with") or {}
        if str(given.get("persist-credentials", True)).lower() != "false":
            return "actions/checkout without persist-credentials: false is not rehearsed"
        depth = int(given.get("fetch-depth", 1))
        origin = "/var/tmp/rehearse-origin.git"
        bare = in_tree(self.tree, origin)
        shutil.rmtree(bare, ignore_errors=True)
        with open(log, "w") as out:
            for argv in (["git", "init", "-q", "--bare", bare],
                         ["git", "-C", bare, "config", "uploadpack.allowAnySHA1InWant", "true"],
                         ["git", "-C", self.checkout, "push", "-q", "--no-verify", bare,
                          f"{self.sha}:{REF}"]):
                if subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL).returncode != 0:
                    return "could not hand the commit to the tree"
        name = REF.split("/", 2)[2]
        home = f"{TEMP}/{uuid.uuid4()}"
        fetch_depth = f"--depth={depth}" if depth > 0 else ""
        script = f"""set -e
if ! command -v git >/dev/null; then
  echo "git is not in the container: actions/checkout would download the sources without .git, which is not rehearsed"
  exit 1
fi
mkdir -p {home}
export HOME={home}
git version
git config --global --add safe.directory {WORKSPACE}
cd {WORKSPACE}
find . -mindepth 1 -delete
git init -q {WORKSPACE}
git remote add origin https://github.com/{REPOSITORY}
git config --local gc.auto 0
git -c protocol.version=2 fetch --no-tags --prune --no-recurse-submodules {fetch_depth} file://{origin} +{self.sha}:refs/remotes/origin/{name}
git checkout --progress --force -B {name} refs/remotes/origin/{name}
git log -1 --format=%H
rm -rf {home}
"""
        env = {"PATH": IMAGE_PATH, "HOME": HOME}
        status = self.run_in_tree(["bash", "-c", script], env, "/", log, self.remaining(step))
        shutil.rmtree(bare, ignore_errors=True)
        return None if status == 0 else f"exit {status}"

    def upload_step(self, step, index, log):
        failure, lines = upload(in_tree(self.tree, WORKSPACE), step.get("with") or {},
                                self.artifacts)
        with open(log, "w") as out:
            out.writelines(f"{line}\n" for line in lines)
        for line in lines:
            print(f"rehearse-ci {self.leg['label']}:   uploaded {line}", flush=True)
        return failure

    def run(self, logs, artifacts):
        self.artifacts = artifacts
        emulators = {CHECKOUT: self.checkout_step, UPLOAD: self.upload_step}
        lay_out(self.tree, self.sha)
        label = f"rehearse-ci {self.leg['label']}"
        for index, step in enumerate(self.leg["steps"], 1):
            title = step_title(step, index)
            slug = re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")[:40]
            log = os.path.join(logs, f"{self.leg['key']}.{index}-{slug}.log")
            start = time.monotonic()
            try:
                step = substitute(step, self.leg["matrix"], f"step {title!r}")
                failure = step_refusal(step)
                if failure is None and "run" in step:
                    failure = self.run_step(step, index, log)
                elif failure is None:
                    failure = emulators[action_name(step["uses"])](step, index, log)
            except Refused as refused:
                failure = str(refused)
            seconds = time.monotonic() - start
            if failure is None:
                print(f"{label}: {title}: ok ({seconds:.0f} s)", flush=True)
                continue
            print(f"{label}: {title}: FAILED ({failure}, {seconds:.0f} s)", flush=True)
            if os.path.exists(log):
                with open(log, errors="replace") as file:
                    for line in file.read().splitlines()[-LAST_LINES:]:
                        print(f"    {line}")
                print(f"{label}: the step's whole log: {os.path.relpath(log, self.checkout)}")
            if len(self.leg["steps"]) > index:
                print(f"{label}: {len(self.leg['steps']) - index} later step(s) not run, as on GitHub")
            return 1
        return 0


# ------------------------------------------------------------ hand-over

def downloaded_paths(workflow):
    """(job, artifact, path in it) for every path under a downloaded
    artifact's folder that a later job's run: steps name."""
    named = []
    for job_id, job in (workflow.get("jobs") or {}).items():
        steps = job.get("steps") or []
        for step in steps:
            if action_name(step.get("uses", "")) != DOWNLOAD:
                continue
            given = step.get("with") or {}
            folder = str(given.get("path", ".")).strip("/")
            text = " ".join(str(s.get("run", "")) for s in steps).replace("\\", "/")
            for path in sorted(set(re.findall(
                    rf"(?<![\w./-]){re.escape(folder)}/([\w./-]*\w)", text))):
                named.append((job_id, str(given.get("name", "")), path))
    return named


def handover(path, artifacts):
    """Every path a later job names is in its artifact as uploaded."""
    failed = 0
    for job, name, relative in downloaded_paths(load_workflow(path)):
        there = os.path.isfile(os.path.join(artifacts, name, relative))
        failed += not there
        print(f"rehearse-ci hand-over to {job}: {relative}: "
              f"{'in' if there else 'FAILED: NOT in'} {name} as uploaded")
    return 1 if failed else 0


# ----------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=("legs", "leg", "handover"))
    parser.add_argument("--workflow", required=True)
    parser.add_argument("--job", action="append", default=[])
    for name in ("--leg", "--tree", "--checkout", "--sha", "--artifacts", "--logs",
                 "--cpus", "--host-env"):
        parser.add_argument(name, default="")
    options = parser.parse_args()
    try:
        legs = make_legs(options.workflow, options.job)
    except Refused as refused:
        print(f"{ME}: {refused}", file=sys.stderr)
        return 2
    if options.command == "legs":
        for one in legs:
            print(one["key"], one["release"], one["label"])
        return 0
    if options.command == "handover":
        return handover(options.workflow, options.artifacts)
    host_env = {}
    if options.host_env:
        with open(options.host_env) as file:
            host_env = dict(line.split("=", 1) for line in file.read().split("\0") if "=" in line)
    leg = next(one for one in legs if one["key"] == options.leg)
    return Leg(leg, options.tree, options.sha, options.checkout, options.cpus,
               host_env).run(options.logs, options.artifacts)


if __name__ == "__main__":
    sys.exit(main())
