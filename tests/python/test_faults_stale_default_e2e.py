"""The stale-sample bound that a user's controller runs with: 50 ms, end to end.

Every other end-to-end test sets its own bound through the test seam; here
the controllers are built as a user builds them (no seam), each robot in a
simulator process of its own. Once the pair runs under the operator's hand,
one robot is paused (SIGSTOP). The pair halts, the halt line names the
paused robot with N >= 50 ms, and the halt's cause line says how much step
time the watch counted before it fired: the watch adds at most 2 ms per
step and fires on the first step past the bound, so that figure lies in
[50, 52] ms (printed to 0.1 ms) whatever the host's timing, and a default of any other value
(say 60 ms, or the test seam's 250 ms) fails here.

A busy host may halt the pair before the pause (a stalled simulator looks
like a silent robot): the pair is then brought up again, and each such
halt is said in the test's output.
"""
import os
import re
import time
import unittest

import fault_harness as fh

# Its robots run their 1 ms loops at real-time priority, as a robot does (the
# test command keeps the other tests' simulated robots at ordinary priority).
os.environ.pop("KORVEL_SIM_ORDINARY_PRIORITY", None)

BOUND_MS = 50.0
STEP_GAP_CAP_MS = 2.0   # the most one step adds to the counted time
COUNTED = re.compile(r"halt cause: .*\(([0-9.]+) ms counted\)")
SENT_NO_STATE = re.compile(r"sent no state for ([0-9]+) ms")

# (controller's pair, role paused)
ROWS = [
    (lambda: fh.LanJointPair("SDJ"), "leader"),
    (lambda: fh.LanTransparentPair("SDT"), "follower"),
]


def streaming(robots, span=0.3):
    """Every robot of `robots` got commands over the last `span` s."""
    before = {r.serial: int(r.status()["commands"]) for r in robots}
    time.sleep(span)
    return all(int(r.status()["commands"]) - before[r.serial] >= 50 * span / 0.3 for r in robots)


class StaleDefaultTest(unittest.TestCase):
    def run_row(self, make_pair, role):
        saved = fh.TEST_STALE_BOUND_MS
        fh.TEST_STALE_BOUND_MS = BOUND_MS  # relax_stale_bound leaves the controller alone
        pair = make_pair()
        logs = fh.LogCapture()
        try:
            pair.logs = logs
            pair.build()
            for attempt in range(fh.BRING_UP_TRIES):
                if attempt == 0:
                    pair.bring_up()
                else:
                    print("the pair halted before the pause (busy host): brought up again", flush=True)
                    pair.hand_off()
                    pair.recover()
                pair.hand_on()
                time.sleep(1.0)
                t_up = time.monotonic()
                if streaming(list(pair.robots.values())) and not logs.errors_naming("", t_up):
                    break
            else:
                self.skipTest("this host halted the pair before every pause")
            victim = pair.robots[role]
            t_pause = victim.pause()
            others = [r for k, r in pair.robots.items() if k != role]
            # The other robot's commands stop: the pair halted.
            halted = fh.wait_until(lambda: not streaming(others, 0.2), fh.HALT_BOUND_S + 2.0)
            victim.resume()
            self.assertTrue(halted, "the pair kept commanding %s with %s paused" % (others[0].serial, victim.serial))
            fh.wait_until(lambda: any(COUNTED.search(x) for _, x in logs.snapshot(t_pause)), fh.LOG_BOUND_S)
            lines = [x for _, x in logs.snapshot(t_pause)]
            halt = [x for x in lines if victim.serial in x and SENT_NO_STATE.search(x)]
            self.assertTrue(halt, "no halt line names %s:\n%s" % (victim.serial, "\n".join(lines)))
            self.assertGreaterEqual(int(SENT_NO_STATE.search(halt[0]).group(1)), BOUND_MS, halt[0])
            cause = [x for x in lines if victim.serial in x and COUNTED.search(x)]
            self.assertTrue(cause, "no halt cause line names %s:\n%s" % (victim.serial, "\n".join(lines)))
            counted = float(COUNTED.search(cause[0]).group(1))
            # Printed to 0.1 ms: a halt just past the bound reads as the bound.
            self.assertGreaterEqual(counted, BOUND_MS, cause[0])
            self.assertLessEqual(counted, BOUND_MS + STEP_GAP_CAP_MS + 0.05, cause[0])
        finally:
            fh.TEST_STALE_BOUND_MS = saved
            pair.hand_off()
            pair.stop_quietly()
            pair.close()
            for r in pair.robots.values():
                r.close()
            logs.close()

    def test_joint_lan_leader_paused(self):
        self.run_row(*ROWS[0])

    def test_transparent_lan_follower_paused(self):
        self.run_row(*ROWS[1])


if __name__ == "__main__":
    unittest.main()
