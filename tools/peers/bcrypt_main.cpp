// brimwell-bcrypt USER: reads a password from standard input (its first
// line) and prints "USER:BCRYPT", a line of an auth file of MailHog
// (-auth-file), Mailpit (--ui-auth-file) or brimwell-peers (--auth-file).
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/peers/basic_auth.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: brimwell-bcrypt USER < password\n", stderr);
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  auto hash = brimwell::peers::HashPassword(password);
  if (!hash.ok()) {
    std::fprintf(stderr, "brimwell-bcrypt: %s\n", hash.error().Message().c_str());
    return 1;
  }
  std::printf("%s:%s\n", argv[1], hash->c_str());
  return 0;
}
