"""Init on a running controller, end to end against simulated robots (each
in a simulator process of its own, fault_harness.Robot), for every
controller class: the one rule of the six is that Init first stops the
running teleoperation as Stop does (InitWithIdx: that pair, as StopWithIdx
does), logged once at warn, then brings the robots up as usual; the
controller is then as after Stop and Init.

``run_case`` brings a pair up (fault_harness's pairs, which build the
controller as a user does), checks that it runs, calls Init on this
process's controller and checks:
  - one warning says that the running teleoperation was stopped before
    re-initialising, and only one;
  - no robot of this controller gets a command after Init returned;
  - the queries tell the truth: stopped() is True where the class has it,
    and a setting that needs a started loop is refused as not started;
  - brought up again (Init, SyncPose, Start as the class needs), the pair
    runs and stopped() is False.
The WAN pairs run their other site in another process; its robot is that
site's, not this controller's."""
import sys
import time

import fault_harness as fh

REINIT_TEXT = "Teleoperation is running: stopping it and its robots before re-initialising; Start is needed again"
GRACE_S = 0.2   # commands already in a robot's socket when Init returns
QUIET_S = 0.8   # then nothing may reach this controller's robots
TRIES = 3       # a busy host may halt the pair before the case (see fault_harness)

NOT_STARTED = ("not started", "has not been triggered yet")

# Per class: a setting that needs a started loop (refused as not started
# once Init stopped the teleoperation).
NEEDS_START = {
    "JointTeleopLAN": lambda c: c.SetJointImpedance(0, [0.1] * 7),
    "CartesianTeleopLAN": lambda c: c.SetCartesianImpedance(0, [0.1] * 6),
    "DeviceTeleopLAN": lambda c: c.SetRobotMaxContactWrench(0, [10.0] * 6),
    "TransparentCartesianTeleopLAN": lambda c: c.Engage(0, True),
    "JointTeleopWAN": lambda c: c.SetJointImpedance([0.1] * 7),
    "TransparentCartesianTeleopWAN": lambda c: c.SetMaxContactWrench(0, [10.0] * 6),
}


def own_robots(pair):
    return [r for role, r in pair.robots.items() if pair.driver(role) == "self"]


def own_stopped(pair):
    """stopped() of this process's controller for each of its robots (None
    for a class without it)."""
    return [pair.stopped(role) for role in pair.robots if pair.driver(role) == "self"]


def runs(pair, sampler):
    return fh.pair_runs(pair, sampler)


def bring_up_running(test, pair, sampler):
    for attempt in range(1, TRIES + 1):
        try:
            pair.bring_up() if attempt == 1 else pair.recover()
        except RuntimeError as e:
            if not any(t in str(e) for t in fh.HALTED_TEXTS) or attempt == TRIES:
                raise
            continue
        time.sleep(0.5)
        if runs(pair, sampler):
            return
    test.fail("%s: the pair does not run after %d bring-ups (busy host?)" % (pair.name, TRIES))


def run_case(test, pair, init=lambda c: c.Init()):
    problems = []

    def check(ok, text):
        if not ok:
            problems.append(text)

    pair.logs = fh.LogCapture()
    test.addCleanup(pair.logs.close)
    for r in pair.robots.values():
        test.addCleanup(r.close)
    test.addCleanup(pair.close)
    pair.build()
    test.addCleanup(pair.stop_quietly)
    sampler = fh.Sampler(pair.robots.values())
    sampler.start()
    test.addCleanup(sampler.stop)

    # A busy host may halt the pair between the check that it runs and Init
    # (a simulator held for longer than the stale bound): Init then meets a
    # halted loop, which is not the case under test; it is run again.
    for attempt in range(1, TRIES + 1):
        t_up = time.monotonic()
        bring_up_running(test, pair, sampler)
        before = own_stopped(pair)
        wall0 = time.time()
        t0 = time.monotonic()
        init(pair.ctrl)
        t_done = time.monotonic()
        # The log is read by a thread that waits for the interpreter lock,
        # which Init holds: its lines show up after Init returned.
        time.sleep(GRACE_S + QUIET_S)
        halted = any(s is True for s in before) or any(
            "sent no state for" in x and (fh.log_wall_time(x) or 0.0) <= wall0 for _, x in pair.logs.snapshot(t_up))
        if not halted:
            break
        if attempt == TRIES:
            test.fail("%s: stopped() said True, or the pair halted on its own, before Init, %d times (busy host?)"
                      % (pair.name, TRIES))
        sys.stderr.write("%s: the pair halted on its own before Init; once more\n" % pair.name)

    warned = [x for _, x in pair.logs.snapshot(t0) if REINIT_TEXT in x]
    check(len(warned) == 1, "Init on the running pair logged %d lines saying it stopped teleoperation first:\n%s"
          % (len(warned), "\n".join(warned)))
    check(all("[warning]" in x for x in warned), "not at warn level: %s" % warned)

    for r in own_robots(pair):
        tr = sampler.trace(r, t_done + GRACE_S, t_done + GRACE_S + QUIET_S)
        n = fh.commands_between(tr)
        check(n == 0, "%s got %d commands after Init returned" % (r.serial, n))
    check(all(s in (True, None) for s in own_stopped(pair)), "stopped() is not True after Init: %s" % own_stopped(pair))
    try:
        NEEDS_START[pair.name](pair.ctrl)
        problems.append("a setting that needs a started loop was accepted after Init")
    except RuntimeError as e:
        check(any(t in str(e) for t in NOT_STARTED), "refused, but not as not started: %s" % e)

    # Start is needed again, and the pair runs once brought up again.
    bring_up_running(test, pair, sampler)
    check(all(s in (False, None) for s in own_stopped(pair)), "stopped() is not False once the pair runs again")
    if problems:
        test.fail("%s, Init while running:\n- %s" % (pair.name, "\n- ".join(problems)))


def add_cases(cls, makers):
    """One test method per (name, make_pair[, init]) of `makers`; `init`
    calls the controller's Init (default: Init())."""
    for name, make, *init in makers:
        def case(self, make=make, init=init):
            if not fh.rt_privileged():
                self.skipTest("needs real-time privileges for the 1 ms loops")
            run_case(self, make(), *init)
        case.__name__ = "test_init_while_running_%s" % name
        case.__doc__ = "%s: Init on a running teleoperation" % name
        setattr(cls, case.__name__, case)
