"""TransparentCartesianTeleopWAN when the peer fails, from Python against
simulated robots (each in a simulator process of its own): the leader site
runs in another process; with the pair up and an operator's hand moving the
leader, that process is killed (SIGKILL: a crashed peer) or paused for 3 s
(SIGSTOP, SIGCONT: a peer or link that stalls). The follower holds while the
peer is silent and never jumps to where the leader went in the meantime;
after the stall it couples again only as engagement always does (fresh
leader messages with the engage flag and the delay within the limit, its
body starting from rest), unless the leader site halted on its own stale
robot. One test per row of the table (see fault_harness.run_fault_case).

(A foreign peer sending absurd wrenches on this link has no tool to play it
here; it is covered by the C++ tests of the transparent WAN client.)"""
import unittest

import fault_harness as fh

ROWS = [("peer", "kill"), ("peer", "pause")]


class WanTransparentPeerFaultTest(unittest.TestCase):
    pass


fh.add_fault_cases(WanTransparentPeerFaultTest, lambda i: fh.WanTransparentPair("TP%d" % i, 17890 + i), ROWS)


if __name__ == "__main__":
    unittest.main()
