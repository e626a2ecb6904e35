#include "shell/app.hpp"

int main(int argc, char** argv) {
  return vellora::shell::run(argc, argv);
}
