// Writes the standard test PKI into a folder, for scripts that run the test
// service and a client as separate programs.
#include <exception>
#include <iostream>

#include "pki/test_pki.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_test_pki DIR\n";
    return 2;
  }
  try {
    test_pki::WriteStandardSet(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "make_test_pki: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
