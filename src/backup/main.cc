/*
 * Starts the program; BackupMain takes the arguments and gives the exit status.
 */
#include "backup/night.h"

int main(int argc, char** argv) { return folvane::backup::BackupMain(argc, argv); }
