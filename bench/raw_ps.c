/* The least a client can do for `zorvel ps`: connect to the socket, send
 * the same request, print the raw answer. The CLI benchmark's yardstick. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: raw_ps SOCKET\n");
    return 2;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("connect");
    return 1;
  }
  static const char req[] = "{\"jsonrpc\":\"2.0\",\"method\":\"ps\",\"params\":{},\"id\":1}\n";
  if (write(fd, req, sizeof req - 1) != (ssize_t)(sizeof req - 1)) return 1;
  /* The answer ends with the line feed the daemon writes after each value. */
  static char buf[1 << 20];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, buf + used, sizeof buf - used);
    if (n <= 0) break;
    used += (size_t)n;
    if (buf[used - 1] == '\n' || used == sizeof buf) break;
  }
  fwrite(buf, 1, used, stdout);
  close(fd);
  return 0;
}
