#pragma once
// Headless Chromium for the tests, driven by node scripts of this folder with the pinned
// `puppeteer-core` of tests/peers and Debian's /usr/bin/chromium.

#include <string>
#include <string_view>
#include <vector>

namespace morvaine::testing {

//! Runs the node script `script` (a file of tests/integration/support) with `env`
//! ("NAME=value") added to the test's environment and MORVAINE_PEERS naming the npm
//! peers; its standard output. Throws when the script fails or runs too long.
std::string run_browser_script(std::string_view script, std::vector<std::string> env);

//! `text` as a query value: letters, digits and ".-_" as they are, every other byte "%XX".
std::string query_encode(std::string_view text);

}  // namespace morvaine::testing
