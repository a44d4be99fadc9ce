#!/usr/bin/env python3
"""What the PostgreSQL ledger costs and what clients see on a three-node Patroni cluster.

  bench/failover_bench.py [SECONDS]

1. MakeFlag rate (wrk, 2 threads, 32 connections, distinct flags) on one PostgreSQL server
   against the same on the cluster (synchronous replication, strict): a round trip to the
   synchronous standby per insert. The two take turns in 3 rounds of SECONDS (default 10);
   the ratio is the median of the rounds' ratios.
2. The same load around a kill -9 of the primary's machine (the node started again once a new
   leader commits) and around a planned switchover: requests, answers other than 200, socket
   errors, 99th percentile and longest answer, with wrk's own time-out at 60 s.

Loopback only; every server is started here in a temporary folder and stopped by its id. Needs
the packages of scripts/install-deps and a release-like build (the binary FLAGVAULT_BIN names,
or build/default/flagvault, as for the end-to-end tests). Prints "name value" lines.
"""

import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import patroni_cluster  # noqa: E402  (the test's cluster, shared rather than written twice)
import pgserver  # noqa: E402
from harness import Service, basic  # noqa: E402

AUTH = basic("bench", "failover")


def wrk(port, seconds, tag):
    """wrk's MakeFlag run against the instance on `port`: its "name value" lines as a dict."""
    out = subprocess.run(
        ["wrk", "-t2", "-c32", f"-d{seconds}s", "--timeout", "60s", "-s",
         os.path.join(HERE, "load_makeflag.lua"), f"http://127.0.0.1:{port}/", "--", AUTH,
         f"{tag}-{time.time_ns()}"],
        capture_output=True, text=True, timeout=seconds + 120, check=True).stdout
    values = {}
    for line in out.splitlines():
        name, _, value = line.partition(" ")
        if name in ("requests", "ok", "ok_per_second", "non200", "socket_errors",
                    "latency_p99_us", "latency_max_us", "first_error"):
            values[name] = value
    return values


def instance(uri, env=None):
    return Service(env={**(env or {}), "FLAGVAULT_LEDGER": uri}).wait_listening()


def around(service, seconds, fault, name):
    """wrk for `seconds` with `fault()` run 5 s in; prints what the clients saw."""
    result = {}
    runner = threading.Thread(target=lambda: result.update(wrk(service.port, seconds, name)))
    runner.start()
    time.sleep(5)  # the load runs steadily before the fault
    fault()
    runner.join()
    for key in ("requests", "non200", "socket_errors", "latency_p99_us", "latency_max_us"):
        print(f"{name}_{key} {result.get(key)}")


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    single = pgserver.PgServer()
    cluster = patroni_cluster.PatroniCluster()
    services = []
    try:
        one = instance(single.uri())
        many = instance(cluster.uri(), cluster.service_env())  # the recipe's failover wait
        services += [one, many]
        ratios = []
        for r in range(3):
            a = float(wrk(one.port, seconds, f"single{r}")["ok_per_second"])
            b = float(wrk(many.port, seconds, f"cluster{r}")["ok_per_second"])
            print(f"round{r}_single_per_second {a:.0f}")
            print(f"round{r}_cluster_per_second {b:.0f}")
            ratios.append(b / a)
        print(f"cluster_to_single_makeflag {statistics.median(ratios):.2f}")

        def kill():
            old = cluster.leader()
            cluster.kill_node(old)
            new = cluster.wait_for_new_leader(old)
            cluster.wait_synchronous(new)
            cluster.start_node(old)

        around(many, 35, kill, "kill")
        cluster.wait_streaming()
        around(many, 20, cluster.switchover, "switchover")
    finally:
        for service in services:
            service.cleanup()
        cluster.close()
        single.cleanup()


if __name__ == "__main__":
    main()
