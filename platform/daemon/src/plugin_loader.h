// The KorvaneDriveProvider plug-in, loaded once per process: dlopen, the one entry point, and the
// ABI version check (see korvane/provider/plugin.h for the contract).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "korvane/extension.h"
#include "korvane/platform.h"

namespace korvane::daemon {

class Plugin {
 public:
  // A message for people on failure: the file is missing, is no plug-in, or lacks the entry point.
  static std::expected<Plugin, std::string> load(const std::filesystem::path& file);

  // A new extension object for the domain; a message for people when the plug-in refuses (for
  // instance because it was built for another ABI version). `platform` must outlive the object.
  std::expected<std::unique_ptr<ReplicatedExtension>, std::string> createExtension(const Domain& domain,
                                                                                   Platform& platform) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  using Entry = ReplicatedExtension* (*)(std::uint32_t, const Domain*, Platform*);
  Plugin(std::filesystem::path file, Entry entry) : file_(std::move(file)), entry_(entry) {}

  std::filesystem::path file_;
  Entry entry_;
};

}  // namespace korvane::daemon
