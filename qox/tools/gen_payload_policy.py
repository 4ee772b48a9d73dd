#!/usr/bin/env python3
"""Writes a deterministic, plain XML policy for the policy compiler that holds
what gen_policy.py writes (lists, packet rules, settings) plus connection
types, payload type programs, rule contexts and payload filters with as many
patterns as asked.

    gen_payload_policy.py [--rules N] [--contypes N] [--patterns N] [--seed S]
                          [--expect FILE] OUTPUT

--rules 0 leaves the packet engine out. With --expect, a file of sample
traffic lines "tag<TAB>text<TAB>filter ids" is written: a walker over the
compiled tables of that tag must report at least those filter ids.
"""
import argparse
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ALPHA = "abcdefghijklmnopqrstuvwxyz0123456789"


def contypes(r, n):
    """n connection types, at most 16 on any port and direction."""
    out = []
    for t in range(1, n + 1):
        kind = t % 10
        low = 1024 + (t % 200) * 300 + (t // 200) * 20
        width = 10 + t % 7
        attrs = 'ctype="%d" name="app%d"' % (t, t)
        if kind == 1:
            attrs += ' udp="1"'
        else:
            attrs += ' tcp="1"'
        if kind == 2:
            attrs += ' inbound="1"'
        if kind == 3:
            # Two elements of one type.
            out.append('<conType %s port="%d-%d" more="true"/>\n' % (attrs, low, low + width))
            out.append('<conType %s port="%d-%d"/>\n' % (attrs, low + 100, low + 100 + width))
            continue
        if kind == 4:
            out.append('<conType %s port="%d" dynamic_port="dyn%d" qom_id="%d"/>\n' % (attrs, low, t, 500 + t))
            continue
        if kind == 5 and t < 60:
            out.append('<conType ctype="%d" icmp_type="%d"/>\n' % (t, t % 19))
            continue
        if kind == 6:
            body = ('<var name="v%d:count" scope="connection"/><fwd>load r1 %d\nstorevar r1 v%d:count\n</fwd>'
                    '<event name="ev%d"/><type name="p%d:msg"><be/><int2 min="1" max="%d"/><string pat="X%d"/>'
                    '<choice><case val="1"><byte/></case><case default="1"><blob len="4"/></case></choice>'
                    '<while><byte/><do/><munch set="abc"/></while></type>' % (t, t, t, t, t, 100 + t, t))
            out.append('<conType %s port="%d-%d">%s</conType>\n' % (attrs, low, low + width, body))
            continue
        out.append('<conType %s port="%d-%d"/>\n' % (attrs, low, low + width))
    # Equal port sets under other numbers share the earlier types.
    for k in range(5):
        t = 10 * k + 7
        low = 1024 + (t % 200) * 300 + (t // 200) * 20
        out.append('<conType ctype="%d" tcp="1" port="%d-%d"/>\n' % (n + 1 + k, low, low + 10 + t % 7))
    out.append('<sslConfig id="77" port="443" specificIP="10.9.8.7"/>\n')
    return out


def word(r, lo=4, hi=12):
    return "".join(r.choice(ALPHA) for _ in range(r.randint(lo, hi)))


def prefix_word(r, prefixes):
    # Many patterns over shared prefixes, as in real protocol signatures;
    # keeps a 100k set within the automaton's state space.
    return r.choice(prefixes) + "".join(r.choice(ALPHA) for _ in range(2))


def filters(r, ntypes, npatterns, expect):
    out = ['<context id="1" name="ctx-web" cache="10">load r1 1\n</context>\n',
           '<context id="2" name="ctx-dep" on_context="ctx-web" on_subtree="srv"/>\n']
    # Single-byte patterns first: their rule numbers must fit the first-byte table.
    out.append('<filter ctype="7" id="1" name="single bytes"><rule pat="\\x01"/><bwd pat="|ff|"/></filter>\n')
    k = 0
    fid = 100
    per = 20
    seen = set()
    prefixes = [word(r, 5, 5) for _ in range(1000)] if npatterns > 20000 else None
    while k < npatterns:
        fid += 1
        ct = 7 + 10 * (fid % (ntypes // 10 - 1))
        head = '<filter ctype="%d" id="%d" name="filter %d"' % (ct, fid, fid)
        if fid % 7 == 0:
            head += ' time="8:00,18:00" day="1,5" log="drop,data"'
        if fid % 11 == 0:
            head += ' context="ctx-web"'
        rules = []
        for _ in range(min(per, npatterns - k)):
            w = prefix_word(r, prefixes) if prefixes else word(r)
            while w in seen:
                w = prefix_word(r, prefixes) if prefixes else word(r)
            seen.add(w)
            form = k % 9
            if form == 0:
                rules.append('<rule pat="%s" distmax="200" gap="\\s">log "hit"\n</rule>' % w)
                text = w
            elif form == 1 and k < 60000:
                # Folded trailing classes take counters: at most 8191 per tag.
                rules.append('<rule pat="%s\\d\\d">drop "blocked"\n</rule>' % w)
                text = w + "42"
            elif form == 2:
                rules.append('<rule pat="%s|20 3a|tail">log "hex"\n</rule>' % w)
                text = w + " :tail"
            elif form == 3:
                rules.append('<bwd pat="%s"/>' % w)
                text = None
            elif form == 4:
                rules.append('<rule pat="%s" case="1"><if>eq r1 1\n<then/>log "a"\n<else/>log "b"\n</if></rule>' % w)
                text = w
            else:
                rules.append('<rule pat="%s"/>' % w)
                text = w.upper() if form == 5 else w
            if text is not None and expect is not None and k % 13 == 0:
                expect.append("0\txx %s yy\t%d\n" % (text, fid))
            k += 1
        out.append(head + ">" + "".join(rules) + "</filter>\n")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rules", type=int, default=300)
    ap.add_argument("--contypes", type=int, default=240)
    ap.add_argument("--patterns", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--expect")
    ap.add_argument("output")
    args = ap.parse_args()
    r = random.Random(args.seed)

    if args.rules > 0:
        base = subprocess.run([sys.executable, os.path.join(HERE, "gen_policy.py"), "--rules", str(args.rules),
                               "--seed", str(args.seed), "/dev/stdout"], check=True, capture_output=True,
                              text=True).stdout
    else:
        base = ('<?xml version="1.0" encoding="UTF-8"?>\n<fset>\n'
                '  <SystemSetting name="agentPort" value="4118"/>\n</fset>\n')
    cut = base.rindex("</fset>")
    expect = [] if args.expect else None
    parts = [base[:cut]]
    parts += contypes(r, args.contypes)
    parts += filters(r, args.contypes, args.patterns, expect)
    parts.append("</fset>\n")
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("".join(parts))
    if args.expect:
        with open(args.expect, "w", encoding="utf-8") as f:
            f.write("".join(expect))


if __name__ == "__main__":
    main()
