// zorvel: the command-line client. `zorvel daemon run` hands over to
// zorvel-daemon, which holds the daemon and its libraries.
#include "cmd/root.h"

int main(int argc, char** argv) { return zorvel::cmd::RunGuarded(argc, argv); }
