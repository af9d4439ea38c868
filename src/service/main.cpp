/*
 * Passes the command-line arguments, without the program name, to ServiceMain and returns its
 * result.
 */
#include <string>
#include <vector>

#include "service/service_body.h"

int main(int argc, char** argv) {
  return ServiceMain(std::vector<std::string>(argv + 1, argv + argc));
}
