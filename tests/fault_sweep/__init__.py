"""The sweep of injected faults through the command-line program and the
core's test driver: see sweep.py, and scripts/fault_sweep.py, which runs it."""
