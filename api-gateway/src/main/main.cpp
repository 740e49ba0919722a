// The daemon's entry point. Until the HTTP server is in place it only sets up logging
// and says that it started.
#include "morvaine/platform/log.hpp"

int main() {
  morvaine::platform::log::init_from_env();
  morvaine::platform::log::get("morvaine_orchestratord").info("morvaine-orchestratord starting (no server yet)");
  return 0;
}
