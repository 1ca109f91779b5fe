#!/usr/bin/env python3
# A code page 437 terminal inside a UTF-8 one: runs the command on a pty of its own, shows
# what it writes decoded as code page 437, and passes keys (and a terminal's answers)
# through unchanged.   cp437_terminal.py COMMAND [ARG ...]
import fcntl
import os
import select
import sys
import termios
import tty

master, slave = os.openpty()
try:
    fcntl.ioctl(slave, termios.TIOCSWINSZ, fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8))
except OSError:
    pass
pid = os.fork()
if pid == 0:
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    os.close(master)
    os.close(slave)
    os.execvp(sys.argv[1], sys.argv[1:])
os.close(slave)
saved = termios.tcgetattr(0) if os.isatty(0) else None
if saved:
    tty.setraw(0)
try:
    watched = [master, 0]
    while True:
        ready, _, _ = select.select(watched, [], [])
        if master in ready:
            try:
                data = os.read(master, 4096)
            except OSError:
                break
            if not data:
                break
            os.write(1, data.decode("cp437").encode("utf-8"))
        if 0 in ready:
            data = os.read(0, 4096)
            if not data:
                watched.remove(0)
            else:
                os.write(master, data)
finally:
    if saved:
        termios.tcsetattr(0, termios.TCSADRAIN, saved)
os.waitpid(pid, 0)
