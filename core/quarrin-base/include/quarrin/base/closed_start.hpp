#pragma once
// A program that will hold secrets runs closed to its user's other programs from its first
// instruction on. A program run from a file its user may read starts open: until it makes itself
// non-dumpable, another program of that user may attach to it or open its memory, and a
// descriptor opened on /proc/<pid>/mem in that moment keeps reading (and writing) that memory
// after the process closed itself. So such a program runs itself again, first thing, from a
// sealed copy in memory that its user may execute but not read, which the kernel starts
// non-dumpable: whatever was opened on the first image reaches only an image that is gone. A
// program installed so that its user may run it but not read it starts closed as it is and needs
// no copy.
//
//   int main(int argc, char** argv) {
//     quarrin::start_closed(argv);  // before anything else
//     ...
//
// Code the dynamic loader was told to load before the first instruction (LD_PRELOAD, LD_AUDIT,
// LD_LIBRARY_PATH) has run by then, in this process, and what the environment tells a library to
// load later (GCONV_PATH, QT_PLUGIN_PATH, GIO and GTK modules, OpenSSL's configuration, GL drivers)
// will be: loader_injections() names what was set, for the program to say so.
#include <filesystem>
#include <string>
#include <vector>

namespace quarrin {

// Makes this process non-dumpable and, when it was started from a file this user may read, runs
// it again from a sealed copy (the same arguments and environment). Returns in the image that
// runs on: the copy, or this one where a copy gains nothing (started closed already; a user who
// reads every file) or cannot be made (the system forbids running code from memory). Call it
// before any other thread exists.
void start_closed(char** argv);

// The file this program was started from, also when it runs from its copy (whose /proc/self/exe
// names the copy); empty when the kernel does not say.
std::filesystem::path own_executable();

// "NAME=value" for each variable this process was started with that tells the system to load code
// into it (the list in closed_start.cpp), for those set to something, in that list's order; empty
// when none was.
std::vector<std::string> loader_injections();

}  // namespace quarrin
