"""Minimal Debian 12 and 13 trees for scripts/try-on-debian and
scripts/rehearse-ci, each of which runs in a PID and mount namespace of
its own, so that the kernel cleans up after it, after a SIGKILL too: the
namespace's processes (Wine's servers outlive the commands that start them)
end with its first process, and its mounts with its last process."""

import argparse
import contextlib
import fcntl
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

import git_checkout
from programs import NotInstalled

CODENAMES = {"12": "bookworm", "13": "trixie"}
# The debian images set PATH and nothing else.
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# This machine's network settings that commands in a tree get: the proxies,
# and the CA bundle settings that name a file the tree has.
PROXY_VARS = ("http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY "
              "all_proxy ALL_PROXY").split()
CA_VARS = ("SSL_CERT_FILE SSL_CERT_DIR NODE_EXTRA_CA_CERTS GIT_SSL_CAINFO CURL_CA_BUNDLE "
           "REQUESTS_CA_BUNDLE").split()
NPM_NETWORK = re.compile(r"\s*(cafile|ca|proxy|https-proxy|noproxy|strict-ssl)\s*=")
# Docker's default capability set: a container's root has these alone.
DOCKER_CAPABILITIES = ("chown dac_override fowner fsetid kill setgid setuid setpcap "
                       "net_bind_service net_raw sys_chroot mknod audit_write setfcap").split()
LAST_LINES = 25
# What ends a run through its clean-up: kill, a hang-up, Ctrl+C.
STOPPING = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


def stop(me, line, status):
    """Ends the check: 2 refused, 3 a tree that could not be made."""
    print(f"{me}: {line}", file=sys.stderr, flush=True)
    sys.exit(status)


def arguments(me, usage):
    """A parser that answers any wrong argument with the usage line alone, exit 2."""
    parser = argparse.ArgumentParser(prog=me, usage=usage, add_help=False, allow_abbrev=False)
    parser.error = lambda _: stop("usage", f"{me} {usage}", 2)
    return parser


def enter_namespace(script):
    """script re-run in a PID and mount namespace (--kill-child ends it
    should unshare be killed), where its first process reaps and the work
    goes on in the second, for which this returns."""
    if os.getpid() != 1:
        os.execvp("unshare", ["unshare", "--pid", "--mount", "--fork", "--kill-child",
                              "--", script, *sys.argv[1:]])
    work = os.fork()
    if work:
        reap(work)
    for number in handled():
        signal.signal(number, stopped)


def handled():
    """The stopping signals, but those ignored by whoever started the run
    (as a shell without job control does SIGINT for a command in the
    background)."""
    return [number for number in STOPPING if signal.getsignal(number) != signal.SIG_IGN]


def reap(work):
    """The namespace's first process, to which every orphan falls: each
    waited for as it ends (a child of the work process is the work
    process's to wait for, as subprocess does), the stopping signals passed
    on to the work process, whose exit status ends the namespace. A first
    process gets only the signals it handles."""
    def pass_on(got, _):
        with contextlib.suppress(ProcessLookupError):
            os.kill(work, got)
    for number in handled():
        signal.signal(number, pass_on)
    while True:
        pid, status = os.wait()
        if pid == work:
            code = os.waitstatus_to_exitcode(status)
            os._exit(code if code >= 0 else 128 - code)


def stopped(got, _):
    """The work process stopped by a signal: a second one (a process
    group's signal comes both directly and from the first process) would
    cut short the clean-up that the first starts."""
    for number in STOPPING:
        signal.signal(number, signal.SIG_IGN)
    if got == signal.SIGINT:
        raise KeyboardInterrupt
    sys.exit(128 + got)


def in_own_namespace():
    """Whether this is the work process of enter_namespace: PID 2, forked by
    the first (in a machine's own namespace, PID 2 is a kernel thread)."""
    return os.getpid() == 2 and os.getppid() == 1


def end_the_others():
    """Every process of the namespace but its first and this one killed
    (kill -1 reaches nothing outside), and gone: this one's children
    waited for, the orphans once the first process has reaped them."""
    with contextlib.suppress(ProcessLookupError):
        os.kill(-1, signal.SIGKILL)
    with contextlib.suppress(ChildProcessError):
        while True:
            os.wait()
    deadline = time.monotonic() + 30
    with contextlib.suppress(ProcessLookupError):
        while time.monotonic() < deadline:
            os.kill(-1, 0)
            time.sleep(0.02)


def git(me, *argv):
    """git's output in the checkout, or exit 2 in one line when git will
    not read it."""
    try:
        return git_checkout.git(".", *argv).stdout
    except (git_checkout.GitRefused, NotInstalled) as error:
        stop(me, str(error), 2)


def host_tools(me):
    """debootstrap and the archive's keys, installed when missing."""
    missing = " ".join(name for name, there in (
        ("debootstrap", shutil.which("debootstrap")),
        ("debian-archive-keyring",
         os.path.exists("/usr/share/keyrings/debian-archive-keyring.gpg"))) if not there)
    install = f"apt-get update -q && apt-get install -y -q --no-install-recommends {missing}"
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if missing and subprocess.run(["sh", "-c", install], capture_output=True,
                                  stdin=subprocess.DEVNULL, env=env).returncode:
        stop(me, f"installing {missing} failed; run as root: {install}", 3)


def mirror(path, override):
    """override's value, else this machine's apt's mirror at .../path, else Debian's."""
    known = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI)"],
                           capture_output=True, text=True).stdout.split()
    return os.environ.get(override) or next(
        (uri.rstrip("/") for uri in known if re.fullmatch(rf"https?://.*/{path}/*", uri)),
        f"http://deb.debian.org/{path}")


@contextlib.contextmanager
def session(me, script, base, lock):
    """The check's run: as root, in its namespace, under the checkout's lock
    (exit 2 when another holds it), with the tools and apt's proxy."""
    if os.geteuid() != 0:
        stop(me, "run it as root: it makes Debian trees with debootstrap and chroots into them", 2)
    enter_namespace(script)
    sys.stdout.reconfigure(line_buffering=True)
    os.makedirs(os.path.join(base, "cache"), exist_ok=True)
    with open(os.path.join(base, f"{lock}.lock"), "w") as held:
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            stop(me, "another run is going on in this checkout", 2)
        host_tools(me)
        proxy = subprocess.run(["apt-config", "shell", "p", "Acquire::http::Proxy"],
                               capture_output=True, text=True).stdout.partition("=")[2]
        if proxy and not os.environ.get("http_proxy"):
            os.environ["http_proxy"] = shlex.split(proxy)[0]
        try:
            yield
        except KeyboardInterrupt:
            print(f"{me}: stopped by Ctrl+C", file=sys.stderr)
            sys.exit(130)


def said(label, title, log, work):
    """work() run and said in one line: ok, or FAILED with what it returned
    and the last lines of log. Whether it passed."""
    start = time.monotonic()
    failure = work()
    seconds = f"{time.monotonic() - start:.0f} s"
    print(f"{label}: {title}: "
          + (f"FAILED ({failure}, {seconds})" if failure else f"ok ({seconds})"))
    if failure and os.path.exists(log):
        with open(log, errors="replace") as file:
            print("\n".join(f"    {line}" for line in file.read().splitlines()[-LAST_LINES:]))
        print(f"{label}: the whole log: {os.path.relpath(log)}")
    return not failure


class Tree:
    """A fresh tree of RELEASE in BASE/RELEASE; container: as a container
    job gets it (Docker's capabilities, 4 CPUs, a 64 MB /dev/shm)."""

    def __init__(self, base, release, label, container):
        self.base, self.release, self.label, self.container = base, release, label, container
        self.path = os.path.join(base, release)
        self.codename = CODENAMES[release]

    def inside(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def make(self, log):
        """Made, mounted and configured, or exit 3."""
        self.release_tree(keep=False)
        self.mirror = mirror("debian", "TRY_ON_DEBIAN_MIRROR")
        cache = os.path.join(self.base, "cache", f"debootstrap-{self.codename}")
        os.makedirs(cache, exist_ok=True)
        # Over https the tree's apt needs the CAs before it can install them.
        include = ["--include=ca-certificates"] if self.mirror.startswith("https:") else []

        def debootstrap():
            with open(log, "w") as out:
                status = subprocess.run(
                    ["debootstrap", "--variant=minbase", "--arch=amd64", *include,
                     f"--cache-dir={cache}", self.codename, self.path, self.mirror],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT).returncode
                if status and os.path.exists(self.inside("debootstrap/debootstrap.log")):
                    out.write(open(self.inside("debootstrap/debootstrap.log")).read())
            return status and f"exit {status}"
        if not said(self.label, f"debootstrap --variant=minbase {self.codename} from {self.mirror}",
                    log, debootstrap):
            stop(self.label, "could not make the tree", 3)
        self.mount()
        self.configure()

    def mount_in(self, target, *how):
        os.makedirs(self.inside(target), exist_ok=True)
        subprocess.run(["mount", *how, self.inside(target)], check=True)

    def mount(self):
        """All private to the namespace, under the tree bound on itself so
        that one umount takes all."""
        self.mount_in("/", "--bind", self.path)
        self.mount_in("proc", "-t", "proc", "-o", "nosuid,nodev,noexec", "proc")
        self.mount_in("sys", "-t", "sysfs", "-o", "ro,nosuid,nodev,noexec", "sysfs")
        self.mount_in("dev", "--rbind", "/dev")
        self.mount_in("dev/shm", "-t", "tmpfs", "-o",
                      "nosuid,nodev,mode=1777" + (",size=64m" if self.container else ""), "shm")
        apt = os.path.join(self.base, "cache", f"apt-{self.codename}")
        os.makedirs(apt, exist_ok=True)
        self.mount_in("var/cache/apt/archives", "--bind", apt)

    def configure(self):
        """The sources and policy-rc.d of Debian's container images, and
        this machine's resolver, local CAs and npm's settings for them (apt
        takes its proxy from http_proxy)."""
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.inside("etc/apt/sources.list"))
        security = mirror("debian-security", "TRY_ON_DEBIAN_SECURITY_MIRROR")
        with open(self.inside("etc/apt/sources.list.d/debian.sources"), "w") as file:
            for uri, suites in ((self.mirror, f"{self.codename} {self.codename}-updates"),
                                (security, f"{self.codename}-security")):
                file.write(f"Types: deb\nURIs: {uri}\nSuites: {suites}\nComponents: main\n"
                           "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n")
        with open(self.inside("usr/sbin/policy-rc.d"), "w") as file:
            file.write("#!/bin/sh\nexit 101\n")
        os.chmod(self.inside("usr/sbin/policy-rc.d"), 0o755)
        shutil.copyfile("/etc/resolv.conf", self.inside("etc/resolv.conf"))
        if os.path.isdir("/usr/local/share/ca-certificates"):
            shutil.copytree("/usr/local/share/ca-certificates",
                            self.inside("usr/local/share/ca-certificates"), dirs_exist_ok=True)
        if os.path.isfile("/etc/npmrc"):
            lines = [line for line in open("/etc/npmrc") if NPM_NETWORK.match(line)]
            if lines:
                open(self.inside("etc/npmrc"), "w").writelines(lines)

    def network(self):
        """The proxies, and the CA settings whose file the tree has."""
        return {name: os.environ[name] for name in PROXY_VARS + CA_VARS
                if os.environ.get(name) and (name in PROXY_VARS or os.path.exists(
                    self.inside(os.environ[name])))}

    def run(self, argv, env, cwd, log, timeout):
        """argv run by root in the tree from cwd, with env alone, appending
        to log: its exit status, or "timed out"."""
        command = ["chroot", self.path, "/usr/bin/env", "-i", "-C", cwd,
                   *(f"{k}={v}" for k, v in env.items()), *argv]
        if self.container:
            caps = ",".join(["-all"] + [f"+{c}" for c in DOCKER_CAPABILITIES])
            # The first four CPUs this may use, as a hosted runner has four.
            cpus = ",".join(map(str, sorted(os.sched_getaffinity(0))[:4]))
            command = ["setpriv", f"--bounding-set={caps}", "--inh-caps=-all",
                       "taskset", "-c", cpus, *command]
        with open(log, "ab") as out:
            try:
                return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.STDOUT, timeout=max(timeout, 1),
                                      preexec_fn=lambda: os.umask(0o022)).returncode
            except subprocess.TimeoutExpired:
                out.write(b"\n[the time limit ran out]\n")
                return "timed out"

    def release_tree(self, keep):
        """Every other process of the namespace ended, the tree unmounted,
        and removed unless keep."""
        if in_own_namespace():
            end_the_others()
        if subprocess.run(["mountpoint", "-q", self.path]).returncode == 0:
            subprocess.run(["umount", "--recursive", "--lazy", self.path], check=True)
        if keep:
            print(f"{self.label}: tree kept in {self.path} (unmounted once the run ends)")
        elif os.path.lexists(self.path):
            # --one-file-system: never into a mount, should one be left.
            subprocess.run(["rm", "-rf", "--one-file-system", self.path], check=True)
