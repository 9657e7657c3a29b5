#!/usr/bin/python3
"""An mDNS responder for tests: registers DNS-SD service instances on the
loopback interface with python3-zeroconf, prints "ready" once they are
announced and answers until it is stopped.

Usage: mdns_responder.py SERVICE INSTANCE HOST PORT ADDRESS [KEY=VALUE ...] [-- INSTANCE ...]

ADDRESS is the IPv4 address announced for HOST; the responder itself always
answers from 127.0.0.1.
"""
import os
import signal
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def parse(argv):
    service, rest = argv[0], argv[1:]
    groups, current = [], []
    for arg in rest:
        if arg == "--":
            groups.append(current)
            current = []
        else:
            current.append(arg)
    groups.append(current)
    infos = []
    for group in groups:
        instance, host, port, address, *pairs = group
        props = {}
        for pair in pairs:
            key, _, value = pair.partition("=")
            props[key] = value
        infos.append(ServiceInfo(
            service,
            f"{instance}.{service}",
            addresses=[socket.inet_aton(address)],
            port=int(port),
            properties=props,
            server=host,
        ))
    return infos


def main():
    infos = parse(sys.argv[1:])
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    for info in infos:
        zc.register_service(info, allow_name_change=False)
    print("ready", flush=True)
    # Stopped by the test: leave at once, without goodbye announcements.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Event().wait()


if __name__ == "__main__":
    main()
