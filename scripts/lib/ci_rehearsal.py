"""The workflow's Linux container jobs, read and run as GitHub runs them:
as the runner's source gives a container job's steps, the work folder at
/__w owned by the runner's user, and each run: step written to a file
under RUNNER_TEMP and run by `bash -e {0}` as root from the workspace, with
the image's PATH, HOME=/github/home, the runner's GITHUB_* and RUNNER_*
variables and the env: of the workflow, job and step."""

import json
import os
import re
import shutil
import subprocess
import time
import uuid

import yaml

# The runner's user on GitHub's hosted images, who owns the work folder.
RUNNER_UID = RUNNER_GID = 1001
TEMP = "/__w/_temp"
HOME = "/github/home"
REPOSITORY = "torvane/torvane"
WORKSPACE = f"/__w/{REPOSITORY}"
IMAGE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# What the runner gives every step, besides the ref, the job and the file commands.
RUNNER_ENV = dict(
    PATH=IMAGE_PATH, HOME=HOME, GITHUB_ACTIONS="true", CI="true", GITHUB_WORKSPACE=WORKSPACE,
    GITHUB_REPOSITORY=REPOSITORY, GITHUB_REPOSITORY_OWNER=REPOSITORY.split("/")[0],
    GITHUB_EVENT_NAME="push", GITHUB_EVENT_PATH="/github/workflow/event.json", GITHUB_RUN_ID="1",
    GITHUB_RUN_NUMBER="1", GITHUB_RUN_ATTEMPT="1", RUNNER_OS="Linux", RUNNER_ARCH="X64",
    RUNNER_NAME="GitHub Actions 1", RUNNER_ENVIRONMENT="github-hosted", RUNNER_TEMP=TEMP,
    RUNNER_TOOL_CACHE="/__t", RUNNER_WORKSPACE=os.path.dirname(WORKSPACE))
# The workflows whose Linux container jobs the rehearsal runs as they are.
REHEARSED_WORKFLOWS = ("ci.yml", "release.yml")
CHECKOUT, UPLOAD, DOWNLOAD = ("actions/checkout", "actions/upload-artifact",
                              "actions/download-artifact")
# What only GitHub can run: the jobs and steps that need its API, its
# secrets or its token, named as not rehearsed.
GITHUB_ONLY = {"sign": "it needs the release environment's signing secrets",
               "publish": "the attestation and the draft release are GitHub's",
               "The tag has no published release": "it asks GitHub's API"}
# What the rehearsal runs of a step, and of each action's inputs.
STEP_KEYS = {"name", "id", "run", "uses", "with", "env", "working-directory"}
WITH_KEYS = {CHECKOUT: {"persist-credentials"}, DOWNLOAD: {"name", "path"},
             UPLOAD: {"name", "path", "if-no-files-found", "retention-days", "compression-level"}}

EXPRESSION = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")
NEEDED = re.compile(r"needs\.([\w-]+)\.outputs\.([\w-]+)")
STEP_OUTPUT = re.compile(r"steps\.([\w-]+)\.outputs\.([\w-]+)")


class Refused(Exception):
    """Input the rehearsal cannot take: said in one line, exit 2."""


def substitute(value, matrix, where, known=None):
    """${{ matrix.KEY }} replaced, and each expression in known (the outputs
    of the jobs a leg needs, once they have run); with known None, those
    are left for the leg; any other expression is not rehearsed."""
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
        if known is None and NEEDED.fullmatch(found.group(1)):
            return found.group(0)
        raise Refused(f"{where}: the expression {found.group(0)} is not one the "
                      "rehearsal evaluates (only matrix values and the outputs "
                      "of the jobs it needs)")
    return EXPRESSION.sub(one, value)


def matrix_combinations(strategy):
    """The legs of a matrix of lists."""
    combos = [{}]
    for key, values in ((strategy or {}).get("matrix") or {}).items():
        if not isinstance(values, list) or key in ("include", "exclude"):
            raise Refused(f"matrix.{key} is not a list the rehearsal expands")
        combos = [dict(c, **{key: v}) for c in combos for v in values]
    return combos


def load_workflow(path, text=None):
    """The workflow at path, or given as text (read from path otherwise)."""
    try:
        workflow = yaml.safe_load(open(path).read() if text is None else text)
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}")
    except yaml.MarkedYAMLError as error:
        raise Refused(f"{path} is not YAML the rehearsal can read at line "
                      f"{error.problem_mark.line + 1}: {error.problem}")
    if not isinstance(workflow, dict) or not isinstance(workflow.get("jobs"), dict):
        raise Refused(f"{path} has no jobs: mapping")
    return workflow


def is_linux_container_job(job):
    runs_on = job.get("runs-on")
    return isinstance(runs_on, str) and runs_on.startswith("ubuntu") and "container" in job


def make_legs(workflow, path, ref):
    """The legs (a job in one matrix combination) of every Linux container
    job but those only GitHub can run, in the workflow's order, a job's
    after those it needs."""
    jobs = workflow["jobs"]
    chosen = [j for j, job in jobs.items() if is_linux_container_job(job) and j not in GITHUB_ONLY]
    if not chosen:
        raise Refused(f"{path} has no Linux container job (runs-on: ubuntu-..., "
                      "with container:) to rehearse")
    if not re.fullmatch(r"refs/(heads|tags)/[\w./-]+", ref):
        raise Refused(f"--ref {ref!r} is not refs/heads/NAME or refs/tags/NAME")
    legs = []
    for job_id in chosen:
        job, where = jobs[job_id], f"job {job_id!r}"
        needs = job.get("needs") or []
        needs = [needs] if isinstance(needs, str) else list(needs)
        if set(needs) - set(chosen):
            raise Refused(f"{where} needs {', '.join(sorted(set(needs) - set(chosen)))}, "
                          "which the rehearsal does not run")
        for matrix in matrix_combinations(job.get("strategy")):
            image = str(substitute(job["container"], matrix, where))
            found = re.fullmatch(r"debian:(12|13)", image)
            if not found:
                raise Refused(f"{where} runs in {image!r}; the rehearsal makes "
                              "Debian 12 and 13 trees (debian:12, debian:13) only")
            legs.append({
                "key": job_id + "".join(f"-{v}" for v in matrix.values()),
                "job": job_id, "release": found.group(1), "matrix": matrix,
                "label": f"{job_id} ({', '.join(f'{k} {v}' for k, v in matrix.items())})"
                         if matrix else job_id,
                "workflow_name": workflow.get("name", path),
                "env": substitute({**(workflow.get("env") or {}), **(job.get("env") or {})},
                                  matrix, where),
                "timeout_minutes": job.get("timeout-minutes", 360),
                "steps": job.get("steps") or [], "needs": needs,
                "outputs": job.get("outputs") or {}})
    return legs


def action_name(uses):
    """actions/checkout@SHA -> actions/checkout"""
    return uses.split("@", 1)[0]


def step_title(step, index):
    return step.get("name") or action_name(step.get("uses", "")) or f"step {index}"


def step_refusal(step):
    """Why the rehearsal cannot run the step as GitHub would, or None."""
    if set(step) - STEP_KEYS:
        return f"a step's {', '.join(sorted(set(step) - STEP_KEYS))}: not rehearsed"
    if "run" in step:
        return None
    action = action_name(step.get("uses", ""))
    if action not in WITH_KEYS:
        return (f"the action {step.get('uses')} is not one the rehearsal emulates "
                f"({', '.join(WITH_KEYS)})")
    unknown = set(step.get("with") or {}) - WITH_KEYS[action]
    return f"{action}'s {', '.join(sorted(unknown))} not rehearsed" if unknown else None


def needed_outputs(leg, results):
    """{"needs.JOB.outputs.NAME": value} of the jobs the leg needs, where a
    leg of a matrix set it, from results {key: (job, passed, outputs)};
    None when one of their legs did not pass."""
    needed = [(job, passed, outputs) for job, passed, outputs in results.values()
              if job in leg["needs"]]
    if not all(passed for _, passed, _ in needed):
        return None
    known = {}
    for job, _, outputs in needed:
        for name, value in outputs.items():
            key = f"needs.{job}.outputs.{name}"
            known[key] = value or known.get(key, "")
    return known


def in_tree(tree, path):
    return os.path.join(tree, path.lstrip("/"))


def lay_out(tree, sha, ref):
    """The runner's work folder and the container's mounts, as the runner
    leaves them before the first step: the runner's user owns them."""
    for path in (WORKSPACE, f"{TEMP}/_runner_file_commands", "/__w/_actions", "/__w/_tool",
                 "/__t", HOME, "/github/workflow"):
        os.makedirs(in_tree(tree, path), exist_ok=True)
    with open(in_tree(tree, "/github/workflow/event.json"), "w") as file:
        json.dump({"ref": ref, "after": sha, "repository": {"full_name": REPOSITORY}}, file)
    subprocess.run(["chown", "-R", f"{RUNNER_UID}:{RUNNER_GID}",
                    *(in_tree(tree, top) for top in ("/__w", "/__t", "/github"))], check=True)


def step_argv(script):
    """How the runner runs a run: step written to script: bash -e {0}."""
    return ["bash", "-e", script]


def artifact_layout(paths, is_folder):
    """upload-artifact's path: input as the action lays it out: the least
    common ancestor of the paths (a lone file's folder), and each path
    relative to it, with whether it names a folder, as is_folder(PATH)
    tells."""
    literal = [(line.strip().rstrip("/") or ".", is_folder(line.strip()))
               for line in str(paths).splitlines() if line.strip()]
    if any(re.search(r"[*?[!]", path) for path, _ in literal):
        raise Refused("upload-artifact's globs and exclusions are not rehearsed")
    if not literal:
        return ".", []
    root = os.path.commonpath([path for path, _ in literal]) if len(literal) > 1 else \
        literal[0][0] if literal[0][1] else os.path.dirname(literal[0][0])
    return root, [(os.path.relpath(path, root or "."), tree) for path, tree in literal]


def upload(workspace, given, artifacts):
    """actions/upload-artifact: the files the paths name, copied into
    artifacts/NAME as the action lays them out. Returns why the step fails,
    or None, and the lines to log."""
    name = str(given.get("name", "artifact"))
    root, entries = artifact_layout(given.get("path", ""),
                                    lambda path: os.path.isdir(os.path.join(workspace, path)))
    files = []
    for entry, _ in entries:
        found = os.path.join(workspace, root, entry)
        walked = sorted(os.path.join(top, f) for top, _, names in os.walk(found) for f in names)
        files += [f for f in walked or [found] if os.path.isfile(f)
                  and not os.path.basename(f).startswith(".")]
    if not files:
        failure = (f"no files found for the artifact {name}"
                   if given.get("if-no-files-found") == "error" else None)
        return failure, [f"no files found with the path {given.get('path')!r}"]
    target = os.path.join(artifacts, name)
    if os.path.exists(target):
        return f"an artifact named {name} was uploaded already in this run", []
    lines = []
    for path in dict.fromkeys(files):
        relative = os.path.relpath(path, os.path.join(workspace, root))
        os.makedirs(os.path.dirname(os.path.join(target, relative)), exist_ok=True)
        shutil.copyfile(path, os.path.join(target, relative))
        lines.append(f"{name}/{relative}")
    return None, lines


class Leg:
    """One leg's steps in the tree at path tree; run(argv, env, cwd, log,
    timeout) runs a command there as the container's root."""

    def __init__(self, leg, tree, sha, ref, known=None, run=None, checkout=None,
                 artifacts=None, network=None):
        self.leg, self.tree, self.sha, self.ref, self.known = leg, tree, sha, ref, known or {}
        self.run_in_tree, self.checkout, self.artifacts = run, checkout, artifacts
        self.network = network or (lambda: {})
        self.step_outputs = {}
        self.job_env = {k: str(v) for k, v in
                        substitute(leg["env"], {}, f"job {leg['job']!r}", self.known).items()}
        self.deadline = time.monotonic() + 60 * float(leg["timeout_minutes"])
        self.label = f"rehearse-ci {leg['label']}"

    def environment(self, step, index):
        """What the runner gives a step, under this machine's network settings."""
        env = dict(RUNNER_ENV, GITHUB_REF=self.ref, GITHUB_REF_NAME=self.ref.split("/", 2)[2],
                   GITHUB_REF_TYPE="tag" if self.ref.startswith("refs/tags/") else "branch",
                   GITHUB_SHA=self.sha, GITHUB_JOB=self.leg["job"],
                   GITHUB_WORKFLOW=str(self.leg["workflow_name"]),
                   GITHUB_ACTION=step.get("id") or f"__run_{index}")
        for kind in ("ENV", "PATH", "OUTPUT", "STATE", "STEP_SUMMARY"):
            name = f"{TEMP}/_runner_file_commands/{kind.lower()}_{uuid.uuid4()}"
            open(in_tree(self.tree, name), "w").close()
            os.chown(in_tree(self.tree, name), RUNNER_UID, RUNNER_GID)
            env[f"GITHUB_{kind}"] = name
        env.update(self.job_env)
        env.update({k: str(v) for k, v in (step.get("env") or {}).items()})
        return {**self.network(), **env}

    def run_step(self, step, index, log):
        script = f"{TEMP}/{uuid.uuid4()}.sh"
        with open(in_tree(self.tree, script), "w", encoding="utf-8") as file:
            file.write(step["run"])
        env = self.environment(step, index)
        cwd = os.path.normpath(os.path.join(WORKSPACE, step.get("working-directory", ".")))
        status = self.run_in_tree(step_argv(script), env, cwd, log,
                                  self.deadline - time.monotonic())
        if status != 0:
            return f"exit {status}" if isinstance(status, int) else status
        for kind in ("ENV", "PATH"):
            if os.path.getsize(in_tree(self.tree, env[f"GITHUB_{kind}"])):
                return f"the step writes to GITHUB_{kind}, which is not rehearsed"
        with open(in_tree(self.tree, env["GITHUB_OUTPUT"])) as file:
            lines = file.read().splitlines()
        if any("=" not in line for line in lines):
            return "the step writes GITHUB_OUTPUT in a form other than NAME=VALUE lines"
        self.step_outputs[step.get("id")] = dict(line.split("=", 1) for line in lines)
        return None

    def checkout_step(self, step, index, log):
        """actions/checkout in a container: the container's git, as root,
        fetches the commit into the workspace that the runner's user owns,
        trusting it only in a global config that it removes afterwards."""
        if (step.get("with") or {}).get("persist-credentials") is not False:
            return "actions/checkout is rehearsed with persist-credentials: false"
        bare = in_tree(self.tree, "/var/tmp/origin.git")
        with open(log, "w") as out:
            for argv in (["git", "init", "-q", "--bare", bare],
                         ["git", "-C", self.checkout, "push", "-q", "--no-verify", bare,
                          f"{self.sha}:{self.ref}"]):
                if subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL).returncode != 0:
                    return "could not hand the commit to the tree"
        home = f"{TEMP}/{uuid.uuid4()}"
        # A branch is checked out as a branch of its own, a tag detached.
        name = self.ref.split("/", 2)[2]
        fetched, switch = ((self.ref, self.ref) if self.ref.startswith("refs/tags/") else
                           (f"refs/remotes/origin/{name}", f"-B {name} refs/remotes/origin/{name}"))
        script = f"""set -e
mkdir -p {home}
export HOME={home}
git config --global --add safe.directory {WORKSPACE}
cd {WORKSPACE}
git init -q
git remote add origin https://github.com/{REPOSITORY}
git -c protocol.version=2 fetch -q --no-tags --depth=1 \\
  file:///var/tmp/origin.git +{self.sha}:{fetched}
git checkout -q --force {switch}
rm -rf {home}
"""
        status = self.run_in_tree(["bash", "-c", script], {"PATH": IMAGE_PATH, "HOME": HOME},
                                  "/", log, self.deadline - time.monotonic())
        shutil.rmtree(bare, ignore_errors=True)
        return None if status == 0 else f"exit {status}"

    def upload_step(self, step, index, log):
        failure, lines = upload(in_tree(self.tree, WORKSPACE), step.get("with") or {},
                                self.artifacts)
        for line in lines:
            print(f"{self.label}:   uploaded {line}")
        return failure

    def download_step(self, step, index, log):
        """actions/download-artifact by name: the files as uploaded, into
        the path (the workspace by default)."""
        given = step.get("with") or {}
        uploaded = os.path.join(self.artifacts, str(given.get("name")))
        if not os.path.isdir(uploaded):
            return f"no artifact {given.get('name')} was uploaded in this run"
        shutil.copytree(uploaded, in_tree(self.tree, os.path.join(
            WORKSPACE, str(given.get("path", ".")))), dirs_exist_ok=True)
        return None

    def outputs(self):
        def one(found):
            ref = STEP_OUTPUT.fullmatch(found.group(1))
            return self.step_outputs.get(ref.group(1), {}).get(ref.group(2), "") if ref else ""
        return {name: EXPRESSION.sub(one, str(value))
                for name, value in self.leg["outputs"].items()}

    def run_step_of(self, step, index, log):
        """Why the step failed, or None."""
        emulators = {CHECKOUT: self.checkout_step, UPLOAD: self.upload_step,
                     DOWNLOAD: self.download_step}
        try:
            step = substitute(step, self.leg["matrix"], f"step {step_title(step, index)!r}",
                              self.known)
            failure = step_refusal(step)
            if failure is None and "run" in step:
                return self.run_step(step, index, log)
            return failure or emulators[action_name(step["uses"])](step, index, log)
        except Refused as refused:
            return str(refused)

    def run(self, logs, said):
        """Every step up to the first that fails, each said by
        said(label, title, log, work): whether all passed."""
        lay_out(self.tree, self.sha, self.ref)
        steps = self.leg["steps"]
        for index, step in enumerate(steps, 1):
            title = step_title(step, index)
            if title in GITHUB_ONLY:
                print(f"{self.label}: {title}: not rehearsed ({GITHUB_ONLY[title]})")
                continue
            slug = re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")[:40]
            log = os.path.join(logs, f"{self.leg['key']}.{index}-{slug}.log")
            if not said(self.label, title, log, lambda: self.run_step_of(step, index, log)):
                return False
        return True
