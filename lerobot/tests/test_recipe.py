"""docs/lerobot.md's recipe, small, on virtual arms: episodes with a camera from lerobot-record and
from `movrek teleop --record` + `movrek export --append`, a few steps of a tiny ACT trained on CPU,
and lerobot-rollout driving a fresh follower with it. The policy need not be good; the loop must
work: the rollout moves the follower, through its servo, and never past the joints' limits.

It takes a minute or more, so it runs in a stage of its own (lerobot/tests/recipe.sh sets
MOVREK_RECIPE=1) and skips in the other LeRobot tests' run."""

import os
import signal
import subprocess
from pathlib import Path

import movrek
import numpy as np
import pytest

pytest.importorskip("lerobot.datasets", reason="LeRobot not installed: bash scripts/setup_lerobot.sh makes "
                    ".venv-lerobot where Python 3.12 is to be had; lerobot/tests/recipe.sh runs this in it")
pytestmark = pytest.mark.skipif(os.environ.get("MOVREK_RECIPE") != "1",
                                reason="the recipe runs in a stage of its own: bash lerobot/tests/recipe.sh")
from lerobot.datasets.lerobot_dataset import LeRobotDataset
from movrek_testing.polling import wait_until
from test_plugins import SCRIPTS, joint_states

FPS = 15
WIDTH, HEIGHT = 96, 72
TASK = "follow the hand"
# A tiny ACT, so that a few steps on two cores take seconds: the loop is under test, not the policy.
TINY_ACT = ["--policy.chunk_size=10", "--policy.n_action_steps=10", "--policy.dim_model=64",
            "--policy.dim_feedforward=128", "--policy.n_heads=2", "--policy.n_encoder_layers=1",
            "--policy.n_decoder_layers=1", "--policy.latent_dim=8", "--policy.n_vae_encoder_layers=1"]


def run(command: list[str], timeout: float = 240) -> str:
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    assert done.returncode == 0, f"{' '.join(command)}\n{done.stdout[-6000:]}"
    return done.stdout


def follower_with_camera(start_simulator):
    """A virtual arm publishing its front camera on a port the system picks; its device and that port."""
    simulator = start_simulator("--cameras", "front", "--camera-port", "0", "--camera-size", f"{WIDTH}x{HEIGHT}",
                                "--camera-fps", str(FPS), stderr=subprocess.PIPE)
    return simulator.device, simulator.cameras()["front"]


def robot(device: str, camera_port: int, tmp_path: Path, recording: str) -> list[str]:
    camera = (f"{{front: {{type: zmq, server_address: 127.0.0.1, port: {camera_port}, camera_name: front, "
              f"width: {WIDTH}, height: {HEIGHT}, fps: {FPS}}}}}")
    return ["--robot.type=movrek_follower", f"--robot.port={device}", "--robot.id=follower",
            f"--robot.calibration_dir={tmp_path}", f"--robot.cameras={camera}",
            f"--robot.recording_dir={tmp_path / recording}"]


def pull(hand: Path, *lines: str) -> None:
    with open(hand, "w") as fifo:
        fifo.write("".join(f"{line}\n" for line in lines))  # soft springs: a hand, not a blow


def test_record_train_and_roll_out_a_policy_on_the_virtual_arm(start_simulator, tmp_path):
    follower, camera_port = follower_with_camera(start_simulator)
    hand = tmp_path / "hand"
    leader = start_simulator("--hand", str(hand), "--physics", "simple").device  # as test_plugins' leader
    root = tmp_path / "dataset"

    record = subprocess.Popen(
        [str(SCRIPTS / "lerobot-record"), *robot(follower, camera_port, tmp_path, "recorded"),
         "--teleop.type=movrek_leader", f"--teleop.port={leader}", "--teleop.id=leader",
         f"--teleop.calibration_dir={tmp_path}", "--dataset.repo_id=local/movrek", f"--dataset.root={root}",
         "--dataset.push_to_hub=false", f"--dataset.single_task={TASK}", f"--dataset.fps={FPS}",
         "--dataset.num_episodes=2", "--dataset.episode_time_s=3", "--dataset.reset_time_s=1",
         "--play_sounds=false", "--display_data=false"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert wait_until(lambda: (tmp_path / "recorded").exists() or record.poll() is not None, timeout=120)
    pull(hand, "hand 0 0.5 2", "hand 3 -0.4 1")
    output, _ = record.communicate(timeout=240)
    assert record.returncode == 0, output[-6000:]

    # The second way: movrek's own teleoperation, recorded with the camera, added as a third episode.
    teleop = subprocess.Popen([str(SCRIPTS / "movrek"), "teleop", "--leader", leader, "--follower", follower,
                               "--record", str(tmp_path / "teleop"),
                               "--camera", f"front=zmq://127.0.0.1:{camera_port}/front"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert wait_until(lambda: (tmp_path / "teleop").exists() or teleop.poll() is not None, timeout=60)
    pull(hand, "hand 0 -0.3 2")
    assert not wait_until(lambda: teleop.poll() is not None, timeout=3)
    teleop.send_signal(signal.SIGINT)  # Ctrl-C
    output, _ = teleop.communicate(timeout=60)
    assert teleop.returncode == 128 + signal.SIGINT and "interrupted; teleop stopped" in output, output
    run([str(SCRIPTS / "movrek"), "export", "--lerobot", str(root), "--append", "--fps", str(FPS), "--task", TASK,
         "--allow-gaps", str(tmp_path / "teleop")])

    dataset = LeRobotDataset("local/movrek", root=root)
    assert dataset.num_episodes == 3
    assert tuple(dataset.meta.features["observation.images.front"]["shape"]) == (HEIGHT, WIDTH, 3)
    last = dataset[dataset.num_frames - 1]  # a frame of the exported episode, decoded from its video
    assert tuple(last["observation.images.front"].shape) == (3, HEIGHT, WIDTH)
    assert float(last["observation.images.front"].std()) > 0.01  # the rendered scene, not a blank

    trained = tmp_path / "train"
    run([str(SCRIPTS / "lerobot-train"), "--policy.type=act", "--dataset.repo_id=local/movrek",
         f"--dataset.root={root}", "--policy.device=cpu", "--policy.pretrained_backbone_weights=null",
         "--policy.push_to_hub=false", "--wandb.enable=false", *TINY_ACT, "--steps=20", "--batch_size=4",
         "--num_workers=0", "--log_freq=10", "--save_freq=20", f"--output_dir={trained}"])
    policy = trained / "checkpoints/last/pretrained_model"

    # A fresh follower, standing at its zero: whatever the few steps taught, they lead it elsewhere.
    follower, camera_port = follower_with_camera(start_simulator)
    run([str(SCRIPTS / "lerobot-rollout"), "--strategy.type=base", f"--policy.path={policy}",
         "--policy.device=cpu", *robot(follower, camera_port, tmp_path, "rollout"), f"--task={TASK}",
         "--duration=4", f"--fps={FPS}", "--play_sounds=false", "--display_data=false"])

    measured = joint_states(tmp_path / "rollout")
    commanded = joint_states(tmp_path / "rollout", "/joint_command")
    limits = movrek.ServoConfig().limits
    low = np.append(limits.min_position, limits.gripper.min_position)
    high = np.append(limits.max_position, limits.gripper.max_position)
    travel = np.abs(measured - measured[0]).max(axis=0)
    assert travel.max() > 0.05, travel  # at rest the arm's readings wander by a few mrad
    assert len(commanded) > 0 and np.all((commanded >= low[:6]) & (commanded <= high[:6]))
    assert np.all((measured >= low) & (measured <= high)), (measured.min(axis=0), measured.max(axis=0))
