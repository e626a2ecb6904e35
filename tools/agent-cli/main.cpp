// agent-cli: runs one agent operation from JSON files (a harness for tests, scripts, benchmarks).
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("usage: agent-cli resolve --scope SCOPE.json --path TEXT --level look|change|full\n",
             stderr);
  return 2;
}
