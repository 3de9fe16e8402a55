#!/usr/bin/env python3
"""Runs stopped at random points and resumed end with the bytes of the run never stopped.

For one model of the table (common.MODELS) and each thread count, a run with frequent
checkpoints is stopped, resumed with --resume (on the other thread count, so that thread
counts mix across resumes) and resumed again until it ends; its results, ancestry,
intermediate and trace files must be those of the uninterrupted single-threaded run without
checkpoints, and no temporary file may stay. The ways to stop it:

  kill   SIGKILL at two random moments, one in the first run and one in the resumed run;
  term   SIGTERM at a random moment: status 143 and the stop message, a checkpoint left;
  int    SIGINT: status 130;
  hup    SIGHUP (a closed terminal): status 129;
  usr1   SIGUSR1 without periodic checkpoints: the run writes one and goes on; SIGKILL
         once it is there;
  write  SIGKILL while a checkpoint is being written (the process is stopped while the
         temporary file is there, so that the kill is known to land within the write).

The moments are drawn from a seed printed with each case, so a failure can be repeated:
killpoints.py BINARY MODEL [SEED].
"""
import os, random, shutil, signal, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402

OFTEN = "0.0002"  # minutes: a checkpoint every 12 ms
TMP = common.CHECKPOINT + ".tmp"


def start(binary, folder, threads, checkpoint, resume=False):
    args = [binary, "-t", str(threads), "--checkpoint", checkpoint] + (["--resume"] if resume else [])
    p = subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.folder = folder
    return p


def finish(p):
    out, err = p.communicate(timeout=300)
    return p.returncode, out, common.without_thread_note(err)


def stop_at(p, delay, sig):
    """Sends sig after delay seconds unless the run has ended; returns its status and output."""
    end = time.time() + delay
    while p.poll() is None and time.time() < end:
        time.sleep(0.002)
    if p.poll() is None:
        p.send_signal(sig)
    result = finish(p)
    if sig == signal.SIGKILL:
        common.clear_killed(p.folder, p.pid)
    return result


def resume_to_end(binary, folder, threads):
    rc, out, err = finish(start(binary, folder, threads, OFTEN, resume=True))
    if rc != 0 or err:
        return "the last resume ended with %d: %r %r" % (rc, out[-300:], err[:300])
    if b"Resuming at sweep" not in out and b"No checkpoint" not in out:
        return "the resume said neither where it resumed nor that it started afresh"
    return None


def case_kill(binary, folder, t, other, span, rnd):
    stop_at(start(binary, folder, t, OFTEN), rnd.uniform(0.1, 0.9) * span, signal.SIGKILL)
    stop_at(start(binary, folder, other, OFTEN, resume=True), rnd.uniform(0.1, 0.6) * span, signal.SIGKILL)
    return resume_to_end(binary, folder, t)


def case_signal(sig, status, name):
    def case(binary, folder, t, other, span, rnd):
        # After its sweeps a run no longer catches the signal and ends by it at once: a signal
        # that came that late (a loaded machine runs faster or slower than span) is sent again
        # earlier. A run that never catches it fails every try.
        delay = rnd.uniform(0.1, 0.9) * span
        for attempt in range(5):
            rc, out, err = stop_at(start(binary, folder, t, OFTEN), delay, sig)
            if rc != -sig:
                break
            for f in common.outputs(folder):
                os.remove(os.path.join(folder, f))
            delay /= 2
        if rc == status:
            if b"Stopped by %s; quorvel --resume goes on from the checkpoint" % name not in out:
                return "stopped with %d but without the stop message: %r" % (rc, out[-300:])
            if not os.path.exists(os.path.join(folder, common.CHECKPOINT)):
                return "stopped by %s without a checkpoint" % name.decode()
        elif rc != 0:
            return "%s: status %d, not %d: %r %r" % (name.decode(), rc, status, out[-300:], err[:300])
        return resume_to_end(binary, folder, other)
    return case


def case_usr1(binary, folder, t, other, span, rnd):
    ckpt = os.path.join(folder, common.CHECKPOINT)
    p = start(binary, folder, t, "60")
    time.sleep(rnd.uniform(0.1, 0.7) * span)
    if p.poll() is None:
        p.send_signal(signal.SIGUSR1)
        end = time.time() + 60
        while p.poll() is None and not os.path.exists(ckpt) and time.time() < end:
            time.sleep(0.001)
        if p.poll() is None:
            p.kill()
    rc, out, err = finish(p)
    if rc == -signal.SIGKILL:
        common.clear_killed(folder, p.pid)
    if rc not in (0, -signal.SIGKILL) or err:
        return "SIGUSR1: status %d: %r %r" % (rc, out[-300:], err[:300])
    if not os.path.exists(ckpt):
        return "no checkpoint after SIGUSR1"
    return resume_to_end(binary, folder, other)


def stopped_still(p):
    """Waits until the process p, sent SIGSTOP, is stopped (or has ended)."""
    end = time.time() + 10
    while p.poll() is None and time.time() < end:
        try:
            with open("/proc/%d/stat" % p.pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                    return
        except OSError:
            return
        time.sleep(0.0005)


def case_write(binary, folder, t, other, span, rnd):
    ckpt, tmp = os.path.join(folder, common.CHECKPOINT), os.path.join(folder, TMP)
    for attempt in range(5):
        for f in common.outputs(folder):
            os.remove(os.path.join(folder, f))
        p = start(binary, folder, t, OFTEN)
        landed = False
        while p.poll() is None and not landed:
            if os.path.exists(tmp) and os.path.exists(ckpt):
                os.kill(p.pid, signal.SIGSTOP)
                stopped_still(p)  # the signal is delivered on its own time
                landed = os.path.exists(tmp)  # stopped while the write is under way
                os.kill(p.pid, signal.SIGKILL if landed else signal.SIGCONT)
        finish(p)
        common.clear_killed(folder, p.pid)
        if landed:
            if not os.path.exists(tmp):
                return "the temporary checkpoint vanished"
            return resume_to_end(binary, folder, other)
    return "no kill landed within a checkpoint write in five runs"


CASES = {"kill": case_kill, "term": case_signal(signal.SIGTERM, 143, b"SIGTERM"),
         "int": case_signal(signal.SIGINT, 130, b"SIGINT"), "hup": case_signal(signal.SIGHUP, 129, b"SIGHUP"),
         "usr1": case_usr1, "write": case_write}


def main():
    binary, model = os.path.abspath(sys.argv[1]), sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(1 << 30)
    rnd = random.Random(seed)
    base = common.scratch("resume-" + model)
    failed = 0
    try:
        common.make_case(os.path.join(base, "input"), model)
        ref = os.path.join(base, "reference")
        common.copy_inputs(os.path.join(base, "input"), ref)
        rc, out, err = common.run(binary, ref)
        if rc != 0 or err:
            print("FAIL reference run: %d %r" % (rc, err[:300]))
            return 1
        want = common.results(ref)
        for t in (1, 4):
            other = 5 - t
            # Checkpoints change nothing in an uninterrupted run; its length sets the moments.
            plain = os.path.join(base, "plain%d" % t)
            common.copy_inputs(os.path.join(base, "input"), plain)
            t0 = time.time()
            rc, _, err = finish(start(binary, plain, t, OFTEN))
            span = time.time() - t0
            r = "status %d %r" % (rc, err[:200]) if rc or err else common.differences(want, common.results(plain))
            print("%s %s threads %d uninterrupted with checkpoints%s" % ("FAIL" if r else "ok  ", model, t,
                                                                        ": " + r if r else ""))
            failed += r is not None
            for name, case in CASES.items():
                folder = os.path.join(base, "%s%d" % (name, t))
                common.copy_inputs(os.path.join(base, "input"), folder)
                r = case(binary, folder, t, other, span, rnd)
                if r is None:
                    r = common.differences(want, common.results(folder))
                print("%s %s threads %d %s (seed %d)%s" % ("FAIL" if r else "ok  ", model, t, name, seed,
                                                           ": " + r if r else ""))
                failed += r is not None
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
