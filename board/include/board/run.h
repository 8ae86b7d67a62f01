// Command runner: the one way the system starts another program. Commands
// are argv vectors run without a shell, so no text from outside is ever
// parsed by one. A command name without '/' is looked up first in the shim
// directory "<root>/bin" of the simulated board, then in PATH; an absolute
// board path ("/etc/chroot_ota.sh") is mapped with board_path(). mkfs tools
// are refused for any device that the board root does not own. The runner
// keeps the pid of each program it starts; the board signals no other.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Runs argv and waits. Returns the exit status (0..255), 128 + signal when
// the program was killed, or -1 when it could not be started (or was refused).
// With `output` set, standard output is captured into it.
int board_run(const std::vector<std::string>& argv, std::string* output = nullptr);

// Runs a fixed command line through /bin/sh -c with the shim directory first
// in PATH. For the system's own constant commands only: callers never put
// outside text into it. Same results as board_run.
int board_shell(const std::string& command, std::string* output = nullptr);

// Resolves a command name as board_run() would; empty when not found.
std::string board_which(const std::string& name);

// Starts argv in the background (same lookup and guards as board_run) and
// keeps its pid: the board signals only processes that it started itself.
// The pid, or -1 when it could not be started.
pid_t board_spawn(const std::vector<std::string>& argv);

// Pids of the processes started by board_spawn that are still running
// (ended ones are reaped and forgotten).
std::vector<pid_t> board_children();

// Sends `sig` to a process started by board_spawn; -1 (errno ESRCH) for any
// other pid, so a host process is never reached.
int board_signal(pid_t pid, int sig);

// Kills (SIGKILL) every program the runner started that has not been
// reaped yet: a board reset takes them down too.
void board_kill_children();
