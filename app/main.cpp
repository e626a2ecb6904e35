/*
 * Hands the command line to vellora::run, whose result becomes the exit status.
 */
#include "app.hpp"

int main(int argc, char** argv) {
  return vellora::run(argc, argv);
}
