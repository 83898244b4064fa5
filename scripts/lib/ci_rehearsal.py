#!/usr/bin/python3
"""The workflow's container jobs, run in Debian trees as GitHub runs them.

scripts/rehearse-ci makes the trees; this reads the workflow and does the
rest:

  ci_rehearsal.py plan --workflow FILE [--job ID]... --out PLAN
      reads the workflow, writes the legs to run (one job and matrix
      combination each) to PLAN, and prints one line per leg: its key and
      its Debian release. A workflow it cannot read, a job it does not have
      and a workflow without a Linux container job are refused in one line.
  ci_rehearsal.py leg --plan PLAN --leg KEY --tree DIR --checkout DIR
                  --artifacts DIR --logs DIR [--cpus LIST] [--host-env FILE]
      lays out in the tree what a container job's steps see and runs the
      leg's steps there, in order, up to the first that fails: one line
      per step, then the failing step's last lines and its log.
  ci_rehearsal.py handover --plan PLAN --artifacts DIR
      checks that every path the jobs downstream name under a downloaded
      artifact's folder is in that artifact as it was uploaded.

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
import signal
import subprocess
import sys
import time
import uuid

import yaml

ME = "scripts/rehearse-ci"

# The runner's user on GitHub's hosted images, who owns the work folder.
RUNNER_UID = 1001
RUNNER_GID = 1001
WORK = "/__w"
TEMP = "/__w/_temp"
HOME = "/github/home"
REPOSITORY = "torvane/torvane"
WORKSPACE = f"{WORK}/{REPOSITORY}"
# What a push to main gives the job; another event's ref goes here.
EVENT = {"name": "push", "ref": "refs/heads/main"}
# The debian images set PATH and nothing else.
IMAGE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Hosted Linux runners for public repositories have 4 vCPUs.
RUNNER_CPUS = 4
# Docker's default capability set: a container's root has these alone.
DOCKER_CAPABILITIES = ("chown", "dac_override", "fowner", "fsetid", "kill",
                       "setgid", "setuid", "setpcap", "net_bind_service",
                       "net_raw", "sys_chroot", "mknod", "audit_write",
                       "setfcap")
# The workflows whose Linux container jobs the rehearsal runs as they are.
REHEARSED_WORKFLOWS = ("ci.yml", "release.yml")
# The actions the rehearsal plays itself, as they behave in a container job.
EMULATED_ACTIONS = ("actions/checkout", "actions/upload-artifact",
                    "actions/download-artifact")
# What only GitHub can run: the jobs and steps that need its API, its
# secrets or its token. They are named as not rehearsed when met; anything
# else that the rehearsal cannot run fails.
GITHUB_ONLY = {
    "release.yml": {
        "jobs": {"sign": "it needs the release environment's signing secrets",
                 "publish": "the attestation and the draft release are GitHub's"},
        "steps": {"The tag has no published release": "it asks GitHub's API"},
    },
}
DEFAULT_SHELLS = {None: "bash -e {0}", "bash": "bash --noprofile --norc -e -o pipefail {0}",
                  "sh": "sh -e {0}"}
RELEASES = {"12", "13"}
LAST_LINES = 25

EXPRESSION = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")


class Refused(Exception):
    """Input the rehearsal cannot take: said in one line, exit 2."""


# ------------------------------------------------------------- the plan

def substitute(value, matrix, where, known=None):
    """${{ matrix.KEY }} replaced, and each expression in known (such as
    needs.JOB.outputs.NAME once that job has run); needs.* expressions are
    left for the leg to replace when known is None; any other expression is
    not rehearsed."""
    if isinstance(value, dict):
        return {k: substitute(v, matrix, where, known) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, matrix, where, known) for v in value]
    if not isinstance(value, str):
        return value

    def one(found):
        name = re.fullmatch(r"matrix\.([\w-]+)", found.group(1))
        if name and name.group(1) in matrix:
            return str(matrix[name.group(1)])
        if known is not None and found.group(1) in known:
            return known[found.group(1)]
        if known is None and re.fullmatch(r"needs\.[\w-]+\.outputs\.[\w-]+", found.group(1)):
            return found.group(0)
        raise Refused(f"{where}: the expression {found.group(0)} is not one the "
                      "rehearsal evaluates (only matrix values and the outputs "
                      "of the jobs it needs)")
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


def is_linux_container_job(job):
    runs_on = job.get("runs-on")
    return (isinstance(runs_on, str) and runs_on.startswith("ubuntu")
            and job.get("container") is not None)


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


def github_only(path):
    return GITHUB_ONLY.get(os.path.basename(path), {"jobs": {}, "steps": {}})


def make_plan(path, wanted, ref=EVENT["ref"]):
    workflow = load_workflow(path)
    jobs = workflow["jobs"]
    only_github = github_only(path)
    for job_id in wanted:
        if job_id not in jobs:
            raise Refused(f"{path} has no job {job_id!r} (its jobs: {', '.join(jobs)})")
        if not is_linux_container_job(jobs[job_id]):
            raise Refused(f"job {job_id!r} of {path} is not a Linux container job "
                          "(runs-on: ubuntu-..., with container:)")
    for job_id in wanted:
        if job_id in only_github["jobs"]:
            raise Refused(f"job {job_id!r} is not rehearsed: {only_github['jobs'][job_id]}")
    chosen = wanted or [j for j, job in jobs.items() if is_linux_container_job(job)
                        and j not in only_github["jobs"]]
    if not chosen:
        raise Refused(f"{path} has no Linux container job (runs-on: ubuntu-..., "
                      "with container:) to rehearse")
    legs = []
    for job_id in chosen:
        job = jobs[job_id]
        for matrix in matrix_combinations(job.get("strategy")):
            where = f"job {job_id!r}"
            container = substitute(job["container"], matrix, where)
            image = container if isinstance(container, str) else container.get("image", "")
            found = re.fullmatch(r"debian:(\d+)", image or "")
            if not found or found.group(1) not in RELEASES:
                raise Refused(f"{where} runs in {image!r}; the rehearsal makes "
                              "Debian 12 and 13 trees (debian:12, debian:13) only")
            if not isinstance(container, str) and set(container) - {"image"}:
                raise Refused(f"{where}: container {', '.join(sorted(set(container) - {'image'}))} "
                              "not rehearsed")
            key = job_id + "".join(f"-{v}" for v in matrix.values())
            legs.append({
                "key": key, "job": job_id, "release": found.group(1),
                "matrix": matrix,
                "label": f"{job_id} ({', '.join(f'{k} {v}' for k, v in matrix.items())})"
                         if matrix else job_id,
                "workflow_name": workflow.get("name", path),
                "env": substitute({**(workflow.get("env") or {}), **(job.get("env") or {})},
                                  matrix, where),
                "timeout_minutes": job.get("timeout-minutes", 360),
                "steps": job.get("steps") or [],
                "outputs": job.get("outputs") or {},
                "needs": needs_of(job),
            })
    for leg in legs:
        missing = [n for n in leg["needs"] if n not in chosen]
        if missing:
            raise Refused(f"job {leg['job']!r} needs {', '.join(missing)}, which "
                          "this rehearsal does not run: name it with --job too")
    downstream = [{"job": j, "needs": [n for n in needs_of(job) if n in chosen],
                   "if": job.get("if"), "steps": job.get("steps") or []}
                  for j, job in jobs.items()
                  if j not in chosen and j not in only_github["jobs"]
                  and set(needs_of(job)) & set(chosen)]
    if not re.fullmatch(r"refs/(heads|tags)/[\w./-]+", ref):
        raise Refused(f"--ref {ref!r} is not refs/heads/NAME or refs/tags/NAME")
    return {"workflow": path, "legs": legs, "downstream": downstream,
            "event": {"name": "push", "ref": ref},
            "not_rehearsed": {**{f"job {j}": why for j, why in only_github["jobs"].items()
                                 if j in jobs},
                              **{f"step {s}": why for s, why in only_github["steps"].items()}}}


def needs_of(job):
    needs = job.get("needs") or []
    return [needs] if isinstance(needs, str) else list(needs)


# ------------------------------------------------------------ the steps

def action_name(uses):
    """actions/checkout@SHA -> actions/checkout"""
    return uses.split("@", 1)[0]


def step_title(step, index):
    if step.get("name"):
        return step["name"]
    if step.get("uses"):
        return action_name(step["uses"])
    return f"step {index}"


def step_refusal(step):
    """Why the rehearsal cannot run the step as GitHub would, or None."""
    if "if" in step:
        return "a step's if: is not rehearsed"
    if "run" in step:
        if step.get("shell") not in DEFAULT_SHELLS:
            return f"shell: {step.get('shell')} is not rehearsed"
        return None
    if action_name(step.get("uses", "")) not in EMULATED_ACTIONS:
        return (f"the action {step.get('uses')} is not one the rehearsal "
                f"emulates ({', '.join(EMULATED_ACTIONS)})")
    return None


def github_only_step(path, title):
    return github_only(path)["steps"].get(title)


def rehearsal_findings(path):
    """What keeps the rehearsal from running a workflow's Linux container
    jobs as GitHub does: one line each; none for a workflow without one."""
    try:
        workflow = load_workflow(path)
        if not any(is_linux_container_job(j) for j in workflow["jobs"].values()):
            return []
        plan = make_plan(path, [])
    except Refused as refused:
        return [str(refused)]
    findings = []
    for leg in plan["legs"]:
        for index, step in enumerate(leg["steps"], 1):
            title = step_title(step, index)
            if github_only_step(path, title):
                continue
            try:
                refusal = step_refusal(substitute(step, leg["matrix"], f"step {title!r}"))
            except Refused as refused:
                refusal = str(refused)
            if refusal:
                findings.append(f"{leg['label']}: {title}: {refusal}")
    return list(dict.fromkeys(findings))


def in_tree(tree, path):
    return os.path.join(tree, path.lstrip("/"))


class Leg:
    def __init__(self, plan_leg, options, plan):
        self.leg = plan_leg
        self.event = plan["event"]
        self.workflow = plan["workflow"]
        # What the jobs it needs set: read once they have run.
        self.known = needs_outputs(plan, plan_leg, options.artifacts)
        self.tree = options.tree
        self.checkout = options.checkout
        self.artifacts = options.artifacts
        self.logs = options.logs
        self.cpus = options.cpus
        self.host_env = {}
        if options.host_env:
            with open(options.host_env) as file:
                for line in file.read().split("\0"):
                    if "=" in line:
                        name, value = line.split("=", 1)
                        self.host_env[name] = value
        self.ca_vars = options.ca_vars.split()
        self.job_env = {k: str(v) for k, v in
                        substitute(self.leg["env"], {}, f"job {self.leg['job']!r}",
                                   self.known).items()}
        # --leg-env: a difference planted in one leg, to see a check find it.
        self.job_env.update(dict(pair.split("=", 1) for pair in options.leg_env))
        self.path_prepend = []
        self.step_outputs = {}
        self.deadline = time.monotonic() + 60 * float(self.leg["timeout_minutes"])
        # One commit for every leg, taken when the rehearsal began: a commit
        # made meanwhile would give the legs different sources.
        self.sha = plan["sha"] or git_host(self.checkout, "rev-parse", "HEAD")
        self.child = None
        # The container's id, which Docker makes its host name.
        self.hostname = uuid.uuid4().hex[:12]

    # The runner's work folder and the container's mounts, as the runner
    # leaves them before the first step: the runner's user owns them.
    def lay_out(self):
        for path in (WORKSPACE, f"{TEMP}/_runner_file_commands", f"{TEMP}/_github_home",
                     "/__w/_actions", "/__w/_tool", "/__t", "/__e", HOME,
                     "/github/workflow"):
            os.makedirs(in_tree(self.tree, path), exist_ok=True)
        with open(in_tree(self.tree, "/github/workflow/event.json"), "w") as file:
            json.dump({"ref": self.event["ref"], "after": self.sha,
                       "repository": {"full_name": REPOSITORY}}, file)
        for top in ("/__w", "/__t", "/github"):
            for root, dirs, files in os.walk(in_tree(self.tree, top)):
                for name in [root] + [os.path.join(root, f) for f in files]:
                    os.chown(name, RUNNER_UID, RUNNER_GID)

    def environment(self, step, index):
        env = {"PATH": ":".join(self.path_prepend + [IMAGE_PATH]),
               "HOSTNAME": self.hostname, "HOME": HOME,
               "GITHUB_ACTIONS": "true", "CI": "true"}
        commands = f"{TEMP}/_runner_file_commands"
        ref = self.event["ref"]
        env.update({
            "GITHUB_WORKSPACE": WORKSPACE, "GITHUB_REPOSITORY": REPOSITORY,
            "GITHUB_REPOSITORY_OWNER": REPOSITORY.split("/")[0],
            "GITHUB_EVENT_NAME": self.event["name"], "GITHUB_EVENT_PATH": "/github/workflow/event.json",
            "GITHUB_REF": ref, "GITHUB_REF_NAME": ref.rsplit("/", 1)[-1],
            "GITHUB_REF_TYPE": "tag" if ref.startswith("refs/tags/") else "branch",
            "GITHUB_SHA": self.sha, "GITHUB_JOB": self.leg["job"],
            "GITHUB_WORKFLOW": str(self.leg["workflow_name"]),
            "GITHUB_RUN_ID": "1", "GITHUB_RUN_NUMBER": "1", "GITHUB_RUN_ATTEMPT": "1",
            "GITHUB_ACTION": step.get("id") or f"__run_{index}",
            "RUNNER_OS": "Linux", "RUNNER_ARCH": "X64", "RUNNER_NAME": "GitHub Actions 1",
            "RUNNER_ENVIRONMENT": "github-hosted", "RUNNER_TEMP": TEMP,
            "RUNNER_TOOL_CACHE": "/__t", "RUNNER_WORKSPACE": os.path.dirname(WORKSPACE),
        })
        for kind in ("ENV", "PATH", "OUTPUT", "STATE", "STEP_SUMMARY"):
            name = f"{commands}/{kind.lower()}_{uuid.uuid4()}"
            open(in_tree(self.tree, name), "w").close()
            os.chown(in_tree(self.tree, name), RUNNER_UID, RUNNER_GID)
            env[f"GITHUB_{kind}"] = name
        env.update(self.job_env)
        env.update({k: str(v) for k, v in (step.get("env") or {}).items()})
        # This machine's network, which the tree reaches through its proxy.
        for name, value in self.host_env.items():
            if name not in self.ca_vars or os.path.exists(in_tree(self.tree, value)):
                env.setdefault(name, value)
        return env

    def read_file_commands(self, env, step):
        """GITHUB_ENV, GITHUB_PATH and GITHUB_OUTPUT, as the runner reads them."""
        def pairs(path):
            with open(in_tree(self.tree, path)) as file:
                lines = file.read().splitlines()
            found, i = {}, 0
            while i < len(lines):
                line = lines[i]
                heredoc = re.fullmatch(r"([^=<]+)<<(.+)", line)
                if heredoc:
                    end = lines.index(heredoc.group(2), i + 1)
                    found[heredoc.group(1)] = "\n".join(lines[i + 1:end])
                    i = end + 1
                    continue
                if "=" in line:
                    name, value = line.split("=", 1)
                    found[name] = value
                i += 1
            return found
        self.job_env.update(pairs(env["GITHUB_ENV"]))
        with open(in_tree(self.tree, env["GITHUB_PATH"])) as file:
            self.path_prepend = [p for p in file.read().splitlines() if p][::-1] \
                + self.path_prepend
        if step.get("id"):
            self.step_outputs[step["id"]] = pairs(env["GITHUB_OUTPUT"])

    def command(self, argv, cwd):
        """argv run in the tree as the container's root runs it."""
        caps = ",".join(["-all"] + [f"+{c}" for c in DOCKER_CAPABILITIES])
        prefix = ["setpriv", f"--bounding-set={caps}", "--inh-caps=-all"]
        if self.cpus:
            prefix += ["taskset", "-c", self.cpus]
        return prefix + ["chroot", self.tree, "/usr/bin/env", "-i", "-C", cwd] + argv

    def run_in_tree(self, argv, env, cwd, log, timeout):
        with open(log, "ab") as out:
            self.child = subprocess.Popen(
                self.command([f"{k}={v}" for k, v in env.items()] + argv, cwd),
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True, preexec_fn=lambda: os.umask(0o022))
            try:
                return self.child.wait(timeout=max(timeout, 1))
            except subprocess.TimeoutExpired:
                self.end_child()
                out.write(b"\n[rehearse-ci] the job's or the step's timeout-minutes ran out\n")
                return "timed out"
            finally:
                self.child = None

    def end_child(self):
        if self.child and self.child.poll() is None:
            try:
                os.killpg(self.child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.child.wait()

    def remaining(self, step):
        left = self.deadline - time.monotonic()
        if step.get("timeout-minutes"):
            left = min(left, 60 * float(step["timeout-minutes"]))
        return left

    # -------------------------------------------------------- run: steps

    def run_step(self, step, index, log):
        shell = step.get("shell")
        script = f"{TEMP}/{uuid.uuid4()}.sh"
        with open(in_tree(self.tree, script), "w", encoding="utf-8") as file:
            file.write(step["run"])
        env = self.environment(step, index)
        cwd = os.path.join(WORKSPACE, step.get("working-directory", "."))
        argv = DEFAULT_SHELLS[shell].replace("{0}", script).split()
        with open(log, "w") as out:
            out.write(f"[rehearse-ci] {' '.join(argv)} in {cwd}, as root\n")
        status = self.run_in_tree(argv, env, os.path.normpath(cwd), log,
                                  self.remaining(step))
        if status == 0:
            self.read_file_commands(env, step)
            return None
        return f"exit {status}" if isinstance(status, int) else status

    # ----------------------------------------------------- uses: steps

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
        ref = self.event["ref"]
        with open(log, "w") as out:
            for argv in (["git", "init", "-q", "--bare", bare],
                         ["git", "-C", bare, "config", "uploadpack.allowAnySHA1InWant", "true"],
                         ["git", "-C", self.checkout, "push", "-q", "--no-verify", bare,
                          f"{self.sha}:{ref}"]):
                if subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL).returncode != 0:
                    return "could not hand the commit to the tree"
        name = ref.split("/", 2)[2]
        home = f"{TEMP}/{uuid.uuid4()}"
        fetch_depth = f"--depth={depth}" if depth > 0 else ""
        # A branch is checked out as a branch of its own, a tag detached,
        # as actions/checkout does.
        if ref.startswith("refs/tags/"):
            fetched, switch = f"+{self.sha}:{ref}", f"git checkout --progress --force {ref}"
        else:
            fetched = f"+{self.sha}:refs/remotes/origin/{name}"
            switch = f"git checkout --progress --force -B {name} refs/remotes/origin/{name}"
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
git -c protocol.version=2 fetch --no-tags --prune --no-recurse-submodules {fetch_depth} file://{origin} {fetched}
{switch}
git log -1 --format=%H
rm -rf {home}
"""
        env = {"PATH": IMAGE_PATH, "HOME": HOME}
        status = self.run_in_tree(["bash", "-c", script], env, "/", log, self.remaining(step))
        shutil.rmtree(bare, ignore_errors=True)
        return None if status == 0 else f"exit {status}"

    def upload_step(self, step, index, log):
        """actions/upload-artifact: the files the paths name, laid out under
        the paths' least common ancestor, as the action lays them out."""
        given = step.get("with") or {}
        unknown = set(given) - {"name", "path", "if-no-files-found", "retention-days",
                                "compression-level", "include-hidden-files"}
        if unknown:
            return f"actions/upload-artifact's {', '.join(sorted(unknown))} not rehearsed"
        name = str(given.get("name", "artifact"))
        files, root = find_files_to_upload(in_tree(self.tree, WORKSPACE),
                                           str(given.get("path", "")),
                                           str(given.get("include-hidden-files", "false")).lower() == "true")
        target = os.path.join(self.artifacts, name)
        with open(log, "w") as out:
            if not files:
                out.write(f"no files found with the path {given.get('path')!r}\n")
                if str(given.get("if-no-files-found", "warn")) == "error":
                    return f"no files found for the artifact {name}"
                return None
            if os.path.exists(target):
                return f"an artifact named {name} was uploaded already in this run"
            for path in files:
                relative = os.path.relpath(path, root)
                os.makedirs(os.path.dirname(os.path.join(target, relative)), exist_ok=True)
                shutil.copyfile(path, os.path.join(target, relative))
                out.write(f"{name}/{relative}\n")
        return None

    def download_step(self, step, index, log):
        """actions/download-artifact by name: the artifact's files, as they
        were uploaded, into the path (the workspace by default)."""
        given = step.get("with") or {}
        unknown = set(given) - {"name", "path"}
        if unknown or "name" not in given:
            return ("actions/download-artifact is rehearsed by name and path only, "
                    f"not with {', '.join(sorted(unknown)) or 'no name'}")
        name = str(given["name"])
        uploaded = os.path.join(self.artifacts, name)
        target = in_tree(self.tree, os.path.join(WORKSPACE, str(given.get("path", "."))))
        with open(log, "w") as out:
            if not os.path.isdir(uploaded):
                out.write(f"no artifact named {name} was uploaded in this run\n")
                return f"no artifact {name}"
            for relative in sorted(list_files(uploaded)):
                os.makedirs(os.path.dirname(os.path.join(target, relative)), exist_ok=True)
                shutil.copyfile(os.path.join(uploaded, relative), os.path.join(target, relative))
                out.write(f"{given.get('path', '.')}/{relative}\n")
        return None

    def run(self):
        emulators = dict(zip(EMULATED_ACTIONS, (self.checkout_step, self.upload_step,
                                                self.download_step)))
        self.lay_out()
        label = f"rehearse-ci {self.leg['label']}"
        passed = True
        for index, step in enumerate(self.leg["steps"], 1):
            title = step_title(step, index)
            slug = re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")[:40]
            log = os.path.join(self.logs, f"{self.leg['key']}.{index}-{slug}.log")
            start = time.monotonic()
            why = github_only_step(self.workflow, title)
            if why:
                print(f"{label}: {title}: not rehearsed ({why})", flush=True)
                continue
            try:
                step = substitute(step, self.leg["matrix"], f"step {title!r}", self.known)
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
            passed = False
            print(f"{label}: {title}: FAILED ({failure}, {seconds:.0f} s)", flush=True)
            with open(os.path.join(self.logs, f"{self.leg['key']}.failed"), "w") as file:
                file.write(log if os.path.exists(log) else "")
            if os.path.exists(log):
                with open(log, errors="replace") as file:
                    tail = file.read().splitlines()[-LAST_LINES:]
                for line in tail:
                    print(f"    {line}")
                print(f"{label}: the step's whole log: {os.path.relpath(log, self.checkout)}")
            remaining = len(self.leg["steps"]) - index
            if remaining:
                print(f"{label}: {remaining} later step(s) not run, as on GitHub")
            break
        outputs = job_outputs(self.leg, self.step_outputs)
        with open(os.path.join(self.artifacts, f".{self.leg['key']}.outputs.json"), "w") as file:
            json.dump({"passed": passed, "outputs": outputs}, file)
        return 0 if passed else 1


def leg_results(plan, artifacts):
    found = {}
    for leg in plan["legs"]:
        try:
            with open(os.path.join(artifacts, f".{leg['key']}.outputs.json")) as file:
                found[leg["key"]] = json.load(file)
        except OSError:
            found[leg["key"]] = None
    return found


def merged_outputs(plan, results):
    """{(job, name): value} from the legs' results: where the legs of a
    matrix set an output of the same name, one that is not empty stands."""
    outputs = {}
    for leg in plan["legs"]:
        for name, value in (results[leg["key"]] or {}).get("outputs", {}).items():
            if value or (leg["job"], name) not in outputs:
                outputs[(leg["job"], name)] = value
    return outputs


def needs_outputs(plan, leg, artifacts):
    """{"needs.JOB.outputs.NAME": value} of the jobs the leg needs."""
    return {f"needs.{job}.outputs.{name}": value for (job, name), value in
            merged_outputs(plan, leg_results(plan, artifacts)).items()
            if job in leg.get("needs", [])}


def ready(plan, key, artifacts):
    """0 when every leg of the jobs the leg needs has run and passed; else 1,
    saying so, as GitHub skips such a job."""
    leg = next(one for one in plan["legs"] if one["key"] == key)
    results = leg_results(plan, artifacts)
    failed = sorted({other["job"] for other in plan["legs"]
                     if other["job"] in leg.get("needs", [])
                     and not (results[other["key"]] or {}).get("passed")})
    if failed:
        print(f"rehearse-ci {leg['label']}: skipped, as on GitHub: {', '.join(failed)} "
              "did not pass", flush=True)
        return 1
    return 0


def job_outputs(leg, step_outputs):
    outputs = {}
    for name, value in leg["outputs"].items():
        def one(found):
            ref = re.fullmatch(r"steps\.([\w-]+)\.outputs\.([\w-]+)", found.group(1))
            if not ref:
                return ""
            return step_outputs.get(ref.group(1), {}).get(ref.group(2), "")
        outputs[name] = EXPRESSION.sub(one, str(value))
    return outputs


def git_host(checkout, *args):
    return subprocess.run(["git", "-C", checkout, *args], check=True,
                          capture_output=True, text=True).stdout.strip()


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


# ------------------------------------------------------------ hand-over

def handover(plan, artifacts):
    """Every path a downstream job names under a downloaded artifact's
    folder must be in that artifact; every job output its if: reads must
    have been set, when every leg passed."""
    failures, lines = [], []
    results = leg_results(plan, artifacts)
    all_passed = all((result or {}).get("passed") for result in results.values())
    outputs = merged_outputs(plan, results)
    for job in plan["downstream"]:
        label = f"rehearse-ci hand-over to {job['job']}"
        for ref in re.findall(r"needs\.([\w-]+)\.outputs\.([\w-]+)", str(job["if"] or "")):
            value = outputs.get(ref, "")
            lines.append(f"{label}: its if: reads needs.{ref[0]}.outputs.{ref[1]}: {value!r}")
            if all_passed and not value:
                failures.append(f"{label}: needs.{ref[0]}.outputs.{ref[1]} is empty after "
                                "every leg passed: the job would be skipped")
        folders = {}
        for step in job["steps"]:
            if action_name(step.get("uses", "")) == "actions/download-artifact":
                given = step.get("with") or {}
                folder = str(given.get("path", ".")).strip("/").replace("\\", "/")
                folders[folder] = str(given.get("name", ""))
        for folder, name in folders.items():
            uploaded = os.path.join(artifacts, name)
            if not os.path.isdir(uploaded):
                failures.append(f"{label}: it downloads the artifact {name!r}, "
                                "which no leg uploaded")
                continue
            named = set()
            for step in job["steps"]:
                text = str(step.get("run", "")).replace("\\", "/")
                named |= set(re.findall(rf"(?<![\w./-]){re.escape(folder)}/([\w./-]*[\w])", text))
            if not named:
                failures.append(f"{label}: no step names a path under {folder}/")
            for path in sorted(named):
                if os.path.isfile(os.path.join(uploaded, path)):
                    lines.append(f"{label}: {folder}/{path}: in {name}")
                else:
                    failures.append(f"{label}: {folder}/{path}: NOT in {name} as uploaded "
                                    f"(it has: {', '.join(sorted(list_files(uploaded)))})")
    for line in lines:
        print(line)
    for line in failures:
        print(line.replace(": ", ": FAILED: ", 1))
    return 1 if failures else 0


def list_files(folder):
    return [os.path.relpath(os.path.join(r, f), folder)
            for r, _, files in os.walk(folder) for f in files]


# ----------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    plan = sub.add_parser("plan")
    plan.add_argument("--workflow", required=True)
    plan.add_argument("--job", action="append", default=[])
    plan.add_argument("--out", required=True)
    plan.add_argument("--ref", default=EVENT["ref"])
    plan.add_argument("--not-rehearsed", metavar="FILE",
                      help="where to write the lines naming what only GitHub runs")
    is_ready = sub.add_parser("ready")
    for name in ("--plan", "--leg", "--artifacts"):
        is_ready.add_argument(name, required=True)
    leg = sub.add_parser("leg")
    for name in ("--plan", "--leg", "--tree", "--checkout", "--artifacts", "--logs"):
        leg.add_argument(name, required=True)
    leg.add_argument("--cpus", default="")
    leg.add_argument("--host-env", default="")
    leg.add_argument("--ca-vars", default="")
    leg.add_argument("--leg-env", action="append", default=[],
                     help="NAME=VALUE added to this leg's environment")
    over = sub.add_parser("handover")
    over.add_argument("--plan", required=True)
    over.add_argument("--artifacts", required=True)
    options = parser.parse_args()

    if options.command == "plan":
        try:
            made = make_plan(options.workflow, options.job, options.ref)
        except Refused as refused:
            print(f"{ME}: {refused}", file=sys.stderr)
            return 2
        # The commit every leg checks out, taken now; none outside a clone,
        # where the rehearsal refuses later.
        found = subprocess.run(["git", "-C", os.path.dirname(os.path.dirname(
            os.path.dirname(os.path.abspath(__file__)))), "rev-parse", "HEAD"],
            capture_output=True, text=True, stdin=subprocess.DEVNULL)
        made["sha"] = found.stdout.strip() if found.returncode == 0 else None
        with open(options.out, "w") as file:
            json.dump(made, file)
        for one in made["legs"]:
            print(one["key"], one["release"], one["label"])
        if options.not_rehearsed:
            with open(options.not_rehearsed, "w") as file:
                file.writelines(f"{ME}: not rehearsed: {what}: {why}\n"
                                for what, why in made["not_rehearsed"].items())
        return 0

    with open(options.plan) as file:
        made = json.load(file)
    if options.command == "handover":
        return handover(made, options.artifacts)
    if options.command == "ready":
        return ready(made, options.leg, options.artifacts)
    running = Leg(next(one for one in made["legs"] if one["key"] == options.leg),
                  options, made)

    def stop(number, frame):
        running.end_child()
        sys.exit(128 + number)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    return running.run()


if __name__ == "__main__":
    sys.exit(main())
