// morvaine-orchestratord: the daemon an IDE starts beside itself. It takes no
// command-line options; everything comes from the environment.
#include "main/daemon.hpp"

int main() { return morvaine::api_gateway::run_daemon(); }
