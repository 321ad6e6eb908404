// showreel-clock: whether the kernel's clock is synchronised with a time server (status 0) or
// not (status 1), whichever daemon keeps it (systemd-timesyncd, chrony, ntpsec): all of them
// tell the kernel. The kernel's bound on its own error grows while nothing synchronises it, up
// to 16 s, which it then reads as unsynchronised; STA_UNSYNC alone is no guide, as daemons set
// it to keep the kernel off the hardware clock.
#include <sys/timex.h>

#include <cstdio>

int main() {
  timex now{};
  if (adjtimex(&now) < 0) {
    std::perror("showreel-clock: adjtimex");
    return 2;
  }
  return now.maxerror < 16'000'000 ? 0 : 1;
}
