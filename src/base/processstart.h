#pragma once

#include <QStringList>

// How the process was started, as each platform tells it (processstart_unix.cpp,
// processstart_win.cpp).

// The command line's arguments, the program's name first. main's argv holds them in the
// local 8-bit encoding, which on Windows is the ANSI code page: a path with a letter outside it
// (a participant's name in Cyrillic on a German PC) would arrive as question marks. On Windows
// they are therefore read again from the wide command line, as long as it splits into as many
// arguments as argv holds; elsewhere argv is decoded.
QStringList commandLineArguments(int argc, char* argv[]);

// The hub is a windowed program on Windows, which gets no console of its own, yet the texts it
// writes without a window (the connection URL, the help, a refused command line) belong in the
// console it was started from, and Ctrl+C, Ctrl+Break and closing the console only reach a
// process that has one. So on Windows it joins the console it was started from; for
// OutputAndControl (the hub without a window) it opens a console of its own when there is none
// to join (started from Explorer or a scheduler: the window is where it is stopped). Output
// that was redirected (to a file or a pipe) stays where it goes. Does nothing elsewhere, where
// the terminal and its signals are always there.
enum class ConsoleUse { Output, OutputAndControl };
void useStartingConsole(ConsoleUse use);
