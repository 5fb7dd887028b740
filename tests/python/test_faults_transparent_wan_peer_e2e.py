"""TransparentCartesianTeleopWAN when the peer fails, from Python against
simulated robots (each in a simulator process of its own): the leader site
runs in another process; with the pair up and an operator's hand moving the
leader, that process is killed (SIGKILL: a crashed peer) or paused for 3 s
(SIGSTOP, SIGCONT: a peer or link that stalls). The follower holds while the
peer is silent and never jumps to where the leader went in the meantime;
after the stall the pair stays disengaged (the leader site, held up for
longer than its peer bound, lets the engagement go; the follower waits for
the leader's operator to engage again) until it is brought up again. The
follower says that the peer went silent, once, and that it is back. One test per row of the table (see fault_harness.run_fault_case).

A foreign client on the link (korvel_vyt_wan_peer --foreign) pushes the
follower with wrenches no hand gives: they are clamped, no joint of the
follower exceeds 90 % of its limit and the target jump guard never has to
hold it (fault_harness.run_foreign_wrench_case)."""
import unittest

import fault_harness as fh

ROWS = [("peer", "kill"), ("peer", "pause")]


class WanTransparentPeerFaultTest(unittest.TestCase):
    def test_foreign_client_wrenches_are_clamped(self):
        fh.run_foreign_wrench_case(self, "TX", 17899)


fh.add_fault_cases(WanTransparentPeerFaultTest, lambda i: fh.WanTransparentPair("TP%d" % i, 17890 + i), ROWS)


if __name__ == "__main__":
    unittest.main()
