/*
 * Passes the process's argc and argv unchanged to ktx::cli::Main.
 */
#include "cli/app.h"

int main(int argc, char** argv) { return ktx::cli::Main(argc, argv); }
