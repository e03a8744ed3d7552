#pragma once
// The runner's single failure type. Every failure is thrown through Fail where it is detected and
// caught once at the top of main, which prints the message and exits with status 1.

#include <exception>
#include <string>
#include <string_view>

namespace wordexport {

class WordPdfExport final : public std::exception {
 public:
  explicit WordPdfExport(std::string message) : message_(std::move(message)) {}

  static constexpr std::string_view name() { return "WordPdfExport"; }
  // The German message shown to the user, unchanged.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] inline void Fail(std::string message) { throw WordPdfExport(std::move(message)); }

}  // namespace wordexport
