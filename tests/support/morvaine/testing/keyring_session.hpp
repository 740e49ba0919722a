#pragma once
//! A real credential store for the tests of this process: a private D-Bus session bus
//! with gnome-keyring's Secret Service on it, its login keyring created fresh in a
//! scratch folder and unlocked. Started on first use and kept until the process ends
//! (libsecret holds on to the first bus it reaches), so tests that share it use server
//! names of their own.

#include <optional>

#include <boost/asio/io_context.hpp>

#include "morvaine/platform/process.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::testing {

class KeyringSession {
 public:
  //! Starts the session and points this process's `DBUS_SESSION_BUS_ADDRESS` at it.
  static void ensure();

 private:
  KeyringSession();
  ~KeyringSession();

  TempDir dir_{"morvaine-keyring"};
  boost::asio::io_context io_;
  std::optional<platform::ChildProcess> child_;
};

}  // namespace morvaine::testing
