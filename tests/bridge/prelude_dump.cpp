// Prints the prelude as a frame receives it, with the given trusted origin and token and no web
// channel library, for the transport's script tests.
#include <iostream>

#include "api/browser_api_impl.h"

int main(int argc, char* argv[]) {
  std::cout << api::InjectedPrelude(argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "token", "");
  return 0;
}
