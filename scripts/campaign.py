#!/usr/bin/env python3
"""The seeded fault campaign's schedule, its state checker and the database control client.

  campaign.py plan SEED HOSTS SECONDS   the schedule: one "TIME ACTION ARGS..." line each
  campaign.py check LOG [--settled]     checks the collector's log (see below)
  campaign.py control COMMAND...        sends a control command to the database service on
                                        loopback and prints the answer
  campaign.py figures LOG STARTS PHASES
                                        the benchmark's figures (scripts/hosts-bench.sh):
                                        STARTS has "HOST EPOCH" lines (a replica started),
                                        PHASES "NAME FROM TO" lines (epoch seconds)

Host 1 runs the service, hosts 2..HOSTS one replica each; the last replica is started
mid-stream. Actions, in time order (seconds from the start):
  stream RATE CHANGES SECONDS     the service's steady stream of transactions
  loss HOST PERCENT in|out        PERCENT of the packets the host receives (sends) dropped
  delay HOST MS JITTER            the host's link delayed for the rest of the run
  partition HOST on|off           the host cut off from the service
  restart-session / restart-service ROWS
  kill HOST / start HOST          a replica killed, started again
The same seed gives the same schedule.

The checker reads the collector's lines (report="service" and report="replica"): no
replica may report itself in step at transaction N with a checksum other than the
service's at N (the service's last report at N before the replica's); with --settled,
every host's last replica report must also be in step at the service's last transaction
with its checksum. It prints what failed and exits 1 then.
"""
import random
import re
import socket
import sys

SETTLE_SECONDS = 10  # after the schedule's last fault: the bound for all to be in step


def plan(seed, hosts, seconds):
    rng = random.Random(seed)
    replicas = list(range(2, hosts + 1))
    late = replicas[-1]
    events = [(0.0, "stream 20 3 %d" % seconds)]
    fault_end = seconds * 0.75
    for h in rng.sample(replicas, max(1, len(replicas) // 3)):
        events.append((0.0, "delay %d %d %d" % (h, rng.randint(0, 50), rng.randint(0, 10))))
    events.append((rng.uniform(0.2, 0.4) * seconds, "start %d" % late))
    t = 1.0
    kinds = ["loss", "service-loss", "partition", "restart-session", "restart-service", "kill"]
    while True:
        t += rng.uniform(1.0, 4.0)
        if t >= fault_end:
            break
        kind = rng.choice(kinds)
        span = rng.uniform(1.0, min(10.0, max(1.0, fault_end - t)))
        if kind == "loss":
            h = rng.choice(replicas)
            events += [(t, "loss %d %d in" % (h, rng.randint(1, 20))), (t + span, "loss %d 0 in" % h)]
        elif kind == "service-loss":
            events += [(t, "loss 1 %d out" % rng.randint(1, 20)), (t + span, "loss 1 0 out")]
        elif kind == "partition":
            h = rng.choice(replicas)
            events += [(t, "partition %d on" % h), (t + span, "partition %d off" % h)]
        elif kind == "restart-session":
            events.append((t, "restart-session"))
        elif kind == "restart-service":
            events.append((t, "restart-service %d" % rng.randint(100, 1000)))
        else:
            h = rng.choice(replicas[:-1] or replicas)
            events += [(t, "kill %d" % h), (t + min(span, 3.0), "start %d" % h)]
    events.sort(key=lambda e: e[0])
    return events


FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def reports(path):
    with open(path, errors="replace") as log:
        for line in log:
            if "health from " not in line or 'report="' not in line:
                continue
            fields = {k: v.strip('"') for k, v in FIELD.findall(line.split(": ", 1)[1])}
            yield fields


def check(path, settled):
    service = {}  # transaction -> checksum, the latest report
    last_service = None
    last_replica = {}
    bad = []
    for f in reports(path):
        if f.get("report") == "service":
            service[f["transaction"]] = f["checksum"]
            last_service = (f["transaction"], f["checksum"])
        elif f.get("report") == "replica":
            last_replica[f["host"]] = f
            if f["state"] != "in_step":
                continue
            known = service.get(f["transaction"])
            if known is not None and known != f["checksum"]:
                bad.append("%s pid %s in step at %s with checksum %s, the service's is %s" %
                           (f["host"], f["pid"], f["transaction"], f["checksum"], known))
    if settled:
        if last_service is None:
            bad.append("no report from the service")
        for host, f in sorted(last_replica.items()):
            if (f["state"], f["transaction"], f["checksum"]) != ("in_step",) + last_service:
                bad.append("%s ended %s at %s (%s), the service at %s (%s)" %
                           (host, f["state"], f["transaction"], f["checksum"], *last_service))
    for b in bad:
        print("campaign: " + b)
    print("campaign: %d replicas, %d service transactions reported, %s" %
          (len(last_replica), len(service), "FAILED" if bad else "ok"))
    return 1 if bad else 0


def epoch(text):
    """Seconds since 1970 of a collector time, 2027-01-05T04:10:00.123456789Z."""
    import calendar
    date, frac = text.rstrip("Z").split(".")
    whole = calendar.timegm(__import__("time").strptime(date, "%Y-%m-%dT%H:%M:%S"))
    return whole + int(frac) / 10 ** len(frac)


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def figures(path, starts_path, phases_path):
    starts = {}
    with open(starts_path) as f:
        for line in f:
            host, at = line.split()
            starts.setdefault(host, float(at))
    phases = []
    with open(phases_path) as f:
        for line in f:
            name, begin, end = line.split()
            phases.append((name, float(begin), float(end)))
    service = []  # (time, transaction)
    replica = []  # (time, host, state, transaction)
    for f in reports(path):
        if "time" not in f:
            continue
        t = epoch(f["time"])
        if f["report"] == "service":
            service.append((t, int(f["transaction"])))
        else:
            replica.append((t, f["host"], f["state"], int(f["transaction"])))
    synced = {}
    for t, host, state, _ in replica:
        if state == "in_step" and host in starts and host not in synced and t >= starts[host]:
            synced[host] = t - starts[host]
    sync = list(synced.values())
    print("figures: %d of %d replicas synchronised; start to synchronised p50 %.3f s, p99 %.3f s"
          % (len(sync), len(starts), percentile(sync, 50), percentile(sync, 99)))
    # A replica at N at time t lags by how long the service's transaction N+1 has been
    # committed (0 when it was not yet).
    committed = {}
    for t, n in service:
        committed.setdefault(n, t)
    for name, begin, end in phases:
        lags = []
        for t, host, state, n in replica:
            if begin <= t <= end:
                lags.append(max(0.0, t - committed.get(n + 1, t)))
        print("figures: %s: commit lag behind the service p50 %.3f s, p99 %.3f s (%d reports)"
              % (name, percentile(lags, 50), percentile(lags, 99), len(lags)))
    return 0


def control(command, port=49995):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    for _ in range(5):
        s.sendto(command.encode(), ("127.0.0.1", port))
        try:
            print(s.recvfrom(65536)[0].decode(errors="replace"))
            return 0
        except socket.timeout:
            continue
    print("no answer")
    return 1


def main(argv):
    if len(argv) >= 5 and argv[1] == "plan":
        for t, action in plan(int(argv[2]), int(argv[3]), int(argv[4])):
            print("%.2f %s" % (t, action))
        return 0
    if len(argv) >= 3 and argv[1] == "check":
        return check(argv[2], "--settled" in argv[3:])
    if len(argv) >= 5 and argv[1] == "figures":
        return figures(argv[2], argv[3], argv[4])
    if len(argv) >= 3 and argv[1] == "control":
        return control(" ".join(argv[2:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
