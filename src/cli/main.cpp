#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("usage: zelvo {agent,lab,managed,demo,list,backup,restore,verify,pilot-init,pilot-peers} ...\n", stderr);
  return 2;
}
