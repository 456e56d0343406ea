// The program's edges with the system it runs on: the command line as
// UTF-8, standard streams that take UTF-8, and Ctrl-C as a stop request.
// One source per system (console_posix.cpp, console_win.cpp).
#pragma once

#include <string>
#include <vector>

namespace qm {

// The arguments after the program's name, in UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// std::cout and std::cerr take UTF-8 from here on, and a console shows it as
// such; bytes reach a file or a pipe as they are, with "\n" line ends.
void PrepareStandardStreams();

// Standard error is a terminal on which "\r" and "\x1b[K" redraw a line.
bool StandardErrorIsTerminal();

// The first Ctrl-C (or request to terminate) calls RequestStop(); a second
// one ends the program at once.
void StopOnInterrupt();

}  // namespace qm
