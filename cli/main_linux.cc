/*
 * Hands Main the arguments after the program name, as a list.
 */
#include "cli/app.h"

int main(int argc, char** argv) { return ktx::cli::Main({argv + 1, argv + argc}); }
