/*
 * Runs tolvanectl on its arguments, without the program name, and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "ctl/commands.h"

int main(int argc, char** argv) {
  return RunTolvaneCtl(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
