/*
 * Hands the arguments to run and returns its result as the exit status.
 */
#include "run.h"

int main(int argc, char** argv) { return quorvel::shell::run(argc, argv); }
