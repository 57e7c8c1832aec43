"""movrek: the command-line tool for the Movrek arm, built on the movrek_usb module."""
