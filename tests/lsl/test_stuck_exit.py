"""The process ends even while a push thread is held inside liblsl (stuck_exit)."""
import os
import subprocess


def test_process_ends_with_a_push_thread_held_in_liblsl():
    # A Windows build runs under Wine, through the launcher named in KZM_WINE.
    wine = [os.environ["KZM_WINE"]] if os.environ.get("KZM_WINE") else []
    done = subprocess.run(wine + [os.environ["KZM_STUCK_EXIT"]], capture_output=True, text=True,
                          timeout=60)
    assert "bridge stopped and destroyed, 1 push thread(s) left" in done.stdout
    assert "1 LSL push thread(s) still inside liblsl at exit; leaving without waiting for " \
           "them" in done.stderr
    assert done.returncode == 7
