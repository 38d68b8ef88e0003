/*
 * Hands the arguments to launcher_main and returns its result as exit code.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return krvn::launcher_main(argc, argv); }
