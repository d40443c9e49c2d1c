"""Ctrl+C in a hurry ends the run once; other signals keep their default,
and so does an ignored SIGINT."""
import os
import signal
import threading

import runner

SIGINTS = 100


class SignalTest(runner.ScratchTest):
    def test_hundred_ctrl_c_end_the_run_once(self):
        for busy in (False, True):
            with self.subTest(busy=busy):
                watcher = self.start()
                watcher.wait_watched()
                done = threading.Event()

                def changes():
                    i = 0
                    while not done.is_set():
                        self.touch("busy%d" % (i % 50))
                        i += 1

                writer = threading.Thread(target=changes)
                if busy:
                    writer.start()
                try:
                    for _ in range(SIGINTS):
                        os.kill(watcher.proc.pid, signal.SIGINT)
                    watcher.proc.wait(runner.WAIT_SECONDS)
                finally:
                    done.set()
                    if busy:
                        writer.join()
                output = watcher.stop(self)
                self.assertEqual(output.failures, [])
                # The banner's own "to quit" and the one at the end.
                self.assertEqual(bytes(watcher.data).count(runner.QUIT), 2)

    def test_sigterm_and_sigquit_keep_the_default(self):
        for sig in (signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                watcher = self.start()
                watcher.wait_watched()
                status = watcher.finish(sig)
                self.assertEqual(status, -sig)
                self.assertEqual(bytes(watcher.data).count(runner.QUIT), 1, "only the banner's")
                self.assertEqual(bytes(watcher.errors), b"")

    def test_sigint_ignored_at_start_stays_ignored(self):
        watcher = self.start(sigint=signal.SIG_IGN)
        watcher.wait_watched()
        os.kill(watcher.proc.pid, signal.SIGINT)
        # A Ctrl+C that counted ends the run within the slice in progress.
        ticks = bytes(watcher.data).count(b".")
        watcher.wait_for(lambda d: d.count(b".") >= ticks + 2, "two slices after the SIGINT")
        self.touch("after")
        watcher.wait_line(b"added: after")
        self.assertEqual(watcher.finish(signal.SIGTERM), -signal.SIGTERM)
        self.assertEqual(bytes(watcher.data).count(runner.QUIT), 1, "only the banner's")
        self.assertEqual(bytes(watcher.errors), b"")


if __name__ == "__main__":
    runner.main()
