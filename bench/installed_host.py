# The phone side of the benchmarks that run the real host of installed_host.bash: pairing a
# state folder with the code the host shows, and waiting for the catalog's model to be ready.
import json, re, subprocess, sys, time


def _codes(root):
    return re.findall(r"^pairing code (\d{6})$", open(f"{root}/host.err", errors="replace").read(), re.M)


def pair(phone, port, root, state, who):
    """Pairs `state` with the host, trying each new code it shows; ends the run if none works."""
    target = ["--host", "127.0.0.1", "--port", str(port)]
    deadline = time.time() + 30
    while not _codes(root) and time.time() < deadline:
        time.sleep(0.05)
    host_id = json.load(open(f"{root}/config/MoravelHost/settings.json"))["HostID"]
    used = set()
    for _ in range(200):
        fresh = [c for c in _codes(root) if c not in used]
        if fresh:
            done = subprocess.run([phone, "pair", *target, "--code", fresh[-1], "--host-id", host_id,
                                   "--state", state], capture_output=True)
            if done.returncode == 0:
                return
            used.add(fresh[-1])
        time.sleep(0.05)
    sys.exit(f"{who}: the phone could not pair")


def wait_ready(phone, port, root, state, who):
    """Waits until the welcome names the catalog's model ready (the host checks its file first)."""
    target = ["--host", "127.0.0.1", "--port", str(port)]
    deadline = time.time() + 120
    while '"ready":true' not in subprocess.run([phone, "hello", *target, "--state", state],
                                               capture_output=True, text=True).stdout:
        if time.time() > deadline:
            sys.exit(f"{who}: the model never became ready: " + open(f"{root}/state/MoravelHost/host.log").read())
        time.sleep(0.2)
