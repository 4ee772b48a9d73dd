#!/usr/bin/env python3
"""Writes a deterministic, plain XML network-security policy for the policy
compiler: every list kind, schedules, logging policies, interface
configurations, settings of every value kind and as many packet rules as
asked (or as make the document reach a given size).

    gen_policy.py [--rules N | --size BYTES] [--seed S] OUTPUT
"""
import argparse
import random

SETTINGS = [
    ("TIMEOUTUDP", "15000"),            # msec
    ("MAXIPFRAG", "0x400"),             # num with a C prefix
    ("standbySecret1", "81985529216486895"),  # num64
    ("standbyDestIp", "10.20.30.40"),   # ip
    ("BLOCKIPV6", "TRUE"),              # bool
    ("checkPAWS", "true"),              # check
    ("checkTCPZeroFlags", "-1"),        # check, keeps the default
    ("maxConnectionsTcp", "100000"),    # throttle
    ("securityPosture", "2"),
    ("failureHandlingMode", "1"),
    ("logRules", "-1"),
    ("ignoreStatus0", "105"),
    ("pduStatefulPeriod", "120000"),
    ("advFwEnabled", "true"),
    ("agentPort", "4118"),
    ("managerPort", "4119,4120"),
    ("customizeForceAllowQOA", "true"),
]

ACTIONS = [0, 1, 2, 3, 4, 5]


def ip_item(r, k):
    kind = k % 5
    a, b, c = r.randrange(1, 224), r.randrange(256), r.randrange(256)
    if kind == 0:
        return "%d.%d.%d.0/%d" % (a, b, c, r.choice([8, 16, 24, 28]))
    if kind == 1:
        return "%d.%d.0.0/255.255.0.0" % (a, b)
    if kind == 2:
        return "%d.%d.%d.1-%d.%d.%d.200" % (a, b, c, a, b, c)
    if kind == 3:
        return "%d.*.*.*" % a
    return "2001:db8:%x::/%d" % (r.randrange(65536), r.choice([48, 64, 128]))


def port_item(r, k):
    p = r.randrange(1, 60000)
    return str(p) if k % 2 else "%d-%d" % (p, p + r.randrange(1, 100))


def mac_item(r):
    return ":".join("%02x" % r.randrange(256) for _ in range(6))


def endpoint(r, k, nlists):
    form = k % 6
    if form == 0:
        return 'ip="10.%d.%d.%d"' % (k % 256, (k >> 8) % 256, r.randrange(1, 255))
    if form == 1:
        return 'ip="172.16.%d.0" ipMask="255.255.255.0" ports="%s"' % (k % 256, port_item(r, k))
    if form == 2:
        return 'ipFrom="192.168.%d.1" ipTo="192.168.%d.99" portNot="true" ports="%d"' % (k % 256, k % 256, 1 + k % 1000)
    if form == 3:
        return 'ipListId="%d" portListId="%d"' % (k % nlists, k % nlists)
    if form == 4:
        return 'macListId="%d" ipNot="true" ip="2001:db8::%x"' % (k % nlists, k % 65536)
    return 'mac="%s" macNot="true"' % mac_item(r)


def rule(r, k, nlists):
    action = ACTIONS[k % len(ACTIONS)]
    proto = [6, 17, 1, 6 | (17 << 8), 0][k % 5]
    frame = [2048, 2048, 34525, 2054][k % 4]
    attrs = ['id="%d"' % (1000 + k), 'type="1"', 'filterAction="%d"' % action,
             'protocol="%d"' % proto, 'frameType="%d"' % frame,
             'packetDirection="%d"' % (k % 2), 'name="rule %d"' % k]
    if action not in (0, 1, 5):
        attrs.append('priority="%d"' % (k % 5))
    if k % 7 == 0:
        attrs.append('scheduleId="%d"' % (k % 3))
    if k % 11 == 0:
        attrs.append('interfaces="%d"' % (1 << (1 + k % 4)))
    if k % 13 == 0:
        attrs.append('logData="true" logPduFirst="true" logPduPeriod="30"')
    if k % 17 == 0:
        attrs.append('disableLog="true"')
    body = []
    body.append('      <SourceInfo %s/>' % endpoint(r, k, nlists))
    body.append('      <DestInfo %s/>' % endpoint(r, k + 3, nlists))
    if proto == 6 and k % 3 == 0:
        body.append('      <Flags tcpFlags="18" anyFlags="true"/>')
    if proto == 1 and k % 2 == 0:
        body.append('      <Flags icmpType="8" icmpCode="0"/>')
    if k % 19 == 0:
        body.append('      <ProgramInfo programListId="%d"/>' % (k % nlists))
    if k % 23 == 0:
        body.append('      <UserInfo localUserListId="%d" remoteUserListId="%d"/>' % (k % nlists, (k + 1) % nlists))
    return '    <PacketFilter %s>\n%s\n    </PacketFilter>\n' % (" ".join(attrs), "\n".join(body))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rules", type=int, default=300)
    ap.add_argument("--size", type=int, default=0, help="grow the rule count until the document has this many bytes")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("output")
    args = ap.parse_args()
    r = random.Random(args.seed)
    nlists = 8

    head = ['<?xml version="1.0" encoding="UTF-8"?>\n<fset>\n']
    for name, value in SETTINGS:
        head.append('  <SystemSetting name="%s" value="%s"/>\n' % (name, value))
    head.append('  <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true" '
                'EnableUDPStatefulInspection="true" EnableICMPStatefulInspection="true" IncomingConnectionLimit="100" '
                'OutgoingConnectionLimit="200" HalfOpenConnectionLimit="50" DenyFragmentedPackets="true"/>\n')
    head.append('  <InterfaceConfig interface="3" EnableUDPStatefulInspection="false" DenyTcpEcnFlags="true"/>\n')
    head.append('  <PacketEngine>\n')
    for i in range(nlists):
        head.append('    <IpList id="%d" items="%s"/>\n' % (i, ",".join(ip_item(r, i + k) for k in range(5))))
        head.append('    <PortList id="%d" items="%s"/>\n' % (i, ",".join(port_item(r, k) for k in range(4))))
        head.append('    <MacList id="%d" items="%s"/>\n' % (i, ",".join(mac_item(r) for _ in range(3))))
        head.append('    <ProgramList id="%d" items="/usr/bin/prog%d,/opt/app/caf\u00e9%d"/>\n' % (i, i, i))
        head.append('    <UserList id="%d">\n' % i)
        head.append('      <User name="user%d" sid="S-1-5-21-%d" platform="2" type="1"/>\n' % (i, 1000 + i))
        head.append('      <User name="admin%d" sid="0105000000000005%08x" platform="1"/>\n' % (i, i))
        head.append('    </UserList>\n')
    for i in range(3):
        bits = "".join("1" if (h // 24) % 7 < 5 and 8 + i <= h % 24 < 18 else "0" for h in range(168))
        head.append('    <Schedule id="%d" name="office %d" hourOfWeek="%s"/>\n' % (i, i, bits))
    head.append('    <LoggingPolicy id="1" priority="20" memory="4800" pdu="3" syslog="true" protocol="6">\n'
                '      <Field rank="0" name="DestPort" from="1" to="1024"/>\n'
                '      <Field rank="1" name="SourceIP" value="10.1.0.0" mask="255.255.0.0"/>\n'
                '      <Field rank="2" name="Action" value="*"/>\n'
                '      <Field rank="3" name="SourceMAC" listId="1"/>\n'
                '      <Field rank="4" name="DestIP" listId="2"/>\n'
                '      <Field rank="5" name="Status" from="100" to="139"/>\n'
                '    </LoggingPolicy>\n')
    head.append('    <LoggingPolicy id="2" priority="30" ignore="true" frameType="2054">\n'
                '      <Field rank="0" name="Interface" value="00:11:22:33:44:55"/>\n'
                '    </LoggingPolicy>\n')
    tail = '  </PacketEngine>\n</fset>\n'

    parts = list(head)
    size = sum(len(p.encode()) for p in parts) + len(tail)
    k = 0
    while k < args.rules or size < args.size:
        text = rule(r, k, nlists)
        parts.append(text)
        size += len(text.encode())
        k += 1
    parts.append(tail)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("".join(parts))


if __name__ == "__main__":
    main()
