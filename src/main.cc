/*
 * Passes the command line to folvane::Main, whose result becomes the exit status.
 */
#include "export.h"

int main(int argc, char** argv) { return folvane::Main(argc, argv); }
