#!/usr/bin/env bash
# Chat replies through the real moravel-host and moravel-phone on loopback, on a real chat model
# (MORAVEL_BENCH_QWEN_MODEL, Qwen2.5-0.5B shape, Q4_K_M): the tokens per second that the phone
# sees against the engine's own decode rate in the same replies (goal: the link costs under 3 %),
# then 20 phones asking the one model at once: every reply must arrive, with the queueing time
# of each.
#   MORAVEL_CHAT_TOKENS  tokens per reply of the speed part (default 256)
set -euo pipefail
build="${MORAVEL_BUILD_DIR:-build/default}"
model="${MORAVEL_BENCH_QWEN_MODEL:?chat_link: MORAVEL_BENCH_QWEN_MODEL names no model (run scripts/bench)}"
host="$build/src/host/moravel-host"
phone="$build/src/cli/moravel-phone"
for program in "$host" "$phone"; do
  [ -x "$program" ] || { echo "chat_link: $program is not built" >&2; exit 1; }
done

source bench/installed_host.bash
installed_host_home chat-link

# The host laid out as installed, its catalog's speed model being the benchmark model.
start_installed_host "$host" "$model"

PYTHONPATH=bench python3 - "$phone" "$port" "$root" "${MORAVEL_CHAT_TOKENS:-256}" <<'PY'
import re, subprocess, sys, threading, time
import installed_host
phone, port, root, tokens = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
target = ["--host", "127.0.0.1", "--port", port]

def pair(name):
    installed_host.pair(phone, port, root, f"{root}/{name}", f"chat_link: phone {name}")

def start(name, max_tokens, prompt):
    command = [phone, "chat", *target, "--state", f"{root}/{name}", "--model", "moravel-speed",
               "--max-tokens", str(max_tokens), "--temperature", "0", "--seed", "1", prompt]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)

def follow(process, asked):
    first = None
    text = b""
    while True:
        piece = process.stdout.read(1)
        if not piece:
            break
        if first is None:
            first = time.monotonic()
        text += piece
    end = time.monotonic()
    errors = process.stderr.read().decode()
    process.wait()
    summary = re.search(r"stop (\w+), (\d+) prompt \((\d+) reused\), (\d+) generated, prefill (\d+) ms, "
                        r"decode (\d+) ms(?:, first token (\d+) ms)?, load (\d+) ms", errors)
    if process.returncode != 0 or not summary:
        print(f"chat_link: a reply failed: {errors.strip()}", file=sys.stderr)
        return None
    stop, prompt, reused, generated, prefill, decode, first_token, load = summary.groups()
    return dict(asked=asked, first=first, end=end, generated=int(generated), decode_ms=int(decode),
                first_token_ms=int(first_token or 0), load_ms=int(load), stop=stop)

pair("solo")
installed_host.wait_ready(phone, port, root, f"{root}/solo", "chat_link")
# Warm: the model loads once, outside the measurement.
follow(start("solo", 8, "Hello"), time.monotonic())
phone_rates, engine_rates = [], []
for i in range(5):
    asked = time.monotonic()
    r = follow(start("solo", tokens, f"Write a long story about a lighthouse keeper, part {i}."), asked)
    if not r or r["generated"] < 16:
        sys.exit(f"chat_link: reply {i} ended early: {r}")
    # The phone sees every piece after the first within the time the engine decodes them.
    phone_rates.append((r["generated"] - 1) / (r["end"] - r["first"]))
    engine_rates.append(r["generated"] / (r["decode_ms"] / 1000.0))
phone_rate = sorted(phone_rates)[2]
engine_rate = sorted(engine_rates)[2]
print(f"chat_link/stream: phone {phone_rate:.1f} tok/s, engine alone {engine_rate:.1f} tok/s, "
      f"ratio {phone_rate / engine_rate:.3f} (link cost {100 * (1 - phone_rate / engine_rate):.1f} %, goal < 3 %)")

crowd = 20
for n in range(crowd):
    pair(f"crowd{n}")
processes = []
for n in range(crowd):
    processes.append((time.monotonic(), start(f"crowd{n}", 32, f"Say hello to phone {n}.")))
    # All phones here share one address, whose handshakes in flight the host caps at 8; phones
    # on a network each have their own. A short gap keeps them under that cap.
    time.sleep(0.03)
# Each phone is read by a thread of its own, so that every piece is timed as it arrives.
results = [None] * crowd
def read(n, asked, process):
    results[n] = follow(process, asked)
threads = [threading.Thread(target=read, args=(n, asked, p)) for n, (asked, p) in enumerate(processes)]
for t in threads:
    t.start()
for t in threads:
    t.join()
lost = sum(1 for r in results if r is None)
served = sorted((r for r in results if r), key=lambda r: r["first"])
# From the start of the phone's command (connection and greeting included) to its reply's first
# piece, less the engine's own time to that piece.
queue = [max(0.0, (r["first"] - r["asked"]) * 1000 - r["first_token_ms"] - r["load_ms"]) for r in served]
print(f"chat_link/crowd: {crowd} phones at once on one model: {len(served)} replies, {lost} lost; "
      f"queueing ms per request in order of service: " + ", ".join(f"{q:.0f}" for q in queue))
sys.exit(1 if lost else 0)
PY
