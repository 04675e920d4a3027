#!/usr/bin/env python3
"""Prints a TCP port on 127.0.0.1 that nothing listens on, for a service a test starts itself.

The port is taken below the kernel's ephemeral range: a port the kernel hands out for binding to 0
is one it also hands to outgoing connections, so beside other tests one of those could take it
between this check and the service's own bind."""
import random
import socket

low, _ = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
candidates = list(range(20000, max(20001, low)))
random.shuffle(candidates)
for port in candidates:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
else:
    raise SystemExit("no free port below the ephemeral range")
