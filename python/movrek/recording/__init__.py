"""Recordings of the arm: a folder laid out as a ROS 2 bag (metadata.yaml and an MCAP file of
sensor_msgs/msg/JointState on /joint_states and /joint_command), with movrek.mcap beside it (every
record in the firmware's own terms, as CDR; JSON in earlier recordings). One module per format:
ros2_bag (its TOPICS table says which records make which topic), firmware_mcap (both written a
batch at a time by mcap_batches, the records encoded by cdr, read back front to back by
mcap_scan); the writer process, the Recorder that starts it, recover for a folder whose writer
stopped before the end, and the plot."""

from .recorder import Recorder

__all__ = ["Recorder"]
