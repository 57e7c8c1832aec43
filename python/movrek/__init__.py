"""movrek: the command-line tool for the Movrek arm and the Recorder, built on the movrek_usb module."""

from .recording import Recorder

__all__ = ["Recorder"]
