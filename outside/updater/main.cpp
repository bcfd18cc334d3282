/*
 * Hands the command line to updsvc::Main and returns its result.
 */
#include "updsvc_core.h"

int main(int argc, char** argv) { return updsvc::Main(argc, argv); }
