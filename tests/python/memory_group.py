"""Runs Python code in a fresh interpreter inside a control group of its own with a memory limit,
as in a container. Such a limit refuses no allocation: the kernel ends the process (signal 9) when
it touches more pages than the group allows. A test that needs a group skips, saying why, where
none can be made (no version 1 memory controller, or no permission to make a group)."""
import os
import signal
import subprocess
import sys
import textwrap
import uuid

import pytest

import _native

BUILD_DIR = os.path.dirname(os.path.abspath(_native.__file__))
MEMORY_MOUNT = "/sys/fs/cgroup/memory"


class GroupRun:
    """What a child run in a group ended with."""

    def __init__(self, returncode, stdout, stderr, oom_kills):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.oom_kills = oom_kills  # processes of the group the kernel ended for memory

    @property
    def lines(self):
        return self.stdout.splitlines()

    @property
    def killed(self):
        return self.returncode == -signal.SIGKILL or self.oom_kills > 0

    def __repr__(self):
        return (f"GroupRun(returncode={self.returncode}, oom_kills={self.oom_kills}, "
                f"stdout={self.stdout!r}, stderr={self.stderr[-2000:]!r})")


def own_memory_group():
    """This process's group on the version 1 memory hierarchy, or None."""
    try:
        with open("/proc/self/cgroup") as f:
            for line in f:
                parts = line.rstrip("\n").split(":", 2)
                if len(parts) == 3 and "memory" in parts[1].split(","):
                    return parts[2]
    except OSError:
        pass
    return None


def make_group(limit_bytes):
    """A new child group with `limit_bytes` and no swapping, or the reason none can be made."""
    group = own_memory_group()
    if group is None or not os.path.isdir(MEMORY_MOUNT):
        return None, "no version 1 memory controller is mounted"
    path = os.path.join(MEMORY_MOUNT + group, "tml-test-" + uuid.uuid4().hex[:12])
    try:
        os.mkdir(path)
    except OSError as e:
        return None, f"cannot make a memory group: {e}"
    try:
        with open(os.path.join(path, "memory.limit_in_bytes"), "w") as f:
            f.write(str(limit_bytes))
        with open(os.path.join(path, "memory.swappiness"), "w") as f:
            f.write("0")
    except OSError as e:
        os.rmdir(path)
        return None, f"cannot set a memory group's limit: {e}"
    return path, None


def oom_kills(path):
    try:
        with open(os.path.join(path, "memory.oom_control")) as f:
            for line in f:
                key, _, value = line.partition(" ")
                if key == "oom_kill":
                    return int(value)
    except OSError:
        pass
    return 0


def run_in_memory_group(code, limit_bytes, timeout=300, rlimit_as=None):
    """Runs `code` (dedented) in a fresh interpreter whose group may hold `limit_bytes`; skips the
    test when no group can be made. `rlimit_as` adds an address-space limit as well."""
    path, reason = make_group(limit_bytes)
    if path is None:
        pytest.skip(reason)
    procs = os.path.join(path, "cgroup.procs")

    def enter_group():
        # Runs in the child between fork and exec, so the interpreter starts inside the group.
        with open(procs, "w") as f:
            f.write(str(os.getpid()))
        if rlimit_as is not None:
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (rlimit_as, rlimit_as))

    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    try:
        child = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                               preexec_fn=enter_group, capture_output=True, text=True,
                               timeout=timeout)
        return GroupRun(child.returncode, child.stdout, child.stderr, oom_kills(path))
    finally:
        remove_group(path)


def remove_group(path):
    # The group can be removed once its last process has gone; the kernel may take a moment.
    import time
    for _ in range(100):
        try:
            os.rmdir(path)
            return
        except OSError:
            time.sleep(0.05)
