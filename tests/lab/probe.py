"""Discovery probe of the lab tests: one broadcast per workstation interface, then prints
"IFACE MAC IP SENDER" for every reply that arrives within a second."""
import os
import socket

PROBE = b"Kelvane_Sorent-KS7000\x01"

for ifname in os.environ["LAB_WS_IFS"].split():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
    s.sendto(PROBE, ("255.255.255.255", 69))
    s.settimeout(1.0)
    try:
        for _ in range(64):
            data, sender = s.recvfrom(64)
            if data[:21] != PROBE[:21] or data[21] != 1 or len(data) < 32:
                continue
            mac = ":".join("%02x" % b for b in data[22:28])
            print(ifname, mac, socket.inet_ntoa(data[28:32]), sender[0], flush=True)
    except socket.timeout:
        pass
    s.close()
