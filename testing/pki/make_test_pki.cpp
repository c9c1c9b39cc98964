// Writes the standard test PKI into a folder, for scripts that run the test
// service and a client as separate programs.
#include <cstring>
#include <exception>
#include <iostream>

#include "pki/test_pki.h"

int main(int argc, char** argv) {
  constexpr char kUsage[] = "usage: make_test_pki DIR\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  // An option is never taken for the folder (./-x names such a folder).
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    if (argc == 2) std::cerr << "make_test_pki: not a folder: " << argv[1] << '\n';
    std::cerr << kUsage;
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
