// A removal password as the command takes it: from standard input or typed at the terminal with
// echo off, never from the command line. It is wiped from memory when it goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::profiles {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view view() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

/// The first line of standard input without its line end; nothing when standard input is empty
/// or cannot be read (or the line is longer than 4096 bytes).
std::optional<Secret> readSecretFromStandardInput();

/// Asks for a secret on the controlling terminal with `prompt`, echo off, and restores the
/// terminal afterwards (also when interrupted). Nothing when there is no terminal.
std::optional<Secret> promptForSecret(std::string_view prompt);

}  // namespace qb::profiles
