"""Recordings of the arm: a folder laid out as a ROS 2 bag (metadata.yaml and an MCAP file of
sensor_msgs/msg/JointState on /joint_states and /joint_command), with movrek.mcap beside it (every
record in the firmware's own terms, as JSON). One module per format: ros2_bag, json_mcap; the
writer process, the Recorder that starts it, and the plot."""

from .recorder import Recorder

__all__ = ["Recorder"]
