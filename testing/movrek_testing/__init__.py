"""What the tests and benchmarks of every tree share: the virtual arm as a subprocess, a firmware a
test plays itself on a bare pseudo-terminal, movrek-bridge as a subprocess, DDS domains, ROS 2
message types, recording folders, a Foxglove client, polling, and a thread counting its turns while
a call waits. pytest finds this package through `pythonpath` in pyproject.toml; the benchmarks, run
as scripts, put `testing/` on their path."""
