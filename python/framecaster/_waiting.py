"""SDK calls that wait for the view, made so that Ctrl-C ends the wait at once.

Python runs signal handlers in the main thread only, between bytecodes: while that thread
sits in an SDK call that waits up to its timeout, Ctrl-C does nothing until the call
returns. So a call made on the main thread runs on a helper thread instead, and the main
thread waits on a lock, which a signal interrupts. When a handler raises there (Ctrl-C's
KeyboardInterrupt, say), the command gets a short grace to finish by itself; then
``fc_cancel`` ends the SDK's wait (within about 10 ms), and the exception goes on. The view
still owes that command's acknowledgement: the SDK's next command waits for it first.

Calls from other threads, which no signal interrupts, are made directly.
"""

import _thread
import os
import queue
import sys
import threading

# Seconds an interrupted command still has to be acknowledged before it is cancelled: a
# view that answers at all answers within it, and Ctrl-C stays well within 100 ms.
GRACE = 0.02


class Interrupted:
    """What became of a command whose wait a signal interrupted: its result, and whether
    the SDK call had begun (else it was dropped, and nothing was sent)."""

    def __init__(self, result, begun):
        self.result = result
        self.begun = begun


class _Job:
    __slots__ = ("function", "args", "result", "done", "guard", "started", "dropped")

    def __init__(self, function, args):
        self.function = function
        self.args = args
        self.result = None
        self.done = _thread.allocate_lock()
        self.done.acquire()
        self.guard = _thread.allocate_lock()
        self.started = False
        self.dropped = False


class _Helper:
    """The thread that makes the main thread's waiting calls, one at a time."""

    def __init__(self):
        self.pid = os.getpid()
        self.jobs = queue.SimpleQueue()
        thread = threading.Thread(target=self._run, name="framecaster-wait", daemon=True)
        thread.start()

    def _run(self):
        while True:
            job = self.jobs.get()
            with job.guard:
                job.started = not job.dropped
            if job.started:
                job.result = job.function(*job.args)
            job.done.release()


_helper = None
_helper_lock = threading.Lock()
# True while the main thread waits for a command: a handler that raises then ends that
# wait cleanly. python3 -m framecaster's handler raises only then, or in waits of its own.
waiting = False


def _get_helper():
    global _helper
    with _helper_lock:
        # A forked child has no helper thread, only the parent's object.
        if _helper is None or _helper.pid != os.getpid():
            _helper = _Helper()
        return _helper


def _finish(job, sdk, handle):
    """Waits for an interrupted job after its grace, cancelling it if it has not ended; a
    job not begun by then is dropped, and the helper skips it. Further exceptions from
    signal handlers wait until the job is over: the SDK must be done with the producer
    before anything else may touch it. Gives (Interrupted, last exception)."""
    pending = None
    graced = cancelled = False
    while True:
        try:
            if not graced:
                graced = True
                if job.done.acquire(timeout=GRACE):
                    break
                with job.guard:
                    job.dropped = not job.started
                if job.dropped:
                    break
                sdk.fc_cancel(handle)
                cancelled = True
            job.done.acquire()
            break
        except BaseException as error:  # a second Ctrl-C, say: it waits its turn
            pending = error
    if cancelled:
        # For the commands after this one: the SDK's next one still settles this one first.
        sdk.fc_cancel_clear(handle)
    return Interrupted(job.result, not job.dropped), pending


def call(sdk, handle, noted, function, *args):
    """``function(*args)``, an SDK call that waits on ``handle``, and its result. Should a
    signal handler raise meanwhile, ``noted`` gets the Interrupted record before the
    exception goes on."""
    global waiting
    if threading.current_thread() is not threading.main_thread() or sys.is_finalizing():
        return function(*args)
    job = _Job(function, args)
    helper = _get_helper()
    try:
        waiting = True
        helper.jobs.put(job)
        job.done.acquire()
        waiting = False
    except BaseException as error:
        waiting = False
        interrupted, later = _finish(job, sdk, handle)
        noted(interrupted)
        if later is not None:
            raise later from error
        raise
    return job.result
