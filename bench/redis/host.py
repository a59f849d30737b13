"""What the Redis and MongoDB comparisons share: the Release tree, the test servers, a running
test host answering commands over its loopback HTTP, and interleaved timing pairs."""

import json
import os
import statistics
import subprocess
import time
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build(build_dir, targets):
    """Builds `targets` in the Release tree, configuring it as `make bench` does only when it
    is missing: a tree that exists is used as it is."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        sh(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
            "-DQV_WITH_BENCH=ON", "-DQV_WITH_TESTS=OFF"], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", build_dir, "-j", os.environ.get("JOBS", "3"), "--target", *targets],
       stdout=subprocess.DEVNULL)


def start_servers(names):
    """Starts the test servers (idempotent) and returns their settings."""
    root = os.environ.get("QV_SRV_ROOT", "/tmp/quorvane-test-services")
    env_file = os.environ.get("QV_ENV_FILE", os.path.join(root, "env.sh"))
    sh([os.path.join(ROOT, "scripts", "test-services"), "start", *names],
       env=dict(os.environ, QV_SRV_ROOT=root, QV_ENV_FILE=env_file), stdout=subprocess.DEVNULL)
    out = {}
    for line in open(env_file):
        line = line.strip()
        if line.startswith("export "):
            k, v = line[len("export "):].split("=", 1)
            out[k] = v.strip("'\"")
    return out


class Host:
    """A test host with a data directory of its own; its memory read from /proc."""

    def __init__(self, build_dir, data_dir):
        binary = os.path.join(build_dir, "src", "quorvane-test-host")
        self.proc = subprocess.Popen([binary, "--data-dir", data_dir], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        url = self.proc.stdout.readline().strip()
        self.base, self.token = url.split("/?token=")

    def curl(self, name, body):
        return ["curl", "-s", "-f", "-X", "POST", "-H", f"X-Quorvane-Token: {self.token}",
                "-H", "Content-Type: application/json", "--data-binary", body,
                f"{self.base}/ipc/{name}"]

    def call(self, name, args):
        # The body from standard input: a large one does not fit an argument list.
        out = subprocess.run(self.curl(name, "@-") + ["-o", "-"], check=True,
                             input=json.dumps(args).encode(), capture_output=True).stdout
        answer = json.loads(out)
        if not answer["ok"]:
            raise RuntimeError(f"{name}: {answer['error']}")
        return answer["value"]

    def connect(self, target, password):
        now = "2024-01-01T00:00:00Z"
        profile = {"id": str(uuid.uuid4()), "name": f"bench {target['engine']}",
                   "environment": "local", "color": "#3b82f6", "readOnly": False,
                   "aiEnabled": False, "target": target, "sshTunnel": None, "createdAt": now,
                   "updatedAt": now}
        p = self.call("save_connection", {"profile": profile,
                                          "secret": {"password": password} if password else None})
        self.call("connect_connection", {"id": p["id"]})
        return p["id"]

    def run_command(self, conn_id, statement, out_path):
        body = json.dumps({"connectionId": conn_id, "statement": statement, "maxRows": 0,
                           "timeoutMs": 0, "confirmed": True, "queryToken": "bench",
                           "database": None})
        return self.curl("run_statement", body) + ["-o", out_path]

    def status(self, key):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
        return 0

    def reset_peak(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def timed(cmd, out_path=None, env=None):
    out = open(out_path, "wb") if out_path else subprocess.DEVNULL
    try:
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=out, env=env)
        return (time.perf_counter() - t0) * 1000
    finally:
        if out_path:
            out.close()


def stats(values):
    return min(values), statistics.median(values), max(values)


def measure(host, ours_cmd, theirs, rounds):
    """Interleaved pairs (the order alternating per round) of our whole path (the test host's
    answer written to a file by curl) and `theirs` (a callable that times the reference). Our
    side also records the host's peak growth over its resident size before the first answer,
    and, once the rounds are over and the host has been idle for two seconds, its resident size
    against that before the first answer ("kept")."""
    ours, ref, ratio, growth = [], [], [], []
    baseline = host.status("VmRSS")

    def run_ours():
        host.reset_peak()
        t0 = time.perf_counter()
        subprocess.run(ours_cmd, check=True)
        ms = (time.perf_counter() - t0) * 1000
        # Over the resident size before the first answer: memory an answer keeps counts too.
        growth.append(host.status("VmHWM") - baseline)
        return ms

    run_ours()  # warm-up: the server warms its cache
    theirs()
    growth.clear()
    for r in range(rounds):
        if r % 2 == 0:
            a, b = run_ours(), theirs()
        else:
            b, a = theirs(), run_ours()
        ours.append(a)
        ref.append(b)
        ratio.append(a / b)
    time.sleep(2)
    return {"ours": stats(ours), "ref": stats(ref), "ratio": stats(ratio),
            "growth": stats(growth), "kept": host.status("VmRSS") / baseline}


def f3(t):
    return f"{t[0]:8.1f} {t[1]:8.1f} {t[2]:8.1f}"


def r3(t):
    return f"{t[0]:5.2f} {t[1]:5.2f} {t[2]:5.2f}"
