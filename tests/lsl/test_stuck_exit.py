"""The process ends even while a push thread is held inside liblsl (stuck_exit)."""
import os
import subprocess


def test_process_ends_with_a_push_thread_held_in_liblsl():
    done = subprocess.run([os.environ["KZM_STUCK_EXIT"]], capture_output=True, text=True,
                          timeout=60)
    assert "bridge stopped and destroyed, 1 push thread(s) left" in done.stdout
    assert "1 LSL push thread(s) still inside liblsl at exit; leaving without waiting for " \
           "them" in done.stderr
    assert done.returncode == 7
